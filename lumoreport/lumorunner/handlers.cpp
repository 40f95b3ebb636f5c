// Handler runs as contexts: the nine kinds of infrastructure handler section
// (one row each below: tag, argument rules, container class and field) that
// all open through _start_infrahandlersection and close through
// _stop_infrahandlersection, and the framework's handler runs
// (start_lumohandler / stop_lumohandler) with the registration of a handler
// proc on a test script (add_testscript_lumohandler).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halq/log/log.h"
#include "lumoreport/handlers.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/lumorunner/requests.h"
#include "lumoreport/testscript/basetrialverdict.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/testscriptinitinfo/testscriptinitinfo.h"
#include "lumoreport/testscriptinitinfo/testscriptlumohandler.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/decorators.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

using namespace requests;






// A null pointer gives false, because dynamic_cast of null yields null. The context checks below
// rely on this: a client with no current context is refused like one in the wrong context.
template <class T>
bool is_a(const Elt* e) {
    return dynamic_cast<const T*>(e) != nullptr;
}

// Hands a misplaced start or stop to the invalid-request policy.
rpc::Value refuse(LumoRunner& r, const char* kind, const Elt* cur, CtxRef received, const rpc::Value& host,
                  const rpc::Value& pid) {
    // The policy gets both sides of the mismatch: the context that is current, which may be null,
    // and the kind of element the request was about.
    PolicyArgs a;
    a.cur_ctx = ref(cur);
    a.received_ctx = received;
    a.clienthost = host;
    a.pid = pid;
    return r._handle_invalid_request(kind, a);
}

// The section of that kind and name the container already holds, compared
// with the name as sent; nullptr when none (or the container holds no
// handler sections).
Elt* existing_section(Elt* container, const rpc::Value& tag, const rpc::Value& name) {
    // The suite lookup takes the tag as a plain string, so a tag that is not a text is turned away
    // before as_string() is reached.
    if (!tag.is_string()) return nullptr;
    if (auto* suite = dynamic_cast<TestSuite*>(container)) return suite->get_infrahandler(tag.as_string(), name);
    if (auto* script = dynamic_cast<TestScript*>(container)) return script->get_infrahandler(tag, name);
    if (auto* verdict = dynamic_cast<BaseTrialVerdict*>(container)) return verdict->get_infrahandler(tag, name);
    return nullptr;
}

// The path a container's own log window lies on; empty when it has none.
std::string container_logfilepath(const Elt& container) {
    // Three cases end in the empty string: no log file element, one without a filepath field, and
    // a filepath that is not a text. The caller then opens no log window.
    const Elt* lf = container.get_logfile();
    if (!lf || !lf->has_field("filepath")) return {};
    const rpc::Value p = lf->value("filepath");
    return p.is_string() ? p.as_string() : std::string();
}

// ------------------------------------------------------------ the nine kinds

// How a start reads a request key.
enum class Key {
    Rule,     // checked by the kind's rules
    Default,  // optional rule; nil is put in when it is absent
    Read,     // no rule: read as sent, a missing key fails the request
};

// One row drives both directions of a kind: run_infra_start and run_infra_stop contain no per-kind
// branches on the tag, only on the values held here. A difference between kinds belongs in a row.
struct InfraKind {
    const char* tag;
    const char* start_op;
    const char* stop_op;
    ArgsDef start_rules;
    // Default lets a start omit the path, and the section then falls back on its container's log
    // file. With Read the key must be in the request.
    Key logfilepath;
    // Read before the context lookup instead of being checked by a rule.
    bool identity_unchecked;
    ArgsDef stop_rules;  // a stop without a clienthost rule reads it as sent
    LumoRunner::CtxTest container;
    const char* field;
    // When set, a new section goes in by set_element and the old one is kept alive in the runner's
    // _retired list. Otherwise sections are appended to the field.
    bool single;  // the field holds one section, replaced by the next
};

// These wrap is_a so that the table can hold the test for a container class as an ordinary value.
// The test runs against the current context when a start arrives.
bool accepts_suite(const Elt* e) { return is_a<TestSuite>(e); }
bool accepts_script(const Elt* e) { return is_a<TestScript>(e); }
bool accepts_testcase(const Elt* e) { return is_a<TrialVerdict>(e); }
bool accepts_verdict(const Elt* e) { return is_a<BaseTrialVerdict>(e); }

