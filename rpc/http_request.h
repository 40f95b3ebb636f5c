// Reading one HTTP request, for the server's own sources only (it includes
// Beast): the body's bytes in a text whose room grows as they arrive and is
// counted, and a parser that keeps of the header only what the server
// answers by and refuses a request whose framing passes the header limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// GCC takes a boost::optional inside the parser for uninitialised in some
// builds (a known false positive of the library's header, not of our code).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Internal to the server library: nothing here is exported from it.
#pragma GCC visibility push(hidden)
namespace rpc::transport {

// The bytes of a request's header, and of its chunk extensions and trailers
// together (with anything a chunk-size line holds beyond its digits), at
// most; the connection's read buffer holds no more than this beside the body.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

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
    void reserve(std::size_t n);
    // Within the room reserved.
    void append(const char* s, std::size_t n);
    // Gives back the room beyond the bytes held.
    void shrink() noexcept;
    void release() noexcept;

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
class RequestReader final : public boost::beast::http::basic_parser<true> {
public:
    RequestReader(BodyText& body, std::size_t body_limit);

    // Parses what `data` holds of the request, as basic_parser::put, and
    // refuses the request (header_limit) once its framing passes the limit.
    std::size_t feed(boost::asio::const_buffer data, boost::beast::error_code& ec);

    boost::beast::http::verb method() const { return method_; }
    const std::string& target() const { return target_; }
    unsigned version() const { return version_; }
    // The first Content-Encoding field; nullptr when there is none.
    const std::string* content_encoding() const { return has_encoding_ ? &encoding_ : nullptr; }
    // As a whole message tells it: by the version and the first Connection field.
    bool keep_alive() const;
    std::string_view body() const { return body_.view(); }
    // The request named a transfer coding other than one "chunked".
    bool refused_transfer_coding() const { return refused_coding_; }
    // The most bytes the body can hold: its declared length, else the body
    // limit. Only once the header is read.
    std::size_t possible_body() const;

private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view, boost::beast::string_view target,
                         int version, boost::beast::error_code&) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view, boost::beast::string_view value,
                       boost::beast::error_code&) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override;
    std::size_t on_body_impl(boost::beast::string_view s, boost::beast::error_code& ec) override {
        return put_body(s, ec);
    }
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, boost::beast::error_code&) override;
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view s, boost::beast::error_code& ec) override {
        return put_body(s, ec);
    }
    void on_finish_impl(boost::beast::error_code&) override {}

    // The parser keeps the body within the body limit.
    std::size_t put_body(boost::beast::string_view s, boost::beast::error_code&);

    BodyText& body_;
    std::size_t cap_;
    boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
    std::string target_;
    unsigned version_ = 11;
    bool has_encoding_ = false, has_connection_ = false;
    bool header_done_ = false, has_coding_ = false, refused_coding_ = false;
    std::size_t framing_ = 0;      // bytes read that are not the body's
    std::size_t chunk_lines_ = 0;  // of them, the chunks' size lines at their shortest
    std::string encoding_, connection_;
};

}  // namespace rpc::transport
#pragma GCC visibility pop
