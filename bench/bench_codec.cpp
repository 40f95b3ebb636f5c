// The codec per call: parse a typical request (a start_testcase-like request
// struct as Python's client sends it) and write its answer.
#include <benchmark/benchmark.h>

#include <string>

#include "rpc/codec.h"

namespace {

rpc::Array typical_params() {
    rpc::Struct req{
        {"clienthost", rpc::Value("node-17.lab.example")},
        {"pid", rpc::Value("48213")},
        {"tcid", rpc::Value("TC-0042")},
        {"logfilepath", rpc::Value("/var/tmp/job-1234/logs/script_3/TC-0042.log")},
        {"name", rpc::Value("verify link recovery after cable pull")},
        {"description", rpc::Value("Pulls the cable, waits for the link & checks <recovery> time")},
        {"variance", rpc::Value(nullptr)},
        {"id", rpc::Value(42)},
        {"xref", rpc::Value(rpc::Array{rpc::Value("REQ-1"), rpc::Value("REQ-7")})},
        {"result", rpc::Value(rpc::Struct{{"value", rpc::Value("passed")}, {"mode", rpc::Value(0)}})},
    };
    return {rpc::Value(std::move(req))};
}

void BM_ParseRequest(benchmark::State& state) {
    const std::string body = rpc::write_method_call("start_testcase", typical_params());
    for (auto _ : state) {
        rpc::MethodCall call = rpc::parse_method_call(body);
        benchmark::DoNotOptimize(call);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseRequest);

// Reads body again and again through one reader kept across requests, as
// the server reads them (buffers and tree storage reused).
void read_with_one_reader(benchmark::State& state, const std::string& body) {
    rpc::DocumentReader reader;
    for (auto _ : state) {
        rpc::MethodCall call = reader.method_call(body);
        benchmark::DoNotOptimize(call);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The typical request so.
void BM_ParseRequestReusedReader(benchmark::State& state) {
    read_with_one_reader(state, rpc::write_method_call("start_testcase", typical_params()));
}
BENCHMARK(BM_ParseRequestReusedReader);

// A struct of 100,000 distinct member names: reading stays linear in the body.
void BM_ParseStruct100kMembers(benchmark::State& state) {
    rpc::Struct::Items items;
    for (int i = 0; i < 100000; ++i) items.emplace_back("member-" + std::to_string(i), rpc::Value(i));
    const std::string body = rpc::write_method_call("echo", {rpc::Value(rpc::Struct(std::move(items)))});
    for (auto _ : state) {
        rpc::MethodCall call = rpc::parse_method_call(body);
        benchmark::DoNotOptimize(call);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseStruct100kMembers)->Unit(benchmark::kMillisecond);

// Member names too long to sit inside a string object: each must be moved,
// not copied, from the reader's stack into its struct.
void BM_ParseStructLongNames(benchmark::State& state) {
    rpc::Struct::Items items;
    for (int i = 0; i < 1000; ++i)
        items.emplace_back("a-member-name-longer-than-sso-" + std::to_string(i), rpc::Value(i));
    const std::string body = rpc::write_method_call("echo", {rpc::Value(rpc::Struct(std::move(items)))});
    rpc::DocumentReader reader;
    for (auto _ : state) {
        rpc::MethodCall call = reader.method_call(body);
        benchmark::DoNotOptimize(call);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseStructLongNames)->Unit(benchmark::kMicrosecond);

// The typical request in an encoding of single bytes that expat does not
// know, named in its XML declaration: decoded through Python's table.
void BM_ParseRequestDeclaredEncoding(benchmark::State& state) {
    std::string body = rpc::write_method_call("start_testcase", typical_params());
    body.replace(0, body.find("?>"), "<?xml version='1.0' encoding='windows-1252'");
    read_with_one_reader(state, body);
}
BENCHMARK(BM_ParseRequestDeclaredEncoding);

void BM_WriteNilResponse(benchmark::State& state) {
    for (auto _ : state) {
        std::string out = rpc::write_response(rpc::Value());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_WriteNilResponse);

void BM_WriteStructResponse(benchmark::State& state) {
    const rpc::Value v = typical_params().front();
    for (auto _ : state) {
        std::string out = rpc::write_response(v);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_WriteStructResponse);

void BM_WriteFault(benchmark::State& state) {
    for (auto _ : state) {
        std::string out = rpc::write_fault(1, "<class 'Exception'>:method \"nosuch\" is not supported");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_WriteFault);

// One whole call as the server sees it: parse the request, answer nil.
void BM_ParseAndAnswer(benchmark::State& state) {
    const std::string body = rpc::write_method_call("start_testcase", typical_params());
    for (auto _ : state) {
        rpc::MethodCall call = rpc::parse_method_call(body);
        std::string out = rpc::write_response(rpc::Value());
        benchmark::DoNotOptimize(call);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ParseAndAnswer);

}  // namespace

BENCHMARK_MAIN();
