// A framework handler that a test script registers: its procedure name, what
// it applies to (testcases or sections) and the criteria that invoke it.
#pragma once

#include "halq/log/log.h"
#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class TestScriptLumoHandler : public LumoReportElement {
public:
    LUMO_ELEMENT(TestScriptLumoHandler, "halq.lumoreport.testscriptinitinfo.testscriptlumohandler")
    // Reads name, type and criteria; a type other than "testcase" or
    // "section" is logged and refused with InvalidOptionError.
    explicit TestScriptLumoHandler(const rpc::Struct& kw = {});
    // name, criteria, type: optional texts. name and criteria are stored
    // before type is tested, so a refused type leaves them stored.
    void set_args(const rpc::Struct& kw) override;
    const std::vector<std::string>* class_children() const override;

private:
    void check_type(const rpc::Value& type) const;
    halq::log::Logger* log_;
};

}  // namespace halq::lumoreport
