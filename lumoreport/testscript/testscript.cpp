/*
 * Keeps the record of one script run as named fields and lists, and opens and finds the testcases,
 * subtests, common sections and handler sections in it. The constructor creates the lists empty.
 * The add methods check a request, build the element on its own and append it as the last step, so
 * a throw on the way leaves the lists as they were. The get methods search those lists, with
 * testcases also being the way to the subtests.
 */
#include "lumoreport/testscript/testscript.h"

#include <algorithm>

#include "lumoreport/infra.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/testscript/subtrialverdict.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/testscriptinitinfo/script/script.h"
#include "lumoreport/testscriptinitinfo/testscriptinitinfo.h"
#include "lumoreport/utils/paramguard.h"
#include "lumoreport/utils/utils.h"

namespace halq::lumoreport {

namespace {
// Each name serves both as a section id and as the field holding that section's list, so an id
// accepted by is_common_list can be used directly as a list name.
constexpr const char* kCommonLists[] = {"commonSetup", "commonVerify", "commonModify", "commonCleanup"};
}  // namespace

TestScript::TestScript(const std::string& logfilepath, LoggingMode logging_mode) {
    set_value("tag", "testscript");
    set_logging(logging_mode);
    set_element("initinfo", std::make_unique<TestScriptInitInfo>());
    // The path is written into an element inside initinfo, so initinfo must be attached first.
    initinfo()->logfile()->set_value("filepath", logfilepath);
    set_value("starttime", now());
    set_element("runinfo", std::make_unique<RunInfo>());
    set("pretesthandlers", ElementList{});
    for (const char* name : kCommonLists) set(name, ElementList{});
    set("testcases", ElementList{});
    set("posttesthandlers", ElementList{});
    set_element("summary", std::make_unique<Summary>());
    set_value("abort", rpc::Value());
    set_value("stoptime", rpc::Value());
    set_value("runtime", rpc::Value());
}

const std::vector<std::string>* TestScript::class_children() const {
    static const std::vector<std::string> children{
        "starttime",   "initinfo",     "runinfo",      "pretesthandlers", "commonSetup",
        "commonVerify", "testcases",   "commonModify", "commonCleanup",   "posttesthandlers",
        "summary",     "abort",        "stoptime",     "runtime"};
    return &children;
}

TestScriptInitInfo* TestScript::initinfo() const { return element_as<TestScriptInitInfo>("initinfo"); }
Summary* TestScript::summary() const { return element_as<Summary>("summary"); }
RunInfo* TestScript::runinfo() const { return element_as<RunInfo>("runinfo"); }

void TestScript::set_args(const rpc::Struct& kw) {
    if (const rpc::Value* v = kw.find("taskid")) initinfo()->set_value("taskid", *v);
}

TrialVerdict* TestScript::get_testcase(const rpc::Value& tcid) const {
    return siblings_.find<TrialVerdict>(*this, "testcases", BaseTrialVerdict::id_key<TrialVerdict>(), tcid);
}

TrialVerdict* TestScript::add_testcase(const rpc::Struct& kw) {
    static const ArgsDef rules{{"tcid", 1, "any"}};
    ParamGuard::validate(rules, false, kw);
    // The keys of kw are distinct already: the struct takes them whole.
    rpc::Struct::Items others;
    others.reserve(kw.size());
    for (const auto& item : kw)
        if (item.first != "tcid") others.push_back(item);
    // tcid travels as its own constructor argument and is left out of the rest: {tcid: t1, name:
    // a} passes t1 and {name: a}.
    const rpc::Struct rest(std::move(others));
    auto tc = std::make_unique<TrialVerdict>(kw.get("tcid"), rest);
    // A scriptname the testcase could not pass on before it was linked names this script.
    if (auto name = tc->take_pending_scriptname()) initinfo()->script()->set_value("name", *name);
    return append_as("testcases", std::move(tc));
}

SubTrialVerdict* TestScript::get_subtest(const rpc::Value& subtcid) const {
    // The id is wrapped once and reused for each testcase. Testcases are tried in list order, so
    // when two of them hold a subtest with the same id, the earlier testcase's subtest is
    // returned.
    const SiblingId id(subtcid);
    for (const auto& e : list("testcases"))
        if (auto* tc = dynamic_cast<TrialVerdict*>(e.get()))
            if (SubTrialVerdict* sub = tc->get_subtest(id)) return sub;
    return nullptr;
}

bool TestScript::is_common_list(const rpc::Value& sectionid) {
    return sectionid.is_string() && std::find(std::begin(kCommonLists), std::end(kCommonLists),
                                              sectionid.as_string()) != std::end(kCommonLists);
}

TrialPart* TestScript::get_trialpart(const rpc::Value& sectionid) const {
    if (!is_common_list(sectionid)) return nullptr;
    // The id picks the list and is also the name searched for in it. That works because TrialPart
    // takes its id as its name and its set_args renames just sections tagged "section", so a
    // common section keeps its name.
    return siblings_.find<TrialPart>(*this, sectionid.as_string(), TrialPart::sibling_key(), sectionid);
}

TrialPart* TestScript::add_trialpart(const rpc::Struct& kw) {
    ParamGuard::validate({{"sectionid", 1, ArgType::Str}}, false, kw);
    const rpc::Value& sectionid = kw.get("sectionid");
    if (!is_common_list(sectionid)) return nullptr;
    auto section = std::make_unique<TrialPart>(sectionid);
    section->set_args(kw);
    return append_as(sectionid.as_string(), std::move(section));
}

LumoReportElement* TestScript::get_infrahandler(const rpc::Value& tag, const rpc::Value& name) const {
    if (!tag.is_string()) return nullptr;
    // The tag is singular and the list plural: pretestHandler leads to pretesthandlers. Other tags
    // have no list here and give nullptr.
    const char* list_name = tag.as_string() == "pretestHandler"    ? "pretesthandlers"
                            : tag.as_string() == "posttestHandler" ? "posttesthandlers"
                                                                   : nullptr;
    if (!list_name) return nullptr;
    return siblings_.find(*this, list_name, handler_key(), name);
}

}  // namespace halq::lumoreport
