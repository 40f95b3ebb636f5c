/*
 * Hashes byte strings with SipHash-1-3 under a 16-byte key held for the process's life.
 * keyed_hash() takes the two key halves from secret() and passes them to siphash13(), which mixes
 * them into a State, folds the data in eight bytes at a time and ends with a word holding the tail
 * and the length. The only shared state is the key, constant once drawn.
 */
#include "rpc/keyed_hash.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace rpc {

namespace {

// b must stay within 1 to 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

std::uint64_t load_le64(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    // Words are read as little-endian on every machine, so known vectors hold on big-endian ones
    // too.
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// The last n < 8 bytes at p, little-endian.
std::uint64_t load_tail(const unsigned char* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    if (n >= 4) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);  // overlaps lo when n < 8
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        // With n = 5, lo holds bytes 0 to 3 and hi bytes 1 to 4, shifted by 8 bits: bytes 1 to 3
        // land on themselves, so the OR changes nothing.
        v = lo | (static_cast<std::uint64_t>(hi) << (8 * (n - 4)));
    } else if (n > 0) {
        // Covers 1 to 3 bytes without a loop: for n = 1 all three terms are p[0] unshifted, for n
        // = 2 the last two coincide, for n = 3 each gives its own byte.
        v = p[0] | (static_cast<std::uint64_t>(p[n / 2]) << (8 * (n / 2))) |
            (static_cast<std::uint64_t>(p[n - 1]) << (8 * (n - 1)));
    }
    return v;
}

struct Secret {
    std::uint64_t k0 = 0, k1 = 0;
    Secret() noexcept {
        unsigned char bytes[16];
        std::size_t got = 0;
        // getrandom() may return fewer bytes than asked or be interrupted by a signal; both go
        // round again for the rest.
        while (got < sizeof bytes) {
            const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR) {
                break;
            }
        }
        if (got < sizeof bytes) {  // no random source: the clock, better than a fixed key
            const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            const auto w = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
            std::memcpy(bytes, &t, 8);
            std::memcpy(bytes + 8, &w, 8);
        }
        k0 = load_le64(bytes);
        k1 = load_le64(bytes + 8);
    }
};

const Secret& secret() noexcept {
    // Initialised by the first caller, once even among threads, so a static initialiser elsewhere
    // that hashes earlier still gets the same key.
    static const Secret s;
    return s;
}

// Drawn while the process starts, before any request can arrive.
[[maybe_unused]] const Secret& drawn_at_start = secret();

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
    State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
            k1 ^ 0x7465646279746573ull};
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    // Whole words only: 13 bytes give one turn of the loop and leave p at a tail of 5.
    const unsigned char* end = p + (n & ~std::size_t{7});
    for (; p != end; p += 8) {
        const std::uint64_t m = load_le64(p);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The tail fills at most the low 56 bits, leaving the top byte to the length modulo 256; so a
    // text and the same text with a zero byte added give different words.
    const std::uint64_t b = (static_cast<std::uint64_t>(n) << 56) | load_tail(p, n & 7);
    s.v3 ^= b;
    s.round();
    s.v0 ^= b;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t keyed_hash(std::string_view data) noexcept {
    const Secret& k = secret();
    return siphash13(k.k0, k.k1, data);
}

}  // namespace rpc
