// The one table of operations the server publishes, each run on the server
// object. Adding an operation is one row:
//
//   t.one(&LumoRunner::start_testcase, "start_testcase", TRACED, "Open a testcase ..."),
//
// one()  - one request struct (any other value is refused as not a mapping);
// any()  - one value of any type;
// none() - no value;
// opt()  - one value that may be left out (the row's default then);
// vals() - several separate values, named in order;
// reads() around a row: the operation only reads (its answer may be made again).
// Names beginning with '_' are internal and never published.
//
// published() is the one index of the table by name: the server answers
// requests from it, an operation that runs another one finds that one in it
// (call_published), and the dispatch fuzz target answers request bodies
// through it. Every traced call, a client's or an operation's, is traced by
// run_as_call (requests.h).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "halq/log/log.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/lumorunner/requests.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

// Named values for the bool that the row makers take just before the help text, so that a row
// reads as words. The flag ends in Operation::traced. opt_later() also reads it directly, because
// the start of such an operation does its own tracing.
constexpr bool TRACED = true;
constexpr bool UNTRACED = false;

using Op = rpc::Operation;

// The start of an operation that may answer later, traced as its handler is
// (run_as_call): the opening lines, and what the start logs, at once; the
// closing lines when the answer is there, at once or from the Later. The
// lines of one poll reach the log in one write.
template <class Start>
std::variant<rpc::Value, rpc::Later> start_traced(const std::string& name, const std::string& args, Start&& start) {
    // Written before start() is called, so the opening lines stand ahead of whatever the start
    // logs and are there even when the start throws.
    detail::trace_enter(name, args, std::string(no_named_args));
    std::variant<rpc::Value, rpc::Later> started = detail::trace_rest(name, [&] {
        // The result holds one of two alternatives: a Value, when the answer is there at once, or
        // a Later, whose poll has to be asked for it.
        std::variant<rpc::Value, rpc::Later> s = start();
        // get_if gives null for a Later, so the closing line is written here for an immediate
        // answer and otherwise left to the wrapped poll below. An answer is closed in one of the
        // two places, not in both.
        if (const rpc::Value* now = std::get_if<rpc::Value>(&s)) detail::trace_return(name, *now);
        return s;
    });
    // The poll is replaced by a closure that owns the former one and adds the trace lines. name is
    // captured by copy because the Later goes on living after this function has returned, while
    // the parameter is a reference to a string of the caller.
    if (rpc::Later* later = std::get_if<rpc::Later>(&started))
        later->poll = [name, poll = std::move(later->poll)]() -> std::optional<rpc::Value> {
            // Declared ahead of trace_rest so that it outlives the whole call: the lines of the
            // poll itself and the closing line are both logged while the batch is open.
            halq::log::Batch batch;
            return detail::trace_rest(name, [&] {
                std::optional<rpc::Value> answer = poll();
                // An empty optional means not ready yet and is passed on without a closing line.
                // If two polls come back empty and the third brings the value, trace_return runs
                // once, in the third.
                if (answer) detail::trace_return(name, *answer);
                return answer;
            });
        };
    // The alternative is the one start() chose: a Value goes back as it came, a Later goes back
    // with its poll wrapped.
    return started;
}

// The row makers, for one server object.
struct Table {
    // Borrowed, not owned. The handlers capture the LumoRunner that r refers to and not the Table,
    // so the Table may go as soon as the rows are built, but the server object must outlive each
    // Op and stay at its address.
    LumoRunner& r;

