// The report server object. The job runner constructs it in its own process
// (log directory, log file name), start_server() forks the server process,
// which serves every public operation over XML-RPC from one table
// (LumoRunner::published()), and terminate_server() ends it. The stand-alone
// program (main.cpp) runs run_server() in its own process instead.
//
//   LumoRunner runner("/tmp/logs", "server.log");
//   auto [pid, port, host] = runner.start_server();
//   ... clients talk to host:port/RPC2 ...
//   runner.terminate_server();
//
// All report state (clients, context stacks, report tree) lives in the server
// process; the constructing process keeps the process handle, pid, host and
// the port, which is the one datum both processes share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "rpc/dispatch.h"
#include "rpc/value.h"

namespace pugi {
class xml_document;
}

namespace halq::log {
class Logger;
}

namespace halq::lumoreport {

class ClientsTree;
class ClientNode;
class LumoReport;
class LumoReportElement;
struct ElementKind;

// An element, an element kind (what a start or stop asked for), or nothing.
// Same alias as the registry's.
using CtxRef = std::variant<std::monostate, const LumoReportElement*, const ElementKind*>;

// Named values an operation hands to the invalid-request policy. A value that
// is left out is absent (not nil); a kind that needs an absent value fails
// with KeyError before anything is logged.
struct PolicyArgs {
    std::optional<CtxRef> cur_ctx = std::nullopt;       // the context the caller found current
    std::optional<CtxRef> received_ctx = std::nullopt;  // what the request asked to start or stop
    std::optional<rpc::Value> clienthost = std::nullopt;
    std::optional<rpc::Value> pid = std::nullopt;
    std::optional<rpc::Value> id = std::nullopt;         // the id that already exists
    std::optional<rpc::Value> tag = std::nullopt;        // handler section that already exists
    std::optional<rpc::Value> name = std::nullopt;
    std::optional<rpc::Value> operation = std::nullopt;  // short text naming the refused operation
};

// Text form of a context in messages: an element's repr(), a kind's
// "<class 'module.Name'>", nothing as None.
std::string ctx_text(const CtxRef& ref);

// Decimal text left-padded with zeros to three characters, after any sign:
// 7 -> "007", -5 -> "-05", 1234 -> "1234".
std::string pad_number(std::int64_t number);

// The orphan check of the serve loop: the server ends itself when the process
// that started it is gone. Clock and process ids are injectable for tests.
class OrphanGuard {
public:
    static constexpr double ORPHAN_CHECK_INTERVAL = 10.0;  // seconds, strictly exceeded
    using Clock = std::function<double()>;   // wall-clock seconds
    using PidSource = std::function<pid_t()>;

    // recorded_parent: the parent at the fork (or at program start).
    OrphanGuard(pid_t recorded_parent, Clock clock = {}, PidSource ppid = {}, PidSource own = {});

    // True when the check ran now and found the process orphaned. Checks only
    // when more than ORPHAN_CHECK_INTERVAL passed since the previous check.
    bool orphaned();
    double last_check() const { return last_check_; }

private:
    pid_t recorded_parent_;
    Clock clock_;
    PidSource ppid_;
    PidSource own_;
    double last_check_;
};

class LumoRunner {
public:
    enum class Mode { Lenient = 0, Strict = 1 };

    static constexpr const char* module_name = "halq.lumoreport.lumorunner";
    static constexpr int START_ATTEMPTS = 30;

    // Every published operation of this object by name (ops.cpp holds the
    // one table), traced where the table says. The server answers every
    // request from it, an operation that runs another one finds it here, and
    // the dispatch fuzz target answers request bodies through it. Made on
    // first use.
    rpc::Dispatcher& published();

    // Stop operations of the server object by context tag; forced closing
    // picks the one of a context's tag. Filled by the event operations.
    using StopCall = std::function<void(const rpc::Struct& request)>;

    // Prints the verbose banner, creates the registry and the report root,
    // creates logsdir (parents included), attaches a TaskLogHandler for
    // <logsdir>/<logfilename> to the logger "halq.lumoreport" (DEBUG, no
    // propagation), logs "LumoRunner logger initialized" and creates the
    // shared port holding `port`. Failures reach the caller.
    LumoRunner(std::string logsdir, std::string logfilename, bool verbose = false,
               std::int64_t port = 0);
    ~LumoRunner();
    LumoRunner(const LumoRunner&) = delete;
    LumoRunner& operator=(const LumoRunner&) = delete;

