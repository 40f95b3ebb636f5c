// The results file and the upload of the results-database library.
#pragma once

#include "halq/norvik/kalvo/kalvo.h"

extern "C" {
// Writes <directory>/<prefix>.results, one JSON object per line:
//   {"record": "global", "fields": {...}}
//   {"record": "result", "fields": {...}}      (one per result record, in order)
//   {"record": "summary", "fields": {...}}
// through a temporary file renamed into place. A prefix holding "/" or a NUL
// raises ValueError; a record of the wrong kind TypeError; a directory that
// cannot take the file OSError.
void write_kalvo_file(const std::string& directory, const std::string& prefix,
                      const halq::norvik::kalvo::Record& global,
                      const std::vector<halq::norvik::kalvo::Record>& results,
                      const halq::norvik::kalvo::Record& summary);

// Runs the importer program named by KALVO_IMPORTER (an absolute path) with
// an argument vector, never through a shell:
//   <importer> --results-file=F [--dns=D] [--user=U] [--norvos-commands-file=C]
//              [--folder=X] [--config-id=I] [--importer-options=O] [--<name>=<value>]...
// Nil values are left out. A named value whose name holds "password",
// "passwd", "token" or "secret" goes to the program's environment as
// KALVO_<NAME> instead of its command line. Names must be letters, digits
// and underscores. The program's standard input is /dev/null, it inherits
// no other descriptor than its standard output and error, and it gets the
// descriptor limit the server was started with; it may run
// KALVO_IMPORTER_TIMEOUT seconds (default 600) before it is killed. Returns
// when the program exits with status 0; raises RuntimeError otherwise (and
// ValueError for a name or value that cannot be passed). It is start_importer
// followed by check_importer every 20 ms.
void call_importer(const std::string& results_file, const rpc::Value& dns, const rpc::Value& user,
                   const rpc::Value& norvos_commands_file, const rpc::Value& folder, const rpc::Value& config_id,
                   const rpc::Value& importer_options, const rpc::Struct& named);

// Starts the importer as call_importer does and returns at once; what
// call_importer raises before the program runs, this raises.
halq::norvik::kalvo::ImporterRun start_importer(const std::string& results_file, const rpc::Value& dns,
                                                const rpc::Value& user, const rpc::Value& norvos_commands_file,
                                                const rpc::Value& folder, const rpc::Value& config_id,
                                                const rpc::Value& importer_options, const rpc::Struct& named);

// Whether the started importer has ended well, without waiting: false while
// it runs; true once it exited with status 0 (it is reaped then). Raises what
// call_importer raises for its end: RuntimeError for another status, a
// signal, or its time being up, in which case its process group is killed
// first and it is reaped. Once it answered true or raised, the run is over.
bool check_importer(const halq::norvik::kalvo::ImporterRun& run);
}
