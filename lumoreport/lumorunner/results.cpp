// Result recording and the setters that act on the caller's current context:
// set_result (store the result word, count it into the enclosing test
// script's and suite's summaries), set_sectiontype, set_summary,
// set_attribute and add_checkpoint.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/lumorunner/requests.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

using namespace requests;



// The result words that raise a counter, in the order they are tested.
constexpr std::array<std::string_view, 9> kResultWords{"aborted", "passed",  "failed", "blocked",  "skipped",
                                                       "errored", "unknown", "passx",  "never_ran"};



// The element's parent; a chain that meets nothing fails the request.
Elt* parent_of(const Elt* e) {
    if (!e) throw rpc::AttributeError("'NoneType' object has no attribute 'get_parent'");
    return e->get_parent();
}

// No tag field and a tag that is not text both give empty text, which matches none of the tags
// plan_result compares, so such a context is counted only if it is a TrialVerdict.
std::string tag_text(const Elt& e) {
    if (!e.has_field("tag")) return {};
    const rpc::Value tag = e.value("tag");
    return tag.is_string() ? tag.as_string() : std::string();
}

// Called while the plan is still being made, so a missing element or one without a Summary refuses
// the request before anything is stored or counted.
Summary& summary_of(const Elt* e) {
    if (!e) throw rpc::AttributeError("'NoneType' object has no attribute 'summary'");
    auto* s = e->element_as<Summary>("summary");
    if (!s) throw rpc::AttributeError("'" + e->_get_type_as_str() + "' object has no summary to count into");
    return *s;
}


// In strict mode the policy throws InvalidOperationError, so callers return from here only in
// lenient mode, with nil after the message is logged. A null cur is accepted: it becomes an empty
// context reference, which still counts as given when the message is built.
rpc::Value invalid_operation(LumoRunner& r, const Elt* cur, const char* operation, const Req& req) {
    PolicyArgs a;
    a.cur_ctx = ref(cur);
    a.operation = rpc::Value(operation);
    a.clienthost = need_key(req, "clienthost");
    a.pid = need_key(req, "pid");
    return r._handle_invalid_request("invalid_operation", a);
}

}  // namespace

namespace requests {

// A non-empty word implies that both summaries are set, because plan_result fills word last. A
// default plan does nothing here.
void ResultPlan::commit() const {
    if (own) own->set_args(values);  // rehearsed when the plan was made
    if (!word.empty()) {
        script->count(word);
        suite->count(word);
    }
}

// The values are copied as sent, without the lower-casing plan_result does. A context that has no
// Result gives an empty plan rather than an error, but a result that is not a struct is refused
// either way.
ResultPlan plan_own_result(Elt& ctx, const rpc::Value& result) {
    if (!result.is_struct())
        throw rpc::TypeError("result must be a dict of named values, not " + rpc::bare_type_name(result.kind()));
    ResultPlan plan;
    plan.own = ctx.element_as<Result>("result");
    if (plan.own) {
        plan.values = result.as_struct();
        Result::check_args(plan.values);
    }
    return plan;
}

// Works in two independent halves: first what the context's own Result takes, then which script
// and suite summaries count the word. An early return keeps the first half, so a result can be
// stored without being counted.
ResultPlan plan_result(LumoRunner& r, const Req& kwargs) {
    static const ArgsDef rules{kPid, kHost};
    ParamGuard::validate(rules, false, kwargs);
    // Result words are recorded in lower case; anything that is not a text
    // word is left as sent and judged below.
    const rpc::Value* result = kwargs.find("result");
    rpc::Value lowered = result ? *result : rpc::Value();
    if (lowered.is_struct())
        if (rpc::Value* value = lowered.as_struct().find("value"); value && value->is_string())
            *value = rpc::Value(rpc::to_lower(value->as_string()));
    // The pointer stays null when the request has no result key; otherwise it moves to the lowered
    // copy, so storing and counting see the same word while the request stays unchanged.
    if (result) result = &lowered;

    Elt* cur = r._get_current_context(need_key(kwargs, "clienthost"), need_key(kwargs, "pid"));
    if (!cur) throw rpc::AttributeError("'NoneType' object has no attribute 'tag'");

    ResultPlan plan;
    // A context without a Result skips this check and may still be counted; its result is then
    // checked only once a script and suite are found.
    if (cur->has_field("result"))
        if (auto* own = cur->element_as<Result>("result")) {
            if (!result || !result->is_struct())
                throw rpc::TypeError("result must be a dict of named values, not " +
                                     rpc::bare_type_name(result ? result->kind() : rpc::Kind::Nil));
            Result::check_args(result->as_struct());
            plan.own = own;
            plan.values = result->as_struct();
        }

    // Common setup, verify and cleanup count while the suite says so.
    TestSuite* root_suite = r._lumoreport->testsuite();
    if (!root_suite) throw rpc::AttributeError("'NoneType' object has no attribute 'initinfo'");
    Elt* report = root_suite->element("initinfo")->element("params")->element("report");
    if (!report) throw rpc::AttributeError("'NoneType' object has no attribute 'count_common_result_summary'");
    const bool count_common = truthy(report->value("count_common_result_summary"));

    const std::string tag = tag_text(*cur);
    // These three tags must match in exact case, as must subtest below, while testscript and
    // section are compared in lower case.
    const bool counted_common =
        count_common && (tag == "commonSetup" || tag == "commonVerify" || tag == "commonCleanup");
    Elt* script = nullptr;
    if (counted_common || dynamic_cast<TrialVerdict*>(cur)) {
        script = parent_of(cur);
    } else if (tag == "subtest") {
        // A subtest sits two levels below its script, where a common section or a TrialVerdict
        // sits one. A missing link on the way up makes parent_of throw.
        script = parent_of(parent_of(cur));
    } else if (rpc::to_lower(tag) == "testscript") {
        script = cur;
    } else if (r._unittest && rpc::to_lower(tag) == "section") {
        script = parent_of(parent_of(cur));
    } else {
        return plan;  // stored, never counted
    }
    // The suite is taken two levels above the script. If the script's parent has no parent of its
    // own, suite is null and the result is stored but not counted.
    Elt* suite = parent_of(parent_of(script));
    if (!script || !suite) return plan;

    if (!result || !result->is_struct()) throw rpc::TypeError("result must be a dict of named values");
    const rpc::Value value = need_key(result->as_struct(), "value");
    if (!value.is_string()) return plan;
    // The match is exact on the lowered word: "Passed" arrives as "passed" and is counted, while
    // "pass" matches nothing and leaves the plan uncounted.
    for (std::string_view word : kResultWords)
        if (value.as_string() == word) {
            plan.script = &summary_of(script);
            plan.suite = &summary_of(suite);
            // The view is into the constant table, not into the local value, so it stays valid
            // after the plan is returned.
            plan.word = word;
            break;
        }
    return plan;
}

}  // namespace requests