    // ---- identity (local to the object; never published) -------------------
    // The shared port's current value.
    std::int32_t port() const { return _port(); }
    // Server process id and host name; AttributeError before a successful start.
    pid_t pid() const;
    const std::string& host() const;
    std::int32_t _port() const;
    void _set_port(std::int64_t value);  // OverflowError outside the 32-bit range

    // ---- server life cycle ------------------------------------------------
    // Forks the server process and waits until it publishes its bound port:
    // attempts of at most one second each, each ended as soon as the port is
    // published or the child ends. Returns (pid, port, host).
    std::tuple<pid_t, std::int32_t, std::string> start_server();
    // Builds the XML-RPC server on this machine's node name with an
    // OS-chosen port, answering from published(), publishes the port, logs the
    // ready line, sets the process title and serves until the process is
    // ended (terminate_server); throws rpc::SystemExit for the orphan exit.
    // LUMOREPORT_REQUEST_TIMEOUT (seconds, default 30) bounds the time a
    // request may take to arrive, LUMOREPORT_BODY_MEMORY (mebibytes, default
    // 256) the memory large request bodies hold together; a value that is
    // not a positive number raises ValueError. The soft descriptor limit is
    // raised to the hard one; the programs the server starts get it as it was.
    void run_server();
    // Sends SIGTERM to the server process and reaps it; a failure is logged
    // with its trace and raised again. Removes every handler of the
    // "halq.lumoreport" logger in every case.
    void terminate_server();
    // Hosts or networks served besides this machine's own addresses.
    void set_allowed_peers(std::vector<std::string> peers) { _allowed_peers = std::move(peers); }

    // ---- remote operations of the server core -----------------------------
    rpc::Value test_connection();
    rpc::Value register_client(const rpc::Value& clienthost, const rpc::Value& pid,
                               const rpc::Value& parenthost, const rpc::Value& parentpid);
    rpc::Value set_mode(const rpc::Struct& kwargs);
    rpc::Value set_max(const rpc::Struct& kwargs);

    // Run-option switches: one value, never read; each sets one flag of the
    // current suite's run parameters.
    rpc::Value enable_rerun(const rpc::Value& kwargs);
    rpc::Value disable_rerun(const rpc::Value& kwargs);
    rpc::Value enable_uniquetid(const rpc::Value& kwargs);
    rpc::Value disable_uniquetid(const rpc::Value& kwargs);
    rpc::Value enable_sort(const rpc::Value& kwargs);
    rpc::Value disable_sort(const rpc::Value& kwargs);
    rpc::Value enable_outofrange(const rpc::Value& kwargs);
    rpc::Value disable_outofrange(const rpc::Value& kwargs);
    rpc::Value enable_uniquesuites(const rpc::Value& kwargs);
    rpc::Value disable_uniquesuites(const rpc::Value& kwargs);
    rpc::Value enable_alignment(const rpc::Value& kwargs);
    rpc::Value disable_alignment(const rpc::Value& kwargs);
    rpc::Value enable_traceback(const rpc::Value& kwargs);
    rpc::Value disable_traceback(const rpc::Value& kwargs);
    rpc::Value disable_count_common_result_summary(const rpc::Value& kwargs);

    // ---- invalid-request policy -------------------------------------------
    // The message of kind err_type from _error_msgs ("Unknown error." for any
    // other value), logged as a warning when log_error holds.
    std::string _error_msg(const rpc::Value& err_type, const PolicyArgs& args = {},
                           bool log_error = true);
    // Logs the kind's message, then: Strict raises InvalidOperationError (after
    // stop_client for a misplaced start or stop); Lenient reconciles a
    // misplaced stop and returns nil. Callers return its result as their own.
    rpc::Value _handle_invalid_request(const rpc::Value& request_type, const PolicyArgs& args);
    // Brings the caller's stack in line with a stop of `received_ctx`;
    // cur_ctx nullptr means: look it up.
    rpc::Value _handle_unexpected_stop(const rpc::Value& clienthost, const rpc::Value& pid,
                                       const CtxRef& received_ctx,
                                       LumoReportElement* cur_ctx = nullptr);

