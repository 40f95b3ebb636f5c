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
#include <sstream>
#include <string_view>
#include <utility>
#include <variant>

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
// A body that may grow past kSmallBody holds at most this many bytes before
// it is admitted: a connection waiting for room costs little more.
constexpr std::size_t kUnadmitted = 4 * 1024;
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
    // Gives back the room beyond the bytes held.
    void shrink() {
        if (size_ == 0) return release();
        if (size_ == room_) return;
        void* p = std::realloc(data_, size_);
        if (!p) return;
        data_ = static_cast<char*>(p);
        held_ -= room_ - size_;
        room_ = size_;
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
class Room;
}  // namespace

struct Server::Impl {
    ServerOptions opt;
    // Open connections, the one gone longest without progress (a byte in or
    // out) first. Declared before the event loop, whose end destroys the
    // sessions still waiting in it.
    std::list<Session*> sessions;
    // The bodies waiting for room, first come first admitted. A session is
    // here exactly while its state is Waiting; it is kept alive meanwhile by
    // its wait's timer.
    std::list<Session*> body_waiting;
    std::size_t open = 0;  // sessions not closed
    std::size_t max_connections = 1;
    bool trim_pending = false;  // a large request arrived: the sweep frees its room
    std::atomic<std::size_t> trims{0};
    // Room the request bodies hold, and the most they held at once.
    std::size_t body_bytes = 0;
    std::atomic<std::size_t> body_bytes_peak{0};
    // Of opt.body_memory: the bytes promised to the large bodies being read
    // (each admitted body has its whole possible size, so it can always
    // finish), and those of the answers waiting for their clients to read
    // them.
    std::size_t promised = 0;
    std::size_t answer_bytes = 0;
    bool ending = false;  // the server is being destroyed: nothing is admitted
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

