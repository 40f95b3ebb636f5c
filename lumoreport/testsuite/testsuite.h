// The test suite: the root of the test hierarchy.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class SuiteInitInfo;

class TestSuite : public LumoReportElement {
public:
    LUMO_ELEMENT(TestSuite, "halq.lumoreport.testsuite")
    TestSuite();
    void set_args(const rpc::Struct& kw) override;
    SuiteInitInfo* initinfo() const;
    // The handler section of that tag and name; nullptr when none.
    LumoReportElement* get_infrahandler(std::string_view tag, const rpc::Value& name) const;
};

}  // namespace halq::lumoreport
