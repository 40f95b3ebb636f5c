// The hash of every table whose keys come from a request (struct members,
// the reader's member names, element fields): SipHash-1-3 keyed with a
// secret drawn from the system's random source when the process starts, so
// that no set of keys a peer sends can be made to collide on purpose. A
// forked server process keeps its parent's secret, which no answer reveals.
// No Boost in this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rpc {

// SipHash-1-3 of `data` under the process's secret key.
std::uint64_t keyed_hash(std::string_view data) noexcept;

// SipHash-1-3 of `data` under the key (k0, k1) (tests: known vectors).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;

// A hasher for standard unordered containers of texts (transparent: a
// std::string_view finds a std::string key).
struct KeyedHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(keyed_hash(s)); }
    std::size_t operator()(const std::string& s) const noexcept { return operator()(std::string_view(s)); }
    std::size_t operator()(const char* s) const noexcept { return operator()(std::string_view(s)); }
};

}  // namespace rpc
