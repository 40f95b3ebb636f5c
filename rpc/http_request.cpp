/*
 * Reads an HTTP request through the callbacks of Beast's parser: feed() passes bytes to put(),
 * which reports the request line, fields, chunk headers and body pieces. The body collects in a
 * BodyText, whose held_ total follows each change of its room. Everything read that is not body
 * counts as framing and is limited across the whole request.
 */
#include "rpc/http_request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace rpc::transport {

namespace beast = boost::beast;
namespace http = beast::http;

void BodyText::reserve(std::size_t n) {
    if (n <= room_) return;
    // A failed realloc leaves the old block and its counts as they were, so the text survives the
    // exception.
    void* p = std::realloc(data_, n);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    held_ += n - room_;
    room_ = n;
}

// Checks no room: the caller must have reserved size_ + n bytes, as put_body does.
void BodyText::append(const char* s, std::size_t n) {
    std::memcpy(data_ + size_, s, n);
    size_ += n;
}

void BodyText::shrink() noexcept {
    // An empty text is freed here, because realloc to size 0 is not portable.
    if (size_ == 0) return release();
    if (size_ == room_) return;
    void* p = std::realloc(data_, size_);
    if (!p) return;
    data_ = static_cast<char*>(p);
    held_ -= room_ - size_;
    room_ = size_;
}

void BodyText::release() noexcept {
    std::free(data_);
    held_ -= room_;
    data_ = nullptr;
    size_ = room_ = 0;
}

RequestReader::RequestReader(BodyText& body, std::size_t body_limit) : body_(body), cap_(body_limit) {
    body_.clear();
    header_limit(kHeaderLimit);
    this->body_limit(body_limit);
}

std::size_t RequestReader::feed(boost::asio::const_buffer data, beast::error_code& ec) {
    const std::size_t body_before = body_.size();
    const std::size_t used = put(data, ec);
    // Of 300 bytes used with 200 added to the body, 100 are framing. An error other than need_more
    // keeps its own code below.
    framing_ += used - (body_.size() - body_before);
    if (framing_ > kHeaderLimit + chunk_lines_ && (!ec || ec == http::error::need_more))
        ec = http::error::header_limit;
    return used;
}

bool RequestReader::keep_alive() const {
    if (version_ < 11) return has_connection_ && http::token_list{connection_}.exists("keep-alive");
    return !has_connection_ || !http::token_list{connection_}.exists("close");
}

std::size_t RequestReader::possible_body() const {
    const auto length = content_length();
    return length && *length < cap_ ? static_cast<std::size_t>(*length) : cap_;
}

void RequestReader::on_request_impl(http::verb method, beast::string_view, beast::string_view target, int version,
                                    beast::error_code&) {
    method_ = method;
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
}

void RequestReader::on_field_impl(http::field name, beast::string_view, beast::string_view value, beast::error_code&) {
    if (header_done_) return;  // a trailer
    if (name == http::field::transfer_encoding) {
        // Only a single "chunked" is accepted; a second such field or another coding is noted here
        // and refused when the header ends.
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

void RequestReader::on_header_impl(beast::error_code& ec) {
    header_done_ = true;
    if (refused_coding_) ec = http::error::bad_transfer_encoding;
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) {
    // Lowering the cap to the declared length keeps put_body's doubling from reserving more than
    // the body needs.
    if (length && *length < cap_) cap_ = static_cast<std::size_t>(*length);
}

// A chunk's size line and the line end after its data are framing that does
// not count against the limit: the bytes read stay in proportion to the
// body's. What the line holds besides the digits (extensions, leading zeros)
// counts, as do the trailers.
void RequestReader::on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code&) {
    if (size == 0) return;
    std::size_t line = 5;  // a digit, the line's end, the end of the chunk's data
    // One more for each further hex digit: size 0x1a3 gives 7, three digits and two line ends of
    // two bytes.
    for (; size > 0xf; size >>= 4) ++line;
    chunk_lines_ += line;
}

std::size_t RequestReader::put_body(beast::string_view s, beast::error_code&) {
    // Doubles the room but stops at the cap: 100 more bytes on a full 4096 with a cap of 5000
    // reserve 5000, not 8192.
    if (s.size() > body_.capacity() - body_.size())
        body_.reserve(std::max(body_.size() + s.size(), std::min(cap_, body_.capacity() * 2)));
    body_.append(s.data(), s.size());
    return s.size();
}

}  // namespace rpc::transport
