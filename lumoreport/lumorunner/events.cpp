// The start and stop operations of the test hierarchy. Every one of them runs
// in one frame (run_start / run_stop below), driven by a row that says what
// differs: the argument rules and defaults, the context the request needs,
// the id key and how a duplicate is treated, how the element is created, what
// happens to its log window, and where a carried result goes. The common
// sections are thin rows of their own that hand the request to the section
// operations.
//
// Internal calls of another published operation (a common start calling
// start_trialpart, a stop calling set_result, forced closing calling a stop)
// go through call_published() or run_as_call() (requests.h), so they are
// traced exactly as a client's call.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halq/log/log.h"
#include "lumoreport/clean.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/lumorunner/requests.h"
#include "lumoreport/testscript/basetrialverdict.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/testscript/sharedsubpart.h"
#include "lumoreport/testscript/subtrialverdict.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscript/trialstride.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/testsuite/batchrun.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/decorators.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/tsinitinfo/tsinitinfo.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

using namespace requests;

// ------------------------------------------------------------ small helpers

bool tag_in(const Elt* e, const std::vector<std::string>& tags) {
    if (!e || !e->has_field("tag")) return false;
    const rpc::Value tag = e->value("tag");
    if (!tag.is_string()) return false;
    for (const auto& t : tags)
        if (t == tag.as_string()) return true;
    return false;
}

// Opens an element's log window on a path sent by a client (text or nil).
void open_window(Elt& e, const rpc::Value& path) {
    e.start_logfile(path.is_string() ? path.as_string() : std::string());
    if (!path.is_string())
        if (Elt* lf = e.get_logfile()) lf->set_value("filepath", path);
}

// Hands a misplaced request to the invalid-request policy.
rpc::Value refuse(LumoRunner& r, const char* kind, const Elt* cur, const ElementKind& received, const Req& req,
                  std::optional<rpc::Value> id = std::nullopt) {
    PolicyArgs a;
    a.cur_ctx = ref(cur);
    a.received_ctx = CtxRef(&received);
    a.clienthost = need_key(req, "clienthost");
    a.pid = need_key(req, "pid");
    if (id) a.id = *id;
    return r._handle_invalid_request(kind, a);
}

// ------------------------------------------------------------ the rows

// What a start does with an element that already holds the request's id.
enum class Dup {
    Policy,  // update it, then report duplicate_id through the policy
    Warn,    // update it, then only write the duplicate warning (nil in both modes)
};

// Where a start opens the new element's log window.
enum class Window {
    None,
    Key,             // on the request's logfilepath
    KeyOrContainer,  // on logfilepath when sent, else on the container's own log file
};

// Where a stop hands a carried result.
enum class ResultTo {
    Ignore,  // the request's result is not read
    Record,  // set_result: lower-cased, stored, counted by the counting rule
    Own,     // straight into the element's own Result, as sent, never counted
};

struct StartRow {
    const char* op;
    ArgsDef rules;
    std::vector<std::pair<const char*, rpc::Value>> defaults;  // written before validation
    const ElementKind& received;                                  // the class handed to the policy
    // Before the context test: may decide the request (clean: one per suite).
    std::function<std::optional<rpc::Value>(LumoRunner&, Elt* cur, const Req&)> pre_gate;
    bool (*accepts)(const Elt* cur);
    // After the context test: may decide the request (suite: already named;
    // batch run: already started).
    std::function<std::optional<rpc::Value>(LumoRunner&, Elt* cur, const Req&)> post_gate;
    const char* id_key = nullptr;     // duplicate lookup key; none: no lookup
    const char* name_from = nullptr;  // name default when the request has no name
    Dup dup = Dup::Policy;
    Elt* (*find)(Elt& container, const rpc::Value& id) = nullptr;
    // Creates the element inside the container (or the report root) and returns
    // it; nullptr when the container refuses it.
    std::function<Elt*(LumoRunner&, Elt* container, const Req&)> create;
    bool link = true;  // set_parent(container)
    Window window = Window::None;
    bool start = false;  // start() on the new element
};

