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
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/read_size.hpp>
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

// The bytes of a request's header, and of its chunk extensions and trailers
// together (with anything a chunk-size line holds beyond its digits), at
// most; the connection's read buffer holds no more than this beside the body.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A buffer holding more room than this when its connection waits for the
// next request gives it back.
constexpr std::size_t kKeptRoom = 64 * 1024;
// A body that may grow past this many bytes is read beyond them only once it
// is admitted to the shared bound on request-body memory (ServerOptions::
// body_memory); up to them every request is read at once.
constexpr std::size_t kSmallBody = 64 * 1024;
// After a request whose body of more than this many bytes arrived, the
// sweep gives the heap's free pages back.
constexpr std::size_t kTrimAfter = 1024 * 1024;

// The bytes of a request body. Its room grows with realloc(), which moves a
// large block by remapping its pages rather than copying them (and touching
// fresh ones); `held` follows the room.
class BodyText {
public:
    explicit BodyText(std::size_t& held) : held_(held) {}
    ~BodyText() { release(); }
    BodyText(const BodyText&) = delete;
    BodyText& operator=(const BodyText&) = delete;

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return room_; }
    void clear() { size_ = 0; }
    // Room for `n` bytes at least; throws std::bad_alloc when there is none.
    void reserve(std::size_t n) {
        if (n <= room_) return;
        void* p = std::realloc(data_, n);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        held_ += n - room_;
        room_ = n;
    }
    // Within the room reserved.
    void append(const char* s, std::size_t n) {
        std::memcpy(data_ + size_, s, n);
        size_ += n;
    }
    void release() {
        std::free(data_);
        held_ -= room_;
        data_ = nullptr;
        size_ = room_ = 0;
    }

private:
    std::size_t& held_;
    char* data_ = nullptr;
    std::size_t size_ = 0, room_ = 0;
};

// The parts of a request the server answers by; the other fields are read
// but not kept. One per request; the body goes into a text the connection
// keeps, so that its room is reused. The body's room grows with the bytes
// that arrive (at most doubling, never past the length the request may
// have).
class RequestReader final : public http::basic_parser<true> {
public:
    RequestReader(BodyText& body, std::size_t body_limit) : body_(body), cap_(body_limit) {
        body_.clear();
        header_limit(kHeaderLimit);
        this->body_limit(body_limit);
        eager(true);
    }

    // Parses what `data` holds of the request, as basic_parser::put, and
    // refuses the request (header_limit) once its framing passes the limit.
    std::size_t feed(asio::const_buffer data, beast::error_code& ec) {
        const std::size_t body_before = body_.size();
        const std::size_t used = put(data, ec);
        framing_ += used - (body_.size() - body_before);
        if (framing_ > kHeaderLimit + chunk_lines_ && (!ec || ec == http::error::need_more))
            ec = http::error::header_limit;
        return used;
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
    std::string_view body() const { return body_.view(); }
    // The request named a transfer coding other than one "chunked".
    bool refused_transfer_coding() const { return refused_coding_; }
    // The most bytes the body can hold: its declared length, else the body
    // limit. Only once the header is read.
    std::size_t possible_body() const {
        const auto length = content_length();
        return length && *length < cap_ ? static_cast<std::size_t>(*length) : cap_;
    }

private:
    void on_request_impl(http::verb method, beast::string_view, beast::string_view target, int version,
                         beast::error_code&) override {
        method_ = method;
        target_.assign(target.data(), target.size());
        version_ = static_cast<unsigned>(version);
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field name, beast::string_view, beast::string_view value, beast::error_code&) override {
        if (header_done_) return;  // a trailer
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
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
        if (length && *length < cap_) cap_ = static_cast<std::size_t>(*length);
    }
    std::size_t on_body_impl(beast::string_view s, beast::error_code& ec) override { return put_body(s, ec); }
    // A chunk's size line and the line end after its data are framing that
    // does not count against the limit: the bytes read stay in proportion
    // to the body's. What the line holds besides the digits (extensions,
    // leading zeros) counts, as do the trailers.
    void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code&) override {
        if (size == 0) return;
        std::size_t line = 5;  // a digit, the line's end, the end of the chunk's data
        for (; size > 0xf; size >>= 4) ++line;
        chunk_lines_ += line;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, beast::error_code& ec) override {
        return put_body(s, ec);
    }
    void on_finish_impl(beast::error_code&) override {}

