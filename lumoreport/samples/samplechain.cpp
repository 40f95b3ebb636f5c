/*
 * Builds the command lines of the chain programs, runs those programs as child processes and turns
 * their outcome into an exit status. A program takes its settings from chain_settings, makes one
 * argument list per child with chain_argv and hands the lists to run_children, which uses
 * start_program and wait_program. Each child gets its starter's process id through the
 * environment, which LumoClient reads when it registers. run_sample wraps a program's whole body,
 * so that a thrown error ends as a message and a status.
 */
#include "lumoreport/samples/samplechain.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>

#include "lumoreport/samples/lumoclient.h"
#include "lumoreport/toplevel/decorators.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

extern char** environ;

namespace halq::lumoreport::samples {

std::string program_dir() {
    std::string path(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink cuts a long path without an error and adds no terminator, so a completely filled
    // buffer is treated as a failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size())
        throw rpc::OSError("cannot tell where this program is: /proc/self/exe is unreadable");
    path.resize(static_cast<std::size_t>(n));
    // The slash is kept, "/opt/x/demosub" giving "/opt/x/", because chain_argv appends the program
    // name directly.
    return path.substr(0, path.rfind('/') + 1);
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    // Splits at whitespace only; quotes have no meaning here, so a path with a blank in it becomes
    // two words.
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

ChainSettings chain_settings() {
    ChainSettings s;
    const char* dir = std::getenv(SAMPLE_DIR_ENV);
    // An empty value counts as unset. A given one is used as it stands, so it needs its own
    // trailing slash.
    s.sampledir = dir && *dir ? dir : program_dir();
    if (const char* launcher = std::getenv(LAUNCHER_ENV)) s.launcher = split_words(launcher);
    return s;
}

std::vector<std::string> chain_argv(const ChainSettings& settings, const std::string& program,
                                    const std::string& id_option, const std::string& id,
                                    std::int64_t port, const std::string& servername) {
    // Launcher words come first, so the launcher is the program started and the chain program its
    // argument; without a launcher the chain program itself is argv[0].
    std::vector<std::string> argv = settings.launcher;
    argv.push_back(settings.sampledir + program);
    if (!id_option.empty()) {
        argv.push_back(id_option);
        argv.push_back(id);
    }
    // No shell sees this list: "&" arrives as an ordinary argument, which the children's parsers
    // let through as an extra.
    argv.insert(argv.end(), {"--port", std::to_string(port), "--servername", servername, "&"});
    return argv;
}

pid_t start_program(const std::vector<std::string>& argv) {
    if (argv.empty()) throw rpc::ValueError("no program to start");
    std::vector<char*> args;
    // The pointers lead into argv's own strings, which have to stay unchanged until posix_spawnp
    // returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const std::string parent = std::string(LumoClient::PARENT_PID_ENV) + "=" + std::to_string(::getpid());
    // Counts the "=" too, so that only this exact name is dropped below and a longer name with the
    // same beginning is kept.
    const std::size_t prefix = std::strlen(LumoClient::PARENT_PID_ENV) + 1;
    std::vector<char*> env;
    // An inherited entry names this program's own starter. Left in beside the new one, it could be
    // found first and the child would register below the wrong client.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, parent.c_str(), prefix) != 0) env.push_back(*e);
    env.push_back(const_cast<char*>(parent.c_str()));
    env.push_back(nullptr);

    // Pushes out buffered text first, so that it comes ahead of what the child writes to the same
    // output.
    std::cout.flush();
    std::fflush(nullptr);
    pid_t pid = 0;
    // Returns the error number itself and does not report through errno. A name without a slash is
    // looked up in PATH.
    int err = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data());
    if (err != 0)
        throw rpc::OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + rpc::quote(argv[0]));
    return pid;
}

int wait_program(pid_t pid) {
    int status = 0;
    // A signal handler may interrupt the wait; only then is it repeated.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw rpc::OSError(std::string("waiting for a started program: ") + std::strerror(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a child ended by SIGTERM (15) gives 143, so death by a
    // signal is never 0.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

std::vector<std::string> arguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

std::string read_id_option(const std::string& program, const std::vector<std::string>& args,
                           const std::string& short_name, const std::string& long_name,
                           const std::string& help) {
    // The option parser knows single-letter short names only: a multi-letter
    // one ("-sid X", "-sid=X") is handed over in its long form.
    const bool long_short = short_name.size() > 2;
    // Filled from the last argument to the first, the order in which CLI11's vector parse expects
    // them. With "-sid" and "--sectionid", "-sid=X" becomes "--sectionid=X".
    std::vector<std::string> reversed;
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        if (long_short && *it == short_name)
            reversed.push_back(long_name);
        else if (long_short && it->rfind(short_name + "=", 0) == 0)
            reversed.push_back(long_name + it->substr(short_name.size()));
        else
            reversed.push_back(*it);
    }
    CLI::App app("", program);
    app.allow_extras();
    std::optional<std::string> value;
    auto* opt = app.add_option(long_short ? long_name : short_name + "," + long_name, value, help);
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // The short form is rewritten before parsing and so unknown to CLI11; the help text has to
    // mention it by hand.
    if (long_short) opt->option_text("TEXT (also " + short_name + ")");
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        // Thrown rather than calling exit, so that the stack unwinds and run_sample returns 0.
        throw rpc::SystemExit{0};
    } catch (const CLI::ParseError& e) {
        throw rpc::ValueError(std::string(e.what()));
    }
    return value.value_or("");
}

// The first matching handler wins, so std::exception has to stay last. All but SystemExit print a
// message and fall through to status 1.
int run_sample(const std::string& program, const std::function<int()>& body) {
    try {
        return body();
    } catch (const rpc::SystemExit& e) {
        return e.status;
    } catch (const rpc::Fault& e) {
        std::cerr << program << ": fault " << e.code() << ": " << e.text() << std::endl;
    } catch (const rpc::PyError& e) {
        std::cerr << program << ": " << e.class_name() << ": " << e.text() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << program << ": " << failure_text(e) << std::endl;
    }
    return 1;
}

bool run_children(const std::string& program, const std::vector<std::vector<std::string>>& argvs) {
    std::vector<pid_t> started;
    try {
        // All programs are started before the first wait, which lets them run side by side.
        for (const auto& argv : argvs) started.push_back(start_program(argv));
    } catch (...) {
        for (pid_t pid : started) wait_program(pid);  // none is left running unattended
        throw;
    }
    bool all_ok = true;
    // Waits in starting order and goes on after a failure, so that no child is still running when
    // the caller closes its context. started[i] belongs to argvs[i]; an empty list gives true.
    for (std::size_t i = 0; i < started.size(); ++i) {
        int status = wait_program(started[i]);
        if (status != 0) {
            all_ok = false;
            std::cerr << program << ": '" << rpc::join(argvs[i], " ") << "' ended with status " << status
                      << std::endl;
        }
    }
    return all_ok;
}

}  // namespace halq::lumoreport::samples
