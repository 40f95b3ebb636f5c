#include "rpc/session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <new>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "rpc/pyfmt.h"
#include "rpc/server_impl.h"

namespace rpc::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A buffer holding more room than this when its connection waits for the
// next request gives it back.
constexpr std::size_t kKeptRoom = 64 * 1024;
// A body that may grow past this many bytes is read beyond them only once it
// is admitted to the memory bound; up to them every request is read at once.
constexpr std::size_t kSmallBody = kSmallAnswer;
// A body that may grow past kSmallBody holds at most this many bytes before
// it is admitted: a connection waiting for room costs little more.
constexpr std::size_t kUnadmitted = 4 * 1024;
// After a request whose body of more than this many bytes arrived, the
// sweep gives the heap's free pages back.
constexpr std::size_t kTrimAfter = 1024 * 1024;

}  // namespace

Session::Session(Server::Impl& srv, tcp::socket socket)
    : srv_(srv), socket_(std::move(socket)), request_body_(srv.body_bytes) {
    ++srv_.open;
}

Session::~Session() {
    if (state_ != State::Closed) --srv_.open;
    leave_bound();
}

void Session::start() {
    buffer_.reserve(16 * 1024);  // a usual request arrives in one receive call
    buffer_.max_size(kHeaderLimit);  // the body goes past it, into request_body_
    // Writes that would wait return at once (see send_more).
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    read();
}

Session::Rank Session::rank() const {
    switch (state_) {
        case State::Reading:
            return request_arriving() ? Rank::Busy : Rank::Idle;
        case State::Draining:
            return Rank::Idle;
        case State::Writing:
            return Rank::Busy;
        case State::Waiting:
        case State::Answering:
            return Rank::Held;
        case State::Closed:
            break;
    }
    return Rank::Closed;
}

void Session::place() noexcept {
    RankHook::unlink();
    srv_.rank(rank()).push_back(*this);
}

void Session::touch(State state, Clock::duration allowed) noexcept {
    state_ = state;
    deadline_ = Clock::now() + allowed;
    place();
}

void Session::check(Clock::time_point now) {
    if (later_ && keep_) return on_poll();
    if (state_ == State::Closed || state_ == State::Waiting || state_ == State::Answering) return;
    if (state_ == State::Writing && waits_for_client_) note_taken(now);
    if (deadline_ <= now) return close();
    if (state_ == State::Reading && !request_begun_ && request_arriving()) {
        request_begun_ = true;
        deadline_ = std::min(deadline_, now + srv_.opt.request_timeout);
    }
}

void Session::close() noexcept {
    if (state_ == State::Closed) return;
    const bool waited = state_ == State::Waiting;
    state_ = State::Closed;
    --srv_.open;
    place();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
    if (waited) cancel_timer();  // an operation answering later is still seen to its end
    release_request();
    release_answer();
    leave_bound();
}

void Session::admitted() noexcept {
    state_ = State::Reading;
    const Clock::duration waited = Clock::now() - waiting_since_;
    deadline_ += waited;  // the wait does not count against the request
    if (waits_to_answer_) answer_waited_ += waited;
    cancel_timer();
}

std::size_t Session::buffer_bytes() const {
    return buffer_.capacity() + request_body_.capacity() + res_.body().capacity() + head_.capacity() +
           body_.capacity() + scratch_.capacity();
}

void Session::arm_timer(Clock::duration after, void (Session::*then)()) {
    if (!timer_) timer_.emplace(socket_.get_executor());
    timer_->expires_after(after);
    timer_->async_wait([self = shared_from_this(), then](beast::error_code) { ((*self).*then)(); });
}

void Session::cancel_timer() noexcept {
    if (!timer_) return;
    try {
        timer_->cancel();
    } catch (...) {  // its handler then runs at its time, and finds the state changed
    }
}

