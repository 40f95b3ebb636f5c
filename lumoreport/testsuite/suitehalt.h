// The abort record of a test suite: time and type (the signal number) as the
// client sent them.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class SuiteHalt : public LumoReportElement {
public:
    LUMO_ELEMENT(SuiteHalt, "halq.lumoreport.testsuite.suitehalt")
    SuiteHalt();
    // time and type: optional texts, checked before anything is stored.
    void set_args(const rpc::Struct& kw) override;
};

}  // namespace halq::lumoreport
