// The clean routine that runs before a job's execution phase: its times, the
// clean script with its arguments, run information and result.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

// Init information of the clean: the script (a Script record until a text is
// given) and its arguments.
class CleanInit : public LumoReportElement {
public:
    LUMO_ELEMENT(CleanInit, "halq.lumoreport.clean")
    // Named values given here are ignored.
    explicit CleanInit(const rpc::Struct& kw = {});
    // script and pargs: optional texts, checked before anything is stored.
    void set_args(const rpc::Struct& kw) override;
    const std::vector<std::string>* class_children() const override;
};

class Clean : public LumoReportElement {
public:
    LUMO_ELEMENT(Clean, "halq.lumoreport.clean")
    explicit Clean(const rpc::Value& tag = rpc::Value("clean"));
    const std::vector<std::string>* class_children() const override;
    CleanInit* initinfo() const;
};

}  // namespace halq::lumoreport
