#include "rpc/server.h"

#include <dirent.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <list>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "rpc/codec.h"
#include "rpc/errors.h"
#include "rpc/peers.h"
#include "rpc/pyfmt.h"

namespace rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The bytes of a request's header, and of its chunk-size lines, chunk
// extensions and trailers together, at most; the connection's read buffer
// holds no more than this beside the body.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A buffer holding more room than this when its connection waits for the
// next request gives it back.
constexpr std::size_t kKeptRoom = 64 * 1024;
// After a request body larger than this, the heap's free pages go back to
// the system.
constexpr std::size_t kTrimAfter = 1024 * 1024;

// The parts of a request the server answers by; the other fields are read
// but not kept. One per request; the body goes into a text the connection
// keeps, so that its room is reused.
class RequestReader final : public http::basic_parser<true> {
public:
    explicit RequestReader(std::string& body) : body_(body) {
        body_.clear();
        header_limit(kHeaderLimit);
    }

    http::verb method() const { return method_; }
    const std::string& target() const { return target_; }
    unsigned version() const { return version_; }
    // The first Content-Encoding field; nullptr when there is none.
    const std::string* content_encoding() const { return has_encoding_ ? &encoding_ : nullptr; }
    // As a whole message tells it: by the version and the first Connection field.
    bool keep_alive() const {
        if (version_ < 11) return has_connection_ && http::token_list{connection_}.exists("keep-alive");
        return !has_connection_ || !http::token_list{connection_}.exists("close");
    }
    const std::string& body() const { return body_; }
    // The request named a transfer coding other than one "chunked".
    bool refused_transfer_coding() const { return refused_coding_; }
    // The header, chunk-size lines, chunk extensions and trailers together
    // went over kHeaderLimit.
    bool framing_over_limit() const { return framing_ > kHeaderLimit; }

private:
    void on_request_impl(http::verb method, beast::string_view method_text, beast::string_view target, int version,
                         beast::error_code&) override {
        method_ = method;
        target_.assign(target.data(), target.size());
        version_ = static_cast<unsigned>(version);
        framing_ = method_text.size() + target.size() + 11;  // "M T HTTP/1.1\r\n"
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                       beast::error_code& ec) override {
        framing_ += name_text.size() + value.size() + 4;  // "N: V\r\n"
        if (header_done_) {  // a trailer
            if (framing_over_limit()) ec = http::error::header_limit;
            return;
        }
        if (name == http::field::transfer_encoding) {
            refused_coding_ = has_coding_ || !beast::iequals(value, "chunked");
            has_coding_ = true;
        } else if (name == http::field::content_encoding && !has_encoding_) {
            has_encoding_ = true;
            encoding_.assign(value.data(), value.size());
        } else if (name == http::field::connection && !has_connection_) {
            has_connection_ = true;
            connection_.assign(value.data(), value.size());
        }
    }
    void on_header_impl(beast::error_code& ec) override {
        header_done_ = true;
        if (refused_coding_) ec = http::error::bad_transfer_encoding;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
        if (length) {
            if (*length > body_.max_size()) {
                ec = http::error::buffer_overflow;
                return;
            }
            body_.reserve(static_cast<std::size_t>(*length));
        }
    }
    std::size_t on_body_impl(beast::string_view s, beast::error_code& ec) override { return put(s, ec); }
    void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) override {
        framing_ += extensions.size() + 5;  // a digit, the line's end, the end of the chunk's data
        for (; size > 0xf; size >>= 4) ++framing_;
        if (framing_over_limit()) ec = http::error::header_limit;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, beast::error_code& ec) override {
        return put(s, ec);
    }
    void on_finish_impl(beast::error_code&) override {}

    std::size_t put(beast::string_view s, beast::error_code& ec) {
        if (s.size() > body_.max_size() - body_.size()) {
            ec = http::error::buffer_overflow;
            return 0;
        }
        body_.append(s.data(), s.size());
        return s.size();
    }

    std::string& body_;
    http::verb method_ = http::verb::unknown;
    std::string target_;
    unsigned version_ = 11;
    bool has_encoding_ = false, has_connection_ = false;
    bool header_done_ = false, has_coding_ = false, refused_coding_ = false;
    std::size_t framing_ = 0;
    std::string encoding_, connection_;
};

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

namespace {
class Session;
}

struct Server::Impl {
    ServerOptions opt;
    // Open connections, the least recently active first. Declared before the
    // event loop, whose end destroys the sessions still waiting in it.
    std::list<Session*> sessions;
    std::size_t open = 0;  // sessions not closed
    std::size_t max_connections = 1;
    bool trim_pending = false;  // a large request was read: free its room after it
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer pass_timer{io};
    asio::steady_timer accept_timer{io};  // the pause after a failed accept
    asio::steady_timer sweep_timer{io};   // closes connections past their deadline
    asio::signal_set signals{io};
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