    // The parser keeps the body within the body limit.
    std::size_t put_body(beast::string_view s, beast::error_code&) {
        if (s.size() > body_.capacity() - body_.size())
            body_.reserve(std::max(body_.size() + s.size(), std::min(cap_, body_.capacity() * 2)));
        body_.append(s.data(), s.size());
        return s.size();
    }

    BodyText& body_;
    std::size_t cap_;
    http::verb method_ = http::verb::unknown;
    std::string target_;
    unsigned version_ = 11;
    bool has_encoding_ = false, has_connection_ = false;
    bool header_done_ = false, has_coding_ = false, refused_coding_ = false;
    std::size_t framing_ = 0;      // bytes read that are not the body's
    std::size_t chunk_lines_ = 0;  // of them, the chunks' size lines at their shortest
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
    bool trim_pending = false;  // a large request arrived: the sweep frees its room
    std::atomic<std::size_t> trims{0};
    // Room the request bodies hold, and the most they held at once.
    std::size_t body_bytes = 0;
    std::atomic<std::size_t> body_bytes_peak{0};
    // Of opt.body_memory, the bytes promised to the large bodies being read:
    // each admitted body has its whole possible size, so it can always
    // finish.
    std::size_t body_reserved = 0;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer pass_timer{io};
    asio::steady_timer accept_timer{io};  // the pause after a failed accept
    asio::steady_timer sweep_timer{io};   // closes connections past their deadline
    asio::signal_set signals{io};
    // The bodies waiting for room, first come first admitted. Declared after
    // the event loop: their sockets end before it.
    std::deque<std::shared_ptr<Session>> body_waiting;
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
    // Closes the reading or draining connection gone longest without a byte
    // in, else the one that began answering first; false when none is open.
    bool shed();
    // After every request and on the pass timer.
    void pass() {
        if (pass_hook) pass_hook();
    }
    // On the sweep timer: after a large request, gives the heap's free
    // pages back (once for any number of requests).
    void trim() {
        if (!trim_pending) return;
        trim_pending = false;
        ++trims;
#if defined(__GLIBC__)
        ::malloc_trim(0);
#endif
    }
    // `size` more bytes of body memory fit the bound (or nothing is
    // promised, so that any body can be read).
    bool body_fits(std::size_t size) const { return body_reserved == 0 || body_reserved + size <= opt.body_memory; }
    // Promises `size` bytes of body memory when no body waits before it and
    // they fit.
    bool reserve_body(std::size_t size) {
        if (!body_waiting.empty() || !body_fits(size)) return false;
        body_reserved += size;
        return true;
    }
    // Gives back a promise and admits the bodies waiting that now fit.
    void release_body(std::size_t size);
    void note_body_bytes() {
        if (body_bytes > body_bytes_peak.load(std::memory_order_relaxed))
            body_bytes_peak.store(body_bytes, std::memory_order_relaxed);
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
    std::string dispatch(std::string_view body);
};

// ------------------------------------------------------------------ session

namespace {

// One connection. Its deadline (idle timeout while reading or writing, one
// deadline from the refusal while draining, the request timeout once a
// request has begun to arrive) is kept as a time point that the server's
// sweep checks, so no timer is armed per request. Every byte that arrives
// and every change of state moves it to the end of the server's list.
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
    // A connection the server holds back (waiting for body memory) is not
    // checked: the time it waits is added to its deadline once it goes on.
    void check(std::chrono::steady_clock::time_point now) {
        if (state_ == State::Closed || waiting_) return;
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
        if (waiting_) {
            waiting_ = false;
            auto& queue = srv_.body_waiting;
            const auto it = std::find_if(queue.begin(), queue.end(), [this](const auto& s) { return s.get() == this; });
            // The queue may hold the last reference: the session ends once
            // the event loop is back in charge.
            asio::post(srv_.io, [keep = std::move(*it)] {});
            queue.erase(it);
        }
    }

