// The XML-RPC server: HTTP on one event-loop thread, one request handled at a
// time, operations published from one table. No Boost in this header; the
// transport's own sources are server.cpp (the listener), session.cpp (one
// connection), http_request.cpp and memory_bound.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rpc/dispatch.h"
#include "rpc/value.h"

namespace rpc {

struct ServerOptions {
    std::string host;  // bind address or host name (resolved; IPv4 preferred); "" = every IPv4 address
    std::uint16_t port = 0;                     // 0: the operating system chooses
    std::size_t body_limit = std::size_t{64} << 20;  // request body bytes; larger: HTTP 413
    // Memory for request bodies and answers over all connections (see
    // rpc/memory_bound.h). A body grows with the bytes that arrive; one that
    // may pass 64 KiB is read past its first 4 KiB only once its whole
    // possible size (declared length, else body_limit) fits beside what the
    // bound holds, first come first served, or when the bound holds nothing.
    // Until then the server reads no more of it (its client waits) for
    // request_timeout at most, then answers 503 with Retry-After; smaller
    // requests are read and answered meanwhile, and the wait does not count
    // against the request once it is read on. An answer counts from the
    // moment it is made until it has left. Requests are answered one at a
    // time, in the order they came; past a full bound a small answer (64 KiB
    // or less) still goes out at once, and one large answer at a time is
    // kept until it has left; a large one made beside it is let go, when its
    // operation only reads, and made again once there is room. While the
    // bound is passed or a request waits, answers whose clients fell behind
    // 48 KiB/s (over up to 8 seconds, or as long as the most their sockets
    // took at once buys, request_timeout at most) and took no 64 KiB step
    // in the last two are dropped with their connections; an answer its
    // client reads at a reader's pace (64 KiB/s), whatever its socket's
    // buffers, is never dropped for the bound.
    std::size_t body_memory = std::size_t{256} << 20;
    int max_depth = 64;                         // nesting of arrays and structs in a request
    std::chrono::seconds idle_timeout{600};     // a connection idle this long is closed
    // A request not whole this long after its first byte, or an answer of
    // which its client has taken nothing this long: its connection is
    // closed. A
    // refused request's connection is closed this long (10 s at most) after
    // the refusal, whatever its client still sends.
    std::chrono::milliseconds request_timeout{30000};
    // Open connections at most. A new client at the cap closes a connection
    // between requests (or draining after a refusal), the one longest
    // without progress (a byte in, or bytes of an answer taken); only when
    // there is none, one with a request or answer under way, likewise; and
    // only when there is none of those, one the server holds back itself (a
    // request waiting for room, an operation answering later). 0: from the
    // soft descriptor limit (see raise_descriptor_limit() in rpc/fdlimit.h);
    // the cap always leaves a reserve of descriptors (64, or half of those
    // free when fewer than 128 are) for the files and programs the
    // operations open. Out of descriptors, a connection is closed the same
    // way.
    std::size_t max_connections = 0;
    std::chrono::milliseconds pass_interval{1000};  // the pass hook's timer
    std::vector<std::string> allowed_peers;     // extra hosts or CIDR networks (IPv4, IPv6)
    std::function<void(const std::string& peer)> on_refused;  // told the refused peer's address
    std::vector<int> stop_signals;              // signals that make serve_forever return
};

class Server {
public:
    // Binds and listens at once (connections queue from then on). Throws
    // OSError when the address cannot be resolved or bound, ValueError for a
    // bad allowed_peers entry. Ignores SIGPIPE for the process.
    // Answers every request from `operations`, which must outlive the server.
    Server(ServerOptions options, Dispatcher& operations);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The bound port.
    std::uint16_t port() const;

    // Runs after every request (once its response is written or dropped) and
    // every pass_interval. What it throws ends serve_forever with that error.
    void set_pass_hook(std::function<void()> hook);

    // Requests handled in one turn of the event loop (the requests that
    // arrived together on several connections) are answered together once
    // the turn's requests are done: `begin` runs before the first request of
    // a turn, `end` after its last, and only then are the turn's answers
    // written, in the order they were made. `end` must not throw. Without
    // hooks every answer is written as soon as it is made.
    void set_turn_hooks(std::function<void()> begin, std::function<void()> end);

    // Serves until stop() (or a stop signal) and returns. A SystemExit thrown
    // by a handler leaves it unanswered and propagates from here, as does
    // anything the pass hook throws. An allocation that fails while reading
    // or answering a request ends that connection alone (with a 503 when one
    // can still be sent). An operation that answers later (Operation::start)
    // is polled on the event loop while other requests are served.
    void serve_forever();

    // Makes serve_forever return; safe from any thread and from a handler,
    // not from a signal handler (list the signal in stop_signals instead).
    // After stop(), serve_forever returns at once.
    void stop();

    // Bytes of room the open connections' buffers hold (tests). Call it while
    // serve_forever is not running.
    std::size_t connection_buffer_bytes() const;
    // The most bytes of room request bodies held at once (tests).
    std::size_t body_bytes_peak() const;
    // The most bytes the memory bound held at once: bodies promised and
    // answers (tests).
    std::size_t bound_peak() const;
    // Times the heap's free pages were given back (tests): at most once a
    // sweep, and only after a request body of more than 1 MiB arrived.
    std::size_t heap_trims() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rpc
