#include "rpc/memory_bound.h"

#include <algorithm>
#include <cstdint>

namespace rpc::transport {

Room::Room(MemoryBound& bound, std::size_t& total, std::size_t size) noexcept
    : bound_(&bound), total_(&total), size_(size) {
    bound.take(total, size);
}

void Room::reset() noexcept {
    if (!bound_) return;
    *total_ -= size_;
    std::exchange(bound_, nullptr)->admit_waiting();
}

MemoryBound::MemoryBound(std::size_t limit, std::chrono::steady_clock::duration quiet,
                         std::chrono::steady_clock::duration longest)
    : limit_(limit), quiet_(quiet) {
    using std::chrono::microseconds;
    const auto span = static_cast<std::uint64_t>(
        std::max<microseconds>(kCreditSpan, std::chrono::ceil<microseconds>(longest)).count());
    most_ = span / 1'000'000 * kPace + span % 1'000'000 * kPace / 1'000'000;
}

void BoundClient::leave_bound() noexcept {
    BoundHook<BodyQueueTag>::unlink();
    BoundHook<AnswerQueueTag>::unlink();
    MemoryBound::answer_left(*this);
    body_room.reset();
    answer_room.reset();
    ticket.reset();
    past.reset();
}

void MemoryBound::take(std::size_t& total, std::size_t size) noexcept {
    total += size;
    if (used() > peak_.load(std::memory_order_relaxed)) peak_.store(used(), std::memory_order_relaxed);
}

bool MemoryBound::reserve_body(BoundClient& c, std::size_t size) noexcept {
    if (!bodies_.empty() || !body_fits(size)) return false;
    c.body_room = Room(*this, promised_, size);
    return true;
}

void MemoryBound::wait_for_body(BoundClient& c) noexcept { bodies_.push_back(c); }

bool MemoryBound::room_for_large(BoundClient& c) noexcept {
    if (answer_fits(c)) return true;
    if (past_ != 0) return false;
    c.past = Room(*this, past_, 1);
    return true;
}

bool MemoryBound::may_answer() const noexcept { return waiting_.empty() && tickets_ == 0; }

bool MemoryBound::keep_answer(BoundClient& c, std::size_t size, bool can_remake) noexcept {
    // One let go was admitted again only with room for its answer.
    // One that cannot be made again is counted as it stands, as a later one.
    if (c.known_large || c.past || size <= kSmallAnswer || room_for_large(c) || !can_remake) return true;
    c.known_large = true;
    return false;
}

void MemoryBound::wait_to_answer(BoundClient& c) noexcept {
    if (c.known_large) {
        let_go_.push_back(c);
        c.ticket.reset();  // the next one is tried
    } else {
        waiting_.push_back(c);
    }
}

void MemoryBound::hold_answer(BoundClient& c, std::size_t size) noexcept {
    c.answer_room = Room(*this, answers_, size);
    c.ticket.reset();
}

void MemoryBound::answer_moved(BoundClient& c, std::chrono::steady_clock::time_point now, std::size_t taken,
                               std::size_t total) noexcept {
    if (!c.BoundHook<SlowTag>::is_linked()) {
        c.answer_taken = c.step_taken = taken;
        c.credit_end = c.step_time = now;
        c.credit_span = kCreditSpan;
        slow_.push_back(c);
        return;
    }
    if (taken <= c.answer_taken) return;
    // What the socket took at once, a reader at the floor takes about as
    // long to free again: the span reaches as far as that bought, so that
    // such a reader lives to its next step. What buys more than the longest
    // span buys no more.
    const std::uint64_t bytes = std::min<std::uint64_t>(taken - c.answer_taken, most_);
    const std::chrono::microseconds bought(bytes / kPace * 1'000'000 + bytes % kPace * 1'000'000 / kPace);
    c.credit_span = std::max<std::chrono::steady_clock::duration>(c.credit_span, bought);
    // Bytes seen now were taken since the last look: once its credit has
    // run out, they buy time from then, not from now (a drip that shows a
    // few bytes at every look does not keep itself in credit).
    c.credit_end = std::min(std::max(c.credit_end, std::min(looked_, now)) + bought, now + c.credit_span);
    c.answer_taken = taken;
    if (taken - c.step_taken >= std::min(kSlowStep, total - c.step_taken)) {
        c.step_time = now;
        c.step_taken = taken;
        c.BoundHook<SlowTag>::unlink();
        slow_.push_back(c);
    }
}

void MemoryBound::answer_left(BoundClient& c) noexcept { c.BoundHook<SlowTag>::unlink(); }

void MemoryBound::leave_queue(BoundClient& c) noexcept {
    c.BoundHook<BodyQueueTag>::unlink();
    c.BoundHook<AnswerQueueTag>::unlink();
    admit_waiting();
}

void MemoryBound::admit_waiting() noexcept {
    if (ending_) return;
    while (!bodies_.empty()) {
        BoundClient& next = bodies_.front();
        const std::size_t wanted = next.wanted();
        if (!body_fits(wanted)) break;
        bodies_.pop_front();
        next.body_room = Room(*this, promised_, wanted);
        next.admitted();
    }
    // One at a time: the next is admitted once this one's answer is counted.
    if (tickets_ != 0) return;
    Queue<AnswerQueueTag>* from = nullptr;
    if (!let_go_.empty() && room_for_large(let_go_.front())) {
        from = &let_go_;
    } else if (!waiting_.empty()) {
        from = &waiting_;
    }
    if (!from) return;
    BoundClient& next = from->front();
    from->pop_front();
    next.ticket = Room(*this, tickets_, 1);
    next.admitted();
}

bool MemoryBound::pressed() const noexcept {
    return used() > limit_ || !bodies_.empty() || !let_go_.empty() || (!waiting_.empty() && tickets_ == 0);
}

void MemoryBound::drop_slow(std::chrono::steady_clock::time_point now) noexcept {
    // Those quiet for the quiet time are at the front; of them, those still
    // in credit stay.
    for (auto it = slow_.begin(); pressed() && it != slow_.end() && now - it->step_time >= quiet_;) {
        BoundClient& c = *it++;  // evicting c unlinks c alone: it waits in no queue
        if (now < c.credit_end) continue;
        answer_left(c);  // whatever evict() does, it is not met again
        c.evict();
    }
    looked_ = now;
}

}  // namespace rpc::transport
