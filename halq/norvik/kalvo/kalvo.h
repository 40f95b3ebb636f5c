// The results-database record library: the three records of one job's export
// (the job's global record, one result record per test, the summary record),
// the results file and the upload through the importer program.
//
// The library is loaded at run time: a user looks up the entry points below
// by name (dlsym) after a successful halq_norvik_kalvo_init(ABI_VERSION, ...)
// and never links against it.
//
//   Record g = GlobalRecord({{"test_suite", "nightly"}});
//   write_kalvo_file("/logs", "kalvo", g, results, summary);   // /logs/kalvo.results
//   call_importer("/logs/kalvo.results", "db1", "alice", nullptr, nullptr, nullptr, nullptr, {});
//
// or, without waiting in the call, start_importer with the same values and
// then check_importer(run) now and then until it answers true or throws.
//
// Errors are thrown as rpc::PyError kinds (TypeError, ValueError, OSError,
// RuntimeError).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "rpc/value.h"

namespace halq::norvik::kalvo {

// Bumped whenever an entry point's signature or Record changes.
inline constexpr int ABI_VERSION = 2;

// One record of the export: its kind ("GlobalRecord", "ResultRecord",
// "SummaryRecord") and its keyword values in the order they were given.
struct Record {
    std::string kind;
    rpc::Struct fields;
};

// An importer that start_importer started: its process, which leads a
// process group of its own, and the time it may run.
struct ImporterRun {
    pid_t pid = 0;
    double timeout = 0;  // seconds
    std::chrono::time_point<std::chrono::steady_clock, std::chrono::duration<double>> deadline;
};

// Entry point types, named as the symbols are.
using InitFn = int (*)(int abi_version, char* message, std::size_t size);
using RecordFn = Record (*)(const rpc::Struct& keywords);
using WriteFileFn = void (*)(const std::string& directory, const std::string& prefix, const Record& global,
                             const std::vector<Record>& results, const Record& summary);
using ImporterFn = void (*)(const std::string& results_file, const rpc::Value& dns, const rpc::Value& user,
                            const rpc::Value& norvos_commands_file, const rpc::Value& folder,
                            const rpc::Value& config_id, const rpc::Value& importer_options,
                            const rpc::Struct& named);
using ImporterStartFn = ImporterRun (*)(const std::string& results_file, const rpc::Value& dns,
                                        const rpc::Value& user, const rpc::Value& norvos_commands_file,
                                        const rpc::Value& folder, const rpc::Value& config_id,
                                        const rpc::Value& importer_options, const rpc::Struct& named);
using ImporterCheckFn = bool (*)(const ImporterRun& run);

inline constexpr const char* INIT_SYMBOL = "halq_norvik_kalvo_init";

}  // namespace halq::norvik::kalvo

extern "C" {
// 0 when the library is ready for callers built against abi_version; else
// non-zero with the reason in message.
int halq_norvik_kalvo_init(int abi_version, char* message, std::size_t size);

// Records from keyword values; each value is a text, a number, a boolean or
// nil. A keyword the record needs that is missing raises TypeError.
//   GlobalRecord:  test_suite, then any attribute names.
//   ResultRecord:  descr id starttime stoptime logfile name pargs result script
//                  script_version swversion hwversion fwversion tstversion diag,
//                  then any extra names.
//   SummaryRecord: halq_user halq_version cli_arguments test_bed suite_file_name
//                  submitter test_host arch_file start_time num_scripts
//                  num_successes num_failures num_aborted num_never_ran
//                  num_crashes num_pauses num_reloads num_skipped end_time
//                  (the num_ values integers).
halq::norvik::kalvo::Record GlobalRecord(const rpc::Struct& keywords);
halq::norvik::kalvo::Record ResultRecord(const rpc::Struct& keywords);
halq::norvik::kalvo::Record SummaryRecord(const rpc::Struct& keywords);
}
