/*
 * Runs the report server in a forked child process and carries out the requests that change its
 * settings. start_server forks; the child builds the RPC server in run_server_impl, stores the
 * bound port in memory shared with the parent and writes a byte to a pipe, while the parent waits
 * for that port to become nonzero. The shared memory is mapped in the constructor, before the
 * fork, because a later mapping would not be common to both processes. terminate_server signals
 * and reaps the child, and a process-wide set of child pids lets an exit handler do the same for
 * servers still running. The request operations near the end register clients or write flags below
 * the current suite's init information.
 */
#include "lumoreport/lumorunner/lumorunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include "halq/log/log.h"
#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/decorators.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/tsinitinfo/tsinitinfo.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"
#include "rpc/fdlimit.h"
#include "rpc/pyfmt.h"
#include "rpc/server.h"

#include "lumoreport/clientstree.h"

namespace halq::lumoreport {

namespace {

// The machine's node name, as uname reports it.
std::string node_name() {
    struct utsname u {};
    if (::uname(&u) != 0) throw rpc::OSError("[Errno " + std::to_string(errno) + "] uname: " + std::strerror(errno));
    return u.nodename;
}

// Shows `title` as the process's command line (what ps and /proc/<pid>/cmdline
// show), by writing it over the argument area the kernel reports for this
// process, the rest cleared. Works the same in a program and in a server
// forked by a host program, whose argv this library never sees. A title
// longer than the area is cut short.
void set_process_title(const std::string& title) {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name in field 2 stands in parentheses and may itself hold blanks or ')', so
    // splitting starts after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // Fields from the state on (field 3): arg_start and arg_end are fields 48 and 49.
    if (f.size() < 47) return;
    // The split began at field 3, so field n is f[n - 3]: 48 is f[45] and 49 is f[46]. The size
    // check above guarantees that both exist.
    const auto start = std::stoull(f[45]), end = std::stoull(f[46]);
    // Without a start address there is nowhere to write, and an empty area would make len - 1
    // below wrap round to a huge value.
    if (start == 0 || end <= start) return;
    char* area = reinterpret_cast<char*>(static_cast<std::uintptr_t>(start));
    const std::size_t len = static_cast<std::size_t>(end - start);
    // One byte is held back so that the memset below leaves at least one terminating zero: an area
    // of 20 bytes shows at most 19 characters.
    const std::size_t n = std::min(title.size(), len - 1);
    std::memcpy(area, title.data(), n);
    std::memset(area + n, 0, len - n);
}

// Seconds since the epoch, with their fraction. This is the system clock, so the value jumps when
// the machine's time is set.
double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Must be called straight after the failing call. errno is copied first because building the
// strings below may change it.
std::string errno_text(const char* what) {
    const int e = errno;
    return "[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": " + what;
}

// Server processes this process started and has not reaped: they end with
// this process (a normal exit terminates them, as for a daemon child).
std::mutex g_daemons_mutex;
// Never destroyed: the exit handler that reads it runs among the static
// destructors.
std::set<pid_t>& daemons() {
    // The set is handed out without a lock; callers hold g_daemons_mutex while they touch it.
    static auto* s = new std::set<pid_t>;
    return *s;
}
// Exit handler: asks the remaining servers to end and waits for each one it could signal, so the
// process's exit lasts as long as their shutdown.
void end_daemons() {
    std::set<pid_t> pids;
    {
        std::lock_guard lock(g_daemons_mutex);
        // Taking the whole set empties the shared one and lets the lock go before the waits below,
        // which may block for long.
        pids.swap(daemons());
    }
    for (pid_t p : pids) {
        // A pid that cannot be signalled is skipped, since waiting for it might not end.
        if (::kill(p, SIGTERM) == 0) {
            int status = 0;
            while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
}
void add_daemon(pid_t p) {
    static std::once_flag once;
    // Registered with the first server started, and once only: a process that starts none gets no
    // exit handler.
    std::call_once(once, [] { std::atexit(end_daemons); });
    std::lock_guard lock(g_daemons_mutex);
    daemons().insert(p);
}
// Called once a child has been reaped. The system may then give its pid to another process, which
// end_daemons would otherwise signal at exit.
void drop_daemon(pid_t p) {
    std::lock_guard lock(g_daemons_mutex);
    daemons().erase(p);
}

// Extra peers from the environment: LUMOREPORT_ALLOWED_PEERS, a list of hosts
// or networks separated by commas or blanks.
std::vector<std::string> env_peers() {
    std::vector<std::string> out;
    const char* env = std::getenv("LUMOREPORT_ALLOWED_PEERS");
    if (!env) return out;
    std::string cur;
    // The closing zero counts as a separator, so the last name is stored before the loop ends.
    // Empty pieces are dropped: "a, b" stores "a" at the comma, nothing at the blank, and "b" at
    // the end.
    for (const char* p = env;; ++p) {
        if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return out;
}

// A positive number (at most 1e9) of `unit` from the environment variable
// `name`; unset or empty: none. Anything else raises ValueError.
std::optional<double> env_positive(const char* name, const char* unit) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    const double x = std::strtod(v, &end);
    // Rejects text without a number, trailing text such as "5s", and zero or less. Writing !(x >
    // 0) instead of x <= 0 also catches NaN, and infinity fails the upper bound.
    if (end == v || *end || !(x > 0) || x > 1e9)
        throw rpc::ValueError(std::string(name) + " must be a positive number of " + unit);
    return x;
}

// The request timeout from the environment: LUMOREPORT_REQUEST_TIMEOUT
// seconds; unset or empty: the server's default.
std::optional<std::chrono::milliseconds> env_request_timeout() {
    const auto s = env_positive("LUMOREPORT_REQUEST_TIMEOUT", "seconds");
    if (!s) return std::nullopt;
    // Fractions of a millisecond are cut off, with 1 as the floor so that a tiny setting does not
    // become zero: 2.5 gives 2500, 0.0004 gives 1. The bound of 1e9 seconds keeps the product well
    // inside 64 bits.
    return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(*s * 1000)));
}

// The bound on request-body memory from the environment:
// LUMOREPORT_BODY_MEMORY mebibytes; unset or empty: the server's default.
std::optional<std::size_t> env_body_memory() {
    const auto mib = env_positive("LUMOREPORT_BODY_MEMORY", "mebibytes");
    if (!mib) return std::nullopt;
    // Mebibytes to bytes, at least 1: 0.5 gives 524288.
    return std::max<std::size_t>(1, static_cast<std::size_t>(*mib * 1048576));
}

}  // namespace

// ------------------------------------------------------------ shared port

struct LumoRunner::SharedPort {
    // 0 means that no port has been published yet; start_server's wait depends on this.
    std::atomic<std::int32_t> value{0};
};
// An atomic that needs a lock may keep it outside the object, where parent and child would each
// have their own copy.
static_assert(std::atomic<std::int32_t>::is_always_lock_free,
              "the shared port must be lock-free to work across processes");

// ------------------------------------------------------------ text helpers

std::string ctx_text(const CtxRef& ref) {
    if (const auto* e = std::get_if<const LumoReportElement*>(&ref)) return trace_text(*e);
    // A null kind and an empty reference both read "None".
    if (const auto* k = std::get_if<const ElementKind*>(&ref)) return *k ? (*k)->kind_text() : "None";
    return "None";
}

// Pads to three characters with zeros, counting a minus sign as one of them and keeping it in
// front: 7 gives "007", -5 gives "-05", and 1234 stays as it is.
std::string pad_number(std::int64_t number) {
    const std::string text = std::to_string(number);
    if (text.size() >= 3) return text;
    const std::string zeros(3 - text.size(), '0');
    if (text[0] == '-') return "-" + zeros + text.substr(1);
    return zeros + text;
}

// ------------------------------------------------------------ orphan check

OrphanGuard::OrphanGuard(pid_t recorded_parent, Clock clock, PidSource ppid, PidSource own)
    : recorded_parent_(recorded_parent),
      clock_(clock ? std::move(clock) : Clock(wall_seconds)),
      ppid_(ppid ? std::move(ppid) : PidSource([] { return ::getppid(); })),
      own_(own ? std::move(own) : PidSource([] { return ::getpid(); })),
      last_check_(clock_()) {}

// Tells whether the process that started this one has gone. It looks at most once per
// ORPHAN_CHECK_INTERVAL, counted from construction, and answers false in between, so it is cheap
// enough for every pass of the server loop.
bool OrphanGuard::orphaned() {
    const double now = clock_();
    if (!(now - last_check_ > ORPHAN_CHECK_INTERVAL)) return false;
    last_check_ = now;
    const pid_t parent = ppid_();
    const pid_t self = own_();
    // Pid 1, as the first process of a container, has no ordinary parent to lose. For others, with
    // a recorded parent of 500, a present parent of 1 or 700 means orphaned; a server whose
    // recorded parent was already 1 is not orphaned while that stays 1.
    if (self == 1) return false;
    // Handed to init, or to a subreaper: either way the starter is gone.
    return parent == 1 ? recorded_parent_ != 1 : parent != recorded_parent_;
}

// ------------------------------------------------------------ construction

namespace {
// Fallback descriptors of the context order for classes whose library is
// not part of this build; compared by full name, as exact-class tests are.
const ElementKind kBatchRun{"BatchRun", "halq.lumoreport.testsuite.batchrun"};
const ElementKind kTestScript{"TestScript", "halq.lumoreport.testscript"};
const ElementKind kTrialVerdict{"TrialVerdict", "halq.lumoreport.testscript.trialverdict"};
const ElementKind kSubTrialVerdict{"SubTrialVerdict", "halq.lumoreport.testscript.subtrialverdict"};
const ElementKind kTrialPart{"TrialPart", "halq.lumoreport.testscript.trialpart"};
const ElementKind kSharedSubPart{"SharedSubPart", "halq.lumoreport.testscript.sharedsubpart"};
}  // namespace

LumoRunner::LumoRunner(std::string logsdir, std::string logfilename, bool verbose, std::int64_t port) {
    if (verbose) {
        const std::string stars(80, '*');
        std::cout << stars << "\nStarting LumoRunner...\n" << stars << std::endl;
    }
    _clients = std::make_unique<ClientsTree>(verbose);
    _lumoreport = std::make_unique<LumoReport>();
    _verbose = verbose;
    _logsdir = std::move(logsdir);
    _logfilename = std::move(logfilename);
    _logfile = (std::filesystem::path(_logsdir) / _logfilename).string();
    // The directory has to be there before the log handler below is given a file in it.
    if (!std::filesystem::exists(_logsdir)) {
        std::error_code ec;
        std::filesystem::create_directories(_logsdir, ec);
        if (ec)
            throw rpc::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " +
                               rpc::quote(_logsdir));
    }
    _log = &halq::log::get_logger(module_name);
    auto& pkg = halq::log::get_logger("halq.lumoreport");
    // The package logger is shared by the whole process, so this handler also receives what other
    // runners in the process log through it.
    pkg.add_handler(std::make_shared<halq::log::TaskLogHandler>(_logfile));
    pkg.set_propagate(false);
    pkg.set_level(halq::log::DEBUG);
    _log->info("LumoRunner logger initialized");
    // This first call also creates the shared mapping, which has to exist before start_server
    // forks.
    _set_port(port);
    _unittest = false;
    _strictness = Mode::Strict;
    _svr_process.reset();
    _hierarchy = {nullptr,        &TestSuite::static_kind(), &kBatchRun,  &kTestScript,
                  &kTrialVerdict, &kSubTrialVerdict,         &kTrialPart, &kSharedSubPart};
    // The keys are the names callers pass to _handle_invalid_request, as set_kalvo does with
    // invalid_operation, so renaming one means changing its callers too. The %s places are filled
    // in order.
    _error_msgs = {
        {"invalid_stop_request", "INVALID_STOP_REQUEST. Received stop request for %s in a %s context."},
        {"invalid_start_request", "INVALID_START_REQUEST. Cannot start %s context inside %s."},
        {"duplicate_id",
         "DUPLICATE_ID. A %s with ID %s already exists in %s. Attributes of the existing one will be updated."},
        {"no_initinfo", "NO_INITINFO. The current context %s does not have initinfo section."},
        {"no_runinfo", "NO_RUNINFO. The current context %s does not have runinfo section."},
        {"duplicate_infrahandler",
         "DUPLICATE_INFRAHANDLER. A(n) %s InfraHandlerSection named '%s' already exists in %s. "},
        {"invalid_operation", "INVALID_OPERATION. Cannot '%s' in %s."},
    };
    _register_stop_calls();
    _register_handler_stop_calls();
}

