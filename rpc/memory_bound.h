// The one bound on the memory that peers make the server hold, for the
// server's own sources only: request bodies over 64 KiB and answers, over
// all connections together (ServerOptions::body_memory).
//
// - A body that may grow past 64 KiB is read on only with its whole possible
//   size promised from the bound: first come first admitted, when it fits
//   beside what the bound holds, or when the bound holds nothing at all.
// - An answer counts from the moment it is made until it has left (or its
//   connection has closed). A request is answered (its answer built) while
//   the bound, less its own body, is not full, or while it holds no answer;
//   past a full bound, one answer at a time, until that one has left (a
//   small one leaves at once, so small requests go on beside answers that
//   clients read slowly). Otherwise it waits, first come first admitted, one
//   admitted at a time until its answer is counted. So the bound is passed
//   by two answers at most: the last one built beneath it and the one built
//   past it.
// - An answer waiting for its client is stalled once its client has taken
//   nothing for the stall time. While the bound is passed or a request
//   waits for room, stalled answers are dropped with their connections, the
//   one longest without progress first. An answer that moves is never
//   dropped for the bound (the request timeout still ends one that stops).
//
// Room is a value owned by the request it serves: whatever ends the request
// gives the room back, and what waits and now fits is admitted. Queues and
// lists are intrusive: joining one cannot fail for want of memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <utility>

#include <boost/intrusive/list.hpp>

// Internal to the server library: nothing here is exported from it.
#pragma GCC visibility push(hidden)
namespace rpc::transport {

class MemoryBound;

// Bytes of one kind held in the bound, given back when the value ends.
class Room {
public:
    Room() = default;
    Room(MemoryBound& bound, std::size_t& total, std::size_t size) noexcept;
    Room(Room&& o) noexcept
        : bound_(std::exchange(o.bound_, nullptr)), total_(std::exchange(o.total_, nullptr)), size_(o.size_) {}
    Room& operator=(Room&& o) noexcept {
        if (this != &o) {
            reset();
            bound_ = std::exchange(o.bound_, nullptr);
            total_ = std::exchange(o.total_, nullptr);
            size_ = o.size_;
        }
        return *this;
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    ~Room() { reset(); }

    explicit operator bool() const { return bound_ != nullptr; }
    std::size_t size() const { return bound_ ? size_ : 0; }
    // Gives the room back and admits what now fits.
    void reset() noexcept;

private:
    MemoryBound* bound_ = nullptr;
    std::size_t* total_ = nullptr;
    std::size_t size_ = 0;
};

struct BodyQueueTag;
struct AnswerQueueTag;
struct LeavingTag;
template <class Tag>
using BoundHook = boost::intrusive::list_base_hook<boost::intrusive::tag<Tag>,
                                                   boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// A connection as the bound sees it: the room it holds, and its places in
// the bound's queues.
class BoundClient : public BoundHook<BodyQueueTag>, public BoundHook<AnswerQueueTag>, public BoundHook<LeavingTag> {
public:
    BoundClient() = default;
    BoundClient(const BoundClient&) = delete;
    BoundClient& operator=(const BoundClient&) = delete;
    // Leaves the queues first, so that nothing admits it while it ends.
    virtual ~BoundClient() { leave_bound(); }

    // The body memory it waits for.
    virtual std::size_t wanted() const = 0;
    // It has left its queue with what it waited for (body_room, or ticket).
    virtual void admitted() noexcept = 0;
    // Its answer is dropped for the bound, with its connection.
    virtual void evict() noexcept = 0;

    // Leaves every queue and gives back all it holds.
    void leave_bound() noexcept;

    Room body_room;    // promised to the body being read
    Room answer_room;  // the answer made, until it has left
    Room ticket;       // leave to build an answer, once it waited for it
    Room past;         // leave to build an answer past a full bound, until that answer has left
    // While its answer waits for its client: when the client last took bytes.
    std::chrono::steady_clock::time_point answer_progress;
};

class MemoryBound {
public:
    // `stall`: how long an answer's client may take nothing before the
    // answer may be dropped for the bound.
    MemoryBound(std::size_t limit, std::chrono::steady_clock::duration stall) : limit_(limit), stall_(stall) {}
    MemoryBound(const MemoryBound&) = delete;
    MemoryBound& operator=(const MemoryBound&) = delete;

    // Bytes held: promised to bodies and held by answers.
    std::size_t used() const { return promised_ + answers_; }
    // The most bytes held at once (tests).
    std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }

    // Promises `size` bytes to c's body (in c.body_room); false when a body
    // waits before it or they do not fit.
    bool reserve_body(BoundClient& c, std::size_t size) noexcept;
    // c waits at the end of the bodies' queue for c.wanted() bytes.
    void wait_for_body(BoundClient& c) noexcept;

    // Whether c may build its answer now: no request waits before it, none
    // admitted is still building its answer, and the bound less c's own
    // body is not full or holds no answer, or else no other answer built
    // past it is still leaving (c then holds that leave in c.past).
    bool may_answer(BoundClient& c) noexcept;
    // c waits at the end of the answers' queue.
    void wait_to_answer(BoundClient& c) noexcept;
    // Counts c's answer of `size` bytes (in c.answer_room) from now, and
    // ends its ticket.
    void hold_answer(BoundClient& c, std::size_t size) noexcept;
    // c's answer waits for its client, or its client took bytes of it: its
    // stall time runs from now.
    void answer_moved(BoundClient& c, std::chrono::steady_clock::time_point now) noexcept;

    // c leaves the queue it waited in; what now fits is admitted.
    void leave_queue(BoundClient& c) noexcept;
    // Admits the bodies waiting, from the first, while they fit; then the
    // first request waiting to answer, when it may.
    void admit_waiting() noexcept;
    // Drops stalled answers, the longest stalled first, while the bound is
    // passed or anything waits for room.
    void drop_stalled(std::chrono::steady_clock::time_point now) noexcept;
    // The server ends: nothing is admitted any more.
    void end() noexcept { ending_ = true; }

private:
    friend class Room;
    void take(std::size_t& total, std::size_t size) noexcept;
    bool body_fits(std::size_t size) const noexcept { return used() == 0 || used() + size <= limit_; }
    // With no answer held, one may always be built: bodies that hold the
    // bound's room in promises do not stop every answer.
    bool answer_fits(const BoundClient& c) const noexcept {
        return answers_ == 0 || used() - c.body_room.size() < limit_;
    }
    // answer_fits, or else the leave to build one answer past the bound.
    bool grant_answer(BoundClient& c) noexcept;
    bool pressed() const noexcept;

    template <class Tag>
    using Queue = boost::intrusive::list<BoundClient, boost::intrusive::base_hook<BoundHook<Tag>>,
                                         boost::intrusive::constant_time_size<false>>;

    std::size_t limit_;
    std::chrono::steady_clock::duration stall_;
    std::size_t promised_ = 0, answers_ = 0;
    std::size_t tickets_ = 0;  // requests admitted to answer, still building their answers
    std::size_t past_ = 0;     // answers built past a full bound, still leaving (0 or 1)
    std::atomic<std::size_t> peak_{0};
    bool ending_ = false;
    Queue<BodyQueueTag> bodies_;     // bodies waiting for room, first come first
    Queue<AnswerQueueTag> waiting_;  // requests waiting to answer, first come first
    // Answers waiting for their clients, the one longest without progress first.
    Queue<LeavingTag> leaving_;
};

}  // namespace rpc::transport
#pragma GCC visibility pop