    // An operation whose handler runs body(server object, values). The log
    // lines of one request reach the log in one write, before its answer
    // leaves.
    template <class Body>
    Op make(std::string name, std::vector<std::string> params, bool traced, std::string help, Body body) const {
        // The initializers are positional, and help comes before traced here although make() takes
        // them the other way round. Operation::start and reads_only are not given; opt_later() and
        // reads() set them afterwards on the finished Op.
        return Op{std::move(name), std::move(params), std::move(help), traced,
                  [&r = r, body = std::move(body)](const rpc::Array& a) -> rpc::Value {
                      // Open until the result has been built, and closed by its destructor when
                      // body throws as well. Batches can nest: an operation that runs another
                      // through call_published() has its own batch open while the inner handler
                      // opens a second one.
                      halq::log::Batch batch;
                      return body(r, a);
                  }};
    }

    // Row maker for methods that take a struct. The type check sits in the handler, so the methods
    // registered this way can count on a mapping and need no check of their own.
    Op one(rpc::Value (LumoRunner::*fn)(const rpc::Struct&), std::string name, bool traced, std::string help) const {
        // The handler needs the name for its error text, but name is moved into make() in the same
        // call. The order in which arguments are evaluated is not fixed, so capturing name itself
        // could pick up a string already emptied; the copy avoids that.
        std::string n = name;
        // The single parameter name states that one value is expected. The handler reads a[0]
        // directly, so whoever calls it has to pass an array with that value, as call_published()
        // does.
        return make(std::move(name), {"kwargs"}, traced, std::move(help),
                    [fn, n](LumoRunner& r, const rpc::Array& a) -> rpc::Value {
                        // Tested before the method is entered, so a refused request changes
                        // nothing in the server object. For set_mode the text begins "set_mode()
                        // argument after ** must be a mapping, not " and ends with the name of the
                        // type that was sent.
                        if (!a[0].is_struct())
                            throw rpc::TypeError(n + "() argument after ** must be a mapping, not " +
                                                 rpc::bare_type_name(a[0].kind()));
                        // The parentheses around r.*fn are required, because a call binds more
                        // tightly than the .* operator. The struct is passed by reference into the
                        // request's array, with no copy made here.
                        return (r.*fn)(a[0].as_struct());
                    });
    }

    // Row maker without a type check: a struct, a number or a text reaches the method as it was
    // sent, so a method registered this way has to look at the kind of its value itself.
    Op any(rpc::Value (LumoRunner::*fn)(const rpc::Value&), std::string name, bool traced, std::string help) const {
        return make(std::move(name), {"kwargs"}, traced, std::move(help),
                    [fn](LumoRunner& r, const rpc::Array& a) { return (r.*fn)(a[0]); });
    }

    Op none(rpc::Value (LumoRunner::*fn)(), std::string name, bool traced, std::string help) const {
        // The empty parameter list says that no value is expected, and the handler ignores the
        // array. call_published() can therefore run such an operation too, although it passes a
        // struct.
        return make(std::move(name), {}, traced, std::move(help),
                    [fn](LumoRunner& r, const rpc::Array&) { return (r.*fn)(); });
    }

    Op opt(rpc::Value (LumoRunner::*fn)(const rpc::Value&), std::string name, rpc::Value dflt, bool traced,
           std::string help) const {
        // The listed default is written from the same dflt that the handler falls back on, so what
        // a client sees and what the method receives cannot drift apart when a row's default is
        // changed.
        std::vector<std::string> params{"kwargs=" + rpc::literal(dflt)};
        // The number of values decides, not their content: an empty array selects dflt, while a
        // value that was sent is passed on even if it is None or an empty struct. dflt is captured
        // by copy because the handler outlives this call.
        return make(std::move(name), std::move(params), traced, std::move(help),
                    [fn, dflt](LumoRunner& r, const rpc::Array& a) { return (r.*fn)(a.empty() ? dflt : a[0]); });
    }

    // The two vals() overloads are told apart by the type of the method pointer: stop_client, with
    // two values, selects this one, and register_client, with four, the next. A method with
    // another number of values needs an overload of its own.
    Op vals(rpc::Value (LumoRunner::*fn)(const rpc::Value&, const rpc::Value&), std::string name,
            std::vector<std::string> params, bool traced, std::string help) const {
        // Values are matched by position: for stop_client a[0] is clienthost and a[1] is pid. The
        // compiler does not compare the length of params with the number of arguments the method
        // takes, so a row must name as many as are read here, in the method's order.
        return make(std::move(name), std::move(params), traced, std::move(help),
                    [fn](LumoRunner& r, const rpc::Array& a) { return (r.*fn)(a[0], a[1]); });
    }

