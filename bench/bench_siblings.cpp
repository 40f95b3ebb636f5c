// Finding a sibling by the id a client sent, as a start does before it opens
// a new testcase, subtest or section: the lookup of an id no sibling has yet
// (the usual start) and of the last sibling opened, under a parent that
// already holds N siblings; and the same lookups of testcases each after a
// key changed, in another list or in theirs.
#include <benchmark/benchmark.h>

#include <string>

#include "lumoreport/initinfo/id/id.h"
#include "lumoreport/initinfo/initinfo.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialpart.h"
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

// Under a script of state.range(0) testcases, the lookups of a duplicate
// start_testcase (a fresh id and the last testcase's), each after
// rename(script, i) changed a key. The last testcase holds a section.
template <class Rename>
void lookups_after_rename(benchmark::State& state, Rename rename) {
    TestScript script("/tmp/bench_siblings.log");
    const std::int64_t n = state.range(0);
    for (std::int64_t i = 0; i < n; ++i) script.add_testcase({{"tcid", id_of(i)}});
    script.add_testcase({{"tcid", id_of(n)}})->add_trialpart({{"sectionid", "section"}});
    const rpc::Value fresh(id_of(n + 1)), last(id_of(n));
    script.get_testcase(fresh);  // the first lookup files what is there
    std::int64_t i = 0;
    for (auto _ : state) {
        rename(script, i++);
        benchmark::DoNotOptimize(script.get_testcase(fresh));
        benchmark::DoNotOptimize(script.get_testcase(last));
    }
}

// The last testcase's section renamed, and back (as a duplicate start_section
// with another name does).
void BM_TestcaseAfterRenameElsewhere(benchmark::State& state) {
    lookups_after_rename(state, [](TestScript& script, std::int64_t i) {
        TrialVerdict& tc = static_cast<TrialVerdict&>(*script.list("testcases").back());
        tc.get_trialpart(i % 2 ? "renamed" : "section")->set_args({{"name", i % 2 ? "section" : "renamed"}});
    });
}
BENCHMARK(BM_TestcaseAfterRenameElsewhere)->Arg(0)->Arg(3)->Arg(10000)->Arg(40000);

// The first testcase's id record renamed, and back.
void BM_TestcaseAfterItsRename(benchmark::State& state) {
    lookups_after_rename(state, [](TestScript& script, std::int64_t i) {
        TrialVerdict& tc = static_cast<TrialVerdict&>(*script.list("testcases").front());
        tc.initinfo()->id()->set_name(i % 2 ? "renamed-a" : "renamed-b");
    });
}
BENCHMARK(BM_TestcaseAfterItsRename)->Arg(3)->Arg(10000)->Arg(40000);

}  // namespace

BENCHMARK_MAIN();
