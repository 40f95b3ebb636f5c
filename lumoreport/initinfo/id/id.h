// The id record of a testcase, subtest or section.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class Id : public LumoReportElement {
public:
    LUMO_ELEMENT(Id, "halq.lumoreport.initinfo.id")
    Id();
    // Takes a request's id struct: variance, testplan.
    void set_args(const rpc::Struct& kw) override;
    // The attrs entry "name" ("" when unset).
    std::string name() const;
    void set_name(const rpc::Value& name) { set_attr("name", name); }
};

}  // namespace halq::lumoreport
