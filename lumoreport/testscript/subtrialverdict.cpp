/*
 * Stamps one id value into the id element of a new subtest record and answers its repr and field
 * lookups through inherited helpers.
 */
#include "lumoreport/testscript/subtrialverdict.h"

#include "lumoreport/initinfo/id/id.h"
#include "lumoreport/initinfo/initinfo.h"

namespace halq::lumoreport {

SubTrialVerdict::SubTrialVerdict(const rpc::Value& subtcid) {
    set_value("tag", "subtest");
    // Both pointers are used at once, so the base constructor must have attached initinfo and its
    // id before this body runs.
    Id* id = initinfo()->id();
    id->set_name(subtcid);
    id->set_value("idtypechoice", "subtc");
    id->set_value("idtypevalue", subtcid);
}

const std::vector<std::string>* SubTrialVerdict::class_children() const {
    static const std::vector<std::string> children{
        "starttime", "initinfo",             "runinfo",  "setup",   "test",         "sections", "cleanup",
        "result",    "trialverdicthandlers", "stoptime", "runtime", "lumohandlers", "pause"};
    return &children;
}

std::string SubTrialVerdict::repr() const { return id_repr("SubTest"); }

std::optional<rpc::Value> SubTrialVerdict::computed_field(std::string_view name) const {
    return record_property(name);
}

}  // namespace halq::lumoreport
