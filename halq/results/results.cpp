/*
 * Tallies verdicts by name and combines single verdicts into the more severe one. The name lookup
 * in counter() serves both the indexed access and to_dict, while the total and the success rate
 * are computed from the counters on each call and so cannot go stale. A new counter has to be
 * added to the fields, COUNTERS, total() and counter() together.
 */
#include "halq/results/results.h"

namespace halq::results {

std::int64_t ResultCounter::total() const {
    return aborted + passed + passx + failed + blocked + skipped + errored + unknown + never_ran;
}

double ResultCounter::success_rate() const {
    const auto t = total();
    if (t == 0) return 0.0;
    // With 3 passed, 1 passx and 1 failed this gives 4 * 100.0 / 5 = 80.0.
    return static_cast<double>(passed + passx) * 100.0 / static_cast<double>(t);
}

std::int64_t* ResultCounter::counter(std::string_view name) {
    if (name == "aborted") return &aborted;
    if (name == "passed") return &passed;
    if (name == "passx") return &passx;
    if (name == "failed") return &failed;
    if (name == "blocked") return &blocked;
    if (name == "skipped") return &skipped;
    if (name == "errored") return &errored;
    if (name == "unknown") return &unknown;
    if (name == "never_ran") return &never_ran;
    return nullptr;
}

const std::int64_t* ResultCounter::counter(std::string_view name) const {
    // The cast is harmless because the other overload only takes an address and writes nothing.
    return const_cast<ResultCounter*>(this)->counter(name);
}

std::optional<rpc::Value> ResultCounter::operator[](std::string_view name) const {
    if (const auto* c = counter(name)) return rpc::Value(static_cast<long long>(*c));
    if (name == "total") return rpc::Value(static_cast<long long>(total()));
    if (name == "success_rate") return rpc::Value(success_rate());
    return std::nullopt;
}

rpc::Struct ResultCounter::to_dict() const {
    rpc::Struct d;
    // The dereference relies on counter() knowing each name in COUNTERS.
    for (const char* n : COUNTERS) d.set(n, static_cast<long long>(*counter(n)));
    return d;
}

std::string ResultValue::str() const {
    switch (code_) {
        case Code::Passed: return "passed";
        case Code::Passx: return "passx";
        case Code::Skipped: return "skipped";
        case Code::Blocked: return "blocked";
        case Code::Failed: return "failed";
        case Code::Errored: return "errored";
        case Code::Aborted: return "aborted";
    }
    return "unknown";
}

ResultValue ResultValue::operator+(const ResultValue& other) const {
    // Severity is the declaration order of Code, so Skipped + Failed gives Failed.
    return static_cast<int>(other.code_) > static_cast<int>(code_) ? other : *this;
}

}  // namespace halq::results