    // ---- client registry and context stacks (clients.cpp) --------
    LumoReportElement* _get_current_context(const rpc::Value& clienthost, const rpc::Value& pid);
    void _push_context(LumoReportElement* ctx, const rpc::Value& clienthost, const rpc::Value& pid);
    LumoReportElement* _pop_context(const rpc::Value& clienthost, const rpc::Value& pid);
    bool _is_ancestor(const CtxRef& elt1, const CtxRef& elt2) const;
    bool _is_descendant(const CtxRef& elt1, const CtxRef& elt2) const;
    bool _is_leaf_ctx(const LumoReportElement* ctx) const;
    void _stop_ctx(LumoReportElement* ctx, const rpc::Value& clienthost, const rpc::Value& pid);
    LumoReportElement* _find_parent_testscript(LumoReportElement* cur_ctx);

    rpc::Value stop_client(const rpc::Value& clienthost, const rpc::Value& pid);
    rpc::Value stop_open_contexts(const rpc::Value& kwargs);
    rpc::Value abort(const rpc::Struct& kwargs);
    rpc::Value abort_testsuite(const rpc::Struct& kwargs);
    rpc::Value pause(const rpc::Struct& kwargs);
    rpc::Value unpause(const rpc::Struct& kwargs);
    rpc::Value print_client_tree(const rpc::Value& kwargs);
    rpc::Value get_stack_size(const rpc::Value& kwargs);
    rpc::Value log_file_contains(const rpc::Struct& kwargs);
    rpc::Value get_tc_result(const rpc::Struct& kwargs);
    rpc::Value get_subtc_result(const rpc::Struct& kwargs);
    rpc::Value get_results(const rpc::Value& kwargs);
    rpc::Value get_testsuite_info(const rpc::Value& kwargs);

    // ---- results-details document (reports.cpp) ------------------
    // A fresh document tree of the whole report; the value is not read.
    std::shared_ptr<pugi::xml_document> resultsdetails_document(const rpc::Value& pid);
    // Remotely the tree cannot be carried: builds it, then fails.
    rpc::Value generate_resultsdetails_dom(const rpc::Value& pid);
    // The document text of ResultsDetails.xml.
    rpc::Value generate_resultsdetails(const rpc::Value& pid);
    // The document text of ResultsSummary.xml, from the current test suite.
    rpc::Value generate_resultssummary();
    // Writes ResultsDetails.xml and ResultsSummary.xml into the log directory.
    rpc::Value generate_xml_reports(const rpc::Struct& kwargs);
    // Writes the log-view page of the caller's context (the test suite) to
    // the file the request names; nil without touching it when the caller
    // has no context.
    rpc::Value generate_html_logs(const rpc::Struct& kwargs);

    // ---- summaries and run reports (summaries.cpp) ----------------
    // Counters of the caller's context: a suite's or test script's summary;
    // otherwise all zero (get_summary) or nil (get_summary_detail).
    rpc::Value get_summary(const rpc::Struct& kwargs);
    rpc::Value get_summary_detail(const rpc::Struct& kwargs);
    // One record per common section, testcase and subtest of every test
    // script, by task id; the value is not read.
    rpc::Value get_summary_test(const rpc::Value& kwargs);
    // The record of one testcase, subtest or common section: uid, name,
    // description, path, module, result and its sections with their steps.
    rpc::Struct _summary_information(const LumoReportElement& element);
    // Results of every test script by task id, for a rerun; the value is not read.
    rpc::Value get_rerun_info(const rpc::Value& kwargs);
    // Per-script view of the batch run that is the caller's context; nil elsewhere.
    rpc::Value generate_script_report(const rpc::Struct& kwargs);
    // The suite and its batch run for diagnosis; the caller's context must be
    // the test suite (else the invalid-request policy answers).
    rpc::Value generate_diagnostics_report(const rpc::Struct& kwargs);