    // Starts again what the event loop always has pending (an accept, the
    // sweep and the pass timer), whichever a failed allocation cut short: a
    // pending one is cancelled and started anew, so that each stays one.
    // False when an allocation fails again.
    bool resume() noexcept {
        try {
            beast::error_code ignored;
            acceptor.cancel(ignored);
            accept_later(std::chrono::milliseconds(10));
            arm_sweep_timer();
            arm_pass_timer();
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    void bind();
    void accept();
    void accept_later(std::chrono::milliseconds pause);
    void arm_pass_timer();
    void arm_sweep_timer();
    // Closes the connection gone longest without progress; one the server
    // holds back itself (waiting for room, or for its operation) only when
    // no other is left. False when none is open.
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
    // `size` more bytes of body memory fit the bound beside the promises and
    // the answers waiting. With nothing promised any body fits, so that one
    // can always be read: the answers are bounded apart (bound_answers).
    bool body_fits(std::size_t size) const {
        return promised == 0 || promised + answer_bytes + size <= opt.body_memory;
    }
    // The promise of `size` bytes of body memory; none when a body waits
    // before it or they do not fit.
    Room reserve_body(std::size_t size);
    // The room an answer of `size` bytes holds while its client reads it.
    Room hold_answer(std::size_t size);
    // While the answers waiting for their clients hold more than the bound,
    // closes the connections of those gone longest without progress, never
    // `keep`'s.
    void bound_answers(const Session* keep) noexcept;
    // Admits the bodies waiting, from the first, while they fit.
    void admit_waiting() noexcept;
    void note_body_bytes() {
        if (body_bytes > body_bytes_peak.load(std::memory_order_relaxed))
            body_bytes_peak.store(body_bytes, std::memory_order_relaxed);
    }
    // Opens a turn for the request about to be handled, when none is open.
    void open_turn() {
        if (turn_open || !turn_end) return;
        // Runs after the handlers already waiting, those of the requests
        // that arrived together with this one. Posted first: a turn is open
        // only with its end to come.
        asio::post(io, [this] { close_turn(); });
        turn_open = true;
        if (turn_begin) turn_begin();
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
    std::variant<std::string, PendingAnswer> dispatch(std::string_view body);
};

// ------------------------------------------------------------------ session

namespace {

// Room in the shared bound on memory (ServerOptions::body_memory): promised
// to a body being read, or held by an answer its client has yet to read. It
// belongs to the request: whatever ends it (its answer, a refusal, a
// timeout, an eviction, a closed connection, a failed allocation) gives the
// room back, and the bodies waiting that now fit are admitted.
class Room {
public:
    Room() = default;
    Room(Server::Impl& srv, std::size_t& total, std::size_t size) noexcept : srv_(&srv), total_(&total), size_(size) {
        *total_ += size_;
    }
    Room(Room&& o) noexcept
        : srv_(std::exchange(o.srv_, nullptr)), total_(std::exchange(o.total_, nullptr)), size_(o.size_) {}
    Room& operator=(Room&& o) noexcept {
        if (this != &o) {
            reset();
            srv_ = std::exchange(o.srv_, nullptr);
            total_ = std::exchange(o.total_, nullptr);
            size_ = o.size_;
        }
        return *this;
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    ~Room() { reset(); }

    explicit operator bool() const { return srv_ != nullptr; }
    void reset() noexcept {
        if (!srv_) return;
        *total_ -= size_;
        std::exchange(srv_, nullptr)->admit_waiting();
    }

private:
    Server::Impl* srv_ = nullptr;
    std::size_t* total_ = nullptr;
    std::size_t size_ = 0;
};

// One connection. Its deadline (the idle timeout while it waits for a
// request, the request timeout from a request's first byte and from an
// answer's last progress, one deadline from a refusal while draining) is a
// time point that the server's sweep checks, so no timer is armed per
// request. Every byte in or out moves it to the end of the server's list.
// The server holds a connection back in two states with a timer of their
// own: Waiting (for room for its body) and Answering (for an operation that
// answers later); neither counts as the client's idleness.
class Session : public std::enable_shared_from_this<Session> {
public:
    enum class State { Reading, Waiting, Answering, Writing, Draining, Closed };

    Session(Server::Impl& srv, tcp::socket socket) : srv_(srv), socket_(std::move(socket)) {
        srv_.sessions.push_back(this);
        pos_ = std::prev(srv_.sessions.end());
        ++srv_.open;
    }
    ~Session() {
        if (state_ == State::Waiting) srv_.body_waiting.erase(queued_);
        if (state_ != State::Closed) --srv_.open;
        srv_.sessions.erase(pos_);
    }

    void start() {
        buffer_.reserve(16 * 1024);  // a usual request arrives in one receive call
        buffer_.max_size(kHeaderLimit);  // the body goes past it, into request_body_
        // Writes that would wait return at once (see send_more).
        beast::error_code ignored;
        socket_.non_blocking(true, ignored);
        read();
    }

    State state() const { return state_; }
    // An answer of its waits for its client to read it.
    bool holds_answer() const { return static_cast<bool>(answer_room_); }

    // The sweep's check: closes the connection past its deadline; a request
    // that has begun to arrive since the last check gets the request timeout.
    // The states the server holds a connection in have timers of their own.
    void check(std::chrono::steady_clock::time_point now) {
        if (state_ == State::Closed || state_ == State::Waiting || state_ == State::Answering) return;
        if (deadline_ <= now) return close();
        if (state_ == State::Reading && !request_begun_ && (buffer_.size() != 0 || parser_->got_some())) {
            request_begun_ = true;
            deadline_ = std::min(deadline_, now + srv_.opt.request_timeout);
        }
    }

    void close() noexcept {
        if (state_ == State::Closed) return;
        const bool waited = state_ == State::Waiting;
        if (waited) srv_.body_waiting.erase(queued_);
        state_ = State::Closed;
        --srv_.open;
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
        if (waited) cancel_timer();  // an operation answering later is still seen to its end
        release_request();  // a write in progress may still point into the others
        answer_room_.reset();
        if (waited) srv_.admit_waiting();  // the queue's head may have been this one
    }

    // Admitted to the body memory it waited for: reads on once the event
    // loop is back in charge. The wait does not count against its request.
    void admit(Room room) noexcept {
        srv_.body_waiting.erase(queued_);
        state_ = State::Reading;
        room_ = std::move(room);
        deadline_ += std::chrono::steady_clock::now() - waiting_since_;
        cancel_timer();
    }
    // The body memory it waits for.
    std::size_t wanted() const { return parser_->possible_body(); }

    std::size_t buffer_bytes() const {
        return buffer_.capacity() + request_body_.capacity() + res_.body().capacity() + head_.capacity() +
               body_.capacity() + scratch_.capacity();
    }

private:
    // Marks a change of state: the session moves to the end of the server's list.
    void touch(State state, std::chrono::steady_clock::duration allowed) {
        state_ = state;
        deadline_ = std::chrono::steady_clock::now() + allowed;
        progressed();
    }
    // Bytes went in or out: the session moves to the end of the server's list.
    void progressed() { srv_.sessions.splice(srv_.sessions.end(), srv_.sessions, pos_); }

    // Runs `then` on this session once `after` has passed, or once the timer
    // is cancelled (it tells the two apart by the session's state).
    void arm_timer(std::chrono::steady_clock::duration after, void (Session::*then)()) {
        if (!timer_) timer_.emplace(socket_.get_executor());
        timer_->expires_after(after);
        timer_->async_wait([self = shared_from_this(), then](beast::error_code) { ((*self).*then)(); });
    }

    void cancel_timer() noexcept {
        if (!timer_) return;
        try {
            timer_->cancel();
        } catch (...) {  // its handler then runs at its time, and finds the state changed
        }
    }

    // Runs one step of the connection's work. An allocation that fails ends
    // this connection alone: with a 503 when no answer has begun to leave,
    // else at once.
    template <class F>
    void guarded(F&& step) {
        try {
            step();
            return;
        } catch (const std::bad_alloc&) {
        }
        release_room();
        if (state_ == State::Writing || state_ == State::Draining) return close();
        try {
            reply_error(http::status::service_unavailable, "Out of memory");
        } catch (const std::bad_alloc&) {
            close();
        }
    }

    // A request or an answer that was large leaves no large buffer behind
    // on a connection waiting for its next request.
    void release_room() noexcept {
        release_request();
        if (body_.capacity() > kKeptRoom) std::string().swap(body_);
        if (res_.body().capacity() > kKeptRoom) std::string().swap(res_.body());
    }

    // Gives back the request body's memory, and its promise of more.
    void release_request() noexcept {
        room_.reset();
        if (request_body_.size() > kTrimAfter) srv_.trim_pending = true;
        if (request_body_.capacity() > kKeptRoom) request_body_.release();
    }

    void read() {
        release_room();
        parser_.emplace(request_body_, srv_.opt.body_limit);
        request_begun_ = false;
        touch(State::Reading, srv_.opt.idle_timeout);
        // A request that came with the one just answered is read on the
        // loop's next turn, not one call deeper for each such request.
        if (buffer_.size() != 0)
            return asio::post(socket_.get_executor(), [self = shared_from_this()] {
                if (self->state_ == State::Reading) self->guarded([&] { self->parse(); });
            });
        parse();
    }

    // Parses what has arrived; reads more while the request is not whole.
    // A body that may grow past kSmallBody goes on past kUnadmitted bytes
    // only with the body memory it may need promised; until then the
    // connection waits (the kernel holds what its client sends meanwhile).
    void parse() {
        while (buffer_.size() != 0) {
            const bool header_done = parser_->is_header_done();
            if (!room_ && header_done && parser_->possible_body() > kSmallBody &&
                request_body_.size() + buffer_.size() > kUnadmitted) {
                Room room = srv_.reserve_body(parser_->possible_body());
                if (!room) return wait_for_memory();
                room_ = std::move(room);
            }
            // The header is parsed on its own: what follows it is body only
            // once the body's room has been looked at.
            parser_->eager(header_done);
            beast::error_code ec;
            buffer_.consume(parser_->feed(buffer_.data(), ec));
            srv_.note_body_bytes();
            if (ec && ec != http::error::need_more) return on_read(ec);
            if (parser_->is_done()) return on_read({});
            if (header_done || !parser_->is_header_done()) break;  // the rest is to come
        }
        const std::size_t room = beast::read_size(buffer_, 65536);
        if (room == 0) return on_read(http::error::buffer_overflow);
        socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (self->state_ == State::Closed) return;
            if (ec) return self->close();  // end of stream, reset, ...
            self->buffer_.commit(n);
            self->progressed();
            self->guarded([&] { self->parse(); });
        });
    }

    // Waits for room, for the request timeout at most; holds meanwhile only
    // what it has read.
    void wait_for_memory() {
        buffer_.shrink_to_fit();
        request_body_.shrink();
        arm_timer(srv_.opt.request_timeout, &Session::on_wait_end);
        srv_.body_waiting.push_back(this);  // the last step that can fail
        queued_ = std::prev(srv_.body_waiting.end());
        state_ = State::Waiting;
        waiting_since_ = std::chrono::steady_clock::now();
    }

    void on_wait_end() {
        if (state_ == State::Closed) return;
        if (state_ == State::Reading) return guarded([&] { parse(); });  // admitted
        if (state_ != State::Waiting) return;  // refused meanwhile (a failed allocation)
        // Not admitted in time: the client may try again.
        srv_.body_waiting.erase(queued_);
        state_ = State::Reading;
        srv_.admit_waiting();
        guarded([&] {
            reply_error(http::status::service_unavailable, "Server busy: no room for the request body", "1");
        });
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
        keep_alive_ = req.keep_alive();
        // The usual answer: its header is written here, in the bytes the
        // general path below would give it.
        usual_ = req.method() == http::verb::post && req.target() == "/RPC2" && req.version() == 11 &&
                 !req.content_encoding();
        if (usual_) return answer(req.body());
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
        } else {
            usual_ = req.version() == 11;
            return answer(req.body());
        }
        release_request();
        send_message(true);
    }

    // Answers the request body, now or once its operation gives the answer;
    // the body's memory is given back at once.
    void answer(std::string_view body) {
        std::variant<std::string, PendingAnswer> answer = srv_.dispatch(body);
        release_request();
        if (std::string* now = std::get_if<std::string>(&answer)) return send_answer(std::move(*now));
        later_.emplace(std::move(std::get<PendingAnswer>(answer)));
        touch(State::Answering, {});
        try {
            await_answer();
        } catch (const std::bad_alloc&) {  // the operation is left unasked
            later_.reset();
            throw;
        }
    }

    void await_answer() { arm_timer(later_->interval, &Session::on_poll); }

    // The operation is asked for its answer until it gives one, also once
    // the connection has gone: what it waits for is seen to its end.
    void on_poll() {
        std::optional<std::string> body;
        try {
            body = later_->poll();
        } catch (const std::bad_alloc&) {  // asked again next time
        }
        if (!body) {
            try {
                return await_answer();
            } catch (const std::bad_alloc&) {  // the operation is left; its connection ends
                later_.reset();
                return close();
            }
        }
        later_.reset();
        if (state_ == State::Answering) guarded([&] { send_answer(std::move(*body)); });
    }

    void send_answer(std::string body) {
        if (!usual_) {
            res_.result(http::status::ok);
            res_.set(http::field::content_type, "text/xml");
            res_.body() = std::move(body);
            return send_message(true);
        }
        head_.clear();
        head_ += "HTTP/1.1 200 OK\r\n";
        if (!keep_alive_) head_ += "Connection: close\r\n";
        head_ += "Server: lumoreport\r\nContent-Type: text/xml\r\nContent-Length: ";
        head_ += std::to_string(body.size());
        head_ += "\r\n\r\n";
        body_ = std::move(body);
        send(true);
    }

    // Refuses the request being read: the connection then drains and ends.
    // Its body's memory and promise are given back at once.
    void reply_error(http::status status, const char* text, const char* retry_after = nullptr) {
        release_request();
        res_ = {};
        res_.version(11);
        res_.result(status);
        res_.set(http::field::server, "lumoreport");
        res_.set(http::field::content_type, "text/plain");
        if (retry_after) res_.set(http::field::retry_after, retry_after);
        res_.body() = text;
        res_.keep_alive(false);
        send_message(false);
    }

    // Answers are built two ways. The usual one (a 200 to an HTTP/1.1 POST
    // on /RPC2, nearly every request) has its header built in send_answer;
    // Beast writes the header of the rare others (404, 413, 431, 501, 503,
    // HTTP/1.0, HEAD), whose fields, reasons and keep-alive rules vary. The
    // answer-header test holds both to their bytes. Both leave through send.
    // after_request: the pass hook runs once the answer is written.
    void send_message(bool after_request) {
        res_.prepare_payload();
        keep_alive_ = res_.keep_alive();
        if (parser_->method() == http::verb::head) {  // the header alone, as it would be for a GET
            const std::size_t length = res_.body().size();
            res_.body().clear();
            res_.content_length(length);
        }
        std::ostringstream head;
        head << res_.base();
        head_ = std::move(head).str();
        body_.swap(res_.body());
        res_.body().clear();
        send(after_request);
    }

    // Sends head_ and body_, once the turn of the request has ended.
    void send(bool after_request) {
        sent_ = 0;
        after_request_ = after_request;
        touch(State::Writing, srv_.opt.request_timeout);
        if (!after_request) return send_more();
        srv_.after_turn([self = shared_from_this()] { self->guarded([&] { self->send_more(); }); });
    }

    // Writes what the socket takes of the answer. An answer usually fits the
    // socket's send buffer: written at once, the connection goes on to its
    // next request without a round through the event loop. The rest leaves
    // as the client reads; meanwhile the answer holds room in the shared
    // bound, and every byte out is progress.
    void send_more() {
        if (state_ != State::Writing) return;
        for (;;) {
            const std::size_t in_head = std::min(sent_, head_.size());
            const std::array<asio::const_buffer, 2> rest{asio::buffer(head_) + in_head,
                                                         asio::buffer(body_) + (sent_ - in_head)};
            if (asio::buffer_size(rest) == 0) return on_write({});
            beast::error_code ec;
            const std::size_t n = socket_.write_some(rest, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) return on_write(ec);
            sent_ += n;
            if (answer_room_) {
                deadline_ = std::chrono::steady_clock::now() + srv_.opt.request_timeout;
                progressed();
            }
        }
        if (!answer_room_) {
            answer_room_ = srv_.hold_answer(head_.size() + body_.size());
            srv_.bound_answers(this);
        }
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
            if (self->state_ != State::Writing) return;
            if (ec) return self->on_write(ec);
            self->guarded([&] { self->send_more(); });
        });
    }

