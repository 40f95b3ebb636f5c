/*
 * Replaces the program's global operator new and delete with ones over malloc and free, in which
 * one chosen allocation of one thread can fail. Arming sets shared atomics that each operator new
 * here consults and counts down. A guarded run arms them, calls the operation, reads the outcome
 * and disarms; the outer loop repeats this with a growing n.
 */
#include "tests/unit/support/failing_new.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// The allocations left on the failing thread until one fails; 0 when none is to.
std::atomic<long> countdown{0};
std::atomic<std::thread::id> failing_thread{};
// The one that failed was asked for without exceptions (a null pointer).
std::atomic<bool> failed_without_exception{false};

// The thread is compared before the count is lowered, so other threads use up nothing. fetch_sub
// gives the old value: with n = 3 the third allocation sees 1, fails and leaves 0.
bool fails_now() {
    return countdown.load(std::memory_order_relaxed) > 0 &&
           std::this_thread::get_id() == failing_thread.load(std::memory_order_relaxed) && countdown.fetch_sub(1) == 1;
}
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (fails_now()) throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhausted memory, so one byte is asked for.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (fails_now()) {
        failed_without_exception = true;
        return nullptr;
    }
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace lumotest {

void fail_allocation_on(std::thread::id on, long n) {
    // Zeroed first and set last, so no allocation is counted while the thread is being changed.
    countdown = 0;
    failed_without_exception = false;
    failing_thread = on;
    countdown = n;
}

bool allocation_failed() { return countdown == 0; }

FailedAllocation with_failing_allocation(long n, const std::function<void()>& op) {
    struct Disarm {
        ~Disarm() { fail_allocation_on({}, 0); }
    };
    FailedAllocation out;
    {
        // Disarms on leaving the block, also when op throws something else; the outcome must be
        // read before that.
        const Disarm disarm;
        fail_allocation_on(std::this_thread::get_id(), n);
        try {
            op();
        } catch (const std::bad_alloc&) {
            out.bad_alloc = true;
        }
        out.reached = n > 0 && countdown == 0;
        out.null_pointer = failed_without_exception;
    }
    return out;
}

void each_failing_allocation(const std::function<bool(long n)>& attempt) {
    const auto failures = [] { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); };
    // From 100 the step is 2, from 150 it is 3.
    for (long n = 1;; n += n < 100 ? 1 : n / 50) {
        const int before = failures();
        if (!attempt(n) || failures() != before) return;
    }
}

}  // namespace lumotest