    Impl(ServerOptions o, Dispatcher& operations)
        : opt(std::move(o)),
          peers(opt.allowed_peers),
          ops(operations),
          reader(CodecLimits{opt.body_limit, opt.max_depth}) {}

    // The connection cap: max_connections when set, but never more than the
    // descriptors free below the soft limit less a reserve for the files and
    // programs the operations open. Only reads the limit (a server program
    // raises it once when it starts: raise_descriptor_limit()).
    std::size_t connection_cap() const {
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

    void bind();
    void accept();
    void accept_later(std::chrono::milliseconds pause);
    void arm_pass_timer();
    void arm_sweep_timer();
    // Closes the connection that has waited for (the rest of) a request the
    // longest, else the one that began answering first; false when none is
    // open.
    bool shed();
    // After every request and on the pass timer: after a large request,
    // gives the heap's free pages back; then runs the pass hook.
    void pass() {
        if (trim_pending) {
            trim_pending = false;
#if defined(__GLIBC__)
            ::malloc_trim(0);
#endif
        }
        if (pass_hook) pass_hook();
    }
    // Opens a turn for the request about to be handled, when none is open.
    void open_turn() {
        if (turn_open || !turn_end) return;
        turn_open = true;
        if (turn_begin) turn_begin();
        // Runs after the handlers already waiting, those of the requests
        // that arrived together with this one.
        asio::post(io, [this] { close_turn(); });
    }
    void close_turn() {
        turn_open = false;
        turn_end();
        std::vector<std::function<void()>> answers;
        answers.swap(held);
        for (auto& write : answers) write();
    }
    // Runs `write` once the turn of the answer's request has ended.
    void after_turn(std::function<void()> write) {
        if (turn_open)
            held.push_back(std::move(write));
        else
            write();
    }
    std::string dispatch(const std::string& body);
};

// ------------------------------------------------------------------ session

namespace {

// One connection. Its deadline (idle timeout while reading or writing, a
// short one while draining, the request timeout once a request has begun to
// arrive) is kept as a time point that the server's sweep checks, so no timer
// is armed per request.
class Session : public std::enable_shared_from_this<Session> {
public:
    enum class State { Reading, Writing, Draining, Closed };

    Session(Server::Impl& srv, tcp::socket socket) : srv_(srv), socket_(std::move(socket)) {
        srv_.sessions.push_back(this);
        pos_ = std::prev(srv_.sessions.end());
        ++srv_.open;
    }
    ~Session() {
        if (state_ != State::Closed) --srv_.open;
        srv_.sessions.erase(pos_);
    }

    void start() {
        buffer_.reserve(16 * 1024);  // a usual request arrives in one receive call
        buffer_.max_size(kHeaderLimit);  // the body goes past it, into request_body_
        // Writes that would wait return at once (see write_answer).
        beast::error_code ignored;
        socket_.non_blocking(true, ignored);
        read();
    }

    State state() const { return state_; }

    // The sweep's check: closes the connection past its deadline; a request
    // that has begun to arrive since the last check gets the request timeout.
    void check(std::chrono::steady_clock::time_point now) {
        if (state_ == State::Closed) return;
        if (deadline_ <= now) return close();
        if (state_ == State::Reading && !request_begun_ && (buffer_.size() != 0 || parser_->got_some())) {
            request_begun_ = true;
            deadline_ = std::min(deadline_, now + srv_.opt.request_timeout);
        }
    }

    void close() {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        --srv_.open;
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
        release_request();  // a write in progress may still point into the others
    }

    std::size_t buffer_bytes() const {
        return buffer_.capacity() + request_body_.capacity() + res_.body().capacity() + body_.capacity() +
               scratch_.capacity();
    }

private:
    // Marks activity: the session moves to the end of the server's list.
    void touch(State state, std::chrono::steady_clock::duration allowed) {
        state_ = state;
        deadline_ = std::chrono::steady_clock::now() + allowed;
        srv_.sessions.splice(srv_.sessions.end(), srv_.sessions, pos_);
    }

    // A request or an answer that was large leaves no large buffer behind
    // on a connection waiting for its next request.
    void release_room() {
        release_request();
        if (body_.capacity() > kKeptRoom) std::string().swap(body_);
        if (res_.body().capacity() > kKeptRoom) std::string().swap(res_.body());
    }

    void release_request() {
        if (request_body_.capacity() <= kKeptRoom) return;
        if (request_body_.capacity() > kTrimAfter) srv_.trim_pending = true;
        std::string().swap(request_body_);
    }