template <class F>
void Session::guarded(F&& step) {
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

void Session::release_room() noexcept {
    release_request();
    ticket.reset();
    past.reset();
    if (body_.capacity() > kKeptRoom) std::string().swap(body_);
    if (res_.body().capacity() > kKeptRoom) std::string().swap(res_.body());
}

void Session::release_request() noexcept {
    body_room.reset();
    if (request_body_.size() > kTrimAfter) srv_.trim_pending = true;
    if (request_body_.capacity() > kKeptRoom) request_body_.release();
}

void Session::release_answer() noexcept {
    answer_room.reset();
    past.reset();
    MemoryBound::answer_left(*this);
    waits_for_client_ = false;
    if (state_ == State::Closed) {  // its bytes go with its room
        std::string().swap(head_);
        std::string().swap(body_);
        std::string().swap(res_.body());
    }
}

// ------------------------------------------------------------------ reading

void Session::read() {
    release_room();
    parser_.emplace(request_body_, srv_.opt.body_limit);
    request_begun_ = false;
    known_large = false;
    answer_waited_ = {};
    touch(State::Reading, srv_.opt.idle_timeout);
    // A request that came with the one just answered is read on the loop's
    // next turn, not one call deeper for each such request.
    if (buffer_.size() != 0)
        return asio::post(socket_.get_executor(), [self = shared_from_this()] {
            if (self->state_ == State::Reading) self->guarded([&] { self->parse(); });
        });
    parse();
}

// Parses what has arrived; reads more while the request is not whole. A
// body that may grow past kSmallBody goes on past kUnadmitted bytes only
// with the body memory it may need promised; until then the connection waits
// (the kernel holds what its client sends meanwhile).
void Session::parse() {
    while (buffer_.size() != 0) {
        const bool header_done = parser_->is_header_done();
        if (!body_room && header_done && parser_->possible_body() > kSmallBody &&
            request_body_.size() + buffer_.size() > kUnadmitted &&
            !srv_.bound.reserve_body(*this, parser_->possible_body()))
            return wait_for_room(false);
        // The header is parsed on its own: what follows it is body only once
        // the body's room has been looked at.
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
        self->place();
        self->guarded([&] { self->parse(); });
    });
}

// Waits for room in the bound, for its body or to make its answer, for the
// request timeout at most (all its waits to answer together); holds
// meanwhile only what it has read.
void Session::wait_for_room(bool to_answer) {
    buffer_.shrink_to_fit();
    request_body_.shrink();
    const Clock::duration allowed = srv_.opt.request_timeout - (to_answer ? answer_waited_ : Clock::duration{});
    arm_timer(std::max(allowed, Clock::duration{}), &Session::on_wait_end);  // the last step that can fail
    waits_to_answer_ = to_answer;
    if (to_answer)
        srv_.bound.wait_to_answer(*this);
    else
        srv_.bound.wait_for_body(*this);
    state_ = State::Waiting;
    waiting_since_ = Clock::now();
    place();
}

void Session::on_wait_end() {
    if (state_ == State::Closed) return;
    if (state_ == State::Reading) {  // admitted
        place();
        return guarded([&] {
            if (waits_to_answer_)
                answer(parser_->body());
            else
                parse();
        });
    }
    if (state_ != State::Waiting) return;  // refused meanwhile (a failed allocation)
    // Not admitted in time: the client may try again.
    state_ = State::Reading;
    srv_.bound.leave_queue(*this);
    guarded([&] {
        reply_error(http::status::service_unavailable,
                    waits_to_answer_ ? "Server busy: no room for the answer" : "Server busy: no room for the request body",
                    "1");
    });
}

