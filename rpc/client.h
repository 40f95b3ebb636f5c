// The client side of the codec: calls methods over one kept HTTP/1.1
// connection. No Boost in this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/errors.h"
#include "rpc/value.h"

namespace rpc {

// An HTTP answer other than 200, shown as Python's xmlrpc.client shows it:
// "<ProtocolError for host:port/RPC2: 404 Not Found>".
class ProtocolError : public PyError {
public:
    ProtocolError(const std::string& url, int status, const std::string& reason);
    std::string class_path() const override { return "xmlrpc.client.ProtocolError"; }
    std::string class_name() const override { return "ProtocolError"; }
    int status() const { return status_; }

private:
    int status_;
};

class Client {
public:
    // Connects lazily, on the first call.
    Client(std::string host, std::uint16_t port);
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    // Calls method with params on /RPC2 and returns its value. A fault is
    // thrown as Fault(code, text); another HTTP status as ProtocolError; a
    // connection failure as OSError ("[Errno 111] Connection refused"). When
    // a kept connection turns out closed by the server, it reconnects once.
    Value call(const std::string& method, const Array& params = {});

    // Closes the kept connection (the next call opens a new one).
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rpc