struct StopRow {
    const char* op;
    ArgsDef rules;
    const ElementKind& received;
    bool (*accepts)(const Elt* cur);
    ResultTo result = ResultTo::Ignore;
    bool window = false;        // stop_logfile()
};

template <class T>
bool is_a(const Elt* e) {
    return dynamic_cast<const T*>(e) != nullptr;
}


// ---- starts

const StartRow& row_testsuite() {
    static const StartRow row{
        .op = "start_testsuite",
        .rules = {{"jobname", 1, ArgType::Str},
                  {"submitter", 1, ArgType::Str},
                  {"archivefile", 1, ArgType::Str},
                  kPid,
                  kHost},
        .defaults = {},
        .received = TestSuite::static_kind(),
        .pre_gate = nullptr,
        .accepts = [](const Elt* cur) { return cur == nullptr; },
        .post_gate = [](LumoRunner& r, Elt*, const Req& req) -> std::optional<rpc::Value> {
            TestSuite* suite = r._lumoreport->testsuite();
            if (!suite || !truthy(suite->initinfo()->value("name"))) return std::nullopt;
            PolicyArgs a;
            a.cur_ctx = CtxRef();
            a.operation = rpc::Value(" start testsuite already exists");
            a.clienthost = need_key(req, "clienthost");
            a.pid = need_key(req, "pid");
            return r._handle_invalid_request("invalid_operation", a);
        },
        .create = [](LumoRunner& r, Elt*, const Req& req) -> Elt* {
            auto fresh = std::make_unique<TestSuite>();
            TestSuite* suite = fresh.get();
            // The suite it replaces may still be on a client's stack: keep it.
            if (ElementPtr old = r._lumoreport->replace_testsuite(std::move(fresh)))
                r._retired.push_back(std::move(old));
            suite->set_value("archivefile", req.get("archivefile"));
            suite->start();
            suite->initinfo()->set_args(Req{{"name", req.get("jobname")},
                                            {"jobid", req.get("jobname")},
                                            {"submitter", req.get("submitter")}});
            return suite;
        },
        .link = false,  // the top of the hierarchy
    };
    return row;
}

const StartRow& row_batchrun() {
    static const StartRow row{
        .op = "start_batchrun",
        .rules = {kPid, kHost},
        .defaults = {},
        .received = BatchRun::static_kind(),
        .pre_gate = nullptr,
        .accepts = is_a<TestSuite>,
        .post_gate = [](LumoRunner&, Elt* cur, const Req&) -> std::optional<rpc::Value> {
            // Started once for the suite's life; a later start changes nothing.
            if (static_cast<TestSuite*>(cur)->batchrun()->isstarted()) return rpc::Value();
            return std::nullopt;
        },
        .create = [](LumoRunner&, Elt* suite, const Req&) -> Elt* { return static_cast<TestSuite*>(suite)->batchrun(); },
        .start = true,
    };
    return row;
}

const StartRow& row_testscript() {
    static const StartRow row{
        .op = "start_testscript",
        .rules = {kPid, kHost, {"logfilepath", 1, ArgType::Str}, {"taskid", 1, ArgType::Str},
                  {"logging", 0, ArgType::Str}},
        .defaults = {{"taskid", rpc::Value("")}, {"logging", rpc::Value("")}},
        .received = TestScript::static_kind(),
        .pre_gate = nullptr,
        .accepts = is_a<BatchRun>,
        .post_gate = nullptr,
        .create = [](LumoRunner&, Elt* batchrun, const Req& req) -> Elt* {
            const rpc::Value& logging = req.get("logging");
            const LoggingMode mode = logging.is_string() && logging.as_string() == "filepertestcase"
                                         ? LoggingMode::FilePerTestcase
                                         : LoggingMode::SingleFile;
            const rpc::Value& path = req.get("logfilepath");
            auto script = std::make_unique<TestScript>(path.is_string() ? path.as_string() : std::string(), mode);
            return static_cast<BatchRun*>(batchrun)->add_testscript(std::move(script), req.get("taskid"));
        },
    };
    return row;
}

