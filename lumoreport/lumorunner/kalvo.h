// The results-database output of the server in its in-process form: the
// record library bound at run time, and the records built from the report
// tree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "halq/norvik/kalvo/kalvo.h"

namespace halq::lumoreport {

class LumoReportElement;
class LumoRunner;

// The entry points of one loaded record library.
struct KalvoLibrary {
    std::string path;
    halq::norvik::kalvo::RecordFn global_record = nullptr;
    halq::norvik::kalvo::RecordFn result_record = nullptr;
    halq::norvik::kalvo::RecordFn summary_record = nullptr;
    halq::norvik::kalvo::WriteFileFn write_kalvo_file = nullptr;
    halq::norvik::kalvo::ImporterFn call_importer = nullptr;
    halq::norvik::kalvo::ImporterStartFn start_importer = nullptr;
    halq::norvik::kalvo::ImporterCheckFn check_importer = nullptr;
};

// Loads the library file and binds its entry points; nullopt when it cannot
// be loaded, misses an entry point or refuses to initialise (why then holds
// the reason). The library stays loaded for the life of the process.
std::optional<KalvoLibrary> load_kalvo_library(const std::string& path, std::string* why = nullptr);

// The process's record library, bound on first use and kept: the file named
// by LUMO_KALVO_LIBRARY (set but empty: none), else liblumo_halqkalvo.so
// beside the server library. nullptr when absent; nothing is reported.
const KalvoLibrary* kalvo_library();

// The number of importers the server runs at once: KALVO_IMPORTERS, a
// positive whole number, 4 when unset or empty. Any other value raises
// ValueError; an upload then answers false, as for a bad
// KALVO_IMPORTER_TIMEOUT.
std::size_t kalvo_importer_limit();

// generate_kalvo_results: the global record, the result records (each
// testcase's subtests, then the testcase; common sections get none) and the
// summary record of the report root's test suite.
struct KalvoRecords {
    halq::norvik::kalvo::Record global;
    std::vector<halq::norvik::kalvo::Record> results;
    halq::norvik::kalvo::Record summary;
};
KalvoRecords kalvo_records(LumoRunner& runner);

// get_kalvo_resultrecord: the result record of a testcase or subtest; any
// other element raises TypeError.
halq::norvik::kalvo::Record kalvo_resultrecord(const LumoReportElement* test);

}  // namespace halq::lumoreport
