// Handler runs in the report tree: a framework handler run inside a testcase,
// subtest or section, and the infrastructure handler sections that run around
// the job, a test script, a testcase or a result.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

// One run of a framework handler procedure (tag "lumohandler"). Its runinfo
// stays nil until run information is set on it.
class LumoHandler : public LumoReportElement {
public:
    LUMO_ELEMENT(LumoHandler, "halq.lumoreport.handlers")
    // A nil or empty tag gives "lumohandler".
    explicit LumoHandler(const rpc::Value& tag = {});
    // name and condition, both optional texts.
    void set_args(const rpc::Struct& kw) override;
};

// The init information of a handler section: it holds the section's log window.
class InfraHandlerInitInfo : public LumoReportElement {
public:
    LUMO_ELEMENT(InfraHandlerInitInfo, "halq.lumoreport.handlers")
    InfraHandlerInitInfo();
};

// One run of an infrastructure handler; its kind is its tag (setupHandler,
// prerunHandler, postrunHandler, reportHandler, pretestHandler,
// posttestHandler, pretestcaseHandler, posttestcaseHandler,
// trialverdictHandler).
class InfraHandlerSection : public LumoReportElement {
public:
    LUMO_ELEMENT(InfraHandlerSection, "halq.lumoreport.handlers")
    // A nil or empty tag gives "infrahandler", a nil or empty name "noname".
    explicit InfraHandlerSection(const rpc::Value& tag = {}, const rpc::Value& name = {});
    const std::vector<std::string>* class_children() const override;
    // InfraHandlerSection(tag='...', name='...')
    std::string repr() const override;
};

}  // namespace halq::lumoreport
