/*
 * Turns a request body into an answer body: the reader decodes it, the table of entries gives the
 * operation, its value count is checked, and the result or fault is written. Both answer() and
 * begin_answer() work inside answering(), which decides what becomes a fault and what propagates.
 * An operation that answers later leaves a poll function whose outcome is kept in shared state
 * until it is written. The table and the tracer are used without a lock, so add() and set_tracer()
 * must not run while another thread answers.
 */
#include "rpc/dispatch.h"

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "rpc/codec.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace rpc {

namespace {

const char* const kListHelp =
    "system.listMethods() => ['add', 'subtract', 'multiple']\n\n"
    "Returns a list of the methods supported by the server.";
const char* const kHelpHelp =
    "system.methodHelp('add') => \"Adds two integers together\"\n\n"
    "Returns a string containing documentation for the specified method.";
const char* const kSignatureHelp =
    "system.methodSignature('add') => [double, int, int]\n\n"
    "Returns a list describing the signature of the method. In the\n"
    "above example, the add method takes two integers as arguments\n"
    "and returns a double result.\n\n"
    "This server does NOT support system.methodSignature.";

// Joins names as Python lists missing arguments: 'a', then 'a' and 'b', then 'a', 'b', and 'c'
// with a comma before the "and".
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() > 2 ? (i + 1 == names.size() ? ", and " : ", ") : " and ";
        out += "'" + names[i] + "'";
    }
    return out;
}

}  // namespace

// The handlers capture this and read ops_ when called, so operations added later are listed and
// found too. Each entry pairs the remote name with a different function name, which is the one
// arity errors show.
Dispatcher::Dispatcher() {
    ops_["system.listMethods"] = Entry{Operation{"system.listMethods", {}, kListHelp, false,
                                                 [this](const Array&) {
                                                     Array names;
                                                     for (const auto& [name, e] : ops_) names.emplace_back(name);
                                                     return Value(std::move(names));
                                                 }},
                                       "SimpleXMLRPCDispatcher.system_listMethods"};
    ops_["system.methodHelp"] = Entry{Operation{"system.methodHelp", {"method_name"}, kHelpHelp, false,
                                                [this](const Array& a) {
                                                    // Relies on run_now having checked the count before
                                                    // a[0] is read. A value that is not a string, or a
                                                    // name not published, answers with empty help and
                                                    // not a fault.
                                                    if (!a[0].is_string()) return Value("");
                                                    const Operation* op = find(a[0].as_string());
                                                    return Value(op ? op->help : std::string());
                                                }},
                                      "SimpleXMLRPCDispatcher.system_methodHelp"};
    ops_["system.methodSignature"] = Entry{Operation{"system.methodSignature", {"method_name"}, kSignatureHelp, false,
                                                     [](const Array&) { return Value("signatures not supported"); }},
                                           "SimpleXMLRPCDispatcher.system_methodSignature"};
    // Marks whatever the table holds, so it must stay ahead of any other operation's entry: here
    // these are just the built-in ones.
    for (auto& [name, e] : ops_) e.op.reads_only = true;
}

void Dispatcher::add(Operation op) {
    if (op.name.empty() || op.name.front() == '_')
        throw ValueError("operation " + quote(op.name) + " cannot be published: names beginning with '_' are internal");
    if (ops_.count(op.name)) throw ValueError("operation " + quote(op.name) + " is already published");
    // Copied before op is moved into the entry, which takes op.name with it. The remote name then
    // also serves as the function name in arity errors.
    std::string function = op.name;
    ops_[function] = Entry{std::move(op), function};
}

// The map's transparent comparison looks up a string_view without building a string. The pointer
// stays valid when more operations are added, since map nodes do not move.
const Operation* Dispatcher::find(std::string_view name) const {
    const auto it = ops_.find(name);
    return it == ops_.end() ? nullptr : &it->second.op;
}

namespace {

// A peer's method name is echoed in its fault up to this many bytes: every
// name an operation can have is answered in full, and a name of megabytes
// does not come back four times larger ("&gt;").
constexpr std::size_t kEchoedName = 1024;

std::string echoed_name(const std::string& name) {
    if (name.size() <= kEchoedName) return name;
    // name[cut] is the first byte left out; while it is a continuation byte the cut moves back.
    // With a two-byte character at 1023 and 1024, the cut goes to 1023 and the whole character is
    // dropped.
    std::size_t cut = kEchoedName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return name.substr(0, cut) + "...";
}

// The answer body `make` gives, or the fault it fails with. What no request
// is answered for propagates: SystemExit, and a failed allocation.
template <class Make>
std::string answering(Make&& make) {
    // The order of the clauses matters: bad_alloc derives from std::exception and would become a
    // fault if caught below, and SystemExit, which does not, would end in the catch-all.
    try {
        return make();
    } catch (const SystemExit&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& ex) {
        const Fault f = to_fault(ex);
        // Written outside the try block, so an allocation that fails here propagates as well.
        return write_fault(f.code(), f.text());
    } catch (...) {
        return write_fault(1, "<class 'Exception'>:unknown error");
    }
}

}  // namespace