const StartRow& row_testcase() {
    static const StartRow row{
        .op = "start_testcase",
        .rules = {{"tcid", 1, ArgType::Str},
                  {"logfilepath", 1, ArgType::Str},
                  kPid,
                  kHost,
                  {"variance", 0, ArgType::Str},
                  {"name", 0, ArgType::Str},
                  {"xref", 0, ArgType::Dict},
                  {"id", 0, ArgType::Dict},
                  {"description", 0, ArgType::Str}},
        .defaults = {},
        .received = TrialVerdict::static_kind(),
        .pre_gate = nullptr,
        .accepts = is_a<TestScript>,
        .post_gate = nullptr,
        .id_key = "tcid",
        .name_from = "tcid",
        .dup = Dup::Policy,
        .find = [](Elt& c, const rpc::Value& id) -> Elt* { return static_cast<TestScript&>(c).get_testcase(id); },
        .create = [](LumoRunner&, Elt* c, const Req& req) -> Elt* { return static_cast<TestScript*>(c)->add_testcase(req); },
        .window = Window::Key,
    };
    return row;
}

const StartRow& row_subtest() {
    static const StartRow row{
        .op = "start_subtest",
        .rules = {{"subtcid", 1, ArgType::Str},
                  kPid,
                  kHost,
                  {"logfilepath", 1, ArgType::Str},
                  {"variance", 0, ArgType::Str},
                  {"name", 0, ArgType::Str},
                  {"xref", 0, ArgType::Dict},
                  {"id", 0, ArgType::Dict},
                  {"module", 0, ArgType::Str},
                  {"description", 0, ArgType::Str},
                  {"path", 0, ArgType::Str}},
        .defaults = {},
        .received = SubTrialVerdict::static_kind(),
        .pre_gate = nullptr,
        .accepts = is_a<TrialVerdict>,
        .post_gate = nullptr,
        .id_key = "subtcid",
        .name_from = "subtcid",
        .dup = Dup::Warn,
        .find = [](Elt& c, const rpc::Value& id) -> Elt* { return static_cast<TrialVerdict&>(c).get_subtest(id); },
        .create = [](LumoRunner&, Elt* c, const Req& req) -> Elt* { return static_cast<TrialVerdict*>(c)->add_subtest(req); },
        .window = Window::Key,
    };
    return row;
}

const StartRow& row_trialpart() {
    static const StartRow row{
        .op = "start_trialpart",
        .rules = {{"sectionid", 1, ArgType::Str},
                  {"logfilepath", 1, ArgType::Str},
                  kPid,
                  kHost,
                  {"extra", 0, ArgType::Dict},
                  {"description", 0, ArgType::Str}},
        .defaults = {},
        .received = TrialPart::static_kind(),
        .pre_gate = nullptr,
        .accepts = [](const Elt* cur) { return is_a<BaseTrialVerdict>(cur) || is_a<TestScript>(cur); },
        .post_gate = nullptr,
        .id_key = "sectionid",
        .name_from = nullptr,
        .dup = Dup::Policy,
        .find = [](Elt& c, const rpc::Value& id) -> Elt* {
            if (auto* t = dynamic_cast<BaseTrialVerdict*>(&c)) return t->get_trialpart(id);
            return static_cast<TestScript&>(c).get_trialpart(id);
        },
        .create = [](LumoRunner&, Elt* c, const Req& req) -> Elt* {
            if (auto* t = dynamic_cast<BaseTrialVerdict*>(c)) return t->add_trialpart(req);
            return static_cast<TestScript*>(c)->add_trialpart(req);
        },
        .window = Window::Key,
    };
    return row;
}