// The table is a function-local static, built on the first call and constant afterwards, so
// references to its rows stay valid for the rest of the run.
const std::vector<InfraKind>& infra_kinds() {
    const ArgRule name{"name", 1, ArgType::Str};
    const ArgRule logfilepath{"logfilepath", 0, ArgType::Str};
    static const std::vector<InfraKind> kinds{
        {"setupHandler", "start_setuphandler", "stop_setuphandler", {kPid, kHost, logfilepath}, Key::Default, false,
         {kPid}, accepts_suite, "setuphandlers", false},
        {"prerunHandler", "start_prerunhandler", "stop_prerunhandler", {kPid, kHost, name, logfilepath},
         Key::Default, false, {kHost, kPid}, accepts_suite, "prerunhandlers", false},
        {"postrunHandler", "start_postrunhandler", "stop_postrunhandler", {kPid, kHost}, Key::Read, false,
         {kHost, kPid}, accepts_suite, "postrunhandlers", false},
        {"reportHandler", "start_reporthandler", "stop_reporthandler", {kPid, kHost, name, logfilepath},
         Key::Default, false, {kHost, kPid}, accepts_suite, "reporthandler", true},
        {"pretestHandler", "start_pretesthandler", "stop_pretesthandler", {kPid, kHost, name, logfilepath},
         Key::Default, false, {kHost, kPid}, accepts_script, "pretesthandlers", false},
        {"posttestHandler", "start_posttesthandler", "stop_posttesthandler", {kPid, kHost, name, logfilepath},
         Key::Default, false, {kPid, kHost}, accepts_script, "posttesthandlers", false},
        {"pretestcaseHandler", "start_pretestcasehandler", "stop_pretestcasehandler",
         {kPid, kHost, name, logfilepath}, Key::Default, false, {kPid, kHost}, accepts_testcase,
         "pretestcasehandlers", false},
        {"posttestcaseHandler", "start_posttestcasehandler", "stop_posttestcasehandler", {}, Key::Read, true,
         {kPid}, accepts_testcase, "posttestcasehandlers", false},
        {"trialverdictHandler", "start_trialverdicthandler", "stop_trialverdicthandler",
         {kPid, kHost, name, logfilepath}, Key::Default, false, {kPid}, accepts_verdict, "trialverdicthandlers",
         false},
    };
    return kinds;
}

// The match is exact and case-sensitive. The operations below pass literal tags, so renaming a tag
// in the table without changing its two operations makes them throw KeyError when called.
const InfraKind& infra_kind(std::string_view tag) {
    for (const auto& k : infra_kinds())
        if (tag == k.tag) return k;
    throw rpc::KeyError(std::string(tag));
}

// The order is: check the rules, fill in the default, find the current context, read the remaining
// keys, then open the section. A failure in any of the earlier steps leaves no section behind.
rpc::Value run_infra_start(LumoRunner& r, const InfraKind& kind, const Req& request) {
    // Works on a copy because a default may be added, and the caller's request is const.
    Req req = request;
    ParamGuard::validate(kind.start_rules, false, req);
    // Added after validation, so the text rule for logfilepath is never applied to this nil.
    if (kind.logfilepath == Key::Default && !req.contains("logfilepath")) req.set("logfilepath", rpc::Value());
    // A row with this flag has no start rules, so nothing has yet established that the two keys
    // exist when they are read below.
    if (kind.identity_unchecked) {
        need_key(req, "clienthost");
        need_key(req, "pid");
    }
    // host and pid refer into req, so req must not be changed from here on.
    const rpc::Value& host = req.get("clienthost");
    const rpc::Value& pid = req.get("pid");
    Elt* cur = r._get_current_context(host, pid);
    // Keys without a rule fail here, after the lookup and before anything is made.
    const rpc::Value name = need_key(req, "name");
    const rpc::Value logfilepath = need_key(req, "logfilepath");

    // Gives the section to its container and returns the plain pointer that goes on the context
    // stack. For example, a second reportHandler with a different name on the same suite moves the
    // first into _retired and takes over the field, while a second prerunHandler is simply added
    // to its list.
    const auto place = [&kind, &r](ElementPtr section, Elt* container) -> Elt* {
        if (!kind.single) return container->append(kind.field, std::move(section));
        // The section it replaces may still be open on another client's stack.
        if (FieldValue* held = container->find_field(kind.field))
            if (auto* old = std::get_if<ElementPtr>(held); old && *old) r._retired.push_back(std::move(*old));
        return container->set_element(kind.field, std::move(section));
    };
    // The returned pointer is not examined, so a start that the policy refuses without throwing
    // gets the same empty answer as one that opened a section.
    r._start_infrahandlersection(rpc::Value(kind.tag), name, cur, {kind.container}, host, pid, logfilepath, place);
    return {};
}