    void read() {
        release_room();
        parser_.emplace(request_body_);
        parser_->body_limit(srv_.opt.body_limit);
        request_begun_ = false;
        touch(State::Reading, srv_.opt.idle_timeout);
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        if (state_ == State::Closed) return;
        if (!ec) return handle(*parser_);
        if (ec == http::error::body_limit)
            return reply_error(http::status::payload_too_large, "Request body over the limit");
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            if (parser_->is_header_done())  // chunk-size lines, extensions and trailers
                return reply_error(http::status::payload_too_large, "Request framing over the limit");
            return reply_error(http::status::request_header_fields_too_large, "Request header over the limit");
        }
        if (parser_->refused_transfer_coding())
            return reply_error(http::status::not_implemented, "Transfer coding not supported");
        const bool http_error = &ec.category() == &http::make_error_code(http::error::bad_method).category();
        if (http_error && ec != http::error::end_of_stream && ec != http::error::partial_message)
            return reply_error(http::status::bad_request, "Bad request");
        close();  // end of stream, reset, ...
    }

    void handle(const RequestReader& req) {
        const bool usual = req.method() == http::verb::post && req.target() == "/RPC2" && req.version() == 11 &&
                           !req.content_encoding();
        // The usual answer: its header is written here, in the bytes the
        // general path below would give it.
        if (usual) return write_answer(srv_.dispatch(req.body()), req.keep_alive());
        res_ = {};
        res_.version(req.version());
        res_.keep_alive(req.keep_alive());
        res_.set(http::field::server, "lumoreport");
        if (req.method() != http::verb::post || req.target() != "/RPC2") {
            res_.result(http::status::not_found);
            res_.set(http::field::content_type, "text/plain");
            res_.body() = "No such page";
        } else if (const std::string* enc = req.content_encoding();
                   enc && !enc->empty() && !beast::iequals(*enc, "identity")) {
            res_.result(http::status::not_implemented);
            res_.reason("encoding " + quote(*enc) + " not supported");
            res_.keep_alive(false);
        } else if (req.version() == 11) {
            return write_answer(srv_.dispatch(req.body()), req.keep_alive());
        } else {
            res_.result(http::status::ok);
            res_.set(http::field::content_type, "text/xml");
            res_.body() = srv_.dispatch(req.body());
        }
        res_.prepare_payload();
        srv_.after_turn([self = shared_from_this()] {
            if (self->state_ != State::Closed) self->write(true);
        });
    }

    // A 200 answer to an HTTP/1.1 request, header and body in one gathered write.
    void write_answer(std::string body, bool keep_alive) {
        head_.clear();
        head_ += "HTTP/1.1 200 OK\r\n";
        if (!keep_alive) head_ += "Connection: close\r\n";
        head_ += "Server: lumoreport\r\nContent-Type: text/xml\r\nContent-Length: ";
        head_ += std::to_string(body.size());
        head_ += "\r\n\r\n";
        body_ = std::move(body);
        keep_alive_ = keep_alive;
        touch(State::Writing, srv_.opt.idle_timeout);
        srv_.after_turn([self = shared_from_this()] { self->send_answer(); });
    }

    void send_answer() {
        if (state_ == State::Closed) return;
        // An answer usually fits the socket's send buffer: written at once,
        // the connection goes on to its next request without a round through
        // the event loop. What does not fit is written as the socket takes it.
        beast::error_code ec;
        const std::size_t sent =
            socket_.write_some(std::array<asio::const_buffer, 2>{asio::buffer(head_), asio::buffer(body_)}, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
        } else if (ec || sent == head_.size() + body_.size()) {
            return on_write(ec, true);
        }
        const std::size_t in_head = std::min(sent, head_.size());
        const std::array<asio::const_buffer, 2> rest{asio::buffer(head_) + in_head,
                                                     asio::buffer(body_) + (sent - in_head)};
        asio::async_write(socket_, rest, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_write(ec, true);
        });
    }

    void reply_error(http::status status, const char* text) {
        res_ = {};
        res_.version(11);
        res_.result(status);
        res_.set(http::field::server, "lumoreport");
        res_.set(http::field::content_type, "text/plain");
        res_.body() = text;
        res_.keep_alive(false);
        res_.prepare_payload();
        write(false);
    }

    // after_request: the pass hook runs once the response is written. Header
    // and body leave in one gathered write.
    void write(bool after_request) {
        keep_alive_ = res_.keep_alive();
        if (parser_->method() == http::verb::head) {  // the header alone, as it would be for a GET
            const std::size_t length = res_.body().size();
            res_.body().clear();
            res_.content_length(length);
        }
        touch(State::Writing, srv_.opt.idle_timeout);
        http::async_write(socket_, res_,
                          [self = shared_from_this(), after_request](beast::error_code ec, std::size_t) {
                              self->on_write(ec, after_request);
                          });
    }

    void on_write(beast::error_code ec, bool after_request) {
        if (state_ == State::Closed)
            ;
        else if (!ec && keep_alive_)
            read();
        else if (!ec && !after_request)
            drain();
        else
            close();
        if (after_request) srv_.pass();
    }

