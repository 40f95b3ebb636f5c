// What the sample programs share: where the next program of the chain is
// found and how it is started, the id option each program reads, and the
// frame of a program's main (an error ends the program with status 1).
//
// Programs are started from an argument vector, never through a shell:
//
//   [launcher words...] <sample dir><program> [--<id option> <id>]
//       --port <port> --servername <host> &
//
// The trailing "&" is an ordinary argument that the started program ignores;
// the starter waits for the program it started.
//
// Settings (environment values, inherited along the chain):
//   LUMO_SAMPLE_DIR       text that, followed directly by a program's file
//                         name, gives its path; default: the directory of
//                         the running program, with a trailing "/".
//   LUMO_SAMPLE_LAUNCHER  a program that runs the sample program, with its
//                         own arguments, as blank-separated words (no quoting,
//                         no shell); default: none, the sample program's path
//                         comes first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace halq::lumoreport::samples {

inline constexpr const char* SAMPLE_DIR_ENV = "LUMO_SAMPLE_DIR";
inline constexpr const char* LAUNCHER_ENV = "LUMO_SAMPLE_LAUNCHER";

// The log file path of every context the sample programs open.
inline constexpr const char* CONTEXT_LOGFILE = "/tmp/logfile.log";

struct ChainSettings {
    std::vector<std::string> launcher;  // empty: none
    std::string sampledir;
};

// The settings from the environment, with their defaults.
ChainSettings chain_settings();

// The directory of the running program, with a trailing "/".
std::string program_dir();

// The blank-separated words of a launcher setting.
std::vector<std::string> split_words(const std::string& text);

// The argument vector that starts `program` of the chain. id_option empty:
// no id option (the script program).
std::vector<std::string> chain_argv(const ChainSettings& settings, const std::string& program,
                                    const std::string& id_option, const std::string& id,
                                    std::int64_t port, const std::string& servername);

// Starts a program from its argument vector (argv[0] is looked up on PATH
// only when it holds no "/"), with this environment plus
// LUMOCLIENT_PARENT_PID set to this process. rpc::OSError when it cannot be
// started. Returns its process id.
pid_t start_program(const std::vector<std::string>& argv);

// Waits until the program has ended; its exit status, or 128 + the signal
// that ended it.
int wait_program(pid_t pid);

// The value of a program's id option from its arguments (after the program
// name), every other argument ignored; the empty text when the option is
// absent. short_name is "-t" or a single-dash multi-letter name ("-sid");
// long_name is "--tcid" and the like. "-h"/"--help" prints the help and ends
// the program (rpc::SystemExit). A misused option (no value) is an
// rpc::ValueError.
std::string read_id_option(const std::string& program, const std::vector<std::string>& args,
                           const std::string& short_name, const std::string& long_name,
                           const std::string& help);

// The arguments after the program name.
std::vector<std::string> arguments(int argc, const char* const* argv);

// Runs a program's body: its return value is the exit status; an error is
// printed as "<program>: <error>" on standard error and gives status 1.
int run_sample(const std::string& program, const std::function<int()>& body);

// Starts each child of a chain program at once, then waits for each in turn.
// Returns true when every one ended with status 0; a child that did not is
// reported on standard error.
bool run_children(const std::string& program, const std::vector<std::vector<std::string>>& argvs);

}  // namespace halq::lumoreport::samples
