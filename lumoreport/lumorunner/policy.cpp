// The invalid-request policy: one message per kind of misplaced request,
// refused with a fault in strict mode, logged and ignored (or, for a stop,
// reconciled with the caller's stack) in lenient mode.
#include <string>
#include <vector>

#include "halq/log/log.h"
#include "lumoreport/clientstree.h"
#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/lumorunner/requests.h"
#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

using namespace requests;

template <class T>
const T& need(const std::optional<T>& v, const char* name) {
    if (!v) throw rpc::KeyError(name);
    return *v;
}

// A context found current, as a reference (nothing when there is none).

// Plain class name of what a request asked for ("TrialPart").
std::string plain_name(const CtxRef& ref) {
    if (const auto* e = std::get_if<const LumoReportElement*>(&ref)) return *e ? (*e)->_get_type_as_str() : "None";
    if (const auto* k = std::get_if<const ElementKind*>(&ref)) return *k ? (*k)->name : "None";
    return "None";
}

}  // namespace

std::string LumoRunner::_error_msg(const rpc::Value& err_type, const PolicyArgs& args, bool log_error) {
    const std::string kind = err_type.is_string() ? err_type.as_string() : std::string();
    const std::string* tmpl = nullptr;
    if (err_type.is_string())
        for (const auto& [k, t] : _error_msgs)
            if (k == kind) tmpl = &t;

    std::string msg;
    if (!tmpl) {
        msg = "Unknown error.";
    } else if (kind == "invalid_stop_request" || kind == "invalid_start_request") {
        const std::string received = ctx_text(need(args.received_ctx, "received_ctx"));
        const std::string current = ctx_text(need(args.cur_ctx, "cur_ctx"));
        msg = rpc::fill(*tmpl, {received, current});
    } else if (kind == "duplicate_id") {
        const std::string received = plain_name(need(args.received_ctx, "received_ctx"));
        const std::string id = rpc::plain(need(args.id, "id"));
        LumoReportElement* cur = _get_current_context(args.clienthost.value_or(rpc::Value()),
                                                      args.pid.value_or(rpc::Value()));
        msg = rpc::fill(*tmpl, {received, id, trace_text(cur)});
    } else if (kind == "no_initinfo" || kind == "no_runinfo") {
        LumoReportElement* cur = _get_current_context(args.clienthost.value_or(rpc::Value()),
                                                      args.pid.value_or(rpc::Value()));
        msg = rpc::fill(*tmpl, {trace_text(cur)});
    } else if (kind == "duplicate_infrahandler") {
        const std::string tag = rpc::plain(need(args.tag, "tag"));
        const std::string name = rpc::plain(need(args.name, "name"));
        LumoReportElement* cur = _get_current_context(args.clienthost.value_or(rpc::Value()),
                                                      args.pid.value_or(rpc::Value()));
        msg = rpc::fill(*tmpl, {tag, name, trace_text(cur)});
    } else {  // invalid_operation
        const std::string operation = rpc::plain(need(args.operation, "operation"));
        const std::string current = ctx_text(need(args.cur_ctx, "cur_ctx"));
        msg = rpc::fill(*tmpl, {operation, current});
    }
    if (log_error) _log->warning("%s", msg);
    return msg;
}

rpc::Value LumoRunner::_handle_invalid_request(const rpc::Value& request_type, const PolicyArgs& args) {
    const std::string kind = request_type.is_string() ? request_type.as_string() : std::string();
    const bool start_or_stop = kind == "invalid_start_request" || kind == "invalid_stop_request";
    const std::string msg = _error_msg(request_type, args);

    if (_strictness == Mode::Strict) {
        const rpc::Value& host = need(args.clienthost, "clienthost");
        const rpc::Value& pid = need(args.pid, "pid");
        if (start_or_stop) stop_client(host, pid);
        throw InvalidOperationError(host, pid, msg);
    }
    if (kind == "invalid_stop_request") {
        _handle_unexpected_stop(need(args.clienthost, "clienthost"), need(args.pid, "pid"),
                                need(args.received_ctx, "received_ctx"));
    }
    return {};
}

rpc::Value LumoRunner::_handle_unexpected_stop(const rpc::Value& clienthost, const rpc::Value& pid,
                                               const CtxRef& received_ctx, LumoReportElement* cur_ctx) {
    if (!cur_ctx) cur_ctx = _get_current_context(clienthost, pid);
    const auto unrelated = [&](LumoReportElement* cur) {
        _log->warning("Could not determine the relationship between %s and %s", ctx_text(received_ctx),
                      trace_text(cur));
        return rpc::Value();
    };
    // The caller's own contexts: only these can its stop operations take off.
    const auto own_stack_size = [&]() -> std::size_t {
        const ClientNode* node = _clients->find_client(client_key(clienthost), client_key(pid));
        return node ? node->ctx_stack().size() : 0;
    };

    if (_is_ancestor(received_ctx, ref(cur_ctx))) {
        // Close what lies inside the requested context, innermost first. Every
        // pass must take one context off the caller's own stack; when none is
        // left (the current context is an ancestor client's) or a stop took
        // nothing off, the stack cannot be unwound to the requested kind.
        while (_is_ancestor(received_ctx, ref(cur_ctx)) || _is_leaf_ctx(cur_ctx)) {
            const std::size_t before = own_stack_size();
            if (before == 0) return unrelated(cur_ctx);
            _stop_ctx(cur_ctx, clienthost, pid);
            if (own_stack_size() >= before) return unrelated(cur_ctx);
            cur_ctx = _get_current_context(clienthost, pid);
        }
        // Then the requested context itself (or the next enclosing one).
        if (cur_ctx) {
            if (own_stack_size() == 0) return unrelated(cur_ctx);
            _stop_ctx(cur_ctx, clienthost, pid);
        }
    } else if (_is_descendant(received_ctx, ref(cur_ctx))) {
        PolicyArgs a;
        a.received_ctx = received_ctx;
        a.cur_ctx = ref(cur_ctx);
        _error_msg("invalid_stop_request", a);
    } else {
        return unrelated(cur_ctx);
    }
    return {};
}

}  // namespace halq::lumoreport