// Removes this process's view of the shared port and nothing more. A running server keeps its own
// view and is not stopped here; that is left to terminate_server or the exit handler.
LumoRunner::~LumoRunner() {
    if (_shared_port) ::munmap(_shared_port, sizeof(SharedPort));
}

// ------------------------------------------------------------ identity

std::int32_t LumoRunner::_port() const { return _shared_port ? _shared_port->value.load() : 0; }

void LumoRunner::_set_port(std::int64_t value) {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        throw rpc::OverflowError("port " + std::to_string(value) + " does not fit a signed 32-bit integer");
    // The mapping is made once and reused, so later calls change the value that both processes
    // see.
    if (!_shared_port) {
        // MAP_SHARED is what carries the port across the fork. With a private mapping the child
        // would write to its own copy and the parent would wait in vain.
        void* mem = ::mmap(nullptr, sizeof(SharedPort), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) throw rpc::OSError(errno_text("mmap of the shared port"));
        _shared_port = new (mem) SharedPort();
    }
    _shared_port->value.store(static_cast<std::int32_t>(value));
}

// The pid is recorded once start_server has succeeded; before that, this raises the error Python
// gives for a missing attribute. host() follows the same rule.
pid_t LumoRunner::pid() const {
    if (!_serverpid) throw rpc::AttributeError("'LumoRunner' object has no attribute '_serverpid'");
    return *_serverpid;
}

