/*
 * Sends each method call as an HTTP POST and turns the answer into a value or an exception.
 * Client::call builds the request, connects if no stream is held, and lets Impl::exchange write it
 * and read the answer. An engaged stream is the sole sign of a kept connection: connect fills it
 * and drop empties it. When exchange returns false, which it does only for a reused connection,
 * call connects anew and tries a second time.
 */
#include "rpc/client.h"

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "rpc/codec.h"

namespace rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

ProtocolError::ProtocolError(const std::string& url, int status, const std::string& reason)
    : PyError("<ProtocolError for " + url + ": " + std::to_string(status) + " " + reason + ">"),
      status_(status) {}

namespace {

// For system errors the number is the errno value; resolver errors carry numbers of their own
// category.
[[noreturn]] void raise_os(const beast::error_code& ec, const std::string& what) {
    throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + " (" + what + ")");
}

}  // namespace

struct Client::Impl {
    std::string host;
    std::uint16_t port;
    asio::io_context io{1};
    std::optional<beast::tcp_stream> stream;
    // Bytes read past one answer stay here for the next read, so the buffer is cleared whenever
    // the connection changes.
    beast::flat_buffer buffer;

    // "host:port", as the Host header and error texts show the server.
    std::string address() const { return host + ":" + std::to_string(port); }

    void connect() {
        beast::error_code ec;
        tcp::resolver resolver(io);
        auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec) raise_os(ec, "resolving " + host);
        stream.emplace(io);
        stream->connect(results, ec);
        if (ec) {
            // Left engaged, the stream would make the next call take it for a kept connection.
            stream.reset();
            raise_os(ec, address());
        }
        stream->socket().set_option(tcp::no_delay(true), ec);
        buffer.clear();
    }

    void drop() {
        if (stream) {
            beast::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream->close();
            stream.reset();
        }
        buffer.clear();
    }

    // One exchange; returns false when the kept connection failed before any
    // answer arrived (the caller may reconnect and try again).
    bool exchange(const http::request<http::string_body>& req, http::response<http::string_body>& res,
                  bool reused) {
        beast::error_code ec;
        http::write(*stream, req, ec);
        if (!ec) {
            http::response_parser<http::string_body> parser;
            // 4 GiB; without this line Beast applies its own, far smaller default limit.
            parser.body_limit(std::uint64_t{1} << 32);
            http::read(*stream, buffer, parser, ec);
            if (!ec) {
                res = parser.release();
                return true;
            }
            // Once part of an answer has arrived, the server has taken up the call, so it is not
            // sent again.
            const bool nothing_read = parser.got_some() == false;
            drop();
            if (reused && nothing_read) return false;
            raise_os(ec, "reading the answer of " + address());
        }
        drop();
        if (reused) return false;
        raise_os(ec, "sending to " + address());
    }
};

Client::Client(std::string host, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    impl_->host = std::move(host);
    impl_->port = port;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Value Client::call(const std::string& method, const Array& params) {
    Impl& d = *impl_;
    http::request<http::string_body> req{http::verb::post, "/RPC2", 11};
    req.set(http::field::host, d.address());
    req.set(http::field::user_agent, "lumoreport-rpc");
    req.set(http::field::content_type, "text/xml");
    req.body() = write_method_call(method, params);
    // Sets Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();

    http::response<http::string_body> res;
    // Must be read before connect, which engages the stream.
    const bool reused = d.stream.has_value();
    if (!reused) d.connect();
    if (!d.exchange(req, res, reused)) {
        d.connect();
        // With reused false, exchange either fills res or throws, so its result needs no check.
        d.exchange(req, res, false);
    }
    // Done before the status check and the parsing, so that an exception from either leaves no
    // connection the server is about to close.
    if (!res.keep_alive()) d.drop();
    if (res.result() != http::status::ok)
        throw ProtocolError(d.address() + "/RPC2", res.result_int(),
                            std::string(res.reason()));
    CodecLimits limits;
    // The same 4 GiB as the HTTP parser's limit; the two should change together.
    limits.max_body = std::size_t{1} << 32;
    limits.max_depth = 512;
    return parse_response(res.body(), limits);
}

void Client::close() { impl_->drop(); }

}  // namespace rpc