    // After refusing a request: stop sending and read what the client still
    // sends (for a while), so that it gets to read the answer rather than a
    // reset connection.
    void drain() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        if (scratch_.empty()) scratch_.resize(64 * 1024);
        touch(State::Draining, std::chrono::seconds(10));
        socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->state_ == State::Closed) return;
            if (ec)
                self->close();
            else
                self->drain();
        });
    }

    Server::Impl& srv_;
    tcp::socket socket_;
    std::list<Session*>::iterator pos_;
    State state_ = State::Reading;
    std::chrono::steady_clock::time_point deadline_;
    bool request_begun_ = false;  // the sweep has seen bytes of the request being read
    beast::flat_buffer buffer_;
    std::string request_body_;  // the body of the request being read
    std::optional<RequestReader> parser_;
    http::response<http::string_body> res_;
    std::string head_, body_;  // the usual answer (write_answer)
    bool keep_alive_ = false;  // of the answer being written
    std::vector<char> scratch_;
};

}  // namespace

// ------------------------------------------------------------------- server

void Server::Impl::bind() {
    tcp::endpoint ep;
    if (opt.host.empty()) {
        ep = tcp::endpoint(tcp::v4(), opt.port);
    } else {
        beast::error_code ec;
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
    beast::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " +
                      ep.address().to_string() + " port " + std::to_string(ep.port()));
}

void Server::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            // Out of descriptors: give the longest-idle connection's to the
            // waiting client. Otherwise pause, as the listening socket stays
            // readable and an immediate retry would only spin.
            const bool out_of_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
            if (out_of_descriptors && shed())
                accept();
            else
                accept_later(std::chrono::milliseconds(50));
            return;
        }
        beast::error_code pec;
        const auto peer = socket.remote_endpoint(pec);
        if (pec || !peers.allows(peer.data())) {
            beast::error_code ignored;
            socket.close(ignored);
            if (opt.on_refused) opt.on_refused(pec ? std::string("?") : peer.address().to_string());
        } else {
            if (open >= max_connections) shed();
            socket.set_option(tcp::no_delay(true), pec);
            std::make_shared<Session>(*this, std::move(socket))->start();
        }
        accept();
    });
}

void Server::Impl::accept_later(std::chrono::milliseconds pause) {
    accept_timer.expires_after(pause);
    accept_timer.async_wait([this](beast::error_code ec) {
        if (!ec) accept();
    });
}

bool Server::Impl::shed() {
    // The list runs from the least recently active: a connection waiting for
    // a request (or the rest of one) since the longest, or draining, first.
    Session* oldest = nullptr;
    for (Session* s : sessions) {
        const Session::State state = s->state();
        if (state == Session::State::Reading || state == Session::State::Draining) {
            s->close();
            return true;
        }
        if (!oldest && state == Session::State::Writing) oldest = s;
    }
    if (!oldest) return false;
    oldest->close();
    return true;
}

void Server::Impl::arm_sweep_timer() {
    const auto period = std::clamp<std::chrono::steady_clock::duration>(
        std::min<std::chrono::steady_clock::duration>(opt.idle_timeout, opt.request_timeout) / 4,
        std::chrono::milliseconds(10), std::chrono::seconds(1));
    sweep_timer.expires_after(period);
    sweep_timer.async_wait([this](beast::error_code ec) {
        if (ec) return;
        const auto now = std::chrono::steady_clock::now();
        for (Session* s : sessions) s->check(now);
        arm_sweep_timer();
    });
}

void Server::Impl::arm_pass_timer() {
    pass_timer.expires_after(opt.pass_interval);
    pass_timer.async_wait([this](beast::error_code ec) {
        if (ec) return;
        arm_pass_timer();
        pass();
    });
}

std::string Server::Impl::dispatch(const std::string& body) {
    open_turn();
    return ops.answer(reader, body);
}

Server::Server(ServerOptions options, Dispatcher& operations)
    : impl_(std::make_unique<Impl>(std::move(options), operations)) {
    std::signal(SIGPIPE, SIG_IGN);
    impl_->bind();
    if (!impl_->opt.stop_signals.empty()) {
        for (int sig : impl_->opt.stop_signals) impl_->signals.add(sig);
        impl_->signals.async_wait([this](beast::error_code ec, int) {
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
    try {
        impl_->io.run();
    } catch (...) {
        impl_->stopped = true;
        throw;
    }
}

void Server::stop() {
    impl_->stopped = true;
    impl_->io.stop();
}

std::size_t Server::connection_buffer_bytes() const {
    std::size_t n = 0;
    for (const Session* s : impl_->sessions) n += s->buffer_bytes();
    return n;
}

}  // namespace rpc
