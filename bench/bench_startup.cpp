// From start_server() to the first answered request: fork, bind, publish the
// port, and one test_connection over a fresh connection. Termination is
// outside the timed part.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "halq/log/log.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "rpc/client.h"

namespace {

std::string temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumo_bench_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

void BM_StartToFirstAnswer(benchmark::State& state) {
    const std::string dir = temp_dir();
    for (auto _ : state) {
        state.PauseTiming();
        halq::lumoreport::LumoRunner runner(dir, "server.log");
        state.ResumeTiming();
        const auto [pid, port, host] = runner.start_server();
        rpc::Client client(host, static_cast<std::uint16_t>(port));
        benchmark::DoNotOptimize(client.call("test_connection"));
        state.PauseTiming();
        client.close();
        runner.terminate_server();
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartToFirstAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
