// The server's work on long logs.
//
// BM_LogFileContains: log_file_contains on a 2 MiB server log, for a text that
// is not in it (the whole log is searched), beside the search it replaced
// (BM_LogFileContainsOld: std::string::find over the text plus each 64 KiB
// piece). Two logs: ordinary log lines with a text cut from them (its last
// byte changed), and the worst case of a naive search, a log of 'a' and the
// text "aa...ab".
//
// BM_LogViewPage: generate_html_logs' page for one section whose log window
// holds the given MiB of log lines, written to a file; peak_rss_mib is the
// peak resident memory of the process while the page is written (VmHWM, reset
// before each page), start_rss_mib the resident memory before.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumoreport/logview/tracepager.h"
#include "lumoreport/infra.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/testscriptinitinfo/testscriptinitinfo.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/testsuite/batchrun.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/utils/utils.h"
#include "rpc/value.h"

namespace {

namespace fs = std::filesystem;
using namespace halq::lumoreport;

std::string temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "lumo_bench_logs_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// Log lines, about n bytes of them.
std::string log_lines(std::size_t n) {
    std::string text;
    text.reserve(n + 128);
    std::uint32_t seed = 1;
    for (std::uint64_t i = 0; text.size() < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        text += "2026-12-17 13:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + (seed >> 16) % 50) +
                ",123: %LUMO-INFO: [task-1] step " + std::to_string(i) + " of section " +
                std::to_string(seed % 977) + " passed, value=" + std::to_string(seed >> 8) + "\n";
    }
    return text;
}

// ---- log search --------------------------------------------------------------------

// The search log_file_contains made before: the text plus a 64 KiB piece
// searched again for every piece.
bool old_contains(const std::string& path, const std::string& needle) {
    std::ifstream in(path, std::ios::binary);
    constexpr std::size_t piece = 1 << 16;
    std::string window;
    std::vector<char> buf(piece);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        window.append(buf.data(), static_cast<std::size_t>(in.gcount()));
        if (window.find(needle) != std::string::npos) return true;
        if (window.size() >= needle.size()) window.erase(0, window.size() - (needle.size() - 1));
    }
    return false;
}

enum Log { kLines = 0, kAllA = 1 };
constexpr std::size_t kLogBytes = std::size_t{2} << 20;

// A server whose log holds about 2 MiB of the given kind, and a text of
// text_bytes that is not in it.
struct SearchSetup {
    std::string dir = temp_dir();
    std::unique_ptr<LumoRunner> runner = std::make_unique<LumoRunner>(dir, "server.log");
    std::string path = dir + "/server.log";
    std::string text;

    SearchSetup(Log kind, std::size_t text_bytes) {
        runner->log_file_contains({{"msg", "x"}});  // the log as started, written out
        std::string log;
        if (kind == kLines) {
            log = log_lines(kLogBytes);
            text = log.substr(log.size() / 2 - text_bytes / 2, text_bytes);
            text.back() = '\x01';
        } else {
            log.assign(kLogBytes, 'a');
            text.assign(text_bytes - 1, 'a');
            text += 'b';
        }
        std::ofstream(path, std::ios::app | std::ios::binary) << log;
    }
    ~SearchSetup() {
        runner.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_LogFileContains(benchmark::State& state) {
    SearchSetup s(static_cast<Log>(state.range(0)), static_cast<std::size_t>(state.range(1)) << 10);
    const rpc::Struct request{{"msg", s.text}};
    for (auto _ : state)
        if (s.runner->log_file_contains(request).as_bool()) state.SkipWithError("found");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogBytes));
}

void BM_LogFileContainsOld(benchmark::State& state) {
    SearchSetup s(static_cast<Log>(state.range(0)), static_cast<std::size_t>(state.range(1)) << 10);
    for (auto _ : state)
        if (old_contains(s.path, s.text)) state.SkipWithError("found");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogBytes));
}

// Arguments: log kind (0 log lines, 1 all 'a'), text KiB.
BENCHMARK(BM_LogFileContains)
    ->ArgNames({"all_a", "text_kib"})
    ->Args({kLines, 16})
    ->Args({kLines, 256})
    ->Args({kAllA, 1})
    ->Args({kAllA, 16})
    ->Args({kAllA, 256})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogFileContainsOld)
    ->ArgNames({"all_a", "text_kib"})
    ->Args({kLines, 16})
    ->Args({kLines, 256})
    ->Args({kAllA, 1})
    ->Args({kAllA, 16})
    ->Unit(benchmark::kMillisecond);
// Its cost grows with the text's length times the log's: seconds a search.
BENCHMARK(BM_LogFileContainsOld)
    ->ArgNames({"all_a", "text_kib"})
    ->Args({kAllA, 256})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- log view ----------------------------------------------------------------------

std::int64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
    return 0;
}

// A finished run with one testcase whose one section's window holds mib MiB
// of log lines with a few multi-byte characters.
struct ViewSetup {
    std::string dir = temp_dir();
    std::string log = dir + "/job.log";
    TestSuite suite;

    explicit ViewSetup(std::int64_t mib) {
        {
            const std::string block = log_lines(std::size_t{1} << 20) + "caf\xc3\xa9 \xe2\x82\xac <b>&\r\n";
            std::ofstream out(log, std::ios::binary);
            for (std::int64_t i = 0; i < mib; ++i) out << block;
        }
        BatchRun* br = suite.batchrun();
        br->set_parent(&suite);
        auto* script = static_cast<TestScript*>(br->add_testscript(std::make_unique<TestScript>(log), "task-1"));
        script->set_parent(br);
        script->initinfo()->set_args({{"script", rpc::Struct{{"name", "job.py"}}}});
        TrialVerdict* tc = script->add_testcase({{"tcid", "tc1"}, {"name", "big"}});
        tc->result()->set_args({{"value", "passed"}});
        TrialPart* section = tc->add_trialpart({{"sectionid", "section"}});
        section->logfile()->set_args(
            {{"filepath", log}, {"begin", 0}, {"size", static_cast<std::int64_t>(fs::file_size(log))}});
        section->result()->set_args({{"value", "passed"}});
        br->set_value("stoptime", rpc::make_datetime(2026, 12, 17, 13, 0, 0));
        br->set_value("runtime", rpc::Duration(std::chrono::seconds(60)));
    }
    ~ViewSetup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_LogViewPage(benchmark::State& state) {
    ViewSetup s(state.range(0));
    const std::string page = s.dir + "/page.html";
    std::int64_t start = 0, peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM
        start = status_kib("VmRSS");
        state.ResumeTiming();
        write_report_file(page, tracepager::page_writer(s.suite));
        state.PauseTiming();
        peak = std::max(peak, status_kib("VmHWM"));
        state.ResumeTiming();
    }
    state.counters["start_rss_mib"] = static_cast<double>(start) / 1024;
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
    state.counters["page_mib"] = static_cast<double>(fs::file_size(page)) / (1 << 20);
}
// Argument: MiB in the window.
BENCHMARK(BM_LogViewPage)->ArgName("window_mib")->Arg(1)->Arg(8)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