    // ---- test hierarchy events (events.cpp) ----------------------
    // One request struct each; nil, or the invalid-request policy's answer.
    rpc::Value start_testsuite(const rpc::Struct& kwargs);
    rpc::Value stop_testsuite(const rpc::Struct& kwargs);
    rpc::Value start_batchrun(const rpc::Struct& kwargs);
    rpc::Value stop_batchrun(const rpc::Struct& kwargs);
    rpc::Value start_testscript(const rpc::Struct& kwargs);
    rpc::Value stop_testscript(const rpc::Struct& kwargs);
    rpc::Value start_testcase(const rpc::Struct& kwargs);
    rpc::Value stop_testcase(const rpc::Struct& kwargs);
    rpc::Value start_trialstride(const rpc::Struct& kwargs);
    rpc::Value stop_trialstride(const rpc::Struct& kwargs);
    rpc::Value start_subtest(const rpc::Struct& kwargs);
    rpc::Value stop_subtest(const rpc::Struct& kwargs);
    rpc::Value start_trialpart(const rpc::Struct& kwargs);
    rpc::Value start_commonsetup(const rpc::Struct& kwargs);
    rpc::Value start_commonverify(const rpc::Struct& kwargs);
    rpc::Value start_commoncleanup(const rpc::Struct& kwargs);
    rpc::Value start_commonmodify(const rpc::Struct& kwargs);
    rpc::Value stop_trialpart(const rpc::Struct& kwargs);
    rpc::Value stop_commonsetup(const rpc::Struct& kwargs);
    rpc::Value stop_commonmodify(const rpc::Struct& kwargs);
    rpc::Value stop_commonverify(const rpc::Struct& kwargs);
    rpc::Value stop_commoncleanup(const rpc::Struct& kwargs);
    rpc::Value start_sharedsubpart(const rpc::Struct& kwargs);
    rpc::Value stop_sharedsubpart(const rpc::Struct& kwargs);
    rpc::Value start_clean(const rpc::Struct& kwargs);
    rpc::Value stop_clean(const rpc::Struct& kwargs);
    // Fills _stop_calls with the stop operation of every context tag.
    void _register_stop_calls();

    // ---- results and context setters (results.cpp) ---------------
    rpc::Value set_result(const rpc::Struct& kwargs);
    rpc::Value set_sectiontype(const rpc::Struct& kwargs);
    rpc::Value set_summary(const rpc::Struct& kwargs);
    rpc::Value set_attribute(const rpc::Struct& kwargs);
    rpc::Value add_checkpoint(const rpc::Struct& kwargs);

    // ---- handler sections and framework handlers (handlers.cpp) ----
    // One request struct each; nil, or the invalid-request policy's answer.
    rpc::Value start_setuphandler(const rpc::Struct& kwargs);
    rpc::Value stop_setuphandler(const rpc::Struct& kwargs);
    rpc::Value start_prerunhandler(const rpc::Struct& kwargs);
    rpc::Value stop_prerunhandler(const rpc::Struct& kwargs);
    rpc::Value start_postrunhandler(const rpc::Struct& kwargs);
    rpc::Value stop_postrunhandler(const rpc::Struct& kwargs);
    rpc::Value start_reporthandler(const rpc::Struct& kwargs);
    rpc::Value stop_reporthandler(const rpc::Struct& kwargs);
    rpc::Value start_pretesthandler(const rpc::Struct& kwargs);
    rpc::Value stop_pretesthandler(const rpc::Struct& kwargs);
    rpc::Value start_posttesthandler(const rpc::Struct& kwargs);
    rpc::Value stop_posttesthandler(const rpc::Struct& kwargs);
    rpc::Value start_pretestcasehandler(const rpc::Struct& kwargs);
    rpc::Value stop_pretestcasehandler(const rpc::Struct& kwargs);
    rpc::Value start_posttestcasehandler(const rpc::Struct& kwargs);
    rpc::Value stop_posttestcasehandler(const rpc::Struct& kwargs);
    rpc::Value start_trialverdicthandler(const rpc::Struct& kwargs);
    rpc::Value stop_trialverdicthandler(const rpc::Struct& kwargs);
    rpc::Value add_testscript_lumohandler(const rpc::Struct& kwargs);
    rpc::Value start_lumohandler(const rpc::Struct& kwargs);
    rpc::Value stop_lumohandler(const rpc::Struct& kwargs);

    // Instance test of a context against one container class.
    using CtxTest = bool (*)(const LumoReportElement*);
    // Puts a new handler section into its container's field; returns it.
    using PlaceSection =
        std::function<LumoReportElement*(std::unique_ptr<LumoReportElement> section, LumoReportElement* container)>;
    // Opening step of every handler section kind: refuses a container that
    // passes none of valid_contexts (invalid_start_request) and a kind and
    // name the container already holds (duplicate_infrahandler); otherwise
    // creates the section, links and starts it, opens its log window on
    // logfilepath (else on the container's own log file), places it and
    // pushes it on the caller's stack. nullptr when the policy refused.
    LumoReportElement* _start_infrahandlersection(const rpc::Value& tag, const rpc::Value& name,
                                                  LumoReportElement* cur_ctx,
                                                  const std::vector<CtxTest>& valid_contexts,
                                                  const rpc::Value& clienthost, const rpc::Value& pid,
                                                  const rpc::Value& logfilepath, const PlaceSection& place);
    // Closing step (traced): the caller's current context must be a handler
    // section, of kind `tag` unless tag is empty; stops it, closes its log
    // window and pops the caller's own stack.
    rpc::Value _stop_infrahandlersection(const rpc::Value& clienthost, const rpc::Value& pid,
                                         const rpc::Value& tag = rpc::Value(""));
    // Adds the stop operations of the handler tags and "lumohandler" to _stop_calls.
    void _register_handler_stop_calls();

