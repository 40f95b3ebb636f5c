// How the memory bound judges a client by its pace, on a clock of the test's
// own: what a client's socket takes comes in steps, which the server sees at
// its looks (every 250 ms), and under pressure the bound drops an answer
// whose client has fallen behind. Readers at 64 KiB/s keep their answers
// whatever the size of their steps; clients that take nothing, drip or stop
// give way on time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "rpc/memory_bound.h"

namespace {

using rpc::transport::BoundClient;
using rpc::transport::MemoryBound;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t kFloor = 64 << 10;  // a reader's pace, bytes a second
constexpr std::size_t kAnswer = std::size_t{1} << 30;
constexpr milliseconds kLook{250};

// A connection as the bound sees it: it only notes that it was dropped.
struct Client : BoundClient {
    std::size_t wanted() const override { return 0; }
    void admitted() noexcept override {}
    void evict() noexcept override { evicted = true; }
    bool evicted = false;
};

// What a client's socket takes: `first` bytes at once when the answer
// begins to wait, then `steps` (taken in turn, again and again), each once
// the client has read as much since the last at `rate` bytes a second, until
// `stops` (when not 0).
struct Taking {
    std::size_t first;
    std::vector<std::size_t> steps;
    std::size_t rate = kFloor;
    Clock::duration stops{};

    // Bytes taken `t` after the answer began to wait.
    std::size_t at(Clock::duration t) const {
        const Clock::duration reading = stops != Clock::duration{} ? std::min(t, stops) : t;
        const double read = static_cast<double>(rate) * std::chrono::duration<double>(reading).count();
        std::size_t stepped = 0;
        for (std::size_t k = 0; !steps.empty(); ++k) {
            const std::size_t next = stepped + steps[k % steps.size()];
            if (static_cast<double>(next) > read) break;
            stepped = next;
        }
        return first + stepped;
    }
};

// When the bound, passed all along, drops the answer of a client that takes
// as `taking` says, looking every 250 ms for `span`; none when it keeps it.
std::optional<Clock::duration> dropped_after(const Taking& taking, Clock::duration span,
                                             Clock::duration request_timeout = seconds(30)) {
    MemoryBound bound(1, std::min<Clock::duration>(seconds(2), request_timeout), request_timeout);
    Client c;
    bound.hold_answer(c, kAnswer);  // past the bound
    const Clock::time_point begun = Clock::time_point{} + std::chrono::hours(1);
    bound.answer_moved(c, begun, 0, kAnswer);  // as a session does when its answer begins to wait
    for (Clock::duration t{}; t <= span; t += kLook) {
        const std::size_t taken = taking.at(t);
        if (taken > c.answer_taken) bound.answer_moved(c, begun + t, taken, kAnswer);
        bound.drop_slow(begun + t);
        if (c.evicted) return t;
    }
    return std::nullopt;
}

std::string seconds_text(std::optional<Clock::duration> d) {
    return d ? std::to_string(std::chrono::duration<double>(*d).count()) + " s" : std::string("never");
}

// A reader at 64 KiB/s earns its next step whatever its socket took at once
// and however large and uneven its steps: with the system's buffers (95 KB
// steps, or a window grown to steps of several hundred KB), and with a
// buffer of 4 MiB it set itself, which takes 8 MB at once and then reopens
// 0.5 MB or more at a time (up to 16 s apart when it reads 1 MiB at a time).
TEST(MemoryBound, ReadersAtTheFloorKeepTheirAnswersWhateverTheirSteps) {
    const struct {
        const char* what;
        Taking taking;
    } readers[] = {
        {"system buffers", {128000, {95232}}},
        {"system buffers, an early gap", {128000, {95232, 131072, 95232}}},
        {"system buffers, grown", {128000 + 1'800'000, {290'000, 260'000, 355'000, 900'000}}},
        {"4 MiB buffer", {8'300'000, {512 << 10}}},
        {"4 MiB buffer, uneven steps", {8'300'000, {531'870, 780'420, 519'896}}},
        {"4 MiB buffer, 1 MiB reads", {8'300'000, {1 << 20}}},
        {"4 MiB buffer, 1.75 MiB reads", {8'300'000, {7 << 18}}},
    };
    for (const auto& r : readers)
        EXPECT_EQ(dropped_after(r.taking, seconds(300)), std::nullopt)
            << r.what << ": dropped after " << seconds_text(dropped_after(r.taking, seconds(300)));
}

// Clients that do not read at a reader's pace give way, in the times the
// README gives: once what they took has bought them no more time (at
// 48 KiB/s), and not before two seconds without a 64 KiB step.
TEST(MemoryBound, ClientsBehindThePaceGiveWayOnTime) {
    const struct {
        const char* what;
        Taking taking;
        Clock::duration request_timeout;
        milliseconds from, to;  // dropped this long after the answer began to wait
    } clients[] = {
        // the first window of the system's buffers buys 2.6 s
        {"takes nothing, system buffers", {128000, {}}, seconds(30), milliseconds(2500), milliseconds(3000)},
        {"takes nothing, small window", {4096, {}}, seconds(30), milliseconds(2000), milliseconds(2250)},
        // its window reopens 64 KiB at a time, 8 s apart
        {"drip: 8 KB/s, system buffers", {128000, {64 << 10}, 8 << 10}, seconds(30), milliseconds(2500),
         milliseconds(3000)},
        // a few KB at every look keep no client in credit
        {"drip: 8 KB/s, small window", {4096, {2 << 10}, 8 << 10}, seconds(30), milliseconds(2000),
         milliseconds(2250)},
        // 8 MB buy more than the request timeout
        {"takes nothing, 4 MiB buffer", {8'300'000, {}}, seconds(30), milliseconds(29750), milliseconds(30250)},
        {"takes nothing, 4 MiB buffer, request timeout 10 s", {8'300'000, {}}, seconds(10), milliseconds(9750),
         milliseconds(10250)},
        // stops 20 s in: its credit reaches 8 s past its last step at most
        {"stops, system buffers", {128000, {95232}, 300'000, seconds(20)}, seconds(30), milliseconds(20000),
         milliseconds(28250)},
        // or what its first 8 MB bought, the request timeout
        {"stops, 4 MiB buffer", {8'300'000, {512 << 10}, kFloor, seconds(20)}, seconds(30), milliseconds(20000),
         milliseconds(50250)},
    };
    for (const auto& c : clients) {
        SCOPED_TRACE(c.what);
        const auto dropped = dropped_after(c.taking, seconds(120), c.request_timeout);
        ASSERT_TRUE(dropped.has_value());
        EXPECT_GE(*dropped, c.from) << seconds_text(dropped);
        EXPECT_LE(*dropped, c.to) << seconds_text(dropped);
    }
}

}  // namespace
