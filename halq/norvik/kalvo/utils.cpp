// The results file and the importer run of the results-database library.
#include "halq/norvik/kalvo/utils.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rpc/errors.h"
#include "rpc/fdlimit.h"
#include "rpc/pyfmt.h"

// POSIX leaves the declaration of environ to the program; start_importer copies the entries from
// it.
extern char** environ;

namespace kv = halq::norvik::kalvo;

namespace {

// Appends s in quotes, escaping the quote, the backslash and bytes below 0x20. Bytes from 0x80 up
// are copied as they stand, so UTF-8 text passes through unchanged.
void json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        // Where char is signed, bytes from 0x80 up are negative and would wrongly pass the test
        // for being below 0x20.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", u);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void json_value(std::string& out, const rpc::Value& v) {
    switch (v.kind()) {
        case rpc::Kind::Nil: out += "null"; break;
        case rpc::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
        case rpc::Kind::Int: out += std::to_string(v.as_int()); break;
        case rpc::Kind::Double:
            // JSON has no number form for infinities and NaN, so they are written as quoted text.
            if (std::isfinite(v.as_double()))
                out += rpc::format_float(v.as_double());
            else
                json_string(out, rpc::format_float(v.as_double()));
            break;
        case rpc::Kind::String: json_string(out, v.as_string()); break;
        // Other kinds become one quoted string of their plain text, not nested JSON.
        default: json_string(out, rpc::plain(v));
    }
}

void json_line(std::string& out, const char* record, const kv::Record& r, const char* kind) {
    // The kind is checked before anything is appended, so a mismatch leaves out as it was.
    if (r.kind != kind)
        throw rpc::TypeError(std::string("write_kalvo_file: expected a ") + kind + ", got " +
                             (r.kind.empty() ? std::string("a record of no kind") : r.kind));
    out += "{\"record\": ";
    json_string(out, record);
    out += ", \"fields\": {";
    bool first = true;
    for (const auto& [k, v] : r.fields) {
        if (!first) out += ", ";
        first = false;
        json_string(out, k);
        out += ": ";
        json_value(out, v);
    }
    out += "}}\n";
}

[[noreturn]] void os_error(int err, const std::string& path) {
    throw rpc::OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + rpc::quote(path));
}

// The temporary file lies beside the target because rename replaces a file in one step only within
// one file system. A reader sees the old contents or the complete new ones, and a failure before
// the rename leaves the old file in place.
void write_replacing(const std::string& path, const std::string& text) {
    // mkstemp overwrites the six X characters in place, so tmpl then holds the real name that
    // rename and unlink need.
    std::string tmpl = path + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) os_error(errno, path);
    // The umask can be read only by setting it, so it is put back at once. mkstemp creates the
    // file with mode 0600; fchmod gives it the mode of an ordinary new file, for example 0644
    // under a umask of 022.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    std::size_t done = 0;
    // Holds the first failure; a later one must not replace it in the message.
    int err = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from done; a call interrupted
        // by a signal is repeated.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a write error that came late, so it has to succeed before the rename.
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmpl.c_str());
        os_error(err, path);
    }
}

std::string arg_text(const rpc::Value& v) {
    std::string s = rpc::plain(v);
    // Argument and environment strings end at their first NUL, so such a value would arrive cut
    // short.
    if (s.find('\0') != std::string::npos) throw rpc::ValueError("importer arguments cannot hold a NUL character");
    return s;
}

// Matches parts of the name in either case: both DbPassword and token_file count.
bool secret_name(const std::string& name) {
    const std::string low = rpc::to_lower(name);
    for (const char* word : {"password", "passwd", "token", "secret"})
        if (low.find(word) != std::string::npos) return true;
    return false;
}

// An unset or empty variable gives 600 seconds. strtod must use up the whole text, so "10s" is
// refused, and the form !(s > 0) refuses NaN along with zero and negative numbers.
double importer_timeout() {
    const char* v = std::getenv("KALVO_IMPORTER_TIMEOUT");
    if (!v || !*v) return 600.0;
    char* end = nullptr;
    const double s = std::strtod(v, &end);
    if (end == v || *end || !(s > 0)) throw rpc::ValueError("KALVO_IMPORTER_TIMEOUT must be a positive number of seconds");
    return s;
}

// Starts program as the server itself was started, with nothing of the
// server's: standard input from /dev/null, standard output and error shared,
// every other descriptor closed (the listening socket and the client
// connections are not close-on-exec), and the descriptor limit the server
// was given before it raised its own. The program leads a process group of
// its own, so that a timeout ends whatever it started too. Answers 0 or the
// error number of the failed start.
//
// posix_spawn gives the child the caller's limits, so the soft limit is put
// back for the moment of the start: the server is single-threaded, and the
// spawn returns only once the child has replaced itself with the program.
int start_clean(pid_t* child, const char* program, char* const argv[], char* const envp[]) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added: descriptors from 3 up are closed, then 0 is
    // reopened on /dev/null.
    int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Signals the server ignores (SIGPIPE) take their default action again.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The signal set and the process group take effect only with these flags. Group 0 means a new
    // group numbered like the child's pid, which check_importer relies on when it kills the group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    rlimit own{};
    bool lowered = false;
    if (rc == 0 && ::getrlimit(RLIMIT_NOFILE, &own) == 0) {
        rlimit given = own;
        // The soft limit may not exceed the hard one, hence the min. With 1024 inherited and 65536
        // now in force, the program starts with 1024 and the server then returns to 65536.
        given.rlim_cur = std::min(rpc::inherited_descriptor_limit().rlim_cur, own.rlim_max);
        lowered = given.rlim_cur != own.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &given) == 0;
    }
    if (rc == 0) rc = ::posix_spawn(child, program, &actions, &attr, argv, envp);
    // Put back whether or not the spawn succeeded; rc still holds the spawn's own result.
    if (lowered) ::setrlimit(RLIMIT_NOFILE, &own);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