// clienthost is read with need_key even where the stop rules list only pid, so leaving it out
// fails for those kinds too. What the policy answers to a misplaced stop is not passed on; only an
// exception reaches the caller.
rpc::Value run_infra_stop(LumoRunner& r, const InfraKind& kind, const Req& req) {
    ParamGuard::validate(kind.stop_rules, false, req);
    const rpc::Value host = need_key(req, "clienthost");
    const rpc::Value pid = need_key(req, "pid");
    r._stop_infrahandlersection(host, pid, rpc::Value(kind.tag));
    return {};
}

}  // namespace

// ------------------------------------------------------------ shared steps

LumoReportElement* LumoRunner::_start_infrahandlersection(const rpc::Value& tag, const rpc::Value& name,
                                                          LumoReportElement* cur_ctx,
                                                          const std::vector<CtxTest>& valid_contexts,
                                                          const rpc::Value& clienthost, const rpc::Value& pid,
                                                          const rpc::Value& logfilepath, const PlaceSection& place) {
    // One passing test is enough. A null context never passes, so cur_ctx can be dereferenced
    // after this check.
    bool valid = false;
    for (CtxTest test : valid_contexts) valid = valid || (cur_ctx && test(cur_ctx));
    if (!valid) {
        refuse(*this, "invalid_start_request", cur_ctx, CtxRef(&InfraHandlerSection::static_kind()), clienthost, pid);
        return nullptr;
    }
    // Stopping a section does not take it out of its container, so a name can remain taken after
    // its handler has ended. The same name under another tag is a different section.
    if (existing_section(cur_ctx, tag, name)) {
        PolicyArgs a;
        a.tag = tag;
        a.name = name;
        a.clienthost = clienthost;
        a.pid = pid;
        _handle_invalid_request("duplicate_infrahandler", a);
        return nullptr;
    }
    // A path is a text; anything else would name no file (or, worse, one by
    // number), so it is refused before a section is made.
    const bool path_sent = truthy(logfilepath);
    if (path_sent && !logfilepath.is_string())
        throw rpc::TypeError("logfilepath must be a text, not " + rpc::bare_type_name(logfilepath.kind()));

    // The section belongs to this local pointer until place() is called. If start() or
    // start_logfile() throws, it is destroyed and neither the container nor a context stack has
    // seen it.
    auto fresh = std::make_unique<InfraHandlerSection>(tag, name);
    // Linked before its log window opens.
    fresh->set_parent(cur_ctx);
    fresh->start();
    // A path in the request wins over the container's. For example, a start without a path inside
    // a suite logging to suite.log opens its window on suite.log; if the suite has no log file
    // either, the section runs without a window.
    const std::string path = path_sent ? logfilepath.as_string() : container_logfilepath(*cur_ctx);
    if (!path.empty()) fresh->start_logfile(path);
    // Owned by its container before any stack points at it.
    LumoReportElement* section = place(std::move(fresh), cur_ctx);
    // Pushed last, so that the matching stop from the same clienthost and pid finds this section
    // as its current context.
    _push_context(section, clienthost, pid);
    return section;
}

// Closes the current handler section of one client. Both checks come before any change, so a
// refused stop leaves the section open and the context stack as it was.
rpc::Value LumoRunner::_stop_infrahandlersection(const rpc::Value& clienthost, const rpc::Value& pid,
                                                 const rpc::Value& tag) {
    // Renders the arguments as a tuple for the log, in parameter order and with the server's own
    // text first.
    const std::string positional = rpc::tuple_literal({server_text(), rpc::literal(clienthost), rpc::literal(pid),
                                                       rpc::literal(tag)});
    // The return type is spelled out because a lambda cannot deduce one from return {}.
    return log_it("_stop_infrahandlersection", positional, std::string(no_named_args), [&]() -> rpc::Value {
        LumoReportElement* cur = _get_current_context(clienthost, pid);
        if (!is_a<InfraHandlerSection>(cur))
            return refuse(*this, "invalid_stop_request", cur, CtxRef(&InfraHandlerSection::static_kind()),
                          clienthost, pid);
        // A nil or empty tag closes whatever kind of handler section is current. The published
        // stop operations pass their own tag, so they close only their own kind.
        const bool any_kind = tag.is_nil() || (tag.is_string() && tag.as_string().empty());
        // For example, stop_setuphandler while a pretestHandler section is current is refused, and
        // that section stays open.
        if (!any_kind && !(cur->value("tag") == tag)) {
            // Made only to name the requested kind in the message.
            const InfraHandlerSection requested(tag);
            // The policy is handed a pointer to a local object, so it must be finished with it
            // when the call returns.
            return refuse(*this, "invalid_stop_request", cur, CtxRef(&requested), clienthost, pid);
        }
        // The pop comes last, so an exception from either step leaves the section as the current
        // context. stop_logfile() is also called for a section that was started without a log
        // window.
        cur->stop();
        cur->stop_logfile();
        _pop_context(clienthost, pid);
        return {};
    });
}

