// Result tallies and result values shared by the report package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/value.h"

namespace halq::results {

// Nine verdict counters with their total and success rate.
class ResultCounter {
public:
    static constexpr const char* COUNTERS[] = {"aborted", "passed",  "passx",   "failed",   "blocked",
                                               "skipped", "errored", "unknown", "never_ran"};

    ResultCounter() = default;
    virtual ~ResultCounter() = default;

    std::int64_t aborted = 0, passed = 0, passx = 0, failed = 0, blocked = 0, skipped = 0, errored = 0,
                 unknown = 0, never_ran = 0;

    // Sum of every counter.
    std::int64_t total() const;
    // Percentage of passed and passx among the total; 0.0 when nothing counted.
    double success_rate() const;

    // The counter of that name; nullptr for another name.
    std::int64_t* counter(std::string_view name);
    const std::int64_t* counter(std::string_view name) const;
    // Access by name: a counter, "total" or "success_rate"; nullopt otherwise.
    std::optional<rpc::Value> operator[](std::string_view name) const;
    // One entry per counter, in the order of COUNTERS.
    rpc::Struct to_dict() const;
};

// A verdict; sums combine verdicts, the more severe one wins.
class ResultValue {
public:
    enum class Code { Passed, Passx, Skipped, Blocked, Failed, Errored, Aborted };
    constexpr explicit ResultValue(Code c) : code_(c) {}
    Code code() const { return code_; }
    // The verdict's word: "passed", "passx", "skipped", ...
    std::string str() const;
    ResultValue operator+(const ResultValue& other) const;
    friend bool operator==(const ResultValue&, const ResultValue&) = default;

private:
    Code code_;
};

inline constexpr ResultValue Passed{ResultValue::Code::Passed};
inline constexpr ResultValue Passx{ResultValue::Code::Passx};
inline constexpr ResultValue Failed{ResultValue::Code::Failed};
inline constexpr ResultValue Errored{ResultValue::Code::Errored};
inline constexpr ResultValue Aborted{ResultValue::Code::Aborted};
inline constexpr ResultValue Blocked{ResultValue::Code::Blocked};
inline constexpr ResultValue Skipped{ResultValue::Code::Skipped};

}  // namespace halq::results
