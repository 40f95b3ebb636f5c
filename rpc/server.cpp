// The listener: binds, accepts the allowed peers (backing off after a failed
// accept), keeps the connections under the cap, sweeps their deadlines and
// the memory bound's slow answers, runs the pass hook, and groups the
// requests handled in one turn of the event loop. One connection is a
// Session (rpc/session.h); reading a request, rpc/http_request.h; the
// shared bound on memory, rpc/memory_bound.h.
#include "rpc/server.h"

#include <dirent.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <csignal>
#include <ctime>
#include <memory>
#include <new>

#include "rpc/errors.h"
#include "rpc/pyfmt.h"
#include "rpc/server_impl.h"

namespace rpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// While an answer waits for its client, the sweep reads what clients took
// at least this often: what a client takes comes in steps, and a step seen
// late would leave its client looking quiet for longer than it was.
constexpr std::chrono::milliseconds kTakenSample{250};

// Descriptors this process has open; 0 when it cannot tell.
std::size_t open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    std::size_t n = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;  // not the directory's own
}

}  // namespace

Server::Impl::Impl(ServerOptions o, Dispatcher& operations)
    : opt(std::move(o)),
      // An answer's client may take no step of it for two seconds (or the
      // request timeout, when shorter) before the answer may go for the
      // bound; what its socket took at once buys it credit up to the request
      // timeout.
      bound(opt.body_memory,
            std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(2), opt.request_timeout),
            opt.request_timeout),
      sweep_period(std::clamp<std::chrono::steady_clock::duration>(
          std::min<std::chrono::steady_clock::duration>(opt.idle_timeout, opt.request_timeout) / 4,
          std::chrono::milliseconds(10), std::chrono::seconds(1))),
      peers(opt.allowed_peers),
      ops(operations),
      reader(CodecLimits{opt.body_limit, opt.max_depth}) {}

Server::Impl::~Impl() {
    bound.end();  // the sessions' room goes back with them, admitting nothing
    // A session that keeps itself (its operation's timer could not be
    // armed) lets go, so that it ends with the event loop's handlers.
    for (Sessions& list : ranks)
        for (auto it = list.begin(); it != list.end();) (it++)->release_self();
}

std::size_t Server::Impl::connection_cap() const {
    rlimit lim{};
    std::size_t free = 960;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        const std::size_t limit = lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > (rlim_t{1} << 20)
                                      ? std::size_t{1} << 20
                                      : static_cast<std::size_t>(lim.rlim_cur);
        std::size_t used = open_descriptors();
        if (used == 0) used = 16;
        free = limit > used ? limit - used : 0;
    }
    const std::size_t cap = std::max<std::size_t>(free - std::min<std::size_t>(64, free / 2), 1);
    return opt.max_connections ? std::min(opt.max_connections, cap) : cap;
}

bool Server::Impl::resume() noexcept {
    try {
        error_code ignored;
        acceptor.cancel(ignored);
        accept_later(std::chrono::milliseconds(10));
        arm_sweep_timer();
        arm_pass_timer();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void Server::Impl::bind() {
    tcp::endpoint ep;
    if (opt.host.empty()) {
        ep = tcp::endpoint(tcp::v4(), opt.port);
    } else {
        error_code ec;
        tcp::resolver resolver(io);
        auto results = resolver.resolve(opt.host, std::to_string(opt.port), ec);
        if (ec || results.empty())
            throw OSError("[Errno -2] cannot resolve " + quote(opt.host) + ": " + ec.message());
        ep = results.begin()->endpoint();
        for (const auto& r : results)
            if (r.endpoint().address().is_v4()) {
                ep = r.endpoint();
                break;
            }
    }
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " +
                      ep.address().to_string() + " port " + std::to_string(ep.port()));
}

void Server::Impl::accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            // Out of descriptors: give a connection's to the waiting client
            // (as at the cap). Otherwise pause, as the listening socket
            // stays readable and an immediate retry would only spin.
            const bool out_of_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
            if (out_of_descriptors && shed())
                accept();
            else
                accept_later(std::chrono::milliseconds(50));
            return;
        }
        try {
            error_code pec;
            const auto peer = socket.remote_endpoint(pec);
            if (pec || !peers.allows(peer.data())) {
                error_code ignored;
                socket.close(ignored);
                if (opt.on_refused) opt.on_refused(pec ? std::string("?") : peer.address().to_string());
            } else {
                if (open >= max_connections) shed();
                socket.set_option(tcp::no_delay(true), pec);
                std::make_shared<Session>(*this, std::move(socket))->start();
            }
        } catch (const std::bad_alloc&) {  // the connection is closed; the server goes on
        }
        accept();
    });
}