// ------------------------------------------------------------ the eighteen operations

rpc::Value LumoRunner::start_setuphandler(const rpc::Struct& kwargs) {
    return run_infra_start(*this, infra_kind("setupHandler"), kwargs);
}
rpc::Value LumoRunner::stop_setuphandler(const rpc::Struct& kwargs) {
    return run_infra_stop(*this, infra_kind("setupHandler"), kwargs);
}
rpc::Value LumoRunner::start_prerunhandler(const rpc::Struct& kwargs) {
    return run_infra_start(*this, infra_kind("prerunHandler"), kwargs);
}
rpc::Value LumoRunner::stop_prerunhandler(const rpc::Struct& kwargs) {
    return run_infra_stop(*this, infra_kind("prerunHandler"), kwargs);
}
rpc::Value LumoRunner::start_postrunhandler(const rpc::Struct& kwargs) {
    // The row has rules for pid and clienthost only, so name and logfilepath must both be sent: a
    // request without logfilepath fails here, where start_prerunhandler would accept it.
    return run_infra_start(*this, infra_kind("postrunHandler"), kwargs);
}
rpc::Value LumoRunner::stop_postrunhandler(const rpc::Struct& kwargs) {
    return run_infra_stop(*this, infra_kind("postrunHandler"), kwargs);
}
rpc::Value LumoRunner::start_reporthandler(const rpc::Struct& kwargs) {
    return run_infra_start(*this, infra_kind("reportHandler"), kwargs);
}
rpc::Value LumoRunner::stop_reporthandler(const rpc::Struct& kwargs) {
    return run_infra_stop(*this, infra_kind("reportHandler"), kwargs);
}
rpc::Value LumoRunner::start_pretesthandler(const rpc::Struct& kwargs) {
    return run_infra_start(*this, infra_kind("pretestHandler"), kwargs);
}
rpc::Value LumoRunner::stop_pretesthandler(const rpc::Struct& kwargs) {
    return run_infra_stop(*this, infra_kind("pretestHandler"), kwargs);
}
rpc::Value LumoRunner::start_posttesthandler(const rpc::Struct& kwargs) {
    return run_infra_start(*this, infra_kind("posttestHandler"), kwargs);
}
rpc::Value LumoRunner::stop_posttesthandler(const rpc::Struct& kwargs) {
    return run_infra_stop(*this, infra_kind("posttestHandler"), kwargs);
}
rpc::Value LumoRunner::start_pretestcasehandler(const rpc::Struct& kwargs) {
    return run_infra_start(*this, infra_kind("pretestcaseHandler"), kwargs);
}
rpc::Value LumoRunner::stop_pretestcasehandler(const rpc::Struct& kwargs) {
    return run_infra_stop(*this, infra_kind("pretestcaseHandler"), kwargs);
}
rpc::Value LumoRunner::start_posttestcasehandler(const rpc::Struct& kwargs) {
    // No argument is checked by a rule here; clienthost, pid, name and logfilepath only have to be
    // present. A logfilepath of the wrong type is still caught when the section is opened.
    return run_infra_start(*this, infra_kind("posttestcaseHandler"), kwargs);
}
rpc::Value LumoRunner::stop_posttestcasehandler(const rpc::Struct& kwargs) {
    return run_infra_stop(*this, infra_kind("posttestcaseHandler"), kwargs);
}
rpc::Value LumoRunner::start_trialverdicthandler(const rpc::Struct& kwargs) {
    return run_infra_start(*this, infra_kind("trialverdictHandler"), kwargs);
}
rpc::Value LumoRunner::stop_trialverdicthandler(const rpc::Struct& kwargs) {
    return run_infra_stop(*this, infra_kind("trialverdictHandler"), kwargs);
}

// ------------------------------------------------------------ framework handlers

