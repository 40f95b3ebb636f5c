// The subtest record: a unit of test work inside a testcase with its own id,
// log window, sections, handler sections, result and times.
#pragma once

#include "lumoreport/testscript/basetrialverdict.h"

namespace halq::lumoreport {

class SubTrialVerdict : public BaseTrialVerdict {
public:
    LUMO_ELEMENT(SubTrialVerdict, "halq.lumoreport.testscript.subtrialverdict")
    // tag "subtest"; initinfo.id: attrs name = subtcid, idtypechoice "subtc",
    // idtypevalue = subtcid. The creator applies the request with set_args.
    explicit SubTrialVerdict(const rpc::Value& subtcid);

    const std::vector<std::string>* class_children() const override;
    // "SubTest(id=<id>)"
    std::string repr() const override;
    // name, description, path (from the init information) and module ("").
    std::optional<rpc::Value> computed_field(std::string_view name) const override;
};

}  // namespace halq::lumoreport