const std::string& LumoRunner::host() const {
    if (!_hostname) throw rpc::AttributeError("'LumoRunner' object has no attribute '_hostname'");
    return *_hostname;
}

const std::string& LumoRunner::server_text() const {
    if (_server_text_of != this) {  // every traced call asks: made once per address
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
        _server_text = std::string("<") + module_name + ".LumoRunner object at " + buf + ">";
        _server_text_of = this;
    }
    return _server_text;
}

// Builds the two fields by which operations such as set_kalvo find the calling client's context.
rpc::Struct LumoRunner::client_request(const rpc::Value& clienthost, const rpc::Value& pid) {
    rpc::Struct s;
    s.set("clienthost", clienthost);
    s.set("pid", pid);
    return s;
}

// ------------------------------------------------------------ start-up

std::tuple<pid_t, std::int32_t, std::string> LumoRunner::start_server() {
    // A repeated call starts no second server: it returns the pid, port and host recorded by the
    // first.
    if (_isserverstarted) {
        if (!_serverpid) {
            // An earlier start failed: nothing was recorded to report.
            _log->error("LumoReport server was not started: the previous start failed.");
            throw ServerNotStarted();
        }
        _log->warning("Server has already been started with pid %s.", *_serverpid);
        return {*_serverpid, _port(), *_hostname};
    }
    // Set before anything can fail, so a failed first start is remembered and the next call raises
    // instead of forking again. terminate_server clears it.
    _isserverstarted = true;
    // Only the server process's own bound port may end the wait.
    _set_port(0);

    // The child keeps the write end. A byte from it means the port is published; end of file means
    // the child has gone. The latter works because the parent closes its own write end after the
    // fork, and O_CLOEXEC keeps executed programs from holding one open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw rpc::OSError(errno_text("pipe"));
    // Read before the fork: if the starter died early, getppid() in the child would already name
    // the adopting process, and the orphan check would miss the loss.
    const pid_t parent = ::getpid();
    // Text still buffered at the fork would be copied into the child and written twice.
    std::fflush(nullptr);
    halq::log::flush();
    const pid_t child = ::fork();
    if (child < 0) {
        // Taken before the two closes, which may change errno.
        const std::string err = errno_text("fork");
        ::close(fds[0]);
        ::close(fds[1]);
        throw rpc::OSError(err);
    }
    if (child == 0) {
        ::close(fds[0]);
        int status = 0;
        // Nothing may escape this block: an exception would unwind into the child's copy of the
        // caller's code. Each one becomes an exit status instead, and the orphan check's
        // SystemExit brings status 0.
        try {
            log_it("run_server", call_args_text(server_text(), rpc::Array{}), std::string(no_named_args),
                   [&] { run_server_impl(parent, fds[1]); });
        } catch (const rpc::SystemExit& e) {
            status = e.status;
        } catch (const std::exception& e) {
            _log->exception("LumoReport server process failed: %s", failure_text(e));
            status = 1;
        } catch (...) {
            status = 1;
        }
        // Flushed by hand because _Exit runs neither exit handlers nor static destructors. That is
        // needed here: end_daemons would work on the copied set and signal servers the parent had
        // started earlier.
        halq::log::flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    ::close(fds[1]);
    // Recorded before the wait, so that terminate_server and the exit handler can still stop a
    // child whose start is given up below.
    _svr_process = child;
    _svr_reaped = false;
    add_daemon(child);

    const int ready = fds[0];
    bool ended = false;  // the child closed its end without publishing
    int child_status = 0;
    int attempt = 1;
    try {
        while (true) {
            // The port decides success, not the pipe. As it is checked before `ended`, a server
            // that published its port counts as started.
            if (_port() != 0) break;
            if (ended) {
                _log->error("LumoReport server process %s ended before publishing its port (%s).", child,
                            WIFEXITED(child_status) ? "exit status " + std::to_string(WEXITSTATUS(child_status))
                                                    : "signal " + std::to_string(WTERMSIG(child_status)));
                throw ServerNotStarted();
            }
            if (attempt > 5)
                _log->warning("Attempt %s out of %s to launch LumoReport server", attempt, START_ATTEMPTS);
            // One attempt: up to one second, ended early by the child's signal.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (true) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                // Sleeps until the child writes or closes its end, or the rest of this second has
                // passed. After an interruption the rest is worked out again from the fixed
                // deadline, so signals do not lengthen the attempt.
                pollfd p{ready, POLLIN, 0};
                const int n = ::poll(&p, 1, static_cast<int>(left.count()));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                char buf[8];
                const ssize_t got = ::read(ready, buf, sizeof buf);
                if (got < 0 && errno == EINTR) continue;
                // run_server_impl stores the port before it closes its end, so end of file with
                // the port still 0 means the child is exiting, and the waitpid below has an end to
                // wait for.
                if (got == 0 && _port() == 0) {
                    while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
                    }
                    // Marks the pid as spent, so that neither terminate_server nor the exit
                    // handler signals it.
                    _svr_reaped = true;
                    drop_daemon(child);
                    ended = true;
                }
                break;
            }
            // Back to the top, where success or the child's end is dealt with; neither counts as a
            // used attempt.
            if (_port() != 0 || ended) continue;
            ++attempt;
            if (attempt == START_ATTEMPTS) {
                _log->error("LumoReport server could not start after %s attempts.", START_ATTEMPTS);
                throw ServerNotStarted();
            }
        }
    } catch (...) {
        ::close(ready);
        throw;
    }
    ::close(ready);

    // Looked up before the pid is recorded, because it can throw. It is the same name the child
    // gives its server as host, so callers receive the name the server was set up with.
    _hostname = node_name();
    _serverpid = child;
    _log->debug("LumoReport Server has been started on host %s with pid %s", *_hostname, *_serverpid);
    _log->debug("LumoReport server has been invoked from pid %s", ::getpid());
    return {*_serverpid, _port(), *_hostname};
}