    // Admitted to the body memory it waited for: reads on.
    void admit(std::size_t reserved) {
        reserved_ = reserved;
        waiting_ = false;
        deadline_ += std::chrono::steady_clock::now() - waiting_since_;
        asio::post(srv_.io, [self = shared_from_this()] {
            if (self->state_ != State::Closed) self->guarded([&] { self->parse(); });
        });
    }
    // The body memory it waits for.
    std::size_t wanted() const { return parser_->possible_body(); }

    std::size_t buffer_bytes() const {
        return buffer_.capacity() + request_body_.capacity() + res_.body().capacity() + body_.capacity() +
               scratch_.capacity();
    }

private:
    // Marks a change of state: the session moves to the end of the server's list.
    void touch(State state, std::chrono::steady_clock::duration allowed) {
        state_ = state;
        deadline_ = std::chrono::steady_clock::now() + allowed;
        arrived();
    }
    // Bytes arrived: the session moves to the end of the server's list.
    void arrived() { srv_.sessions.splice(srv_.sessions.end(), srv_.sessions, pos_); }

    // Runs one step of the connection's work. An allocation that fails ends
    // this connection alone, with a 503 when one can still be sent.
    template <class F>
    void guarded(F&& step) {
        try {
            step();
        } catch (const std::bad_alloc&) {
            release_room();
            try {
                reply_error(http::status::service_unavailable, "Out of memory");
            } catch (const std::bad_alloc&) {
                close();
            }
        }
    }

    // A request or an answer that was large leaves no large buffer behind
    // on a connection waiting for its next request.
    void release_room() {
        release_request();
        if (body_.capacity() > kKeptRoom) std::string().swap(body_);
        if (res_.body().capacity() > kKeptRoom) std::string().swap(res_.body());
    }

    // Gives back the request body's memory, and its promise of more.
    void release_request() {
        if (reserved_ != 0) srv_.release_body(std::exchange(reserved_, 0));
        if (request_body_.size() > kTrimAfter) srv_.trim_pending = true;
        if (request_body_.capacity() > kKeptRoom) request_body_.release();
    }

    void read() {
        release_room();
        parser_.emplace(request_body_, srv_.opt.body_limit);
        request_begun_ = false;
        touch(State::Reading, srv_.opt.idle_timeout);
        parse();
    }

