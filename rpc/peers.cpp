#include "rpc/peers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "rpc/errors.h"

namespace rpc {

namespace {

bool is_v4_mapped(const std::uint8_t* b) {
    static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, prefix, 12) == 0;
}

}  // namespace

bool PeerFilter::from_sockaddr(const sockaddr* sa, Net& out) {
    if (!sa) return false;
    out = Net{};
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        out.family = AF_INET;
        std::memcpy(out.bytes.data(), &in->sin_addr, 4);
        out.prefix = 32;
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        if (is_v4_mapped(b)) {
            out.family = AF_INET;
            std::memcpy(out.bytes.data(), b + 12, 4);
            out.prefix = 32;
        } else {
            out.family = AF_INET6;
            std::memcpy(out.bytes.data(), b, 16);
            out.prefix = 128;
        }
        return true;
    }
    return false;
}

// A numeric address or network "addr/prefix".
bool PeerFilter::parse(const std::string& text, Net& out) {
    std::string addr = text;
    int prefix = -1;
    if (const auto slash = text.find('/'); slash != std::string::npos) {
        addr = text.substr(0, slash);
        const std::string p = text.substr(slash + 1);
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
            return false;
        prefix = std::stoi(p);
    }
    out = Net{};
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
        out.family = AF_INET;
        std::memcpy(out.bytes.data(), &a4, 4);
        out.prefix = prefix < 0 ? 32 : prefix;
        return out.prefix <= 32;
    }
    if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(&a6);
        if (is_v4_mapped(b)) {
            out.family = AF_INET;
            std::memcpy(out.bytes.data(), b + 12, 4);
            out.prefix = prefix < 0 ? 32 : prefix - 96;
            return out.prefix >= 0 && out.prefix <= 32;
        }
        out.family = AF_INET6;
        std::memcpy(out.bytes.data(), b, 16);
        out.prefix = prefix < 0 ? 128 : prefix;
        return out.prefix <= 128;
    }
    return false;
}

bool PeerFilter::contains(const Net& net, const Net& addr) {
    if (net.family != addr.family) return false;
    const int full = net.prefix / 8, rest = net.prefix % 8;
    if (std::memcmp(net.bytes.data(), addr.bytes.data(), static_cast<std::size_t>(full)) != 0)
        return false;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (net.bytes[static_cast<std::size_t>(full)] & mask) ==
           (addr.bytes[static_cast<std::size_t>(full)] & mask);
}

PeerFilter::PeerFilter(const std::vector<std::string>& extra) {
    for (const auto& item : extra) {
        Net net;
        if (parse(item, net)) {
            extra_.push_back(net);
            continue;
        }
        if (item.find('/') != std::string::npos)
            throw ValueError("allowed peer " + item + " is not a valid network");
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        const int rc = getaddrinfo(item.c_str(), nullptr, &hints, &res);
        if (rc != 0 || !res)
            throw ValueError("allowed peer host " + item + " does not resolve: " + gai_strerror(rc));
        for (auto* p = res; p; p = p->ai_next)
            if (from_sockaddr(p->ai_addr, net)) extra_.push_back(net);
        freeaddrinfo(res);
    }
    load_local();
}

bool PeerFilter::reload_allowed() {
    return std::chrono::steady_clock::now() - loaded_ >= std::chrono::seconds(1);
}

void PeerFilter::load_local() {
    loaded_ = std::chrono::steady_clock::now();
    local_.clear();
    Net net;
    parse("127.0.0.0/8", net);
    local_.push_back(net);
    parse("::1", net);
    local_.push_back(net);
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return;
    for (auto* p = ifs; p; p = p->ifa_next)
        if (from_sockaddr(p->ifa_addr, net)) local_.push_back(net);
    freeifaddrs(ifs);
}

bool PeerFilter::match(const Net& addr) const {
    for (const auto& n : local_)
        if (contains(n, addr)) return true;
    for (const auto& n : extra_)
        if (contains(n, addr)) return true;
    return false;
}

bool PeerFilter::allows(const sockaddr* address) {
    Net addr;
    if (!from_sockaddr(address, addr)) return false;
    if (match(addr)) return true;
    if (!reload_allowed()) return false;
    load_local();  // an interface may have come up since
    return match(addr);
}

bool PeerFilter::allows(const std::string& address) {
    Net addr;
    if (!parse(address, addr) || address.find('/') != std::string::npos) return false;
    if (match(addr)) return true;
    if (!reload_allowed()) return false;
    load_local();
    return match(addr);
}

}  // namespace rpc