// Serves in the calling process and blocks there. No starter waits on a pipe, hence -1, and the
// present parent is the one whose loss ends the server.
void LumoRunner::run_server() {
    log_it("run_server", call_args_text(server_text(), rpc::Array{}), std::string(no_named_args),
           [&] { run_server_impl(::getppid(), -1); });
}

void LumoRunner::run_server_impl(pid_t recorded_parent, int ready_fd) {
    _log->info("Starting LumoReport XML-RPC server-------------------");
    rpc::ServerOptions opt;
    opt.host = node_name();
    // Port 0 lets the system choose a free port; server.port() below tells which one it was.
    opt.port = 0;
    opt.allowed_peers = _allowed_peers;
    // Peers from the environment are added to the configured ones and do not replace them.
    for (auto& p : env_peers()) opt.allowed_peers.push_back(std::move(p));
    if (const auto timeout = env_request_timeout()) opt.request_timeout = *timeout;
    if (const auto bound = env_body_memory()) opt.body_memory = *bound;
    opt.on_refused = [this](const std::string& peer) {
        _log->warning("Refused a connection from %s: not an allowed peer", peer);
    };
    // Many connections may be open at once: the soft descriptor limit goes
    // up to the hard one here, once; the programs the server starts get the
    // limit it was started with.
    rpc::raise_descriptor_limit();
    // The options are moved into the server here, so they must all be set above this line.
    rpc::Server server(std::move(opt), published());
    // Requests that arrive together are answered together: their log lines
    // reach the log in one write, before any of their answers leaves.
    std::optional<halq::log::Batch> turn;
    // The hooks hold references to locals of this function, which stay valid because serve_forever
    // runs inside it. emplace opens a batch and reset closes it.
    server.set_turn_hooks([&turn] { turn.emplace(); }, [&turn] { turn.reset(); });
    OrphanGuard guard(recorded_parent);
    // The exception is how the loop is left: start_server's child branch catches it and exits with
    // its status.
    server.set_pass_hook([this, &guard] {
        if (guard.orphaned()) {
            _log->debug("exiting orphan LumoReport server process %s", ::getpid());
            throw rpc::SystemExit{0};
        }
    });
    // The ready line and the title come before the port is published, so
    // that both are in place once start_server has returned.
    const std::int32_t bound = server.port();
    _log->info("LumoReport server (port %s) ready to receive requests------------", bound);
    set_process_title("LumoReport Server: port-" + std::to_string(bound));
    // Must come before the byte on the pipe. A parent woken earlier could still read 0 and would
    // use up an attempt.
    _set_port(bound);
    if (ready_fd >= 0) {
        const char one = '1';
        // Interrupted writes are repeated; another failure is passed over, since the parent also
        // looks at the port when its one-second wait runs out.
        while (::write(ready_fd, &one, 1) < 0 && errno == EINTR) {
        }
        ::close(ready_fd);
    }
    server.serve_forever();
}