extern "C" void write_kalvo_file(const std::string& directory, const std::string& prefix, const kv::Record& global,
                                 const std::vector<kv::Record>& results, const kv::Record& summary) {
    // A slash could lead the path out of directory, and a NUL would cut it short in the system
    // calls.
    if (prefix.find('/') != std::string::npos || prefix.find('\0') != std::string::npos)
        throw rpc::ValueError("the results file prefix must be a plain file name: " + rpc::quote(prefix));
    // The whole text is built before the disk is touched, so a record of the wrong kind leaves an
    // existing results file alone.
    std::string text;
    json_line(text, "global", global, "GlobalRecord");
    for (const kv::Record& r : results) json_line(text, "result", r, "ResultRecord");
    json_line(text, "summary", summary, "SummaryRecord");
    write_replacing(directory + "/" + prefix + ".results", text);
}

// Settings, names and values are checked before the process is started, so a refused one leaves no
// child behind. The caller has to keep calling check_importer on the returned run: only there is
// the child reaped and the timeout enforced.
extern "C" kv::ImporterRun start_importer(const std::string& results_file, const rpc::Value& dns,
                                          const rpc::Value& user, const rpc::Value& norvos_commands_file,
                                          const rpc::Value& folder, const rpc::Value& config_id,
                                          const rpc::Value& importer_options, const rpc::Struct& named) {
    const char* program = std::getenv("KALVO_IMPORTER");
    if (!program || program[0] != '/')
        throw rpc::RuntimeError("no importer program: set KALVO_IMPORTER to its absolute path");
    const double timeout = importer_timeout();

    // Option and value share one argument, so a value that begins with a dash is not read as
    // another option.
    std::vector<std::string> args{program, "--results-file=" + arg_text(results_file)};
    const std::pair<const char*, const rpc::Value*> fixed[] = {
        {"dns", &dns},       {"user", &user},           {"norvos-commands-file", &norvos_commands_file},
        {"folder", &folder}, {"config-id", &config_id}, {"importer-options", &importer_options}};
    for (const auto& [opt, v] : fixed)
        if (!v->is_nil()) args.push_back(std::string("--") + opt + "=" + arg_text(*v));

    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [name, v] : named) {
        // The first character must be a letter, so "_x" and "2nd" are refused. The test precedes
        // the nil check, so a bad name raises even without a value.
        bool ok = !name.empty() && std::isalpha(static_cast<unsigned char>(name[0]));
        for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
        if (!ok) throw rpc::ValueError("importer option names are letters, digits and underscores: " + rpc::quote(name));
        if (v.is_nil()) continue;
        // For example, db_password goes to the environment as KALVO_DB_PASSWORD, while branch
        // becomes --branch=value on the command line.
        if (secret_name(name))
            env.push_back("KALVO_" + rpc::to_upper(name) + "=" + arg_text(v));
        else
            args.push_back("--" + name + "=" + arg_text(v));
    }

    // These arrays point into the strings of args and env, so neither vector may change from here
    // until start_clean returns. Both arrays must end with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    const int rc = start_clean(&child, program, argv.data(), envp.data());
    if (rc != 0) throw rpc::RuntimeError(std::string("cannot start the importer: ") + std::strerror(rc));
    // The steady clock keeps the deadline unaffected by changes to the system time.
    return kv::ImporterRun{child, timeout, std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout)};
}

extern "C" bool check_importer(const kv::ImporterRun& run) {
    int status = 0;
    const pid_t got = ::waitpid(run.pid, &status, WNOHANG);
    if (got != run.pid) {
        // An interrupted call counts as still running and goes on to the deadline test; other
        // errors, such as the child having been reaped already, raise.
        if (got < 0 && errno != EINTR) throw rpc::RuntimeError(std::string("importer lost: ") + std::strerror(errno));
        // Past the deadline, the negative pid in kill addresses the whole process group, so
        // processes the importer started in that group end too.
        if (std::chrono::steady_clock::now() <= run.deadline) return false;
        ::kill(-run.pid, SIGKILL);
        // This wait blocks until the killed program is reaped, so it does not stay behind as a
        // zombie.
        while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw rpc::RuntimeError("the importer did not finish within " + rpc::format_float(run.timeout) + " seconds");
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (WIFEXITED(status)) throw rpc::RuntimeError("the importer failed with status " + std::to_string(WEXITSTATUS(status)));
    throw rpc::RuntimeError("the importer ended by signal " + std::to_string(WTERMSIG(status)));
}

extern "C" void call_importer(const std::string& results_file, const rpc::Value& dns, const rpc::Value& user,
                              const rpc::Value& norvos_commands_file, const rpc::Value& folder,
                              const rpc::Value& config_id, const rpc::Value& importer_options,
                              const rpc::Struct& named) {
    const kv::ImporterRun run =
        start_importer(results_file, dns, user, norvos_commands_file, folder, config_id, importer_options, named);
    // A signal may cut the pause short, which merely brings the next check forward.
    const timespec pause{0, 20'000'000};
    while (!check_importer(run)) ::nanosleep(&pause, nullptr);
}