    void on_write(beast::error_code ec) {
        answer_room_.reset();
        const bool after_request = after_request_;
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
        release_room();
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
            self->progressed();
            self->guarded([&] { self->drain_more(); });
        });
    }

    Server::Impl& srv_;
    tcp::socket socket_;
    std::list<Session*>::iterator pos_;     // in srv_.sessions
    std::list<Session*>::iterator queued_;  // in srv_.body_waiting, while Waiting
    State state_ = State::Reading;
    std::chrono::steady_clock::time_point deadline_;
    bool request_begun_ = false;  // the sweep has seen bytes of the request being read
    std::chrono::steady_clock::time_point waiting_since_;
    Room room_;         // body memory promised to the request being read
    Room answer_room_;  // held by the answer being written, once it waits for its client
    std::optional<asio::steady_timer> timer_;  // while Waiting or Answering
    std::optional<PendingAnswer> later_;       // the answer of an operation answering later
    beast::flat_buffer buffer_;
    BodyText request_body_{srv_.body_bytes};  // the body of the request being read
    std::optional<RequestReader> parser_;
    http::response<http::string_body> res_;
    std::string head_, body_;  // the answer being written
    std::size_t sent_ = 0;     // of head_ and body_
    bool usual_ = true;        // the answer to the request is a 200 built by send_answer
    bool keep_alive_ = false;  // of the answer being written
    bool after_request_ = false;
    std::vector<char> scratch_;
};

}  // namespace

