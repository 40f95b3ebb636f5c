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
#include "rpc/keyed_hash.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {
constexpr const char* kCommonLists[] = {"commonSetup", "commonVerify", "commonModify", "commonCleanup"};

// An id as an index key: its literal form, so that equal keys mean equal values.
std::string key_of(const rpc::Value& v) { return rpc::literal(v); }
}  // namespace

TestScript::TestScript(const std::string& logfilepath, LoggingMode logging_mode) {
    set_value("tag", "testscript");
    set_logging(logging_mode);
    set_element("initinfo", std::make_unique<TestScriptInitInfo>());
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

TrialVerdict* TestScript::testcase_keyed(std::size_t at, const std::string& key) const {
    const auto& tcs = list("testcases");
    auto* tc = at < tcs.size() ? dynamic_cast<TrialVerdict*>(tcs[at].get()) : nullptr;
    return tc && key_of(tc->id_name()) == key ? tc : nullptr;
}

TrialVerdict* TestScript::get_testcase(const rpc::Value& tcid) const {
    const auto& tcs = list("testcases");
    if (indexed_ > tcs.size()) {  // the list was replaced: index it again
        by_id_.clear();
        ids_ = 0;
        indexed_ = 0;
    }
    const auto hash_of = [](const std::string& key) {  // ids come from requests: keyed
        return static_cast<std::uint32_t>(rpc::keyed_hash(key));
    };
    // The slot of key: its entry, else the free slot where it would go.
    const auto find = [&](const std::string& key, std::uint32_t h) -> std::pair<std::uint32_t, std::uint32_t>& {
        const std::size_t mask = by_id_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            auto& slot = by_id_[i];
            if (slot.second == 0 || (slot.first == h && testcase_keyed(slot.second - 1, key))) return slot;
        }
    };
    for (; indexed_ < tcs.size(); ++indexed_) {
        auto* tc = dynamic_cast<TrialVerdict*>(tcs[indexed_].get());
        if (!tc) continue;
        if ((ids_ + 1) * 4 > by_id_.size() * 3) {  // at most three quarters full
            std::vector<std::pair<std::uint32_t, std::uint32_t>> old(std::max<std::size_t>(16, by_id_.size() * 2));
            old.swap(by_id_);
            const std::size_t mask = by_id_.size() - 1;
            for (const auto& slot : old) {
                if (slot.second == 0) continue;
                std::size_t i = slot.first & mask;
                while (by_id_[i].second != 0) i = (i + 1) & mask;
                by_id_[i] = slot;
            }
        }
        const std::string key = key_of(tc->id_name());
        const std::uint32_t h = hash_of(key);
        auto& slot = find(key, h);
        if (slot.second == 0) {  // the first testcase of an id stays
            slot = {h, static_cast<std::uint32_t>(indexed_ + 1)};
            ++ids_;
        }
    }
    if (by_id_.empty()) return nullptr;
    const std::string key = key_of(tcid);
    const auto& slot = find(key, hash_of(key));
    return slot.second == 0 ? nullptr : testcase_keyed(slot.second - 1, key);
}

TrialVerdict* TestScript::add_testcase(const rpc::Struct& kw) {
    static const ArgsDef rules{{"tcid", 1, "any"}};
    ParamGuard::validate(rules, false, kw);
    // The keys of kw are distinct already: the struct takes them whole.
    rpc::Struct::Items others;
    others.reserve(kw.size());
    for (const auto& item : kw)
        if (item.first != "tcid") others.push_back(item);
    const rpc::Struct rest(std::move(others));
    auto tc = std::make_unique<TrialVerdict>(kw.get("tcid"), rest);
    // A scriptname the testcase could not pass on before it was linked names this script.
    if (auto name = tc->take_pending_scriptname()) initinfo()->script()->set_value("name", *name);
    return append_as("testcases", std::move(tc));
}

SubTrialVerdict* TestScript::get_subtest(const rpc::Value& subtcid) const {
    for (const auto& e : list("testcases"))
        if (auto* tc = dynamic_cast<TrialVerdict*>(e.get()))
            if (SubTrialVerdict* sub = tc->get_subtest(subtcid)) return sub;
    return nullptr;
}

bool TestScript::is_common_list(const rpc::Value& sectionid) {
    return sectionid.is_string() && std::find(std::begin(kCommonLists), std::end(kCommonLists),
                                              sectionid.as_string()) != std::end(kCommonLists);
}

TrialPart* TestScript::get_trialpart(const rpc::Value& sectionid) const {
    if (!is_common_list(sectionid)) return nullptr;
    for (const auto& e : list(sectionid.as_string()))
        if (auto* s = dynamic_cast<TrialPart*>(e.get()); s && s->value("name") == sectionid) return s;
    return nullptr;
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
    const char* list_name = tag.as_string() == "pretestHandler"    ? "pretesthandlers"
                            : tag.as_string() == "posttestHandler" ? "posttesthandlers"
                                                                   : nullptr;
    if (!list_name) return nullptr;
    for (const auto& h : list(list_name))
        if (h && h->has_field("name") && h->value("name") == name) return h.get();
    return nullptr;
}

}  // namespace halq::lumoreport