const StartRow& row_sharedsubpart() {
    static const StartRow row{
        .op = "start_sharedsubpart",
        .rules = {kPid,
                  kHost,
                  {"logfilepath", 0, ArgType::Str},
                  {"variance", 0, ArgType::Str},
                  {"name", 1, ArgType::Str},
                  {"xref", 0, ArgType::Dict},
                  {"id", 0, ArgType::Dict},
                  {"module", 0, ArgType::Str},
                  {"description", 0, ArgType::Str},
                  {"path", 0, ArgType::Str}},
        .defaults = {},
        .received = SharedSubPart::static_kind(),
        .pre_gate = nullptr,
        .accepts = [](const Elt* cur) { return is_a<TrialPart>(cur) && tag_in(cur, SharedSubPart::valid_parents()); },
        .post_gate = nullptr,
        .id_key = "name",
        .name_from = nullptr,
        .dup = Dup::Policy,
        .find = [](Elt& c, const rpc::Value& id) -> Elt* { return static_cast<TrialPart&>(c).get_sharedsubpart(id); },
        .create = [](LumoRunner&, Elt* c, const Req& req) -> Elt* {
            return static_cast<TrialPart*>(c)->add_sharedsubpart(req);
        },
        .window = Window::KeyOrContainer,
    };
    return row;
}

const StartRow& row_trialstride() {
    static const StartRow row{
        .op = "start_trialstride",
        .rules = {{"id", 1, ArgType::Str},
                  {"index", 1, ArgType::Str},
                  {"logfilepath", 1, ArgType::Str},
                  {"name", 1, ArgType::Str},
                  {"continue_", 1, ArgType::Bool}},
        .defaults = {},
        .received = TrialStride::static_kind(),
        .pre_gate = nullptr,
        // A step opens in a shared subsection, a plain section or another
        // step; never directly in a common section.
        .accepts = [](const Elt* cur) {
            if (is_a<SharedSubPart>(cur) || is_a<TrialStride>(cur)) return true;
            return is_a<TrialPart>(cur) && !tag_in(cur, TrialPart::common_section_tags());
        },
        // Steps nest no deeper than the reports walk them.
        .post_gate = [](LumoRunner&, Elt* cur, const Req&) -> std::optional<rpc::Value> {
            strides::check_depth(strides::depth_of(cur) + 1);
            return std::nullopt;
        },
        .id_key = "id",
        .name_from = nullptr,
        .dup = Dup::Policy,
        .find = [](Elt& c, const rpc::Value& id) -> Elt* {
            if (auto* section = dynamic_cast<TrialPart*>(&c)) return section->get_trialstride(id);
            if (auto* sub = dynamic_cast<SharedSubPart*>(&c)) return sub->get_trialstride(id);
            return static_cast<TrialStride&>(c).get_trialstride(id);
        },
        .create = [](LumoRunner&, Elt* c, const Req& req) -> Elt* { return strides::add(*c, req); },
        .window = Window::Key,
    };
    return row;
}

const StartRow& row_clean() {
    static const StartRow row{
        .op = "start_clean",
        .rules = {kPid, kHost, {"logfilepath", 0, ArgType::Str}},
        .defaults = {},
        .received = Clean::static_kind(),
        // One clean per suite, whatever the current context.
        .pre_gate = [](LumoRunner& r, Elt* cur, const Req& req) -> std::optional<rpc::Value> {
            TestSuite* suite = r._lumoreport->testsuite();
            if (!suite || !suite->clean()) return std::nullopt;
            r._log->debug("Clean already exists. Only 1 clean is permitted.");
            return refuse(r, "invalid_start_request", cur, Clean::static_kind(), req);
        },
        .accepts = is_a<TestSuite>,
        .post_gate = nullptr,
        .create = [](LumoRunner& r, Elt*, const Req&) -> Elt* {
            return r._lumoreport->testsuite()->set_element("clean", std::make_unique<Clean>());
        },
        .link = false,
        .window = Window::None,
        .start = true,
    };
    return row;
}

