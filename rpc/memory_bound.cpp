#include "rpc/memory_bound.h"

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

void BoundClient::leave_bound() noexcept {
    BoundHook<BodyQueueTag>::unlink();
    BoundHook<AnswerQueueTag>::unlink();
    BoundHook<LeavingTag>::unlink();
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

bool MemoryBound::grant_answer(BoundClient& c) noexcept {
    if (answer_fits(c)) return true;
    if (past_ != 0) return false;
    c.past = Room(*this, past_, 1);
    return true;
}

bool MemoryBound::may_answer(BoundClient& c) noexcept {
    return waiting_.empty() && tickets_ == 0 && grant_answer(c);
}

void MemoryBound::wait_to_answer(BoundClient& c) noexcept { waiting_.push_back(c); }

void MemoryBound::hold_answer(BoundClient& c, std::size_t size) noexcept {
    c.answer_room = Room(*this, answers_, size);
    c.ticket.reset();
}

void MemoryBound::answer_moved(BoundClient& c, std::chrono::steady_clock::time_point now) noexcept {
    c.answer_progress = now;
    c.BoundHook<LeavingTag>::unlink();
    leaving_.push_back(c);
}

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
    if (!waiting_.empty() && tickets_ == 0 && grant_answer(waiting_.front())) {
        BoundClient& next = waiting_.front();
        waiting_.pop_front();
        next.ticket = Room(*this, tickets_, 1);
        next.admitted();
    }
}

bool MemoryBound::pressed() const noexcept {
    return used() > limit_ || !bodies_.empty() || (!waiting_.empty() && tickets_ == 0);
}

void MemoryBound::drop_stalled(std::chrono::steady_clock::time_point now) noexcept {
    while (!leaving_.empty() && pressed()) {
        BoundClient& oldest = leaving_.front();
        if (now - oldest.answer_progress < stall_) return;
        oldest.BoundHook<LeavingTag>::unlink();  // whatever evict() does, it is not met again
        oldest.evict();
    }
}

}  // namespace rpc::transport
