// Init information of the test suite: job name and id, submitter, image,
// testbed, release, hosts, framework record and report parameters.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class PlainSeq;

class SuiteInitInfo : public LumoReportElement {
public:
    LUMO_ELEMENT(SuiteInitInfo, "halq.lumoreport.tsinitinfo")
    SuiteInitInfo();
    void set_args(const rpc::Struct& kw) override;
    PlainSeq* hosts() const;
};

}  // namespace halq::lumoreport
