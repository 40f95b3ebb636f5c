// Which peers the server serves: this machine's own addresses (loopback and
// every interface address), plus hosts and networks a setting names.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct sockaddr;

namespace rpc {

class PeerFilter {
public:
    // extra: host names (resolved now, every address they have), numeric
    // addresses, or CIDR networks ("10.0.0.0/8", "fd00::/8"). Throws
    // ValueError for a host that does not resolve or a malformed network.
    explicit PeerFilter(const std::vector<std::string>& extra = {});

    // True when the numeric address (IPv4 or IPv6 text; an IPv4-mapped IPv6
    // address counts as its IPv4 address) may be served. A miss re-reads the
    // machine's interface addresses (at most once a second) before refusing.
    bool allows(const std::string& address);
    bool allows(const sockaddr* address);

private:
    struct Net {
        int family = 0;  // AF_INET or AF_INET6
        std::array<std::uint8_t, 16> bytes{};
        int prefix = 0;  // leading bits that must match
    };
    static bool parse(const std::string& text, Net& out);
    static void from_v6(const void* bytes, Net& out);
    static bool from_sockaddr(const sockaddr* sa, Net& out);
    static bool contains(const Net& net, const Net& addr);
    bool match(const Net& addr) const;
    bool allows(const Net& addr);  // a miss re-reads the local addresses first
    void load_local();

    std::vector<Net> local_;
    std::vector<Net> extra_;
    std::chrono::steady_clock::time_point loaded_{};
};

}  // namespace rpc