    Op vals(rpc::Value (LumoRunner::*fn)(const rpc::Value&, const rpc::Value&, const rpc::Value&,
                                         const rpc::Value&),
            std::string name, std::vector<std::string> params, bool traced, std::string help) const {
        // As in the shorter form, the order of params is the order of the arguments. For
        // register_client, a[0] and a[1] are the client's host and pid, a[2] and a[3] those of its
        // parent.
        return make(std::move(name), std::move(params), traced, std::move(help),
                    [fn](LumoRunner& r, const rpc::Array& a) { return (r.*fn)(a[0], a[1], a[2], a[3]); });
    }

    // As opt(), for an operation that may answer later: begin(server object,
    // value) is its start (rpc::Operation::start).
    Op opt_later(rpc::Value (LumoRunner::*fn)(const rpc::Value&),
                 std::variant<rpc::Value, rpc::Later> (LumoRunner::*begin)(const rpc::Value&), std::string name,
                 rpc::Value dflt, bool traced, std::string help) const {
        // The result has two ways to run: handler, made by opt(), calls fn and returns the
        // finished answer, and start, added below, calls begin and may return a Later. dflt is
        // copied into opt() and not moved, since the start needs it as well.
        Op op = opt(fn, std::move(name), dflt, traced, std::move(help));
        // The name is taken from op.name because the parameter has been moved from by now. It is a
        // copy, so the closure does not depend on where the Op itself is moved later.
        op.start = [&r = r, begin, dflt, name = op.name, traced](const rpc::Array& a) {
            halq::log::Batch batch;
            // Capturing a and dflt by reference is enough, because run is called before this
            // function returns: directly on the next line, or inside start_traced().
            const auto run = [&] { return (r.*begin)(a.empty() ? dflt : a[0]); };
            // Without tracing, the result of begin goes back untouched. A Later then keeps its own
            // poll, with no trace lines and no batch added around it.
            if (!traced) return run();
            // The argument text is made from the values as they were sent. If the value was left
            // out, a is empty and the text does not show the default, though begin receives it.
            return start_traced(name, call_args_text(r.server_text(), a), run);
        };
        return op;
    }

    // Operations for the process that constructs the server, listed so that a
    // client sees them, but refused over the wire: answering them there would
    // fork or serve a second server inside a request, or kill the server.
    Op local_only(std::string name, bool traced, std::string help) const {
        // Copied for the same reason as in one(): name is moved away in the call that also builds
        // the closure.
        std::string n = name;
        // The return type has to be written out. The body does nothing but throw, so a deduced
        // type would be void, which make() could not return as an rpc::Value.
        return make(std::move(name), {}, traced, std::move(help), [n](LumoRunner&, const rpc::Array&) -> rpc::Value {
            // The refusal comes from the handler, so the name can still be looked up and listed,
            // and call_published() with such a name gets the same error as a client.
            throw rpc::RuntimeError(n + " belongs to the process that constructed the server and "
                                        "cannot be called over XML-RPC");
        });
    }
};

// An operation that only reads: a server short of memory may let its answer
// go and run it again (rpc::Operation::reads_only).
Op reads(Op op) {
    // This sets a mark and does not alter the handler. Wrap a row only if running the operation a
    // second time has no further effect; get_summary, for one, is left unmarked while
    // get_summary_detail is marked.
    op.reads_only = true;
    return op;
}

