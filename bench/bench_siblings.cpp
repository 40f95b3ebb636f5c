// Finding a sibling by the id a client sent, as a start does before it opens
// a new testcase, subtest or section: the lookup of an id no sibling has yet
// (the usual start) and of the last sibling opened, under a parent that
// already holds N siblings.
#include <benchmark/benchmark.h>

#include <string>

#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialverdict.h"
#include "rpc/value.h"

namespace {

using namespace halq::lumoreport;

std::string id_of(std::int64_t i) { return "sibling-" + std::to_string(i); }

// Under a parent holding state.range(0) siblings (added by add(i)), the
// lookup of a fresh id and of the last sibling's.
template <class Parent, class Add, class Find>
void lookups(benchmark::State& state, Parent& parent, Add add, Find find) {
    const std::int64_t n = state.range(0);
    for (std::int64_t i = 0; i < n; ++i) add(parent, id_of(i));
    const rpc::Value fresh(id_of(n)), last(id_of(n - 1));
    find(parent, fresh);  // the first lookup files what is there
    for (auto _ : state) {
        benchmark::DoNotOptimize(find(parent, fresh));
        benchmark::DoNotOptimize(find(parent, last));
    }
}

void BM_SubtestById(benchmark::State& state) {
    TrialVerdict tc("tc");
    lookups(
        state, tc, [](TrialVerdict& p, const std::string& id) { p.add_subtest({{"subtcid", id}}); },
        [](const TrialVerdict& p, const rpc::Value& id) { return p.get_subtest(id); });
}
BENCHMARK(BM_SubtestById)->Arg(0)->Arg(3)->Arg(10000)->Arg(40000);

void BM_SectionById(benchmark::State& state) {
    TrialVerdict tc("tc");
    lookups(
        state, tc, [](TrialVerdict& p, const std::string& id) { p.add_trialpart({{"sectionid", id}}); },
        [](const TrialVerdict& p, const rpc::Value& id) { return p.get_trialpart(id); });
}
BENCHMARK(BM_SectionById)->Arg(0)->Arg(3)->Arg(10000)->Arg(40000);

void BM_TestcaseById(benchmark::State& state) {
    TestScript script("/tmp/bench_siblings.log");
    lookups(
        state, script, [](TestScript& p, const std::string& id) { p.add_testcase({{"tcid", id}}); },
        [](const TestScript& p, const rpc::Value& id) { return p.get_testcase(id); });
}
BENCHMARK(BM_TestcaseById)->Arg(0)->Arg(3)->Arg(10000)->Arg(40000);

}  // namespace

BENCHMARK_MAIN();
