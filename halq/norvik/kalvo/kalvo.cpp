// The record constructors of the results-database library.
#include "halq/norvik/kalvo/kalvo.h"

#include <cstdio>
#include <initializer_list>
#include <type_traits>

#include "halq/norvik/kalvo/utils.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace kv = halq::norvik::kalvo;

// A symbol found by dlsym carries no type, so callers cast it to the types named in the header.
// These checks stop the build when a definition and its pointer type drift apart.
static_assert(std::is_same_v<decltype(&halq_norvik_kalvo_init), kv::InitFn>);
static_assert(std::is_same_v<decltype(&GlobalRecord), kv::RecordFn>);
static_assert(std::is_same_v<decltype(&ResultRecord), kv::RecordFn>);
static_assert(std::is_same_v<decltype(&SummaryRecord), kv::RecordFn>);
static_assert(std::is_same_v<decltype(&write_kalvo_file), kv::WriteFileFn>);
static_assert(std::is_same_v<decltype(&call_importer), kv::ImporterFn>);
static_assert(std::is_same_v<decltype(&start_importer), kv::ImporterStartFn>);
static_assert(std::is_same_v<decltype(&check_importer), kv::ImporterCheckFn>);

namespace {

// Checks in three passes, missing names, then value kinds, then integers, and copies the keywords
// into a record only when all pass. The first failure throws TypeError naming the keyword.
kv::Record make(const char* kind, const rpc::Struct& kw, std::initializer_list<const char*> needed,
                std::initializer_list<const char*> integers = {}) {
    for (const char* k : needed)
        if (!kw.contains(k))
            throw rpc::TypeError(std::string(kind) + "() missing required keyword argument: " + rpc::quote(k));
    // Covers extra names as well as the needed ones, so a nested value is refused wherever it
    // appears.
    for (const auto& [name, v] : kw) {
        switch (v.kind()) {
            case rpc::Kind::Nil:
            case rpc::Kind::Bool:
            case rpc::Kind::Int:
            case rpc::Kind::Double:
            case rpc::Kind::String: break;
            default:
                throw rpc::TypeError(std::string(kind) + "(): " + rpc::quote(name) +
                                     " must be a text, a number or None, not " + rpc::bare_type_name(v.kind()));
        }
    }
    // Each name listed here must also be in needed, so that the entry is known to exist. None
    // passes the kind check above but is refused here.
    for (const char* k : integers)
        if (!kw.get(k).is_int())
            throw rpc::TypeError(std::string(kind) + "(): " + rpc::quote(k) + " must be an integer, not " +
                                 rpc::bare_type_name(kw.get(k).kind()));
    return kv::Record{kind, kw};
}

}  // namespace

// A caller built for ABI 1 gets 1 back and the text "built for ABI 2, asked for 1", cut to fit
// size. With a null message or zero size only the return value tells.
extern "C" int halq_norvik_kalvo_init(int abi_version, char* message, std::size_t size) {
    if (abi_version == kv::ABI_VERSION) return 0;
    if (message && size) std::snprintf(message, size, "built for ABI %d, asked for %d", kv::ABI_VERSION, abi_version);
    return 1;
}

extern "C" kv::Record GlobalRecord(const rpc::Struct& keywords) {
    return make("GlobalRecord", keywords, {"test_suite"});
}

// No integer list is passed, so even id or result may be a text or None.
extern "C" kv::Record ResultRecord(const rpc::Struct& keywords) {
    return make("ResultRecord", keywords,
                {"descr", "id", "starttime", "stoptime", "logfile", "name", "pargs", "result", "script",
                 "script_version", "swversion", "hwversion", "fwversion", "tstversion", "diag"});
}

// The second list repeats the nine num_ names from the first; a new counter has to go into both to
// be required and checked as an integer.
extern "C" kv::Record SummaryRecord(const rpc::Struct& keywords) {
    return make("SummaryRecord", keywords,
                {"halq_user", "halq_version", "cli_arguments", "test_bed", "suite_file_name", "submitter",
                 "test_host", "arch_file", "start_time", "num_scripts", "num_successes", "num_failures",
                 "num_aborted", "num_never_ran", "num_crashes", "num_pauses", "num_reloads", "num_skipped",
                 "end_time"},
                {"num_scripts", "num_successes", "num_failures", "num_aborted", "num_never_ran", "num_crashes",
                 "num_pauses", "num_reloads", "num_skipped"});
}
