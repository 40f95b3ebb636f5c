// The keyed string hash (SipHash-1-3, as Python hashes bytes) and the
// descriptor limit a server raises and gives back to the programs it starts.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/fdlimit.h"
#include "rpc/keyed_hash.h"

namespace {

using namespace std::string_view_literals;

// Python's hash() of the bytes under PYTHONHASHSEED=0, whose key is all
// zero: every tail length, bytes past 0x7f, whole blocks and more than one.
TEST(KeyedHash, SipHash13AgreesWithPythonsBytesHash) {
    const struct {
        std::string_view data;
        std::int64_t python;
    } cases[] = {
        {"a", 4644417185603328019},
        {"ab", 6148830537548944441},
        {"abc", -4594863902769663758},
        {"abcd", -2030606670787596663},
        {"abcde", 2674923165546153122},
        {"abcdef", 7070790388344807208},
        {"abcdefg", 7904145750247929094},
        {"abcdefgh", 4574395652268504554},
        {"abcdefghi", -532774252720507163},
        {"abcdefghijklmno", 2293029479765367930},
        {"abcdefghijklmnop", -7712962755478248686},
        {"abcdefghijklmnopq", 7044894726457044172},
        {"hello world", -5642461784034726774},
        {"\xff\xfe\x80", -8005064810793106623},
        {"\xe9t\xe9\x80\xff\x01\x02", -3076120809297691912},
        {"\0\0\0\0\0\0\0\0\0"sv, 7399894860367327684},
        {"", -3315872660926475476},  // Python answers 0 for empty bytes without hashing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.data));
        EXPECT_EQ(static_cast<std::int64_t>(rpc::siphash13(0, 0, c.data)), c.python);
        // The same bytes at every alignment.
        for (std::size_t shift = 1; shift < 8; ++shift) {
            const std::string buffer = std::string(shift, 'x') + std::string(c.data);
            EXPECT_EQ(rpc::siphash13(0, 0, std::string_view(buffer).substr(shift)), rpc::siphash13(0, 0, c.data));
        }
    }
}

// The process's key is drawn, not the zero key, and one text always hashes
// alike; the container hasher is that hash.
TEST(KeyedHash, ProcessKeyIsDrawnAndStable) {
    int same_as_zero_key = 0;
    for (std::string_view s : {"a"sv, "abcdefgh"sv, "hello world"sv, "clienthost"sv})
        same_as_zero_key += rpc::keyed_hash(s) == rpc::siphash13(0, 0, s);
    EXPECT_EQ(same_as_zero_key, 0);
    EXPECT_EQ(rpc::keyed_hash("hello world"), rpc::keyed_hash(std::string("hello world")));
    EXPECT_EQ(rpc::KeyedHash{}(std::string("pid")), static_cast<std::size_t>(rpc::keyed_hash("pid")));
}

// Raised to the hard limit, while the limit the process started with is what
// it hands on; a second raise keeps the first original.
TEST(DescriptorLimit, RaisedOnceWhileTheOriginalIsKept) {
    rlimit start{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
    if (start.rlim_max != RLIM_INFINITY && start.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower";
    rlimit lowered = start;
    lowered.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(rpc::inherited_descriptor_limit().rlim_cur, 100u);  // never raised: the current one

    rpc::raise_descriptor_limit();
    rpc::raise_descriptor_limit();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, start.rlim_max);
    EXPECT_EQ(rpc::inherited_descriptor_limit().rlim_cur, 100u);
    EXPECT_EQ(rpc::inherited_descriptor_limit().rlim_max, start.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &start);
}

}  // namespace