// ---- stops

const StopRow kStopTestsuite{"stop_testsuite", {kPid, kHost}, TestSuite::static_kind(), is_a<TestSuite>,
                             ResultTo::Ignore, false};
const StopRow kStopBatchrun{"stop_batchrun", {kPid, kHost}, BatchRun::static_kind(), is_a<BatchRun>,
                            ResultTo::Ignore, false};
const StopRow kStopTestscript{"stop_testscript", {kPid, kHost}, TestScript::static_kind(), is_a<TestScript>,
                              ResultTo::Ignore, false};
const StopRow kStopTestcase{"stop_testcase", {kPid, kHost}, TrialVerdict::static_kind(), is_a<TrialVerdict>,
                            ResultTo::Record, true};
const StopRow kStopSubtest{"stop_subtest", {kPid, kHost}, SubTrialVerdict::static_kind(), is_a<SubTrialVerdict>,
                           ResultTo::Record, true};
const StopRow kStopTrialpart{"stop_trialpart", {kPid, kHost, {"result", 0, ArgType::Dict}}, TrialPart::static_kind(),
                             is_a<TrialPart>, ResultTo::Record, true};
const StopRow kStopSharedsubpart{"stop_sharedsubpart", {kPid, kHost, {"result", 0, ArgType::Dict}},
                                 SharedSubPart::static_kind(), is_a<SharedSubPart>, ResultTo::Record, true};
const StopRow kStopTrialstride{"stop_trialstride", {kPid, kHost}, TrialStride::static_kind(), is_a<TrialStride>,
                               ResultTo::Own, true};
const StopRow kStopClean{"stop_clean", {kPid, kHost, {"logfilepath", 0, ArgType::Str}}, Clean::static_kind(),
                         is_a<Clean>, ResultTo::Ignore, false};

// ---- common sections

struct CommonStartRow {
    const char* op;
    const char* sectionid;
    ArgsDef rules;
    bool describe;  // hands a sent description on to set_attribute
};

const ArgsDef& common_start_rules() {
    static const ArgsDef rules{{"logfilepath", 1, ArgType::Str}, kPid,
                               kHost,
                               {"name", 0, ArgType::Str},
                               {"module", 0, ArgType::Str},
                               {"description", 0, ArgType::Str},
                               {"path", 0, ArgType::Str}};
    return rules;
}

const CommonStartRow& common_start(std::string_view op) {
    static const std::vector<CommonStartRow> rows{
        {"start_commonsetup", "commonSetup", common_start_rules(), true},
        {"start_commonverify", "commonVerify", common_start_rules(), false},
        {"start_commonmodify", "commonModify", common_start_rules(), false},
        {"start_commoncleanup", "commonCleanup",
         {{"logfilepath", 1, ArgType::Str}, kPid, kHost, {"extra", 0, ArgType::Dict}, {"description", 0, ArgType::Str}},
         false},
    };
    for (const auto& r : rows)
        if (op == r.op) return r;
    throw rpc::KeyError(std::string(op));
}

struct CommonStopRow {
    const char* op;
    const char* tag;
    ArgsDef rules;
};

const CommonStopRow& common_stop(std::string_view op) {
    static const std::vector<CommonStopRow> rows{
        {"stop_commonsetup", "commonSetup", {kPid, kHost, {"result", 0, ArgType::Dict}}},
        {"stop_commonverify", "commonVerify", {kPid, kHost}},
        {"stop_commonmodify", "commonModify", {kPid, kHost}},
        {"stop_commoncleanup", "commonCleanup", {kPid, kHost}},
    };
    for (const auto& r : rows)
        if (op == r.op) return r;
    throw rpc::KeyError(std::string(op));
}

// ------------------------------------------------------------ the frame