// ------------------------------------------------------------ termination

namespace {
// Closes and removes every handler of the package logger of this process.
void drop_package_handlers() {
    // The logger belongs to the whole process, so handlers added by other runners in it are
    // removed as well.
    auto& pkg = halq::log::get_logger("halq.lumoreport");
    for (const auto& h : pkg.handlers()) {
        // A handler that fails to close is still removed, and the ones after it still get their
        // turn.
        try {
            h->close();
        } catch (...) {
        }
        pkg.remove_handler(h);
    }
}
}  // namespace

// Stops the server and then detaches the package's log handlers, whether or not the stop
// succeeded. That step stands outside log_it, so the call's own log lines are made while the
// handlers are still attached.
void LumoRunner::terminate_server() {
    const std::string pid_text = _serverpid ? std::to_string(*_serverpid) : "None";
    try {
        log_it("terminate_server", call_args_text(server_text(), rpc::Array{}), std::string(no_named_args), [&] {
            _log->debug("Terminate server invoked on pid %s", pid_text);
            try {
                // With no child, or one already reaped, nothing is signalled and the call simply
                // counts as done.
                if (_svr_process && !_svr_reaped) {
                    const pid_t p = *_svr_process;
                    if (::kill(p, SIGTERM) != 0) throw rpc::OSError(errno_text("kill"));
                    int status = 0;
                    // Waits without a time limit until the server has ended; an interrupted wait
                    // is resumed.
                    while (::waitpid(p, &status, 0) < 0) {
                        if (errno != EINTR) throw rpc::OSError(errno_text("waitpid"));
                    }
                    _svr_reaped = true;
                    drop_daemon(p);
                }
                _log->debug("LumoReport server (pid %s) terminated.", pid_text);
                // Cleared only when stopping succeeded, which lets start_server fork again. After
                // a failure the server still counts as started.
                _isserverstarted = false;
            } catch (const std::exception&) {
                _log->exception("LumoReport server (pid %s) could not be terminated... caught error:", pid_text);
                throw;
            }
        });
    } catch (...) {
        drop_package_handlers();
        throw;
    }
    drop_package_handlers();
}