// Every operation of the server object `r`, in definition order.
std::vector<Op> build_table(LumoRunner& r) {
    using L = LumoRunner;
    // Needed only while the rows are being made. The closures refer to r directly, so nothing in
    // the returned rows points back to this local.
    const Table t{r};
    // The text in a row, not the name of the method, is what clients and call_published() look up,
    // so renaming a method leaves its published name as it is. The elements of an initializer list
    // are const and are copied into the vector, so whatever a handler captures must be copyable.
    std::vector<Op> rows{
        t.one(&L::set_mode, "set_mode", UNTRACED,
            "Select how misplaced requests are handled: mode 'strict' (the default; refused with a fault) "
            "or 'lenient' (logged and ignored or reconciled). Any other text selects strict."),
        t.vals(&L::register_client, "register_client", {"clienthost", "pid", "parenthost", "parentpid"}, TRACED,
             "Register a client process (host, pid) below its parent client (parenthost, parentpid). "
             "The first client becomes the root; registering a known client changes nothing."),
        t.vals(&L::stop_client, "stop_client", {"clienthost", "pid"}, UNTRACED,
             "Close every open context of the client and of the clients below it, and terminate them."),
        t.any(&L::stop_open_contexts, "stop_open_contexts", UNTRACED,
            "Close the contexts that child clients left open above their parents' current contexts."),
        t.any(&L::print_client_tree, "print_client_tree", UNTRACED, "Print the client tree on the server's output."),
        t.one(&L::abort, "abort", TRACED, "Record an abort in the caller's current context."),
        t.one(&L::abort_testsuite, "abort_testsuite", TRACED, "Record an abort of the test suite."),
        t.one(&L::pause, "pause", TRACED, "Record a pause in the caller's current context."),
        t.one(&L::unpause, "unpause", UNTRACED, "Record the end of a pause in the caller's current context."),
        t.one(&L::start_testsuite, "start_testsuite", TRACED,
            "Open the job's test suite (jobname, submitter, archivefile) where the caller has no context."),
        t.one(&L::stop_testsuite, "stop_testsuite", TRACED, "Close the test suite that is the caller's context."),
        t.one(&L::start_batchrun, "start_batchrun", TRACED, "Open the suite's batch run inside the test suite."),
        t.one(&L::stop_batchrun, "stop_batchrun", TRACED, "Close the batch run that is the caller's context."),
        t.one(&L::start_testscript, "start_testscript", TRACED,
            "Open a test script (logfilepath, taskid, logging) inside the batch run."),
        t.one(&L::stop_testscript, "stop_testscript", TRACED, "Close the test script that is the caller's context."),
        t.one(&L::start_testcase, "start_testcase", TRACED,
            "Open a testcase (tcid, logfilepath, name, ...) inside the test script."),
        t.one(&L::stop_testcase, "stop_testcase", TRACED,
            "Close the testcase that is the caller's context, recording a sent result first."),
        t.one(&L::start_trialstride, "start_trialstride", TRACED,
            "Open a step (id, index, name, continue_, logfilepath) in a section, shared subsection or step."),
        t.one(&L::stop_trialstride, "stop_trialstride", TRACED,
            "Close the step that is the caller's context, storing a sent result as it is."),
        t.one(&L::start_subtest, "start_subtest", TRACED, "Open a subtest (subtcid, logfilepath, ...) inside a testcase."),
        t.one(&L::stop_subtest, "stop_subtest", TRACED,
            "Close the subtest that is the caller's context, recording a sent result first."),
        t.one(&L::start_trialpart, "start_trialpart", TRACED,
            "Open a section (sectionid, logfilepath) in a testcase, subtest or test script."),
        t.one(&L::start_commonsetup, "start_commonsetup", TRACED, "Open the test script's common setup section."),
        t.one(&L::start_commonverify, "start_commonverify", TRACED, "Open the test script's common verify section."),
        t.one(&L::start_commoncleanup, "start_commoncleanup", TRACED,
            "Open the test script's common cleanup section."),
        t.one(&L::start_commonmodify, "start_commonmodify", TRACED, "Open the test script's common modify section."),
        t.one(&L::stop_trialpart, "stop_trialpart", TRACED,
            "Close the section that is the caller's context, recording a sent result first."),
        t.one(&L::stop_commonsetup, "stop_commonsetup", TRACED, "Close the common setup section."),
        t.one(&L::stop_commonmodify, "stop_commonmodify", TRACED, "Close the common modify section."),
        t.one(&L::stop_commonverify, "stop_commonverify", TRACED, "Close the common verify section."),
        t.one(&L::stop_commoncleanup, "stop_commoncleanup", TRACED, "Close the common cleanup section."),
        t.one(&L::start_sharedsubpart, "start_sharedsubpart", TRACED,
            "Open a shared subsection (name) inside a common section."),
        t.one(&L::stop_sharedsubpart, "stop_sharedsubpart", TRACED,
            "Close the shared subsection that is the caller's context, storing a sent result."),
        t.one(&L::start_setuphandler, "start_setuphandler", TRACED,
            "Open a setup handler section (name, logfilepath) in the test suite."),
        t.one(&L::stop_setuphandler, "stop_setuphandler", TRACED, "Close the caller's setup handler section."),
        t.one(&L::start_prerunhandler, "start_prerunhandler", TRACED,
            "Open a pre-run handler section (name, logfilepath) in the test suite."),
        t.one(&L::stop_prerunhandler, "stop_prerunhandler", TRACED, "Close the caller's pre-run handler section."),
        t.one(&L::start_postrunhandler, "start_postrunhandler", TRACED,
            "Open a post-run handler section (name, logfilepath) in the test suite."),
        t.one(&L::stop_postrunhandler, "stop_postrunhandler", TRACED, "Close the caller's post-run handler section."),
        t.one(&L::start_reporthandler, "start_reporthandler", TRACED,
            "Open the suite's report handler section (name, logfilepath), replacing the one held before."),
        t.one(&L::stop_reporthandler, "stop_reporthandler", TRACED, "Close the caller's report handler section."),
        t.one(&L::start_pretesthandler, "start_pretesthandler", TRACED,
            "Open a pre-test handler section (name, logfilepath) in the test script."),
        t.one(&L::stop_pretesthandler, "stop_pretesthandler", TRACED, "Close the caller's pre-test handler section."),
        t.one(&L::start_posttesthandler, "start_posttesthandler", TRACED,
            "Open a post-test handler section (name, logfilepath) in the test script."),
        t.one(&L::stop_posttesthandler, "stop_posttesthandler", TRACED,
            "Close the caller's post-test handler section."),
        t.one(&L::start_pretestcasehandler, "start_pretestcasehandler", TRACED,
            "Open a pre-testcase handler section (name, logfilepath) in the testcase."),
        t.one(&L::stop_pretestcasehandler, "stop_pretestcasehandler", TRACED,
            "Close the caller's pre-testcase handler section."),
        t.one(&L::start_posttestcasehandler, "start_posttestcasehandler", TRACED,
            "Open a post-testcase handler section (name, logfilepath) in the testcase."),
        t.one(&L::stop_posttestcasehandler, "stop_posttestcasehandler", TRACED,
            "Close the caller's post-testcase handler section."),
        t.one(&L::start_trialverdicthandler, "start_trialverdicthandler", TRACED,
            "Open a result handler section (name, logfilepath) in the testcase or subtest."),
        t.one(&L::stop_trialverdicthandler, "stop_trialverdicthandler", TRACED,
            "Close the caller's result handler section."),
        t.one(&L::add_testscript_lumohandler, "add_testscript_lumohandler", TRACED,
            "Register a handler proc (name, criteria, type 'testcase' or 'section') on the test script."),
        t.one(&L::start_lumohandler, "start_lumohandler", TRACED,
            "Open a run of a handler proc (name, condition) in the testcase, subtest or section."),
        t.one(&L::stop_lumohandler, "stop_lumohandler", TRACED, "Close the caller's handler proc run."),
        t.one(&L::start_clean, "start_clean", UNTRACED, "Open the suite's one clean inside the test suite."),
        t.one(&L::stop_clean, "stop_clean", UNTRACED, "Close the clean that is the caller's context."),
        t.one(&L::set_result, "set_result", TRACED,
            "Record a result (result: value, mode) on the caller's context and count it into the summaries."),
        t.one(&L::get_summary, "get_summary", TRACED,
            "Result counters of the caller's test suite or test script; all zero in any other context."),
        reads(t.one(&L::get_summary_detail, "get_summary_detail", UNTRACED,
            "Result counters of the caller's test suite or test script; None in any other context.")),
        reads(t.any(&L::get_summary_test, "get_summary_test", UNTRACED,
            "A record (uid, name, description, path, module, result, sections) per common section, testcase "
            "and subtest of every test script, by task id, with the task ids in 'order'.")),
        reads(t.any(&L::get_rerun_info, "get_rerun_info", UNTRACED,
            "Upper-cased results of the common setup, testcases and common cleanup of every test script, "
            "with the script's path, by task id.")),
        t.one(&L::set_attribute, "set_attribute", TRACED,
            "Hand named values (description, xref, id, archivefile, inboxFiles, ...) to the caller's context."),
        t.one(&L::set_runinfo, "set_runinfo", TRACED,
            "Hand named values (comment, diag, pause, ...) to the run information of the caller's context."),
        t.one(&L::set_initinfo, "set_initinfo", TRACED,
            "Hand named values to the init information of the caller's context."),
        t.one(&L::set_ancestor_initinfo, "set_ancestor_initinfo", TRACED,
            "Hand named values to the init information of the element 'generations' (default 1) links "
            "above the caller's context."),
        t.one(&L::set_halq, "set_halq", TRACED, "Set the suite's framework record (path, version)."),
        t.one(&L::add_halq_packages, "add_halq_packages", TRACED,
            "Add (package, version) pairs to the suite's framework record."),
        t.one(&L::set_summary, "set_summary", TRACED, "Overwrite counters of the suite's or test script's summary."),
        t.one(&L::add_checkpoint, "add_checkpoint", TRACED, "Add a checkpoint (name, result) to the caller's section."),
        t.one(&L::add_ownfield, "add_ownfield", TRACED,
            "Record a user-defined value (name, value) in the run information of the caller's context."),
        t.one(&L::set_sectiontype, "set_sectiontype", UNTRACED,
            "Switch whether plain sections count in the summaries (unittest: True or False)."),
        t.any(&L::enable_rerun, "enable_rerun", TRACED, "Switch the rerun option of the current suite on."),
        t.any(&L::disable_rerun, "disable_rerun", TRACED, "Switch the rerun option of the current suite off."),
        t.any(&L::enable_uniquetid, "enable_uniquetid", TRACED, "Require unique testcase ids in the current suite."),
        t.any(&L::disable_uniquetid, "disable_uniquetid", TRACED, "Allow repeated testcase ids in the current suite."),
        t.any(&L::enable_sort, "enable_sort", TRACED, "Sort the report of the current suite."),
        t.any(&L::disable_sort, "disable_sort", TRACED, "Keep the report of the current suite in event order."),
        t.any(&L::enable_outofrange, "enable_outofrange", TRACED, "Switch the out-of-range report option on."),
        t.any(&L::disable_outofrange, "disable_outofrange", TRACED, "Switch the out-of-range report option off."),
        t.any(&L::enable_uniquesuites, "enable_uniquesuites", TRACED, "Switch the unique-suites report option on."),
        t.any(&L::disable_uniquesuites, "disable_uniquesuites", TRACED, "Switch the unique-suites report option off."),
        t.any(&L::enable_alignment, "enable_alignment", TRACED, "Switch the alignment check of the report on."),
        t.any(&L::disable_alignment, "disable_alignment", TRACED, "Switch the alignment check of the report off."),
        t.any(&L::enable_traceback, "enable_traceback", TRACED, "Switch tracebacks in the report on."),
        t.any(&L::disable_traceback, "disable_traceback", TRACED, "Switch tracebacks in the report off."),
        t.any(&L::disable_count_common_result_summary, "disable_count_common_result_summary", TRACED,
            "Stop counting the results of common setup, verify and cleanup sections in the summaries."),
        t.one(&L::set_max, "set_max", TRACED, "Set the run limits 'errors' and 'jobs' of the current suite."),
        reads(t.any(&L::get_stack_size, "get_stack_size", UNTRACED, "Number of open contexts of all clients.")),
        t.local_only("start_server", UNTRACED, "Start the server process (constructing process only)."),
        t.local_only("terminate_server", TRACED, "Stop the server process (constructing process only)."),
        t.local_only("run_server", TRACED, "Serve requests (the server process itself only)."),
        reads(t.none(&L::test_connection, "test_connection", UNTRACED, "Answer True: the server is reachable.")),
        reads(t.one(&L::log_file_contains, "log_file_contains", UNTRACED, "Whether the server log contains a text.")),
        t.one(&L::get_tc_result, "get_tc_result", TRACED, "Result of a testcase of the caller's test script."),
        t.one(&L::get_subtc_result, "get_subtc_result", TRACED, "Result of a subtest of the caller's test script."),
        reads(t.any(&L::get_testsuite_info, "get_testsuite_info", UNTRACED, "Init information of the test suite.")),
        reads(t.any(&L::get_results, "get_results", UNTRACED, "Results of every testcase and subtest of the run.")),
        t.any(&L::generate_resultsdetails_dom, "generate_resultsdetails_dom", UNTRACED,
            "Build the results-details document tree (server process only; it has no XML-RPC form)."),
        reads(t.any(&L::generate_resultsdetails, "generate_resultsdetails", UNTRACED,
            "The results-details document of the run, as XML text.")),
        // Outside the test suite it is refused with a warning in the log, and
        // changes nothing in the job.
        reads(t.one(&L::generate_diagnostics_report, "generate_diagnostics_report", UNTRACED,
            "The suite and every test script of its batch run with results, diagnostics, comments, errors, "
            "steps and pauses; the caller's context must be the test suite.")),
        reads(t.one(&L::generate_script_report, "generate_script_report", UNTRACED,
            "Per test script of the batch run that is the caller's context: results, log windows and steps.")),
        reads(t.none(&L::generate_resultssummary, "generate_resultssummary", UNTRACED,
            "The results-summary document of the job, as XML text.")),
        t.one(&L::generate_html_logs, "generate_html_logs", TRACED,
            "Write the HTML log view of the caller's test suite to the file named by 'file'."),
        t.one(&L::generate_xml_reports, "generate_xml_reports", TRACED,
            "Write ResultsDetails.xml and ResultsSummary.xml into the server's log directory."),
        t.opt(&L::generate_xunit, "generate_xunit", rpc::Value(), TRACED,
            "Write xunit.xml (one JUnit suite per test script) and report.html into the log directory; "
            "optional struct: lorvan_url, the job's page in the web log viewer."),
    };
    // The results-database group exists only when its record library loads.
    if (LumoRunner::kalvo_available()) {
        // These rows come after the fixed ones. If the library is not available their names are
        // missing from the index altogether, and published_op() answers them with an
        // AttributeError like any unknown name. The question is asked while the table is built, so
        // a later change in availability does not alter a table already published.
        rows.push_back(t.one(&L::set_kalvoextra, "set_kalvoextra", UNTRACED,
                             "Store extra results-database attributes (upper-cased) on the caller's testcase "
                             "or subtest."));
        rows.push_back(t.one(&L::set_kalvo, "set_kalvo", UNTRACED,
                             "Store the suite's results-database settings (dnsname, post, bgPost, attributes)."));
        // Two methods stand behind one published name: generate_kalvo_report gives the complete
        // answer and begin_kalvo_report is the start that may answer later. The default is an
        // empty struct, so with no value sent the methods still receive a mapping, unlike
        // generate_xunit, whose default is an empty rpc::Value.
        rows.push_back(t.opt_later(&L::generate_kalvo_report, &L::begin_kalvo_report, "generate_kalvo_report",
                                   rpc::Struct{}, TRACED,
                                   "Write <logsdir>/<filename or kalvo>.results and, when post is true, upload "
                                   "it (dns, kalvo_user, folder, config_id, ...); True or False after an upload."));
        // The wrapper takes the finished Op, so it goes around any row maker, here none().
        rows.push_back(reads(t.none(&L::generate_kalvo_results, "generate_kalvo_results", UNTRACED,
                              "The results-database records of the run: [global, [result, ...], summary].")));
        rows.push_back(t.any(&L::get_kalvo_resultrecord, "get_kalvo_resultrecord", UNTRACED,
                             "The result record of a testcase or subtest (server process only)."));
    }
    return rows;
}

}  // namespace