rpc::Value run_start_named(LumoRunner& r, const StartRow& row, const Req& req, Elt* cur, const rpc::Value& host,
                           const rpc::Value& pid, const rpc::Value& id, Elt* existing);

rpc::Value run_start(LumoRunner& r, const StartRow& row, const Req& request) {
    // Defaults go into the request itself, which travels on whole: into a
    // copy, made only when something is added.
    std::optional<Req> added;
    const auto add = [&](std::string_view key, rpc::Value value) {
        if (!added) added.emplace(request);
        added->set(key, std::move(value));
    };
    const auto current = [&]() -> const Req& { return added ? *added : request; };
    for (const auto& [key, value] : row.defaults)
        if (!current().contains(key)) add(key, value);
    const Req& req = current();
    ParamGuard::validate(row.rules, false, req);
    const rpc::Value host = need_key(req, "clienthost");
    const rpc::Value pid = need_key(req, "pid");
    Elt* cur = r._get_current_context(host, pid);

    if (row.pre_gate)
        if (auto decided = row.pre_gate(r, cur, req)) return *decided;
    if (!row.accepts(cur)) return refuse(r, "invalid_start_request", cur, row.received, req);
    if (row.post_gate)
        if (auto decided = row.post_gate(r, cur, req)) return *decided;

    if (row.id_key) {
        const rpc::Value id = req.get(row.id_key);
        Elt* existing = row.find(*cur, id);
        if (row.name_from && !req.contains("name")) add("name", req.get(row.name_from));
        return run_start_named(r, row, current(), cur, host, pid, id, existing);
    }
    return run_start_named(r, row, req, cur, host, pid, rpc::Value(), nullptr);
}

// The rest of a start, once the request holds everything it travels with.
rpc::Value run_start_named(LumoRunner& r, const StartRow& row, const Req& req, Elt* cur, const rpc::Value& host,
                           const rpc::Value& pid, const rpc::Value& id, Elt* existing) {
    if (row.id_key) {
        if (existing) {
            existing->set_args(req);
            if (row.dup == Dup::Policy) return refuse(r, "duplicate_id", cur, row.received, req, id);
            // Reported without the policy: the client carries on in strict mode too.
            const std::string* tmpl = nullptr;
            for (const auto& [kind, text] : r._error_msgs)
                if (kind == "duplicate_id") tmpl = &text;
            if (tmpl)
                r._log->warning("%s", rpc::fill(*tmpl, {row.received.kind_text(), rpc::plain(id),
                                                        trace_text(r._get_current_context(host, pid))}));
            return {};
        }
    }

    Elt* elt = row.create(r, cur, req);
    if (!elt) {
        // The container refused the element.
        refuse(r, "invalid_start_request", cur, row.received, req);
        return {};
    }
    // Linked before its log window opens: the window asks the tree above for
    // the logging mode.
    if (row.link) {
        elt->set_parent(cur);
        if (auto* verdict = dynamic_cast<BaseTrialVerdict*>(elt)) verdict->apply_pending_scriptname();
    }
    switch (row.window) {
        case Window::None: break;
        case Window::Key: open_window(*elt, req.get("logfilepath")); break;
        case Window::KeyOrContainer: {
            rpc::Value path;
            if (const rpc::Value* sent = req.find("logfilepath")) {
                path = *sent;
            } else if (Elt* lf = cur->get_logfile()) {
                path = lf->value("filepath");
            }
            open_window(*elt, path);
            break;
        }
    }
    if (row.start) elt->start();
    r._push_context(elt, host, pid);
    return {};
}