// Throws a plain PyError, whose class path is "Exception", so the client gets code 1 and a text
// starting with "<class 'Exception'>:".
const Dispatcher::Entry& Dispatcher::entry(const std::string& method) const {
    auto it = ops_.find(method);
    if (it == ops_.end())  // names beginning with '_' are never published
        throw PyError("method \"" + echoed_name(method) + "\" is not supported");
    return it->second;
}

Value Dispatcher::run_now(const Entry& e, const Array& params) const {
    // The count is checked inside call, so a tracer sees a wrong count as a failure of the
    // operation. The captures are references: a tracer must not keep call after it returns.
    const std::function<Value()> call = [&]() -> Value {
        const std::string err = arity_error(e.function, e.op.params, params.size());
        if (!err.empty()) throw TypeError(err);
        return e.op.handler(params);
    };
    return (e.op.traced && tracer_) ? tracer_(e.op, params, call) : call();
}

// Runs the handler to its end, also for an operation that has a start function.
std::string Dispatcher::answer(DocumentReader& reader, std::string_view body) const {
    return answering([&] {
        const MethodCall mc = reader.method_call(body);
        return write_response(run_now(entry(mc.method), mc.params));
    });
}

std::variant<std::string, PendingAnswer> Dispatcher::begin_answer(DocumentReader& reader, std::string_view body,
                                                                   bool* can_remake) const {
    // Set from inside the lambda, because answering() can return only a string; when it is set,
    // the empty string returned beside it is ignored.
    std::optional<Later> later;
    if (can_remake) *can_remake = true;
    std::string now = answering([&] {
        const MethodCall mc = reader.method_call(body);
        const Entry& e = entry(mc.method);
        // Decided before the operation runs, so it also holds if the operation throws. An
        // operation with a start function counts as not repeatable, even when marked as only
        // reading.
        if (can_remake) *can_remake = e.op.reads_only && !e.op.start;
        // A wrong number of values fails as the handler would, traced alike.
        if (!e.op.start || !arity_error(e.function, e.op.params, mc.params.size()).empty())
            return write_response(run_now(e, mc.params));
        std::variant<Value, Later> started = e.op.start(mc.params);
        if (Value* result = std::get_if<Value>(&started)) return write_response(*result);
        later.emplace(std::move(std::get<Later>(started)));
        return std::string();
    });
    if (!later) return now;
    const std::chrono::milliseconds interval = later->interval;
    // What the operation gave (its result, or what it threw) is kept until
    // its answer is written: an allocation that fails while writing it asks
    // for the writing again, not for the operation's end a second time.
    struct Given {
        std::function<std::optional<Value>()> poll;
        std::optional<Value> result;
        std::exception_ptr error;
    };
    // std::function needs a callable that can be copied; through the shared pointer all copies see
    // the same outcome.
    auto given = std::make_shared<Given>(Given{std::move(later->poll), std::nullopt, nullptr});
    return PendingAnswer{[given]() -> std::optional<std::string> {
                             if (!given->result && !given->error) {
                                 try {
                                     given->result = given->poll();
                                 } catch (const std::bad_alloc&) {
                                     // Not kept as the outcome: the next call polls the operation
                                     // again.
                                     throw;
                                 } catch (...) {
                                     // Keeps a SystemExit too; rethrown inside answering() below,
                                     // it propagates as it does from answer().
                                     given->error = std::current_exception();
                                 }
                                 if (!given->result && !given->error) return std::nullopt;
                             }
                             return answering([&] {
                                 if (given->error) std::rethrow_exception(given->error);
                                 return write_response(*given->result);
                             });
                         },
                         interval};
}

std::string Dispatcher::arity_error(const std::string& function, const std::vector<std::string>& params,
                                    std::size_t given) {
    // A name holding '=' is optional ("kwargs=None"); optional values come last.
    const std::size_t want = params.size();
    // Counts the leading names without '='. For {"a", "kwargs=None"} required is 1 and want is 2:
    // no values gives "missing 1", three give "takes from 2 to 3 positional arguments but 4 were
    // given", self included.
    std::size_t required = 0;
    while (required < want && params[required].find('=') == std::string::npos) ++required;
    if (given >= required && given <= want) return {};
    if (given > want) {
        const std::size_t takes = want + 1, was = given + 1;
        const std::string range =
            required < want ? "from " + std::to_string(required + 1) + " to " + std::to_string(takes)
                            : std::to_string(takes);
        return function + "() takes " + range + " positional argument" + (takes == 1 ? "" : "s") + " but " +
               std::to_string(was) + (was == 1 ? " was" : " were") + " given";
    }
    // Here given is below required, so the range is never empty and names just the required values
    // left out.
    const std::vector<std::string> missing(params.begin() + static_cast<std::ptrdiff_t>(given),
                                           params.begin() + static_cast<std::ptrdiff_t>(required));
    return function + "() missing " + std::to_string(missing.size()) + " required positional argument" +
           (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing);
}

}  // namespace rpc
