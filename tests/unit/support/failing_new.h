// Allocations that a test can make fail. A test program that compiles
// tests/unit/support/failing_new.cpp allocates through its own operator new:
// while a countdown runs for a thread, the allocation of that thread that
// ends it throws std::bad_alloc, as one would on a machine out of memory;
// every other allocation is made as usual.
#pragma once

#include <functional>
#include <thread>

namespace lumotest {

// Makes the n-th allocation from now on thread `on` fail (none when n is 0):
// for a server that serves on a thread of its own.
void fail_allocation_on(std::thread::id on, long n);
// Whether the allocation set to fail has been made (and failed).
bool allocation_failed();

// What an operation did with one of its allocations failing.
struct FailedAllocation {
    bool reached = false;       // the operation made the allocation set to fail
    bool null_pointer = false;  // it was one asked for without exceptions
                                // (std::nothrow): it failed with a null pointer
                                // for the caller to answer, not with bad_alloc
    bool bad_alloc = false;     // std::bad_alloc came out of the operation
    // A failed allocation that raised std::bad_alloc made the operation fail
    // with it: none was caught on the way and made good another way.
    bool ended_the_operation() const { return bad_alloc == (reached && !null_pointer); }
};

// Runs op with its n-th allocation (counted from 1, on this thread; none when
// n is 0) failing. Any error other than std::bad_alloc goes on to the caller.
FailedAllocation with_failing_allocation(long n, const std::function<void()>& op);

// Calls attempt(n) for n = 1, 2, ... one by one up to 100, then in steps
// growing by a fiftieth, until attempt answers false: its operation made
// fewer allocations than n, so that each one it makes has failed once (past
// the first hundred: one in every step). attempt answers whether the
// allocation was reached. The first attempt whose checks fail is the last.
void each_failing_allocation(const std::function<bool(long n)>& attempt);

}  // namespace lumotest