    // Parses what has arrived; reads more while the request is not whole.
    // A body that may grow past kSmallBody goes on past it only with the
    // body memory it may need promised; until then the connection waits
    // (the kernel holds what its client sends meanwhile).
    void parse() {
        if (buffer_.size() != 0) {
            if (reserved_ == 0 && parser_->is_header_done() &&
                request_body_.size() + buffer_.size() > kSmallBody && parser_->possible_body() > kSmallBody) {
                if (!srv_.reserve_body(parser_->possible_body())) return wait_for_memory();
                reserved_ = parser_->possible_body();
            }
            beast::error_code ec;
            buffer_.consume(parser_->feed(buffer_.data(), ec));
            srv_.note_body_bytes();
            if (ec && ec != http::error::need_more) return on_read(ec);
            if (parser_->is_done()) return on_read({});
        }
        const std::size_t room = beast::read_size(buffer_, 65536);
        if (room == 0) return on_read(http::error::buffer_overflow);
        socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (self->state_ == State::Closed) return;
            if (ec) return self->close();  // end of stream, reset, ...
            self->buffer_.commit(n);
            self->arrived();
            self->guarded([&] { self->parse(); });
        });
    }

    void wait_for_memory() {
        waiting_ = true;
        waiting_since_ = std::chrono::steady_clock::now();
        arrived();  // held back by the server, not idle
        srv_.body_waiting.push_back(shared_from_this());
    }

    void on_read(beast::error_code ec) {
        if (!ec) return handle(*parser_);
        if (ec == http::error::body_limit)
            return reply_error(http::status::payload_too_large, "Request body over the limit");
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            if (parser_->is_header_done())  // chunk extensions, trailers
                return reply_error(http::status::payload_too_large, "Request framing over the limit");
            return reply_error(http::status::request_header_fields_too_large, "Request header over the limit");
        }
        if (parser_->refused_transfer_coding())
            return reply_error(http::status::not_implemented, "Transfer coding not supported");
        reply_error(http::status::bad_request, "Bad request");
    }

    void handle(const RequestReader& req) {
        const bool usual = req.method() == http::verb::post && req.target() == "/RPC2" && req.version() == 11 &&
                           !req.content_encoding();
        // The usual answer: its header is written here, in the bytes the
        // general path below would give it.
        if (usual) return write_answer(dispatch(req.body()), req.keep_alive());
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
            return write_answer(dispatch(req.body()), req.keep_alive());
        } else {
            res_.result(http::status::ok);
            res_.set(http::field::content_type, "text/xml");
            res_.body() = dispatch(req.body());
        }
        release_request();
        res_.prepare_payload();
        srv_.after_turn([self = shared_from_this()] {
            if (self->state_ != State::Closed) self->guarded([&] { self->write(true); });
        });
    }

    // The answer to a request body; the body's memory is given back at once.
    std::string dispatch(std::string_view body) {
        std::string answer = srv_.dispatch(body);
        release_request();
        return answer;
    }

    // Answers are written two ways. The usual one (a 200 to an HTTP/1.1
    // POST on /RPC2, nearly every request) leaves as a header built here and
    // the body in one gathered write, often at once without a round through
    // the event loop; Beast's serializer writes the rare others (404, 413,
    // 431, 501, 503, HTTP/1.0, HEAD), whose header fields, reasons and
    // keep-alive rules vary. The answer-header test holds both to their bytes.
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
        srv_.after_turn([self = shared_from_this()] { self->guarded([&] { self->send_answer(); }); });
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
        guarded([&] {
            if (state_ == State::Closed)
                ;
            else if (!ec && keep_alive_)
                read();
            else if (!ec && !after_request)
                drain();
            else
                close();
        });
        if (after_request) srv_.pass();
    }

    // After refusing a request: stop sending and read what the client still
    // sends, so that it gets to read the answer rather than a reset
    // connection; for 10 seconds from the refusal at most (or the request
    // timeout when shorter), however the client keeps sending.
    void drain() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        if (scratch_.empty()) scratch_.resize(64 * 1024);
        touch(State::Draining, std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(10),
                                                                             srv_.opt.request_timeout));
        drain_more();
    }

    void drain_more() {
        socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->state_ == State::Closed) return;
            if (ec) return self->close();
            self->arrived();
            self->drain_more();
        });
    }

    Server::Impl& srv_;
    tcp::socket socket_;
    std::list<Session*>::iterator pos_;
    State state_ = State::Reading;
    std::chrono::steady_clock::time_point deadline_;
    bool request_begun_ = false;  // the sweep has seen bytes of the request being read
    bool waiting_ = false;        // for body memory, since waiting_since_
    std::chrono::steady_clock::time_point waiting_since_;
    std::size_t reserved_ = 0;  // body memory promised to the request being read
    beast::flat_buffer buffer_;
    BodyText request_body_{srv_.body_bytes};  // the body of the request being read
    std::optional<RequestReader> parser_;
    http::response<http::string_body> res_;
    std::string head_, body_;  // the usual answer (write_answer)
    bool keep_alive_ = false;  // of the answer being written
    std::vector<char> scratch_;
};

}  // namespace

void Server::Impl::release_body(std::size_t size) {
    body_reserved -= size;
    while (!body_waiting.empty()) {
        Session& next = *body_waiting.front();
        const std::size_t wanted = next.wanted();
        if (!body_fits(wanted)) break;
        body_reserved += wanted;
        next.admit(wanted);
        body_waiting.pop_front();
    }
}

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
            try {
                std::make_shared<Session>(*this, std::move(socket))->start();
            } catch (const std::bad_alloc&) {  // the connection is closed; the server goes on
            }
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
    // The list runs from the least recently active: the connection gone
    // longest without a byte in (or a change of state) first.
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
        trim();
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

std::string Server::Impl::dispatch(std::string_view body) {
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

std::size_t Server::body_bytes_peak() const { return impl_->body_bytes_peak.load(); }

std::size_t Server::heap_trims() const { return impl_->trims.load(); }

std::size_t Server::connection_buffer_bytes() const {
    std::size_t n = 0;
    for (const Session* s : impl_->sessions) n += s->buffer_bytes();
    return n;
}

}  // namespace rpc