// ------------------------------------------------------------ remote operations

rpc::Value LumoRunner::test_connection() { return true; }

rpc::Value LumoRunner::register_client(const rpc::Value& clienthost, const rpc::Value& pid,
                                       const rpc::Value& parenthost, const rpc::Value& parentpid) {
    _clients->add_client(client_key(clienthost), client_key(pid), client_key(parenthost), client_key(parentpid));
    // Ids sent as something other than text are kept in their sent form, so that sent_id can
    // return them with their type. emplace keeps the first value stored under a key.
    for (const rpc::Value* id : {&clienthost, &pid})
        if (!id->is_string()) _sent_ids.emplace(client_key(*id), *id);
    return {};
}

rpc::Value LumoRunner::set_mode(const rpc::Struct& kwargs) {
    ParamGuard::validate({{"mode", 1, ArgType::Str}}, false, kwargs);
    const rpc::Value& mode = kwargs.get("mode");
    if (!mode.is_string())
        throw rpc::AttributeError("'" + rpc::bare_type_name(mode.kind()) + "' object has no attribute 'lower'");
    // Case does not matter, and any text but "lenient" means strict: "Lenient" gives Lenient,
    // "loose" gives Strict.
    _strictness = rpc::to_lower(mode.as_string()) == "lenient" ? Mode::Lenient : Mode::Strict;
    return {};
}