Room Server::Impl::reserve_body(std::size_t size) {
    if (!body_waiting.empty() || !body_fits(size)) return Room();
    return Room(*this, promised, size);
}

Room Server::Impl::hold_answer(std::size_t size) { return Room(*this, answer_bytes, size); }

void Server::Impl::admit_waiting() noexcept {
    if (ending) return;
    while (!body_waiting.empty()) {
        Session& next = *body_waiting.front();
        const std::size_t wanted = next.wanted();
        if (!body_fits(wanted)) break;
        next.admit(Room(*this, promised, wanted));
    }
}

void Server::Impl::bound_answers(const Session* keep) noexcept {
    while (answer_bytes > opt.body_memory) {
        Session* stalled = nullptr;
        for (Session* s : sessions)
            if (s != keep && s->holds_answer()) {
                stalled = s;
                break;
            }
        if (!stalled) return;
        stalled->close();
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
        try {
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
        } catch (const std::bad_alloc&) {  // the connection is closed; the server goes on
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
    // The list runs from the connection gone longest without progress.
    Session* held_back = nullptr;
    for (Session* s : sessions) {
        const Session::State state = s->state();
        if (state == Session::State::Closed) continue;
        if (state == Session::State::Waiting || state == Session::State::Answering) {
            if (!held_back) held_back = s;
            continue;
        }
        s->close();
        return true;
    }
    if (!held_back) return false;
    held_back->close();
    return true;
}

void Server::Impl::arm_sweep_timer() {
    const auto period = std::clamp<std::chrono::steady_clock::duration>(
        std::min<std::chrono::steady_clock::duration>(opt.idle_timeout, opt.request_timeout) / 4,
        std::chrono::milliseconds(10), std::chrono::seconds(1));
    sweep_timer.expires_after(period);
    sweep_timer.async_wait([this](beast::error_code ec) {
        if (ec) return;
        arm_sweep_timer();
        const auto now = std::chrono::steady_clock::now();
        for (auto it = sessions.begin(); it != sessions.end();) (*it++)->check(now);  // check() may end its session
        trim();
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

std::variant<std::string, PendingAnswer> Server::Impl::dispatch(std::string_view body) {
    open_turn();
    return ops.begin_answer(reader, body);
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

Server::~Server() {
    impl_->ending = true;  // the sessions' room goes back with them, admitting nothing
}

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

std::size_t Server::heap_trims() const { return impl_->trims.load(); }

std::size_t Server::connection_buffer_bytes() const {
    std::size_t n = 0;
    for (const Session* s : impl_->sessions) n += s->buffer_bytes();
    return n;
}

}  // namespace rpc
