// The unit under test of a testcase or subtest, written as examinee/value.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class Examinee : public LumoReportElement {
public:
    LUMO_ELEMENT(Examinee, "halq.lumoreport.initinfo.examinee")
    // A value that counts as false (nil, "", 0, false, empty list or dict)
    // becomes the empty text.
    explicit Examinee(const rpc::Value& value = {});
};

}  // namespace halq::lumoreport