namespace {
// The element at the end of a path of element fields below the current
// suite's init information.
LumoReportElement* suite_params(LumoReport& root, std::initializer_list<std::string_view> path) {
    // Each step checks the element before using it, so the error names the field that could not be
    // reached: for {"params", "report"} with no params element, it names 'report'. The result is
    // never null.
    LumoReportElement* e = root.testsuite();
    if (!e) throw rpc::AttributeError("'NoneType' object has no attribute 'initinfo'");
    e = e->element("initinfo");
    for (std::string_view name : path) {
        if (!e) throw rpc::AttributeError("'NoneType' object has no attribute '" + std::string(name) + "'");
        e = e->element(name);
    }
    if (!e) throw rpc::AttributeError("'NoneType' object has no attribute 'set'");
    return e;
}
}  // namespace

rpc::Value LumoRunner::set_max(const rpc::Struct& kwargs) {
    ParamGuard::validate({{"errors", 0, ArgType::Int}, {"jobs", 0, ArgType::Int}}, false, kwargs);
    // Looked up before the fields are examined, so a request without a suite fails even when it
    // sends neither of them.
    LumoReportElement* max = suite_params(*_lumoreport, {"params", "max"});
    // A field that was not sent leaves its present value alone.
    if (const rpc::Value* v = kwargs.find("errors")) max->set_value("errors", *v);
    if (const rpc::Value* v = kwargs.find("jobs")) max->set_value("jobs", *v);
    return {};
}

// Defines an operation that ignores its argument and sets one fixed flag. The trailing names are
// the path given to suite_params: enable_sort sets "sort" to true on the report element below
// params.
#define LUMO_SWITCH(op, flag, value, ...)                                        \
    rpc::Value LumoRunner::op(const rpc::Value&) {                               \
        suite_params(*_lumoreport, {__VA_ARGS__})->set_value(flag, value);       \
        return {};                                                               \
    }
LUMO_SWITCH(enable_rerun, "rerun", true, "params")
LUMO_SWITCH(disable_rerun, "rerun", false, "params")
LUMO_SWITCH(enable_uniquetid, "uniquetid", true, "params")
LUMO_SWITCH(disable_uniquetid, "uniquetid", false, "params")
LUMO_SWITCH(enable_sort, "sort", true, "params", "report")
LUMO_SWITCH(disable_sort, "sort", false, "params", "report")
LUMO_SWITCH(enable_outofrange, "outofrange", true, "params", "report")
LUMO_SWITCH(disable_outofrange, "outofrange", false, "params", "report")
LUMO_SWITCH(enable_uniquesuites, "uniquesuites", true, "params", "report")
LUMO_SWITCH(disable_uniquesuites, "uniquesuites", false, "params", "report")
LUMO_SWITCH(enable_alignment, "alignment", true, "params", "report", "vigil")
LUMO_SWITCH(disable_alignment, "alignment", false, "params", "report", "vigil")
LUMO_SWITCH(enable_traceback, "traceback", true, "params", "report", "vigil")
LUMO_SWITCH(disable_traceback, "traceback", false, "params", "report", "vigil")
LUMO_SWITCH(disable_count_common_result_summary, "count_common_result_summary", false, "params", "report")
#undef LUMO_SWITCH

std::string LumoRunner::client_key(const rpc::Value& v) {
    // A text id is its own key, so the text "12" gives "12", while the number 12 gets the marker
    // in front and names a different client.
    if (v.is_string()) return v.as_string();
    // Values sent as another type never meet a text of the same spelling;
    // the plain texts of values of different types never meet either.
    return kNonTextIdMarker + rpc::plain(v);
}

// The way back from client_key: an id registered as a non-text value returns as it was sent, and
// any other key is taken to be the text itself.
rpc::Value LumoRunner::sent_id(const std::string& key) const {
    const auto it = _sent_ids.find(key);
    return it == _sent_ids.end() ? rpc::Value(key) : it->second;
}

}  // namespace halq::lumoreport
