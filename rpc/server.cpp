#include "rpc/server.h"

#include <sys/resource.h>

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

// The parts of a request the server answers by; the other fields are read
// but not kept. One per request; the body goes into a text the connection
// keeps, so that its room is reused.
class RequestReader final : public http::basic_parser<true> {
public:
    explicit RequestReader(std::string& body) : body_(body) { body_.clear(); }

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

private:
    void on_request_impl(http::verb method, beast::string_view, beast::string_view target, int version,
                         beast::error_code&) override {
        method_ = method;
        target_.assign(target.data(), target.size());
        version_ = static_cast<unsigned>(version);
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field name, beast::string_view, beast::string_view value, beast::error_code&) override {
        if (name == http::field::content_encoding && !has_encoding_) {
            has_encoding_ = true;
            encoding_.assign(value.data(), value.size());
        } else if (name == http::field::connection && !has_connection_) {
            has_connection_ = true;
            connection_.assign(value.data(), value.size());
        }
    }
    void on_header_impl(beast::error_code&) override {}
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
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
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
    std::string encoding_, connection_;
};

}  // namespace

namespace {
class Session;
}

struct Server::Impl {
    ServerOptions opt;
    // Open connections, the least recently active first. Declared before the
    // event loop, whose end destroys the sessions still waiting in it.
    std::list<Session*> sessions;
    std::size_t max_connections = 0;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer pass_timer{io};
    asio::steady_timer accept_timer{io};  // the pause after a failed accept
    asio::steady_timer sweep_timer{io};   // closes connections past their deadline
    asio::signal_set signals{io};
    PeerFilter peers;
    Dispatcher own_ops;  // the table when the server was given none
    Dispatcher* ops = &own_ops;
    std::function<void()> pass_hook;
    std::function<void()> turn_begin, turn_end;
    bool turn_open = false;
    std::vector<std::function<void()>> held;  // answers waiting for the turn's end
    std::atomic<bool> stopped{false};
    DocumentReader reader;  // one for every request: its buffers are reused

    explicit Impl(ServerOptions o)
        : opt(std::move(o)), peers(opt.allowed_peers), reader(CodecLimits{opt.body_limit, opt.max_depth}) {
        max_connections = opt.max_connections ? opt.max_connections : connection_cap();
    }

    // Raises the soft descriptor limit to the hard one and leaves room below
    // it for the files and programs the operations open.
    static std::size_t connection_cap() {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 960;
        if (lim.rlim_cur < lim.rlim_max) {
            rlimit raised{lim.rlim_max, lim.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
        }
        if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > (rlim_t{1} << 20)) return std::size_t{1} << 20;
        const auto n = static_cast<std::size_t>(lim.rlim_cur);
        return n > 256 ? n - 64 : std::max<std::size_t>(n / 2, 1);
    }

    void bind();
    void accept();
    void accept_later(std::chrono::milliseconds pause);
    void arm_pass_timer();
    void arm_sweep_timer();
    // Closes the longest-idle connection that waits for a request and has
    // nothing of one yet; false when there is none.
    bool shed_idle();
    void run_pass_hook() {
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
// short one while draining) is kept as a time point that the server's sweep
// checks, so no timer is armed per request.
class Session : public std::enable_shared_from_this<Session> {
public:
    enum class State { Reading, Writing, Draining, Closed };

    Session(Server::Impl& srv, tcp::socket socket) : srv_(srv), socket_(std::move(socket)) {
        srv_.sessions.push_back(this);
        pos_ = std::prev(srv_.sessions.end());
    }
    ~Session() { srv_.sessions.erase(pos_); }

    void start() {
        buffer_.reserve(16 * 1024);  // a usual request arrives in one receive call
        // Writes that would wait return at once (see write_answer).
        beast::error_code ignored;
        socket_.non_blocking(true, ignored);
        read();
    }

    State state() const { return state_; }
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

    // Waiting for a request with no byte of it received or pending.
    bool idle() const {
        if (state_ != State::Reading || buffer_.size() != 0 || (parser_ && parser_->got_some())) return false;
        beast::error_code ec;
        const std::size_t pending = socket_.available(ec);
        return !ec && pending == 0;
    }

    void close() {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

private:
    // Marks activity: the session moves to the end of the server's list.
    void touch(State state, std::chrono::steady_clock::duration allowed) {
        state_ = state;
        deadline_ = std::chrono::steady_clock::now() + allowed;
        srv_.sessions.splice(srv_.sessions.end(), srv_.sessions, pos_);
    }

    void read() {
        // A body that was large leaves no large buffer behind on an idle connection.
        if (request_body_.capacity() > (std::size_t{1} << 16)) std::string().swap(request_body_);
        parser_.emplace(request_body_);
        parser_->body_limit(srv_.opt.body_limit);
        parser_->header_limit(64 * 1024);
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
        if (ec == http::error::header_limit)
            return reply_error(http::status::request_header_fields_too_large, "Request header over the limit");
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
        if (after_request) srv_.run_pass_hook();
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
            if (out_of_descriptors && shed_idle())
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
            if (sessions.size() >= max_connections) shed_idle();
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

bool Server::Impl::shed_idle() {
    for (Session* s : sessions)
        if (s->idle()) {
            s->close();
            return true;
        }
    return false;
}

void Server::Impl::arm_sweep_timer() {
    const auto period = std::clamp<std::chrono::steady_clock::duration>(opt.idle_timeout / 4, std::chrono::milliseconds(10),
                                                                        std::chrono::seconds(1));
    sweep_timer.expires_after(period);
    sweep_timer.async_wait([this](beast::error_code ec) {
        if (ec) return;
        const auto now = std::chrono::steady_clock::now();
        for (Session* s : sessions)
            if (s->state() != Session::State::Closed && s->deadline() <= now) s->close();
        arm_sweep_timer();
    });
}

void Server::Impl::arm_pass_timer() {
    pass_timer.expires_after(opt.pass_interval);
    pass_timer.async_wait([this](beast::error_code ec) {
        if (ec) return;
        arm_pass_timer();
        run_pass_hook();
    });
}

std::string Server::Impl::dispatch(const std::string& body) {
    open_turn();
    return ops->answer(reader, body);
}

Server::Server(ServerOptions options, Dispatcher* operations) : impl_(std::make_unique<Impl>(std::move(options))) {
    if (operations) impl_->ops = operations;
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

void Server::add(Operation op) { impl_->ops->add(std::move(op)); }

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::set_pass_hook(std::function<void()> hook) { impl_->pass_hook = std::move(hook); }

void Server::set_tracer(Tracer tracer) { impl_->ops->set_tracer(std::move(tracer)); }

void Server::set_turn_hooks(std::function<void()> begin, std::function<void()> end) {
    impl_->turn_begin = std::move(begin);
    impl_->turn_end = std::move(end);
}

void Server::serve_forever() {
    if (impl_->stopped) return;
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

}  // namespace rpc
