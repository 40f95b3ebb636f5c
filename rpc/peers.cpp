/*
 * Decides whether a peer's address may connect: it must lie in a loopback network, equal an
 * address of this machine's interfaces, or match an entry given to the constructor. Addresses in
 * socket or text form are first brought to one form, a Net of family, bytes and prefix length, and
 * contains() compares those. The constructor fills the given entries once, while load_local()
 * rebuilds the local ones, then and again when an unknown address turns up.
 */
#include "rpc/peers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "rpc/errors.h"

namespace rpc {

// A 16-byte IPv6 address; an IPv4-mapped one is kept as its IPv4 address.
void PeerFilter::from_v6(const void* bytes, Net& out) {
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    out = Net{};
    // Without this, an IPv4 peer seen through an IPv6 socket would have another family than the
    // IPv4 networks and match none of them.
    if (std::memcmp(b, mapped, 12) == 0) {
        out.family = AF_INET;
        std::memcpy(out.bytes.data(), b + 12, 4);
        out.prefix = 32;
    } else {
        out.family = AF_INET6;
        std::memcpy(out.bytes.data(), b, 16);
        out.prefix = 128;
    }
}

bool PeerFilter::from_sockaddr(const sockaddr* sa, Net& out) {
    // getifaddrs() lists interfaces with no address, and others of families that are not IP; both
    // end in false and are skipped by load_local().
    if (!sa) return false;
    if (sa->sa_family == AF_INET) {
        out = Net{};
        out.family = AF_INET;
        std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        out.prefix = 32;
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        from_v6(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, out);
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
        from_v6(&a6, out);
        if (prefix < 0) return true;
        out.prefix = out.family == AF_INET ? prefix - 96 : prefix;
        return out.prefix >= 0 && out.prefix <= (out.family == AF_INET ? 32 : 128);
    }
    return false;
}

bool PeerFilter::contains(const Net& net, const Net& addr) {
    if (net.family != addr.family) return false;
    const int full = net.prefix / 8, rest = net.prefix % 8;
    if (std::memcmp(net.bytes.data(), addr.bytes.data(), static_cast<std::size_t>(full)) != 0)
        return false;
    // Needed before the masked compare: at prefix 128, full is 16, one past the address's last
    // byte.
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
        // A host name holds no slash, so a malformed network is reported as such and not sent to
        // the resolver.
        if (item.find('/') != std::string::npos)
            throw ValueError("allowed peer " + item + " is not a valid network");
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // One socket type keeps getaddrinfo() from listing each address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        const int rc = getaddrinfo(item.c_str(), nullptr, &hints, &res);
        if (rc != 0 || !res)
            throw ValueError("allowed peer host " + item + " does not resolve: " + gai_strerror(rc));
        // Every address the name resolves to is let in, as a single host. Names are resolved only
        // here, so a later change in DNS is not followed.
        for (auto* p = res; p; p = p->ai_next)
            if (from_sockaddr(p->ai_addr, net)) extra_.push_back(net);
        freeaddrinfo(res);
    }
    load_local();
}

void PeerFilter::load_local() {
    // Set before anything can fail, so a failed interface listing also waits its second before the
    // next try.
    loaded_ = std::chrono::steady_clock::now();
    local_.clear();
    Net net;
    parse("127.0.0.0/8", net);
    local_.push_back(net);
    parse("::1", net);
    local_.push_back(net);
    ifaddrs* ifs = nullptr;
    // The loopback entries are already in place, so local peers still match when the listing
    // fails.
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

bool PeerFilter::allows(const Net& addr) {
    // Known peers return here, so only an unknown one can cost a fresh listing of the interfaces.
    if (match(addr)) return true;
    // An interface may have come up since; re-read at most once a second.
    if (std::chrono::steady_clock::now() - loaded_ < std::chrono::seconds(1)) return false;
    load_local();
    return match(addr);
}

bool PeerFilter::allows(const sockaddr* address) {
    Net addr;
    return from_sockaddr(address, addr) && allows(addr);
}

bool PeerFilter::allows(const std::string& address) {
    Net addr;
    // A peer is one address: text with a prefix is refused, and a host name fails in parse(),
    // which takes numeric forms only.
    return address.find('/') == std::string::npos && parse(address, addr) && allows(addr);
}

}  // namespace rpc
