/*
 * Builds a testcase record and manages the subtests under it. The constructor fills the fixed
 * fields, writes tcid into the id record under initinfo and applies the request last. add_subtest
 * checks a request, fills a detached subtest from it and only then links it into the list. Lookups
 * by id go through siblings_, while the closed test looks only at the end of the list.
 */
#include "lumoreport/testscript/trialverdict.h"

#include "lumoreport/initinfo/id/id.h"
#include "lumoreport/initinfo/initinfo.h"
#include "lumoreport/testscript/subtrialverdict.h"
#include "lumoreport/testscriptinitinfo/script/script.h"
#include "lumoreport/utils/paramguard.h"

namespace halq::lumoreport {

namespace {
// Only subtcid carries 1, the mandatory mark; the other four may be left out. The table is built
// once, on the first call.
const ArgsDef& subtest_add_rules() {
    static const ArgsDef rules{{"subtcid", 1, ArgType::Str},
                               {"variance", 0, ArgType::Str},
                               {"name", 0, ArgType::Str},
                               {"xref", 0, ArgType::Dict},
                               {"id", 0, ArgType::Dict}};
    return rules;
}
}  // namespace

TrialVerdict::TrialVerdict(const rpc::Value& tcid, const rpc::Struct& kw) {
    set_value("tag", "testcase");
    set("pretestcasehandlers", ElementList{});
    set("subtests", ElementList{});
    set("posttestcasehandlers", ElementList{});
    Id* id = initinfo()->id();
    id->set_name(tcid);
    id->set_value("idtypechoice", "tc");
    id->set_value("idtypevalue", tcid);
    apply_args(kw, false);  // a refused request discards the new record
}

SubTrialVerdict* TrialVerdict::add_subtest(const rpc::Struct& kw) {
    // Validation and set_args both run before the append, so a throw from either leaves the
    // subtest list as it was, and the unique_ptr frees the half-filled subtest.
    ParamGuard::validate(subtest_add_rules(), false, kw);
    auto sub = std::make_unique<SubTrialVerdict>(kw.get("subtcid"));
    sub->set_args(kw);
    // A scriptname the subtest could not pass on names this testcase's script record.
    if (auto name = sub->take_pending_scriptname()) initinfo()->script()->set_value("name", *name);
    // The list takes ownership here; the caller gets a plain pointer to the listed subtest.
    return append_as("subtests", std::move(sub));
}

SubTrialVerdict* TrialVerdict::get_subtest(const SiblingId& id) const {
    return siblings_.find<SubTrialVerdict>(*this, "subtests", id_key<SubTrialVerdict>(), id);
}

// A testcase without subtests counts as closed. An earlier subtest that is still open does not
// change the answer.
bool TrialVerdict::is_last_subtest_closed() const {
    const auto& subs = list("subtests");
    return subs.empty() || subs.back()->isstopped();
}

const std::vector<std::string>* TrialVerdict::class_children() const {
    static const std::vector<std::string> children{
        "pretestcasehandlers", "starttime",    "initinfo", "runinfo",  "setup",   "test",
        "sections",            "subtests",     "cleanup",  "result",   "trialverdicthandlers",
        "stoptime",            "runtime",      "posttestcasehandlers", "lumohandlers", "pause"};
    return &children;
}

std::string TrialVerdict::repr() const { return id_repr("Testcase"); }

std::optional<rpc::Value> TrialVerdict::computed_field(std::string_view name) const {
    return record_property(name);
}

// Tags must match exactly, letter case included; any other tag gives nullptr.
const char* TrialVerdict::infrahandler_list(std::string_view tag) const {
    if (tag == "pretestcaseHandler") return "pretestcasehandlers";
    if (tag == "posttestcaseHandler") return "posttestcasehandlers";
    if (tag == "trialverdictHandler") return "trialverdicthandlers";
    return nullptr;
}

}  // namespace halq::lumoreport
