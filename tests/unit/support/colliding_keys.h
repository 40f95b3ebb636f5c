// Printable 24-byte keys that all have one value under the standard library's
// string hash (libstdc++'s std::hash<std::string_view>: its unseeded block
// hash, whose seed is fixed and public). Each 8-byte block is mixed by a
// bijection and folded in by xor and a multiplication by an odd constant, so
// for any first two blocks the last one that lands on a chosen hash can be
// computed backwards; the keys whose computed block is printable are kept.
// What a peer could send to make an index on that hash degrade to a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace lumotest {

namespace colliding_detail {

constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;

constexpr std::uint64_t inverse(std::uint64_t a) {  // of an odd number, modulo 2^64
    std::uint64_t x = a;
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
}
constexpr std::uint64_t kInvMul = inverse(kMul);
static_assert(kMul * kInvMul == 1);

constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
constexpr std::uint64_t mix(std::uint64_t block) { return shift_mix(block * kMul) * kMul; }
constexpr std::uint64_t unmix(std::uint64_t mixed) { return shift_mix(mixed * kInvMul) * kInvMul; }
static_assert(unmix(mix(0x0123456789abcdefull)) == 0x0123456789abcdefull);

inline std::uint64_t load(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline bool printable(std::uint64_t block) {
    for (int i = 0; i < 8; ++i) {
        const auto c = static_cast<unsigned char>(block >> (8 * i));
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

}  // namespace colliding_detail

// n distinct keys of 24 printable characters (letters, digits and
// punctuation) with one std::hash<std::string_view> value.
inline std::vector<std::string> colliding_keys(std::size_t n, unsigned seed = 1) {
    using namespace colliding_detail;
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    std::mt19937_64 rng(seed);
    const std::uint64_t start = kSeed ^ (24 * kMul);
    const std::uint64_t target = 0x5eed5eed5eed5eedull;  // the state after the last block
    std::vector<std::string> out;
    out.reserve(n);
    std::string key(24, ' ');
    // A fixed first block keeps the keys distinct through the second one.
    for (std::size_t i = 0; i < 8; ++i) key[i] = kAlphabet[(seed + i) % (sizeof kAlphabet - 1)];
    const std::uint64_t after_first = (start ^ mix(load(key.data()))) * kMul;
    constexpr std::size_t kBase = sizeof kAlphabet - 1;
    while (out.size() < n) {
        // The second block: the key's number in its first four characters
        // (distinct keys), four random ones to search with.
        std::size_t number = out.size();
        for (std::size_t i = 8; i < 12; ++i, number /= kBase) key[i] = kAlphabet[number % kBase];
        std::uint64_t r = rng();
        for (std::size_t i = 12; i < 16; ++i, r >>= 8) key[i] = kAlphabet[(r & 0xff) % kBase];
        const std::uint64_t after_second = (after_first ^ mix(load(key.data() + 8))) * kMul;
        const std::uint64_t last = unmix(after_second ^ (target * kInvMul));
        if (!printable(last)) continue;
        std::memcpy(key.data() + 16, &last, 8);
        out.push_back(key);
    }
    return out;
}

}  // namespace lumotest