void Server::Impl::accept_later(std::chrono::milliseconds pause) {
    accept_timer.expires_after(pause);
    accept_timer.async_wait([this](error_code ec) {
        if (!ec) accept();
    });
}

bool Server::Impl::shed() {
    for (const Session::Rank r : {Session::Rank::Idle, Session::Rank::Busy, Session::Rank::Held}) {
        Sessions& list = rank(r);
        if (list.empty()) continue;
        list.front().close();
        return true;
    }
    return false;
}

void Server::Impl::arm_sweep_timer() {
    sweep_timer.expires_after(std::min<std::chrono::steady_clock::duration>(sweep_period, kTakenSample));
    sweep_timer.async_wait([this](error_code ec) {
        if (ec) return;
        arm_sweep_timer();
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_sweep || bound.answers_waiting()) sweep(now);
    });
}

void Server::Impl::sweep(std::chrono::steady_clock::time_point now) {
    next_sweep = now + sweep_period;
    // A session's check moves or closes that session alone: it may go to
    // the end of a list, met once more there.
    for (Sessions& list : ranks)
        for (auto it = list.begin(); it != list.end();) (it++)->check(now);
    bound.drop_slow(now);
    trim();
}

void Server::Impl::arm_pass_timer() {
    pass_timer.expires_after(opt.pass_interval);
    pass_timer.async_wait([this](error_code ec) {
        if (ec) return;
        arm_pass_timer();
        pass();
    });
}

void Server::Impl::trim() {
    if (!trim_pending) return;
    trim_pending = false;
    ++trims;
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void Server::Impl::open_turn() {
    if (turn_open || !turn_end) return;
    // Runs after the handlers already waiting, those of the requests that
    // arrived together with this one. Posted first: a turn is open only
    // with its end to come.
    asio::post(io, [this] { close_turn(); });
    turn_open = true;
    if (turn_begin) turn_begin();
}

void Server::Impl::close_turn() {
    turn_open = false;
    turn_end();
    std::vector<std::function<void()>> answers;
    answers.swap(held);
    for (auto& write : answers) write();
}

std::variant<std::string, PendingAnswer> Server::Impl::dispatch(std::string_view body, bool& can_remake) {
    open_turn();
    return ops.begin_answer(reader, body, &can_remake);
}

// ------------------------------------------------------------------- server

Server::Server(ServerOptions options, Dispatcher& operations)
    : impl_(std::make_unique<Impl>(std::move(options), operations)) {
    std::signal(SIGPIPE, SIG_IGN);
    impl_->bind();
    if (!impl_->opt.stop_signals.empty()) {
        for (int sig : impl_->opt.stop_signals) impl_->signals.add(sig);
        impl_->signals.async_wait([this](error_code ec, int) {
            if (!ec) stop();
        });
    }
}

Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::set_pass_hook(std::function<void()> hook) { impl_->pass_hook = std::move(hook); }

void Server::set_turn_hooks(std::function<void()> begin, std::function<void()> end) {
    impl_->turn_begin = std::move(begin);
    impl_->turn_end = std::move(end);
}

void Server::serve_forever() {
    if (impl_->stopped) return;
    impl_->max_connections = impl_->connection_cap();
    impl_->accept();
    impl_->arm_pass_timer();
    impl_->arm_sweep_timer();
    for (;;) {
        try {
            impl_->io.run();
            return;
        } catch (const std::bad_alloc&) {
            // An allocation failed in a step outside any connection's own
            // (each of those ends its connection alone): the server goes on,
            // with what that step should have started again started.
            while (!impl_->resume()) {
                const timespec pause{0, 10'000'000};
                ::nanosleep(&pause, nullptr);
            }
        } catch (...) {
            impl_->stopped = true;
            throw;
        }
    }
}

void Server::stop() {
    impl_->stopped = true;
    impl_->io.stop();
}

std::size_t Server::body_bytes_peak() const { return impl_->body_bytes_peak.load(); }

std::size_t Server::bound_peak() const { return impl_->bound.peak(); }

std::size_t Server::heap_trims() const { return impl_->trims.load(); }

std::size_t Server::connection_buffer_bytes() const {
    std::size_t n = 0;
    for (const Impl::Sessions& list : impl_->ranks)
        for (const transport::Session& s : list) n += s.buffer_bytes();
    return n;
}

}  // namespace rpc