rpc::Value LumoRunner::set_result(const rpc::Struct& kwargs) {
    // If planning throws, commit is never reached, so a refused result leaves both the context and
    // the counters unchanged.
    plan_result(*this, kwargs).commit();
    return {};
}

rpc::Value LumoRunner::set_sectiontype(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost, {"unittest", 1, ArgType::Bool}}, false, kwargs);
    _get_current_context(need_key(kwargs, "clienthost"), need_key(kwargs, "pid"));
    const rpc::Value& unittest = kwargs.get("unittest");
    // The flag is kept on the runner, not per client, so plan_result applies it to whichever
    // client's section reports next. While it is false, section results are stored where possible
    // but not counted.
    _unittest = unittest.is_bool() && unittest.as_bool();
    return {};
}

rpc::Value LumoRunner::set_summary(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost}, false, kwargs);
    Elt* cur = _get_current_context(need_key(kwargs, "clienthost"), need_key(kwargs, "pid"));
    // A null context fails both casts and ends in the invalid-operation policy, like a context of
    // any other type.
    if (auto* suite = dynamic_cast<TestSuite*>(cur)) {
        suite->summary()->set_args(kwargs);
        return {};
    }
    if (auto* script = dynamic_cast<TestScript*>(cur)) {
        script->summary()->set_args(kwargs);
        return {};
    }
    return invalid_operation(*this, cur, " set summary ", kwargs);
}

rpc::Value LumoRunner::set_attribute(const rpc::Struct& kwargs) {
    ParamGuard::validate({{"inboxFiles", 0, ArgType::List},
                          {"archivefile", 0, ArgType::Str},
                          {"xref", 0, ArgType::Dict},
                          {"id", 0, ArgType::Dict},
                          {"description", 0, ArgType::Str},
                          kPid,
                          kHost},
                         false, kwargs);
    Elt* cur = _get_current_context(need_key(kwargs, "clienthost"), need_key(kwargs, "pid"));
    // Tested before the try block because both the setter call and the handler's type name need an
    // element.
    if (!cur) return invalid_operation(*this, cur, " set attribute ", kwargs);
    try {
        cur->set_args(kwargs);
    } catch (const rpc::AttributeError& e) {
        // An element class without a named-values setter refuses before it
        // changes anything; any other failure belongs to the element.
        if (e.text() != "'" + cur->_get_type_as_str() + "' object has no attribute 'set_args'") throw;
        return invalid_operation(*this, cur, " set attribute ", kwargs);
    }
    return {};
}

rpc::Value LumoRunner::add_checkpoint(const rpc::Struct& kwargs) {
    ParamGuard::validate({{"name", 1, ArgType::Str}, {"result", 1, ArgType::Str}, kPid, kHost}, false, kwargs);
    Elt* cur = _get_current_context(need_key(kwargs, "clienthost"), need_key(kwargs, "pid"));
    auto* section = dynamic_cast<TrialPart*>(cur);
    if (!section) return invalid_operation(*this, cur, " add checkpoint ", kwargs);
    // The whole request, identity included, is nested under "checkpoint", and clienthost and pid
    // are repeated beside it at the top level.
    section->set_args(Req{{"checkpoint", rpc::Value(kwargs)},
                          {"clienthost", kwargs.get("clienthost")},
                          {"pid", kwargs.get("pid")}});
    return {};
}

}  // namespace halq::lumoreport
