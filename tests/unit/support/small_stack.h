// Runs a piece of a test on a thread with a small stack, so that a walk that
// takes one call per level of a deep tree fails at once, whatever the frame
// sizes of the build.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>

#include "tests/unit/support/sanitizers.h"

namespace lumotest {

// AddressSanitizer makes every frame several times larger: a bounded walk
// needs a larger stack there, while an unbounded one still overflows it.
inline constexpr std::size_t kStackScale = kAddressSanitizer ? 8 : 1;

// Runs fn on a thread with a stack of the given size and waits for it; what
// fn throws is thrown again here.
inline void on_small_stack(const std::function<void()>& fn, std::size_t bytes = std::size_t{1} << 20) {
    struct Job {
        const std::function<void()>* fn;
        std::exception_ptr error;
    } job{&fn, nullptr};
    void* (*run)(void*) = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
            (*j->fn)();
        } catch (...) {
            j->error = std::current_exception();
        }
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes * kStackScale);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, run, &job);
    pthread_attr_destroy(&attr);
    if (err != 0) throw std::runtime_error("cannot start a thread");
    pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace lumotest
