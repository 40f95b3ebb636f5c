// The one bound on the memory that peers make the server hold, for the
// server's own sources only: request bodies over 64 KiB and answers, over
// all connections together (ServerOptions::body_memory).
//
// - A body that may grow past 64 KiB is read on only with its whole possible
//   size promised from the bound: first come first admitted, when it fits
//   beside what the bound holds, or when the bound holds nothing at all.
// - An answer counts from the moment it is made until it has left (or its
//   connection has closed). Requests are answered in the order they came,
//   one at a time (the next is admitted once this one's answer is counted).
//   While the bound, less the request's own body, is not full (or holds no
//   answer), every answer made is kept. Past it, an answer that turns out
//   small (kSmallAnswer or less) is kept too (it leaves at once, and a
//   connection holds one answer at a time, so the connection cap bounds
//   them); so is one large answer at a time, until it has left. A large
//   answer made while another made past the bound is still leaving is let
//   go at once, when it can be made again (its operation only reads): its
//   request waits again, ahead of those not yet tried, and is not made
//   again before there is room (the bound not full, or no large answer past
//   it). Requests behind it go on being tried in turn. So the bound is
//   passed by two large answers at most (the last one made beneath it and
//   the one made past it) and the small ones, and one more large answer is
//   in memory while it is made. An answer that cannot be made again (its
//   operation changes the job; in practice events, which answer a few bytes)
//   and one that comes later are counted as they stand.
// - An answer waiting for its client is judged by its client's pace, for
//   want of room only. What a client takes comes in steps: a socket reopens
//   its window once its reader has freed a part of its buffer (about a
//   sixteenth), so a slow reader's steps come seconds apart, the larger its
//   buffer the larger and the further apart (95 KB every 1.5 s at 64 KiB/s
//   with the system's first buffers, several hundred KB every 4 to 8 s once
//   its window has grown, 0.5 to 0.8 MB every 8 to 12 s with a buffer of
//   4 MiB). So a client earns credit for what it takes, at kPace (a byte
//   buys 1/kPace seconds, counted from the end of its credit or, once that
//   has run out, from the last look, when the byte may have been taken at
//   the earliest), and holds credit up to its span ahead: kCreditSpan,
//   or what the most its socket took at once (between two looks) bought,
//   up to the longest credit (the request timeout). A reader at the floor
//   frees a step of X bytes again in X/64 KiB seconds, less than the
//   X/kPace the step bought, so it always earns its next step, whatever its
//   buffers. A client is slow once it has run out of credit and has not
//   taken a step (kSlowStep bytes, or all that was left) for the quiet
//   time. While the bound is passed or a request waits for room, slow
//   answers are dropped with their connections, the one longest without a
//   step first. A client that takes nothing gives way once the credit its
//   first window bought has run out (2.6 s for the system's 125 KiB, 21 s a
//   MiB), one that stops reading once its credit has (its span at most);
//   an answer its client takes at a reader's pace (kPace or more on
//   average) is never dropped for the bound. The request timeout still ends
//   one that stops, pressure or not.
//
// Room is a value owned by the request it serves: whatever ends the request
// gives the room back, and what waits and now fits is admitted. Queues and
// lists are intrusive: joining one cannot fail for want of memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/intrusive/list.hpp>

// Internal to the server library: nothing here is exported from it.
#pragma GCC visibility push(hidden)
namespace rpc::transport {

// Bodies up to this many bytes are read at once, and answers up to it are
// kept past a full bound.
inline constexpr std::size_t kSmallAnswer = 64 * 1024;
// For want of room (see above): the pace, in bytes a second, whose credit a
// client's bytes buy; the most credit it holds; the least it takes for a step.
inline constexpr std::size_t kPace = 48 * 1024;
inline constexpr std::chrono::seconds kCreditSpan{8};
inline constexpr std::size_t kSlowStep = 64 * 1024;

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
struct SlowTag;
template <class Tag>
using BoundHook = boost::intrusive::list_base_hook<boost::intrusive::tag<Tag>,
                                                   boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// A connection as the bound sees it: the room it holds, and its places in
// the bound's queues.
class BoundClient : public BoundHook<BodyQueueTag>, public BoundHook<AnswerQueueTag>, public BoundHook<SlowTag> {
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
    Room ticket;       // leave to make an answer, once it waited for it
    Room past;         // leave to keep a large answer past a full bound, until that answer has left
    // Its request's answer was let go for want of room: it is made again
    // only once there is room, and then kept whatever its size.
    bool known_large = false;
    // While its answer waits for its client: what the client has taken of
    // it, as last seen; until when its credit lasts, and how far ahead it
    // may reach; and when it last took a step of the answer (kSlowStep, or
    // all that was left), with what it had taken by then.
    std::size_t answer_taken = 0;
    std::chrono::steady_clock::time_point credit_end, step_time;
    std::chrono::steady_clock::duration credit_span{};
    std::size_t step_taken = 0;
};

class MemoryBound {
public:
    // `quiet`: how long an answer's client may take no step of it before
    // the answer may be dropped for the bound, once its credit has run out;
    // `longest`: the most credit what a socket took at once may buy (the
    // request timeout: an answer its client takes nothing of for that long
    // ends anyway).
    MemoryBound(std::size_t limit, std::chrono::steady_clock::duration quiet,
                std::chrono::steady_clock::duration longest);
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