rpc::Value run_stop(LumoRunner& r, const StopRow& row, const Req& req) {
    ParamGuard::validate(row.rules, false, req);
    const rpc::Value host = need_key(req, "clienthost");
    const rpc::Value pid = need_key(req, "pid");
    Elt* cur = r._get_current_context(host, pid);
    if (!row.accepts(cur)) return refuse(r, "invalid_stop_request", cur, row.received, req);

    // A stop is all or nothing. What can refuse it comes first and changes
    // nothing: the carried result is planned, then the element is stopped
    // (which either completes or fails untouched). What follows cannot fail:
    // the result is stored and counted, the window closed, the stack popped.
    // A stop that fails therefore leaves no count behind and can be retried.
    std::optional<ResultPlan> result;
    if (const rpc::Value* sent = req.find("result")) {
        switch (row.result) {
            case ResultTo::Ignore: break;
            case ResultTo::Record: result = plan_result(r, req); break;
            case ResultTo::Own: result = plan_own_result(*cur, *sent); break;
        }
    }
    cur->stop();
    if (result) {
        if (row.result == ResultTo::Record) {
            run_as_call(r, published_op(r, "set_result"), req, [&] {
                result->commit();
                return rpc::Value();
            });
        } else {
            result->commit();
        }
    }
    if (row.window) cur->stop_logfile();
    r._pop_context(host, pid);
    return {};
}

rpc::Value run_common_start(LumoRunner& r, std::string_view op, const Req& request) {
    const CommonStartRow& row = common_start(op);
    ParamGuard::validate(row.rules, false, request);
    Req req = request;
    req.set("sectionid", row.sectionid);
    const rpc::Value host = need_key(req, "clienthost");
    const rpc::Value pid = need_key(req, "pid");
    Elt* cur = r._get_current_context(host, pid);
    if (!is_a<TestScript>(cur)) return refuse(r, "invalid_start_request", cur, TrialPart::static_kind(), req);
    call_published(r, "start_trialpart", req);
    if (row.describe && req.contains("description"))
        call_published(r, "set_attribute",
                       Req{{"pid", req.get("pid")}, {"clienthost", req.get("clienthost")},
                           {"description", req.get("description")}});
    return {};
}

rpc::Value run_common_stop(LumoRunner& r, std::string_view op, const Req& req) {
    const CommonStopRow& row = common_stop(op);
    ParamGuard::validate(row.rules, false, req);
    Elt* cur = r._get_current_context(need_key(req, "clienthost"), need_key(req, "pid"));
    // Told apart by tag alone: the four common sections are all sections.
    const bool matches = cur && cur->has_field("tag") && cur->value("tag") == rpc::Value(row.tag);
    if (!matches) return refuse(r, "invalid_stop_request", cur, TrialPart::static_kind(), req);
    // stop_trialpart records a carried result, once.
    call_published(r, "stop_trialpart", req);
    return {};
}

}  // namespace

// ------------------------------------------------------------ published operations

