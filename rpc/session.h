// One connection of the server, for the server's own sources only.
//
// A connection reads one request at a time, has it answered by the server's
// dispatcher and writes the answer, then reads the next; a refused request
// is answered and the connection drains what its client still sends, then
// ends.
//
// - Deadlines: the idle timeout while it waits for a request; the request
//   timeout from a request's first byte, and from the last bytes its client
//   took of an answer; one deadline from a refusal while draining. They are
//   time points the server's sweep checks (check()), so no timer is armed
//   per request.
// - Progress is what the client does: a byte of a request in, or bytes of
//   an answer taken, which the sweep also reads off the socket's queue of
//   unsent bytes (a client that reads slowly may take bytes for long without
//   the socket ever becoming writable).
// - The server holds a connection back in two states with a timer of their
//   own: Waiting (for room in the memory bound, for its body or to build its
//   answer) and Answering (for an operation that answers later); neither
//   counts as its client's idleness.
// - Rank: at the connection cap the server closes first a connection
//   between requests (or draining after a refusal), then one with a request
//   or answer under way, then one it holds back; in each rank, the one
//   longest without progress. Every connection is kept in its rank's list
//   in that order (place()).
// - An allocation that fails in a step of the connection ends that
//   connection alone, with a 503 when no answer has begun to leave.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/intrusive/list.hpp>

#include "rpc/dispatch.h"
#include "rpc/http_request.h"
#include "rpc/memory_bound.h"
#include "rpc/server.h"

// Internal to the server library: nothing here is exported from it.
#pragma GCC visibility push(hidden)
namespace rpc::transport {

struct RankTag;
using RankHook = boost::intrusive::list_base_hook<boost::intrusive::tag<RankTag>,
                                                  boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Session : public std::enable_shared_from_this<Session>, public BoundClient, public RankHook {
public:
    enum class State { Reading, Waiting, Answering, Writing, Draining, Closed };
    // The order in which the server closes connections at its cap; Closed:
    // the connection has ended but the object lives on (an operation
    // answering later is still asked).
    enum class Rank { Idle, Busy, Held, Closed };

    Session(Server::Impl& srv, boost::asio::ip::tcp::socket socket);
    ~Session() override;

    void start();
    State state() const { return state_; }
    Rank rank() const;

    // The sweep's check: closes the connection past its deadline; a request
    // that has begun to arrive since the last check gets the request
    // timeout; an answer whose client took bytes since is progress. Asks an
    // operation answering later whose timer could not be armed.
    void check(std::chrono::steady_clock::time_point now);
    void close() noexcept;
    // Lets go of itself once the server ends (see await_answer).
    void release_self() noexcept { keep_.reset(); }

    // BoundClient
    std::size_t wanted() const override { return parser_->possible_body(); }
    void admitted() noexcept override;
    void evict() noexcept override { close(); }

    // Bytes of room its buffers hold.
    std::size_t buffer_bytes() const;

private:
    using Clock = std::chrono::steady_clock;

    // Moves it to the end of its rank's list.
    void place() noexcept;
    // While Reading: bytes of the next request have come.
    bool request_arriving() const { return buffer_.size() != 0 || parser_->got_some(); }
    // Marks a change of state and gives the new state its deadline.
    void touch(State state, Clock::duration allowed) noexcept;
    void arm_timer(Clock::duration after, void (Session::*then)());
    void cancel_timer() noexcept;
    template <class F>
    void guarded(F&& step);
    void release_room() noexcept;
    void release_request() noexcept;
    void release_answer() noexcept;

    void read();
    void parse();
    void wait_for_room(bool to_answer);
    void on_wait_end();
    void on_read(boost::beast::error_code ec);
    void handle(const RequestReader& req);
    void answer(std::string_view body);
    void await_answer() noexcept;
    void on_poll();
    void send_answer(std::string body);
    void reply_error(boost::beast::http::status status, const char* text, const char* retry_after = nullptr);
    void send_message(bool after_request);
    void send(bool after_request);
    void send_more();
    void answer_moved(Clock::time_point now, std::size_t taken) noexcept;
    void note_taken(Clock::time_point now) noexcept;
    void on_write(boost::beast::error_code ec);
    void drain();
    void drain_more();

    Server::Impl& srv_;
    boost::asio::ip::tcp::socket socket_;
    State state_ = State::Reading;
    Clock::time_point deadline_;
    bool request_begun_ = false;  // the sweep has seen bytes of the request being read
    bool waits_to_answer_ = false;  // while Waiting: for leave to answer, not for body room
    Clock::time_point waiting_since_;
    Clock::duration answer_waited_{};  // the request's waits to answer so far
    std::optional<boost::asio::steady_timer> timer_;  // while Waiting or Answering
    std::optional<PendingAnswer> later_;              // the answer of an operation answering later
    // Itself, while an operation answering later has no timer armed to ask
    // it: the sweep asks it meanwhile.
    std::shared_ptr<Session> keep_;
    boost::beast::flat_buffer buffer_;
    BodyText request_body_;  // the body of the request being read
    std::optional<RequestReader> parser_;
    boost::beast::http::response<boost::beast::http::string_body> res_;
    std::string head_, body_;  // the answer being written
    std::size_t sent_ = 0;     // of head_ and body_
    bool waits_for_client_ = false;  // the answer has waited for its client to take more
    bool usual_ = true;        // the answer to the request is a 200 built by send_answer
    bool keep_alive_ = false;  // of the answer being written
    bool after_request_ = false;
    std::vector<char> scratch_;
};

}  // namespace rpc::transport
#pragma GCC visibility pop