rpc::Value LumoRunner::start_lumohandler(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost, {"name", 1, ArgType::Str}, {"condition", 0, ArgType::Str}}, false, kwargs);
    const rpc::Value& host = kwargs.get("clienthost");
    const rpc::Value& pid = kwargs.get("pid");
    LumoReportElement* cur = _get_current_context(host, pid);
    // Only a verdict or a trial part can hold these handlers, and a missing context is refused as
    // well. Unlike the infrastructure sections, names are not compared, so two handlers of the
    // same name can be added.
    if (!is_a<BaseTrialVerdict>(cur) && !is_a<TrialPart>(cur))
        return refuse(*this, "invalid_start_request", cur, CtxRef(&LumoHandler::static_kind()), host, pid);
    auto fresh = std::make_unique<LumoHandler>();
    Req args{{"name", kwargs.get("name")}};
    // condition is passed on only when it was sent, so set_args can tell an absent condition from
    // a given one.
    if (const rpc::Value* condition = kwargs.find("condition")) args.set("condition", *condition);
    fresh->set_args(args);
    fresh->set_parent(cur);
    // Ownership moves to the context here, so the handler is reached through the returned pointer
    // from now on. It is already in its container when start() runs, whereas an infrastructure
    // section is started first and placed afterwards.
    LumoReportElement* handler = cur->append("lumohandlers", std::move(fresh));
    handler->start();
    _push_context(handler, host, pid);
    return {};
}

rpc::Value LumoRunner::stop_lumohandler(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost}, false, kwargs);
    const rpc::Value& host = kwargs.get("clienthost");
    const rpc::Value& pid = kwargs.get("pid");
    LumoReportElement* cur = _get_current_context(host, pid);
    // The request carries no name, so this ends whichever handler is current for the client.
    if (!is_a<LumoHandler>(cur))
        return refuse(*this, "invalid_stop_request", cur, CtxRef(&LumoHandler::static_kind()), host, pid);
    // No log window is closed, because start_lumohandler opens none.
    cur->stop();
    _pop_context(host, pid);
    return {};
}

rpc::Value LumoRunner::add_testscript_lumohandler(const rpc::Struct& kwargs) {
    Req req = kwargs;
    // Set before validation, unlike the logfilepath default, so the default passes through the
    // same text rule as a type that was sent.
    if (!req.contains("type")) req.set("type", "testcase");
    ParamGuard::validate({kPid, kHost, {"name", 1, ArgType::Str}, {"criteria", 1, ArgType::Str},
                          {"type", 0, ArgType::Str}},
                         false, req);
    const rpc::Value& host = req.get("clienthost");
    const rpc::Value& pid = req.get("pid");
    LumoReportElement* cur = _get_current_context(host, pid);
    auto* script = dynamic_cast<TestScript*>(cur);
    if (!script) {
        // No context is being opened or closed, so the policy is told the operation's name instead
        // of a received context.
        PolicyArgs a;
        a.cur_ctx = ref(cur);
        a.operation = rpc::Value("add testscript lumohandler");
        a.clienthost = host;
        a.pid = pid;
        return _handle_invalid_request("invalid_operation", a);
    }
    // The record only describes a handler. It is neither started nor pushed as a context, so no
    // stop call belongs to it.
    auto record = std::make_unique<TestScriptLumoHandler>();
    record->set_args(Req{{"name", req.get("name")}, {"criteria", req.get("criteria")}, {"type", req.get("type")}});
    // Stored with the script's init info rather than among the script's own handler sections.
    script->initinfo()->append("lumohandlers", std::move(record));
    return {};
}

// Fills the map from a context's tag to the call that stops it. Running it again just overwrites
// the same entries.
void LumoRunner::_register_handler_stop_calls() {
    for (const auto& kind : infra_kinds()) {
        // Copied into a string that the lambda captures by value, since the lambda outlives this
        // loop. It also captures this, so the entries must not be used after the runner is gone.
        const std::string op = kind.stop_op;
        // The stop goes through its published name instead of the member function. For example,
        // the entry for setupHandler calls stop_setuphandler.
        _stop_calls[kind.tag] = [this, op](const rpc::Struct& request) { call_published(*this, op, request); };
    }
    // Framework handlers have no row in the kinds table, so their entry is added by hand.
    _stop_calls["lumohandler"] = [this](const rpc::Struct& request) {
        call_published(*this, "stop_lumohandler", request);
    };
}

}  // namespace halq::lumoreport
