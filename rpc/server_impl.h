// The server's listener and what its connections share, for the server's
// own sources only: the event loop, the accept with its back-off, the
// connection cap and whom it closes, the sweep of deadlines, the memory
// bound, the pass hook and the turns in which answers are held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "rpc/codec.h"
#include "rpc/dispatch.h"
#include "rpc/memory_bound.h"
#include "rpc/peers.h"
#include "rpc/server.h"
#include "rpc/session.h"

namespace rpc {

// Internal to the server library, as the transport it holds.
struct __attribute__((visibility("hidden"))) Server::Impl {
    using Session = transport::Session;
    using Sessions = boost::intrusive::list<Session, boost::intrusive::base_hook<transport::RankHook>,
                                            boost::intrusive::constant_time_size<false>>;

    ServerOptions opt;
    // The connections of each rank (Session::Rank), the one longest without
    // progress first. Declared before the event loop, whose end destroys
    // the sessions its handlers still hold.
    Sessions ranks[4];
    std::size_t open = 0;  // sessions not closed
    std::size_t max_connections = 1;
    bool trim_pending = false;  // a large request arrived: the sweep frees its room
    std::atomic<std::size_t> trims{0};
    // Room the request bodies hold, and the most they held at once.
    std::size_t body_bytes = 0;
    std::atomic<std::size_t> body_bytes_peak{0};
    transport::MemoryBound bound;
    boost::asio::io_context io{1};
    boost::asio::ip::tcp::acceptor acceptor{io};
    boost::asio::steady_timer pass_timer{io};
    boost::asio::steady_timer accept_timer{io};  // the pause after a failed accept
    boost::asio::steady_timer sweep_timer{io};   // closes connections past their deadline
    // The sweep's period (a quarter of the shorter timeout, 10 ms to 1 s),
    // and when the next sweep is due.
    std::chrono::steady_clock::duration sweep_period;
    std::chrono::steady_clock::time_point next_sweep{};
    boost::asio::signal_set signals{io};
    PeerFilter peers;
    Dispatcher& ops;
    std::function<void()> pass_hook;
    std::function<void()> turn_begin, turn_end;
    bool turn_open = false;
    std::vector<std::function<void()>> held;  // answers waiting for the turn's end
    std::atomic<bool> stopped{false};
    // One for every request: its buffers are reused (a large document's
    // are given back by the reader itself).
    DocumentReader reader;

    Impl(ServerOptions o, Dispatcher& operations);
    ~Impl();

    Sessions& rank(Session::Rank r) { return ranks[static_cast<int>(r)]; }

    // The connection cap: max_connections when set, but never more than the
    // descriptors free below the soft limit less a reserve for the files and
    // programs the operations open. Only reads the limit (a server program
    // raises it once when it starts: raise_descriptor_limit()).
    std::size_t connection_cap() const;
    // Starts again what the event loop always has pending (an accept, the
    // sweep and the pass timer), whichever a failed allocation cut short: a
    // pending one is cancelled and started anew, so that each stays one.
    // False when an allocation fails again.
    bool resume() noexcept;

    void bind();
    void accept();
    void accept_later(std::chrono::milliseconds pause);
    void arm_pass_timer();
    // Sweeps every sweep_period, and every 250 ms while an answer waits for
    // its client.
    void arm_sweep_timer();
    void sweep(std::chrono::steady_clock::time_point now);
    // Closes one connection to make room for a new one: by rank, then the
    // one longest without progress. False when none is open.
    bool shed();
    // After every request and on the pass timer.
    void pass() {
        if (pass_hook) pass_hook();
    }
    // On the sweep timer: after a large request, gives the heap's free
    // pages back (once for any number of requests).
    void trim();
    void note_body_bytes() {
        if (body_bytes > body_bytes_peak.load(std::memory_order_relaxed))
            body_bytes_peak.store(body_bytes, std::memory_order_relaxed);
    }

    // Opens a turn for the request about to be handled, when none is open.
    void open_turn();
    void close_turn();
    // Runs `write` once the turn of the answer's request has ended.
    void after_turn(std::function<void()> write) {
        if (turn_open)
            held.push_back(std::move(write));
        else
            write();
    }
    // can_remake: see Dispatcher::begin_answer.
    std::variant<std::string, PendingAnswer> dispatch(std::string_view body, bool& can_remake);
};

}  // namespace rpc
