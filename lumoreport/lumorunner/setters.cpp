// The setters that hand a request to a record the caller's context already
// holds: run information (set_runinfo, add_ownfield), init information of the
// current context or of an element above it (set_initinfo,
// set_ancestor_initinfo), and the suite's framework record (set_halq,
// add_halq_packages). None of them opens or closes a context.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lumoreport/handlers.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/lumorunner/requests.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/tsinitinfo/tsinitinfo.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

using namespace requests;


// A walk past the top of the tree.
class StopIteration : public rpc::PyError {
public:
    using rpc::PyError::PyError;
    std::string class_path() const override { return "StopIteration"; }
    std::string class_name() const override { return "StopIteration"; }
};



// The record an element holds in `field`; a field that holds nothing fails
// the request as handing values to nothing would.
Elt& record_of(const Elt& e, std::string_view field) {
    Elt* record = e.element(field);
    if (!record) throw rpc::AttributeError("'NoneType' object has no attribute 'set_args'");
    return *record;
}

rpc::Value refuse_operation(LumoRunner& r, const Elt* cur, const char* operation, const Req& req) {
    PolicyArgs a;
    a.cur_ctx = ref(cur);
    a.operation = rpc::Value(operation);
    a.clienthost = req.get("clienthost");
    a.pid = req.get("pid");
    return r._handle_invalid_request("invalid_operation", a);
}

rpc::Value refuse_no(LumoRunner& r, const char* kind, const Req& req) {
    PolicyArgs a;
    a.clienthost = req.get("clienthost");
    a.pid = req.get("pid");
    return r._handle_invalid_request(kind, a);
}

// A number of generations: an integer, a boolean counting as 0 or 1.
std::int64_t generations_of(const rpc::Value& v) {
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    if (v.is_int()) return v.as_int();
    throw rpc::TypeError("'" + rpc::bare_type_name(v.kind()) + "' object cannot be interpreted as an integer");
}

std::string tag_text(const Elt* e) {
    if (!e || !e->has_field("tag")) return "None";
    return rpc::plain(e->value("tag"));
}

}  // namespace

// ------------------------------------------------------------ run information

rpc::Value LumoRunner::set_runinfo(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost}, false, kwargs);
    LumoReportElement* cur = _get_current_context(kwargs.get("clienthost"), kwargs.get("pid"));
    if (auto* handler = dynamic_cast<LumoHandler*>(cur)) {
        // A handler run in a section records each request in a fresh record;
        // one in a testcase or subtest keeps none.
        if (!dynamic_cast<TrialPart*>(handler->get_parent())) return {};
        // The new record takes the request before it replaces the old one.
        auto record = std::make_unique<RunInfo>();
        record->set_args(kwargs);
        handler->set_element("runinfo", std::move(record));
        return {};
    }
    if (cur && cur->has_field("runinfo")) {
        record_of(*cur, "runinfo").set_args(kwargs);
        return {};
    }
    return refuse_no(*this, "no_runinfo", kwargs);
}

rpc::Value LumoRunner::add_ownfield(const rpc::Struct& kwargs) {
    ParamGuard::validate({{"name", 1, ArgType::Str}, {"value", 1, ArgType::Str}, kPid, kHost}, false, kwargs);
    LumoReportElement* cur = _get_current_context(kwargs.get("clienthost"), kwargs.get("pid"));
    if (!cur || !cur->has_field("runinfo")) return refuse_operation(*this, cur, " add ownfield ", kwargs);
    call_published(*this, "set_runinfo",
                   Req{{"ownField", rpc::Value(kwargs)}, {"clienthost", kwargs.get("clienthost")},
                       {"pid", kwargs.get("pid")}});
    return {};
}

// ------------------------------------------------------------ init information

rpc::Value LumoRunner::set_initinfo(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost}, false, kwargs);
    LumoReportElement* cur = _get_current_context(kwargs.get("clienthost"), kwargs.get("pid"));
    if (cur && cur->has_field("initinfo")) {
        record_of(*cur, "initinfo").set_args(kwargs);
        return {};
    }
    return refuse_no(*this, "no_initinfo", kwargs);
}

rpc::Value LumoRunner::set_ancestor_initinfo(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost}, false, kwargs);
    LumoReportElement* cur = _get_current_context(kwargs.get("clienthost"), kwargs.get("pid"));
    Req req = kwargs;
    rpc::Value sent(1);
    if (const rpc::Value* g = req.find("generations")) {
        sent = *g;
        req.erase("generations");
    }
    const std::int64_t generations = generations_of(sent);
    // One parent link per generation; the link above the top element is
    // nothing, and there is no link above nothing.
    LumoReportElement* target = cur;
    for (std::int64_t i = generations; i >= 1; --i) {
        if (!target)
            throw StopIteration(rpc::fill("Object: %s doesn't have parent on this level, max level reached: %s",
                                          {tag_text(cur), std::to_string(generations - i)}));
        target = target->get_parent();
    }
    if (target && target->has_field("initinfo")) {
        record_of(*target, "initinfo").set_args(req);
        return {};
    }
    return refuse_no(*this, "no_initinfo", req);
}

// ------------------------------------------------------------ framework record

rpc::Value LumoRunner::set_halq(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost}, false, kwargs);
    LumoReportElement* cur = _get_current_context(kwargs.get("clienthost"), kwargs.get("pid"));
    auto* suite = dynamic_cast<TestSuite*>(cur);
    if (!suite) return refuse_operation(*this, cur, " set halq ", kwargs);
    suite->initinfo()->halq()->set_args(kwargs);
    return {};
}

rpc::Value LumoRunner::add_halq_packages(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost, {"packages", 1, ArgType::List}}, false, kwargs);
    LumoReportElement* cur = _get_current_context(kwargs.get("clienthost"), kwargs.get("pid"));
    auto* suite = dynamic_cast<TestSuite*>(cur);
    if (!suite) return refuse_operation(*this, cur, " set halq ", kwargs);
    suite->initinfo()->halq()->add_packages(kwargs.get("packages"));
    return {};
}

}  // namespace halq::lumoreport
