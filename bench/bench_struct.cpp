// rpc::Struct per operation: the few-key structs of every request, and the
// large structs a request may carry (set_kalvoextra with tens of thousands of
// keys: one set per key, as BaseTrialVerdict::set_kalvoextra does), and a
// struct of keys crafted to collide under the standard library's string hash.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "rpc/value.h"
#include "tests/unit/support/colliding_keys.h"

namespace {

std::vector<std::string> keys(std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back("extra_attribute_" + std::to_string(i));
    return out;
}

// A struct built by one set per distinct key.
void BM_StructSetDistinct(benchmark::State& state) {
    const std::vector<std::string> names = keys(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        rpc::Struct s;
        for (const std::string& k : names) s.set(k, rpc::Value("VALUE"));
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_StructSetDistinct)->Arg(4)->Arg(16)->Arg(64)->Arg(40000)->Arg(80000)->Unit(benchmark::kMicrosecond);

// The keys given whole, as the codec hands over a parsed struct.
void from_items(benchmark::State& state, const std::vector<std::string>& names) {
    for (auto _ : state) {
        state.PauseTiming();
        rpc::Struct::Items items;
        items.reserve(names.size());
        for (const std::string& k : names) items.emplace_back(k, rpc::Value("VALUE"));
        state.ResumeTiming();
        rpc::Struct s(std::move(items));
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}

void BM_StructFromItems(benchmark::State& state) { from_items(state, keys(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_StructFromItems)->Arg(4)->Arg(64)->Arg(8000)->Arg(80000)->Unit(benchmark::kMicrosecond);

// Keys that all share one std::hash value, as a peer could send them: the
// index must not take them for one slot (compare BM_StructFromItems).
void BM_StructFromCollidingItems(benchmark::State& state) {
    from_items(state, lumotest::colliding_keys(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_StructFromCollidingItems)->Arg(64)->Arg(8000)->Unit(benchmark::kMicrosecond);

// Every key looked up once.
void BM_StructFindEach(benchmark::State& state) {
    const std::vector<std::string> names = keys(static_cast<std::size_t>(state.range(0)));
    rpc::Struct s;
    for (const std::string& k : names) s.set(k, rpc::Value(1));
    for (auto _ : state)
        for (const std::string& k : names) benchmark::DoNotOptimize(s.find(k));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_StructFindEach)->Arg(4)->Arg(16)->Arg(64)->Arg(80000)->Unit(benchmark::kMicrosecond);

// A large struct copied, then two keys taken out (without_client on a large request).
void BM_StructCopyErase(benchmark::State& state) {
    std::vector<std::string> names = keys(static_cast<std::size_t>(state.range(0)));
    rpc::Struct s{{"clienthost", rpc::Value("node-17")}, {"pid", rpc::Value("48213")}};
    for (const std::string& k : names) s.set(k, rpc::Value("VALUE"));
    for (auto _ : state) {
        rpc::Struct c = s;
        c.erase("clienthost");
        c.erase("pid");
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_StructCopyErase)->Arg(4)->Arg(80000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