    // Whether a request may make its answer now: none waits before it and
    // none admitted is still making its answer.
    bool may_answer() const noexcept;
    // Whether c's answer of `size` bytes, just made, is kept (see above);
    // when not, c waits again (wait_to_answer) and makes it again once
    // admitted. `can_remake`: making it again changes nothing; an answer
    // that cannot be made again is kept, counted as it stands.
    bool keep_answer(BoundClient& c, std::size_t size, bool can_remake) noexcept;
    // c waits at the end of its queue: those let go for want of room, or
    // those not yet tried. A c let go gives back its ticket.
    void wait_to_answer(BoundClient& c) noexcept;
    // Counts c's answer of `size` bytes (in c.answer_room) from now, and
    // ends its ticket.
    void hold_answer(BoundClient& c, std::size_t size) noexcept;
    // c's answer waits for its client, with `taken` of its `total` bytes
    // taken by now: the bytes taken since the last call buy credit, may lift
    // its span, and may make a step. With the first call of an answer, it
    // has no credit, its span is kCreditSpan, and its quiet time runs from
    // now.
    void answer_moved(BoundClient& c, std::chrono::steady_clock::time_point now, std::size_t taken,
                      std::size_t total) noexcept;
    // Whether an answer waits for its client: what its client takes is
    // worth looking at often.
    bool answers_waiting() const noexcept { return !slow_.empty(); }
    // c's answer no longer waits for its client.
    static void answer_left(BoundClient& c) noexcept;

    // c leaves the queue it waited in; what now fits is admitted.
    void leave_queue(BoundClient& c) noexcept;
    // Admits the bodies waiting, from the first, while they fit; then the
    // first request waiting to answer, when it may: one let go, once there
    // is room for it, else one not yet tried.
    void admit_waiting() noexcept;
    // Drops slow answers, the one longest without a step first, while the
    // bound is passed or anything waits for room. Called at each look at
    // what the clients took (after answer_moved for each).
    void drop_slow(std::chrono::steady_clock::time_point now) noexcept;
    // The server ends: nothing is admitted any more.
    void end() noexcept { ending_ = true; }

private:
    friend class Room;
    void take(std::size_t& total, std::size_t size) noexcept;
    bool body_fits(std::size_t size) const noexcept { return used() == 0 || used() + size <= limit_; }
    // With no answer held, one may always be kept: bodies that hold the
    // bound's room in promises do not stop every answer.
    bool answer_fits(const BoundClient& c) const noexcept {
        return answers_ == 0 || used() - c.body_room.size() < limit_;
    }
    // Room for a large answer: it fits, or else it takes the leave to be
    // kept past the bound (in c.past) when no other holds it.
    bool room_for_large(BoundClient& c) noexcept;
    bool pressed() const noexcept;

    template <class Tag>
    using Queue = boost::intrusive::list<BoundClient, boost::intrusive::base_hook<BoundHook<Tag>>,
                                         boost::intrusive::constant_time_size<false>>;

    std::size_t limit_;
    std::chrono::steady_clock::duration quiet_;
    // The bytes that buy the longest span (kCreditSpan, or the longest
    // credit when that is more).
    std::uint64_t most_;
    std::chrono::steady_clock::time_point looked_{};  // the last drop_slow: what clients took was seen then
    std::size_t promised_ = 0, answers_ = 0;
    std::size_t tickets_ = 0;  // requests admitted to answer, still making their answers
    std::size_t past_ = 0;     // large answers kept past a full bound, still leaving (0 or 1)
    std::atomic<std::size_t> peak_{0};
    bool ending_ = false;
    Queue<BodyQueueTag> bodies_;     // bodies waiting for room, first come first
    Queue<AnswerQueueTag> waiting_;  // requests waiting to be tried, first come first
    Queue<AnswerQueueTag> let_go_;   // requests whose answers were let go, first come first
    // Answers waiting for their clients, the one longest without a step first.
    Queue<SlowTag> slow_;
};

}  // namespace rpc::transport
#pragma GCC visibility pop