    // ---- run and init information setters (setters.cpp) ---------
    rpc::Value set_runinfo(const rpc::Struct& kwargs);
    rpc::Value add_ownfield(const rpc::Struct& kwargs);
    rpc::Value set_initinfo(const rpc::Struct& kwargs);
    rpc::Value set_ancestor_initinfo(const rpc::Struct& kwargs);
    rpc::Value set_halq(const rpc::Struct& kwargs);
    rpc::Value add_halq_packages(const rpc::Struct& kwargs);

    // ---- JUnit report (xunit.cpp) ---------------------------------
    // kwargs: nil (left out) or a struct with the optional lorvan_url. Writes
    // <logsdir>/xunit.xml, then <logsdir>/report.html; returns nil.
    rpc::Value generate_xunit(const rpc::Value& kwargs);

    // ---- results-database output (kalvo.cpp) ---------------------
    // Published only when the record library loads (kalvo_available()); without
    // it each of them raises AttributeError.
    static bool kalvo_available();
    rpc::Value set_kalvoextra(const rpc::Struct& kwargs);
    rpc::Value set_kalvo(const rpc::Struct& kwargs);
    // kwargs: nil (left out) or the request struct. Nil, or whether the upload
    // succeeded when post was asked for.
    rpc::Value generate_kalvo_report(const rpc::Value& kwargs);
    // The same without waiting for the importer: everything up to the upload
    // is done when it returns; the answer comes at once, or from the Later
    // once the importer has ended.
    std::variant<rpc::Value, rpc::Later> begin_kalvo_report(const rpc::Value& kwargs);
    // The three records as plain values: [global, [result, ...], summary].
    rpc::Value generate_kalvo_results();
    // Needs a report element, which no request can carry: always fails remotely.
    rpc::Value get_kalvo_resultrecord(const rpc::Value& test);

    // Text of the object in trace lines.
    const std::string& server_text() const;
    // Registry key of a client identity value: a text unchanged; any other
    // value in a form no text sent by a client shares, so that "7" and 7 stay
    // different clients (see kNonTextIdMarker).
    static std::string client_key(const rpc::Value& v);
    // The value a registered client sent for the key; a text key is its own value.
    rpc::Value sent_id(const std::string& key) const;
    // The request struct of an internal stop call.
    static rpc::Struct client_request(const rpc::Value& clienthost, const rpc::Value& pid);

    // ---- fields -----------------------------------------------------------
    std::unique_ptr<ClientsTree> _clients;
    // The ids of registered clients that were not sent as text, by key.
    std::map<std::string, rpc::Value, std::less<>> _sent_ids;
    std::unique_ptr<LumoReport> _lumoreport;
    bool _verbose = false;
    std::string _logsdir;
    std::string _logfilename;
    std::string _logfile;
    halq::log::Logger* _log = nullptr;  // "halq.lumoreport.lumorunner"
    bool _unittest = false;
    Mode _strictness = Mode::Strict;
    // The context order; nullptr (nothing) first.
    std::vector<const ElementKind*> _hierarchy;
    // Message templates by invalid-request kind, in table order.
    std::vector<std::pair<std::string, std::string>> _error_msgs;
    std::map<std::string, StopCall, std::less<>> _stop_calls;
    // Elements taken out of the tree (a replaced test suite) while a context
    // stack may still point into them: kept until the server ends.
    std::vector<std::unique_ptr<LumoReportElement>> _retired;

    bool _isserverstarted = false;
    std::optional<pid_t> _svr_process;  // server process handle (its pid)
    bool _svr_reaped = false;           // the handle was waited for
    std::optional<pid_t> _serverpid;
    std::optional<std::string> _hostname;

private:
    struct SharedPort;
    void run_server_impl(pid_t recorded_parent, int ready_fd);

    SharedPort* _shared_port = nullptr;  // one int32 in a MAP_SHARED mapping
    std::unique_ptr<rpc::Dispatcher> _published;  // published(), once made
    std::vector<std::string> _allowed_peers;
    // server_text() as last made, and the address it was made for.
    mutable std::string _server_text;
    mutable const void* _server_text_of = nullptr;
};

}  // namespace halq::lumoreport
