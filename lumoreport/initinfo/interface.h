// The interface a testcase or subtest drives, written as interface/value.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class Interface : public LumoReportElement {
public:
    LUMO_ELEMENT(Interface, "halq.lumoreport.initinfo.interface")
    // nil becomes the empty text; every other value is kept as given.
    explicit Interface(const rpc::Value& itf_name = {});
};

}  // namespace halq::lumoreport
