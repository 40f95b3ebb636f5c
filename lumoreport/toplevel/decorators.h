// Call tracing. A traced operation writes, at DEBUG level under the logger
// "halq.lumoreport.toplevel.decorators":
//
//   ############### Entering <name> ###############
//   Arguments are: <positional>, <named>
//   Returning <result>            (or: Exception <failure>)
//   ############### Exiting <name>  ###############
//
// and otherwise behaves exactly as the operation: same result, same failure.
// A request to end the process (rpc::SystemExit) gets no Returning/Exception
// line, only the exit banner.
//
//   return log_it("start_testcase", call_args_text(server_text(), request), "{}",
//                 [&] { return start_testcase_impl(request); });
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "halq/log/log.h"
#include "rpc/value.h"

namespace halq::lumoreport {

inline constexpr std::string_view in_log = "############### Entering %s ###############";
inline constexpr std::string_view out_log = "############### Exiting %s  ###############";

inline constexpr std::string_view decorators_logger_name = "halq.lumoreport.toplevel.decorators";

// The logger the trace lines go to.
halq::log::Logger& trace_logger();

// Text of a returned value in the "Returning" line. Overload trace_text for
// your own result types in their namespace (it is found by argument-dependent
// lookup); it is called only when the line is written.
struct NoResult {};
std::string trace_text(NoResult);              // "None": an operation that returns nothing
std::string trace_text(const rpc::Value& v);   // plain text form
inline std::string trace_text(const std::string& s) { return s; }
inline std::string trace_text(const char* s) { return s ? s : "None"; }
// A pointer result needs an overload for its class (say for an element
// pointer, "None" for null); without one this stops the build instead of the
// pointer silently turning into True/False through rpc::Value.
std::string trace_text(const void*) = delete;

// Text of a failure in the "Exception" line: the text form of an rpc::PyError
// or rpc::Fault, else what().
std::string failure_text(const std::exception& e);

// True for keys whose values never reach a trace: names that contain
// password, passwd, token or secret, in any letter case.
bool is_secret_key(std::string_view key);

// Literal form of a value with the values of secret-like keys replaced by
// '***', in structs at any depth (also inside lists).
std::string masked_literal(const rpc::Value& v);

// Positional text of a server operation called with these values:
// "(<server text>, <masked literal>, ...)", a tuple literal.
std::string call_args_text(std::string_view server_text, const rpc::Array& params);
// The same text for a call with the one request struct, without making a
// value of it: call_args_text(s, request) == call_args_text(s, {Value(request)}).
std::string call_args_text(std::string_view server_text, const rpc::Struct& request);

// Named-values text of a call that passes none.
inline constexpr std::string_view no_named_args = "{}";

namespace detail {
void trace_enter(std::string_view name, const std::string& positional_text,
                 const std::string& named_text);
void trace_exit(std::string_view name);
void trace_failure(const std::exception& e);

// The closing lines of a traced call that gave `result`.
template <class R>
void trace_return(std::string_view name, const R& result) {
    trace_logger().debug("Returning %s",
                         halq::log::lazy([&result]() -> std::string { return trace_text(result); }));
    trace_exit(name);
}

// Runs body(), the rest of a traced call whose opening lines are written
// (body writes the closing ones when it has the result). When body fails,
// the closing lines of the failure are written and the failure goes on.
template <class F>
std::invoke_result_t<F&> trace_rest(std::string_view name, F&& body) {
    try {
        return std::invoke(body);
    } catch (const std::exception& e) {
        trace_failure(e);
        trace_exit(name);
        throw;
    } catch (...) {
        // A request to end the process or an unwinding that is not an error:
        // no failure line, but the exit banner still.
        trace_exit(name);
        throw;
    }
}
}  // namespace detail

// Runs body() traced under the operation's bare name. positional_text and
// named_text are the literal texts of the call's positional arguments (a
// tuple literal) and named values (a struct literal). The result, or the
// failure, reaches the caller unchanged.
template <class F>
std::invoke_result_t<F&> log_it(std::string_view name, std::string positional_text,
                                std::string named_text, F&& body) {
    using R = std::invoke_result_t<F&>;
    detail::trace_enter(name, positional_text, named_text);
    return detail::trace_rest(name, [&]() -> R {
        if constexpr (std::is_void_v<R>) {
            std::invoke(body);
            detail::trace_return(name, NoResult{});
        } else {
            R result = std::invoke(body);
            detail::trace_return(name, static_cast<const std::remove_reference_t<R>&>(result));
            return result;  // moved out when R is a value type
        }
    });
}

}  // namespace halq::lumoreport