namespace requests {

const rpc::Operation& published_op(LumoRunner& r, std::string_view name) {
    // The first lookup builds the whole table through published(). The reference returned below
    // points into the dispatcher that r owns, so it must not be kept longer than r.
    const rpc::Operation* found = r.published().find(name);
    // An unknown name is reported in the wording of a missing Python attribute: for "foo" the text
    // is 'LumoRunner' object has no attribute 'foo'. The string_view is turned into a std::string
    // first because the concatenation needs one.
    if (!found) throw rpc::AttributeError("'LumoRunner' object has no attribute '" + std::string(name) + "'");
    return *found;
}

rpc::Value call_published(LumoRunner& r, std::string_view name, rpc::Struct request) {
    // Looked up first, so an unknown name throws before the request is moved and before
    // run_as_call is entered.
    const rpc::Operation& op = published_op(r, name);
    // The request becomes the one value of the call. That fits rows made by one(), any() and
    // opt(); a row made by vals() reads a[1] and beyond, so it must not be run through this
    // function.
    const rpc::Array args{rpc::Value(std::move(request))};
    // The call goes through handler and not through start, so an operation that could answer a
    // client later gives its complete answer here. args is a local captured by reference, so the
    // callable must be used up before this function returns.
    return run_as_call(r, op, args, [&] { return op.handler(args); });
}

}  // namespace requests

rpc::Dispatcher& LumoRunner::published() {
    // Built on the first call and the same object from then on, which keeps the references handed
    // out by published_op() valid.
    if (_published) return *_published;
    auto ops = std::make_unique<rpc::Dispatcher>();
    // The temporary vector lives until the loop ends, so its elements can be moved out one by one.
    // The move takes start and reads_only along with the handler, and the order of the rows is the
    // order in which they are added.
    for (rpc::Operation& op : build_table(*this)) ops->add(std::move(op));
    // A client's traced call: its lines, from the first, wait for one write
    // with the rest of the request's (see Table::make).
    ops->set_tracer([this](const rpc::Operation& op, const rpc::Array& params,
                           const std::function<rpc::Value()>& call) {
        halq::log::Batch batch;
        // The same function that call_published() uses, so a client's call and an operation's call
        // take one path. Capturing this is sound because the dispatcher holding the tracer is
        // owned by this very object, which must therefore stay where it is in memory.
        return requests::run_as_call(*this, op, params, call);
    });
    // Stored last, when the rows and the tracer are in place. If building the table throws,
    // _published stays empty and the next call starts afresh, so a half-filled index is not handed
    // out.
    _published = std::move(ops);
    return *_published;
}

}  // namespace halq::lumoreport