rpc::Value LumoRunner::start_testsuite(const rpc::Struct& kwargs) { return run_start(*this, row_testsuite(), kwargs); }
rpc::Value LumoRunner::stop_testsuite(const rpc::Struct& kwargs) { return run_stop(*this, kStopTestsuite, kwargs); }
rpc::Value LumoRunner::start_batchrun(const rpc::Struct& kwargs) { return run_start(*this, row_batchrun(), kwargs); }
rpc::Value LumoRunner::stop_batchrun(const rpc::Struct& kwargs) { return run_stop(*this, kStopBatchrun, kwargs); }
rpc::Value LumoRunner::start_testscript(const rpc::Struct& kwargs) {
    return run_start(*this, row_testscript(), kwargs);
}
rpc::Value LumoRunner::stop_testscript(const rpc::Struct& kwargs) { return run_stop(*this, kStopTestscript, kwargs); }
rpc::Value LumoRunner::start_testcase(const rpc::Struct& kwargs) { return run_start(*this, row_testcase(), kwargs); }
rpc::Value LumoRunner::stop_testcase(const rpc::Struct& kwargs) { return run_stop(*this, kStopTestcase, kwargs); }
rpc::Value LumoRunner::start_trialstride(const rpc::Struct& kwargs) {
    return run_start(*this, row_trialstride(), kwargs);
}
rpc::Value LumoRunner::stop_trialstride(const rpc::Struct& kwargs) {
    return run_stop(*this, kStopTrialstride, kwargs);
}
rpc::Value LumoRunner::start_subtest(const rpc::Struct& kwargs) { return run_start(*this, row_subtest(), kwargs); }
rpc::Value LumoRunner::stop_subtest(const rpc::Struct& kwargs) { return run_stop(*this, kStopSubtest, kwargs); }
rpc::Value LumoRunner::start_trialpart(const rpc::Struct& kwargs) {
    return run_start(*this, row_trialpart(), kwargs);
}
rpc::Value LumoRunner::stop_trialpart(const rpc::Struct& kwargs) { return run_stop(*this, kStopTrialpart, kwargs); }
rpc::Value LumoRunner::start_commonsetup(const rpc::Struct& kwargs) {
    return run_common_start(*this, "start_commonsetup", kwargs);
}
rpc::Value LumoRunner::start_commonverify(const rpc::Struct& kwargs) {
    return run_common_start(*this, "start_commonverify", kwargs);
}
rpc::Value LumoRunner::start_commoncleanup(const rpc::Struct& kwargs) {
    return run_common_start(*this, "start_commoncleanup", kwargs);
}
rpc::Value LumoRunner::start_commonmodify(const rpc::Struct& kwargs) {
    return run_common_start(*this, "start_commonmodify", kwargs);
}
rpc::Value LumoRunner::stop_commonsetup(const rpc::Struct& kwargs) {
    return run_common_stop(*this, "stop_commonsetup", kwargs);
}
rpc::Value LumoRunner::stop_commonmodify(const rpc::Struct& kwargs) {
    return run_common_stop(*this, "stop_commonmodify", kwargs);
}
rpc::Value LumoRunner::stop_commonverify(const rpc::Struct& kwargs) {
    return run_common_stop(*this, "stop_commonverify", kwargs);
}
rpc::Value LumoRunner::stop_commoncleanup(const rpc::Struct& kwargs) {
    return run_common_stop(*this, "stop_commoncleanup", kwargs);
}
rpc::Value LumoRunner::start_sharedsubpart(const rpc::Struct& kwargs) {
    return run_start(*this, row_sharedsubpart(), kwargs);
}
rpc::Value LumoRunner::stop_sharedsubpart(const rpc::Struct& kwargs) {
    return run_stop(*this, kStopSharedsubpart, kwargs);
}
rpc::Value LumoRunner::start_clean(const rpc::Struct& kwargs) { return run_start(*this, row_clean(), kwargs); }
rpc::Value LumoRunner::stop_clean(const rpc::Struct& kwargs) { return run_stop(*this, kStopClean, kwargs); }

void LumoRunner::_register_stop_calls() {
    // Context tag -> the stop operation that closes it, called as a client's
    // call would be (traced where the operation is).
    static const std::pair<const char*, const char*> by_tag[] = {
        {"testsuite", "stop_testsuite"},
        {"batchrun", "stop_batchrun"},
        {"testscript", "stop_testscript"},
        {"testcase", "stop_testcase"},
        {"subtest", "stop_subtest"},
        {"section", "stop_trialpart"},  // sections tagged setup and cleanup close under it too
        {"commonSetup", "stop_commonsetup"},
        {"commonVerify", "stop_commonverify"},
        {"commonModify", "stop_commonmodify"},
        {"commonCleanup", "stop_commoncleanup"},
        {"subSection", "stop_sharedsubpart"},
        {"step", "stop_trialstride"},
        {"clean", "stop_clean"},
    };
    for (const auto& [tag, op] : by_tag) {
        const std::string name = op;
        _stop_calls[tag] = [this, name](const rpc::Struct& request) { call_published(*this, name, request); };
    }
}

}  // namespace halq::lumoreport