void Session::on_read(beast::error_code ec) {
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

// ---------------------------------------------------------------- answering

void Session::handle(const RequestReader& req) {
    keep_alive_ = req.keep_alive();
    // The usual answer: its header is written here, in the bytes the general
    // path below would give it.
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

// Answers the request body, now or once its operation gives the answer, in
// its turn (else waits for it); the body's memory is given back once the
// answer is kept. An answer the bound lets go goes at once, and the request
// waits for room to make it again.
void Session::answer(std::string_view body) {
    if (!ticket && !srv_.bound.may_answer()) return wait_for_room(true);
    bool can_remake = false;
    std::variant<std::string, PendingAnswer> answer = srv_.dispatch(body, can_remake);
    if (std::string* now = std::get_if<std::string>(&answer)) {
        if (!srv_.bound.keep_answer(*this, now->size(), can_remake)) {
            std::string().swap(*now);
            return wait_for_room(true);
        }
        release_request();
        return send_answer(std::move(*now));
    }
    release_request();
    ticket.reset();
    past.reset();  // its answer, when it comes, is counted as it stands
    later_.emplace(std::move(std::get<PendingAnswer>(answer)));
    touch(State::Answering, {});
    await_answer();
}

// Asks the operation again after its interval. When the timer cannot be
// armed, the connection keeps itself, and the sweep asks meanwhile: what the
// operation waits for is seen to its end.
void Session::await_answer() noexcept {
    try {
        arm_timer(later_->interval, &Session::on_poll);
        keep_.reset();
        return;
    } catch (const std::bad_alloc&) {
    }
    keep_ = shared_from_this();
}

// The operation is asked for its answer until it gives one, also once the
// connection has gone.
void Session::on_poll() {
    std::optional<std::string> body;
    try {
        body = later_->poll();
    } catch (const std::bad_alloc&) {  // asked again next time
    }
    if (!body) return await_answer();
    later_.reset();
    const std::shared_ptr<Session> self = std::move(keep_);  // alive to the end of this step
    if (state_ == State::Answering) guarded([&] { send_answer(std::move(*body)); });
}

void Session::send_answer(std::string body) {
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

// Refuses the request being read: the connection then drains and ends. Its
// body's memory and promise are given back at once.
void Session::reply_error(http::status status, const char* text, const char* retry_after) {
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

// Answers are built two ways. The usual one (a 200 to an HTTP/1.1 POST on
// /RPC2, nearly every request) has its header built in send_answer; Beast
// writes the header of the rare others (404, 413, 431, 501, 503, HTTP/1.0,
// HEAD), whose fields, reasons and keep-alive rules vary. The answer-header
// test holds both to their bytes. Both leave through send. after_request:
// the pass hook runs once the answer is written.
void Session::send_message(bool after_request) {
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

// Sends head_ and body_, once the turn of the request has ended. The answer
// counts against the memory bound from now until it has left.
void Session::send(bool after_request) {
    sent_ = 0;
    after_request_ = after_request;
    srv_.bound.hold_answer(*this, head_.size() + body_.size());
    touch(State::Writing, srv_.opt.request_timeout);
    if (!after_request) return send_more();
    srv_.after_turn([self = shared_from_this()] { self->guarded([&] { self->send_more(); }); });
}

// Writes what the socket takes of the answer. An answer usually fits the
// socket's send buffer: written at once, the connection goes on to its next
// request without a round through the event loop. The rest leaves as the
// client reads, and each write is progress.
void Session::send_more() {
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
        if (waits_for_client_) answer_moved(Clock::now(), answer_taken);
    }
    if (!waits_for_client_) {  // its client's pace counts from here, with what it has taken so far
        waits_for_client_ = true;
        const Clock::time_point now = Clock::now();
        answer_moved(now, 0);
        note_taken(now);
    }
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
        if (self->state_ != State::Writing) return;
        if (ec) return self->on_write(ec);
        self->guarded([&] { self->send_more(); });
    });
}

// The client took bytes of the answer, `taken` of them by now.
void Session::answer_moved(Clock::time_point now, std::size_t taken) noexcept {
    deadline_ = now + srv_.opt.request_timeout;
    srv_.bound.answer_moved(*this, now, taken, head_.size() + body_.size());
    place();
}

// What the client has taken of the answer: what was written less what the
// socket still holds unsent.
void Session::note_taken(Clock::time_point now) noexcept {
    int unsent = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unsent) != 0 || unsent < 0) return;
    const std::size_t taken = sent_ - std::min(sent_, static_cast<std::size_t>(unsent));
    if (taken > answer_taken) answer_moved(now, taken);
}

void Session::on_write(beast::error_code ec) {
    release_answer();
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
// sends, so that it gets to read the answer rather than a reset connection;
// for 10 seconds from the refusal at most (or the request timeout when
// shorter), however the client keeps sending.
void Session::drain() {
    release_room();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (scratch_.empty()) scratch_.resize(64 * 1024);
    touch(State::Draining,
          std::min<Clock::duration>(std::chrono::seconds(10), srv_.opt.request_timeout));
    drain_more();
}

void Session::drain_more() {
    socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (self->state_ == State::Closed) return;
        if (ec) return self->close();
        self->place();
        self->guarded([&] { self->drain_more(); });
    });
}

}  // namespace rpc::transport
