// rpc::Struct: insertion order, last value wins, nil apart from absent, and
// copies that change apart, for structs of a few keys and for structs large
// enough to be indexed (past Struct::kIndexFrom items), and across the change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <set>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "rpc/value.h"
#include "tests/unit/support/colliding_keys.h"

namespace {

using rpc::Struct;
using rpc::Value;

std::string key(std::size_t i) { return "key" + std::to_string(i); }

// key0..key(n-1) holding 0..n-1.
Struct numbered(std::size_t n) {
    Struct s;
    for (std::size_t i = 0; i < n; ++i) s.set(key(i), static_cast<int>(i));
    return s;
}

std::vector<std::string> keys_of(const Struct& s) {
    std::vector<std::string> out;
    for (const auto& [k, v] : s) out.push_back(k);
    return out;
}

// Every key reads back the value at its place, and nothing else is found.
void expect_consistent(const Struct& s, const std::string& where) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto& [k, v] = s.items()[i];
        const Value* found = s.find(k);
        ASSERT_EQ(found, &v) << where << ": key " << k << " at " << i;
    }
    EXPECT_EQ(s.find("absent"), nullptr) << where;
}

// Sizes on both sides of the index threshold, and a size where the index has
// grown several times.
class StructGrowth : public ::testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(Sizes, StructGrowth,
                         ::testing::Values(0, 1, 5, Struct::kIndexFrom - 1, Struct::kIndexFrom,
                                           Struct::kIndexFrom + 1, Struct::kIndexFrom + 2, 100, 3000));

TEST_P(StructGrowth, SetAppendsNewKeysAndReplacesPresentOnesInPlace) {
    const std::size_t n = GetParam();
    Struct s = numbered(n);
    expect_consistent(s, "built");
    s.set("new", "x");
    ASSERT_EQ(s.size(), n + 1);
    EXPECT_EQ(s.items().back().first, "new");
    EXPECT_EQ(s.get("new"), Value("x"));
    for (std::size_t i : {std::size_t{0}, n / 2, n - 1}) {
        if (i >= n) continue;
        s.set(key(i), "again");
        EXPECT_EQ(s.size(), n + 1);
        EXPECT_EQ(s.items()[i].first, key(i));
        EXPECT_EQ(s.get(key(i)), Value("again"));
    }
    s.set("new", Value());  // nil is a value: the key stays
    EXPECT_EQ(s.size(), n + 1);
    EXPECT_TRUE(s.contains("new"));
    expect_consistent(s, "after set");
}

TEST_P(StructGrowth, IndexOperatorInsertsNilOrHandsOutThePresentValue) {
    const std::size_t n = GetParam();
    Struct s = numbered(n);
    Value& added = s["added"];
    EXPECT_TRUE(added.is_nil());
    ASSERT_EQ(s.size(), n + 1);
    EXPECT_EQ(s.items().back().first, "added");
    added = 7;
    EXPECT_EQ(s.get("added"), Value(7));
    if (n > 0) {
        s[key(n - 1)] = "changed";
        EXPECT_EQ(s.size(), n + 1);
        EXPECT_EQ(s.items()[n - 1].second, Value("changed"));
    }
    expect_consistent(s, "after operator[]");
}

TEST_P(StructGrowth, EraseThenSetPutsTheKeyLast) {
    const std::size_t n = GetParam() + 4;  // three keys to take out, one to stay in front
    Struct s = numbered(n);
    EXPECT_FALSE(s.erase("absent"));
    for (const std::string& k : {key(0), key(n / 2), key(n - 1)}) {
        const std::size_t before = s.size();
        EXPECT_TRUE(s.erase(k));
        EXPECT_FALSE(s.contains(k));
        EXPECT_FALSE(s.erase(k));
        EXPECT_EQ(s.size(), before - 1);
        expect_consistent(s, "after erase of " + k);
    }
    s.set(key(0), "back");
    EXPECT_EQ(s.items().back(), Struct::Item(key(0), "back"));
    EXPECT_EQ(s.items().front().first, key(1));
    expect_consistent(s, "after erase and set");
    // Down to nothing and up again.
    for (const std::string& k : keys_of(s)) ASSERT_TRUE(s.erase(k));
    EXPECT_TRUE(s.empty());
    s = numbered(n);
    EXPECT_EQ(s, numbered(n));
    expect_consistent(s, "rebuilt");
}

TEST_P(StructGrowth, CopiesChangeApart) {
    const std::size_t n = GetParam();
    const Struct original = numbered(n);
    Struct copy = original;
    Struct assigned = numbered(2);
    assigned = original;
    Struct small;
    small = copy;  // into a struct with no index
    for (Struct* c : {&copy, &assigned, &small}) {
        EXPECT_EQ(*c, original);
        c->set("mine", 1);
        if (n > 0) c->set(key(0), "changed");
        if (n > 1) c->erase(key(1));
        expect_consistent(*c, "changed copy");
    }
    EXPECT_EQ(original, numbered(n));
    expect_consistent(original, "original");
    EXPECT_FALSE(original.contains("mine"));

    Struct moved = std::move(copy);
    EXPECT_TRUE(moved.contains("mine"));
    expect_consistent(moved, "moved");
    copy = original;  // a moved-from struct takes a new value
    EXPECT_EQ(copy, original);
    expect_consistent(copy, "reassigned");
    Struct& self = copy;
    copy = self;
    copy = std::move(self);
    EXPECT_EQ(copy, original);
    expect_consistent(copy, "after self-assignment");
}

TEST_P(StructGrowth, EqualityIsOfTheItemsInOrderHoweverTheyWereReached) {
    const std::size_t n = GetParam();
    // The same items reached by growing far past the threshold and erasing
    // back, by taking the items whole, and by setting them.
    Struct shrunk = numbered(n + 200);
    for (std::size_t i = n; i < n + 200; ++i) shrunk.erase(key(i));
    Struct::Items items;
    for (std::size_t i = 0; i < n; ++i) items.emplace_back(key(i), static_cast<int>(i));
    const Struct whole(items);
    EXPECT_EQ(shrunk, numbered(n));
    EXPECT_EQ(whole, numbered(n));
    expect_consistent(shrunk, "shrunk");
    expect_consistent(whole, "whole");
    if (n >= 2) {
        std::swap(items[0], items[1]);
        EXPECT_NE(Struct(items), numbered(n));  // same keys, another order
        Struct other = numbered(n);
        other.set(key(n - 1), Value());
        EXPECT_NE(other, numbered(n));
    }
}

TEST_P(StructGrowth, ItemsGivenWholeKeepFirstPlaceAndLastValue) {
    const std::size_t n = GetParam();
    Struct::Items items;
    for (std::size_t i = 0; i < n; ++i) items.emplace_back(key(i), static_cast<int>(i));
    for (std::size_t i = 0; i < n; i += 2) items.emplace_back(key(i), "later");
    const Struct s(items);
    ASSERT_EQ(s.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(s.items()[i].first, key(i));
        EXPECT_EQ(s.items()[i].second, i % 2 ? Value(static_cast<int>(i)) : Value("later"));
    }
    expect_consistent(s, "from items");
}

// Random operations on a struct and on a plain vector of pairs searched from
// the front, compared after every step. Keys come from a pool so that keys
// repeat, and phases of growth and of erasure carry the size back and forth
// across the index threshold and through several growths of the index.
TEST(StructModel, RandomOperationsAgreeWithAVectorOfPairs) {
    using Model = std::vector<std::pair<std::string, int>>;
    const auto model_find = [](Model& m, const std::string& k) {
        return std::find_if(m.begin(), m.end(), [&](const auto& p) { return p.first == k; });
    };
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        Struct s;
        Model m;
        const std::size_t pool = seed % 2 ? 60 : 400;
        for (int step = 0; step < 6000; ++step) {
            const bool growing = (step / 500) % 2 == 0;
            const std::string k = key(rng() % pool);
            const int v = static_cast<int>(rng() % 1000);
            const unsigned op = rng() % 10;
            auto at = model_find(m, k);
            std::string what;
            if (op < (growing ? 5u : 2u)) {
                what = "set";
                s.set(k, v);
                if (at == m.end())
                    m.emplace_back(k, v);
                else
                    at->second = v;
            } else if (op < (growing ? 6u : 3u)) {
                what = "operator[]";
                s[k] = v;
                if (at == m.end())
                    m.emplace_back(k, v);
                else
                    at->second = v;
            } else if (op < 9) {
                what = "erase";
                const bool present = at != m.end();
                ASSERT_EQ(s.erase(k), present) << seed << "/" << step << " erase " << k;
                if (present) m.erase(at);
            } else if (rng() % 4 == 0) {
                what = "rebuild from items";
                Struct::Items items(s.items().begin(), s.items().end());
                items.emplace_back(k, v);  // a repeat or a new key
                s = Struct(std::move(items));
                if (at == m.end())
                    m.emplace_back(k, v);
                else
                    at->second = v;
            } else {
                what = "copy";
                Struct c = s;
                c.set("only in the copy", 0);
                s = c;
                s.erase("only in the copy");
            }
            ASSERT_EQ(s.size(), m.size()) << seed << "/" << step << " " << what << " " << k;
            for (std::size_t i = 0; i < m.size(); ++i) {
                ASSERT_EQ(s.items()[i].first, m[i].first) << seed << "/" << step << " " << what << " " << k;
                ASSERT_EQ(s.items()[i].second, Value(m[i].second)) << seed << "/" << step << " " << what;
            }
            for (std::size_t probe = 0; probe < 8; ++probe) {
                const std::string q = key(rng() % pool);
                const auto want = model_find(m, q);
                const Value* got = s.find(q);
                ASSERT_EQ(got != nullptr, want != m.end()) << seed << "/" << step << " " << what << " find " << q;
                if (got) {
                    ASSERT_EQ(*got, Value(want->second)) << seed << "/" << step << " find " << q;
                }
            }
            if (what == "erase") {
                ASSERT_NO_FATAL_FAILURE(expect_consistent(s, what));
            }
        }
    }
}

// Keys a peer crafted to share one standard-library hash fall on as many
// places of the index as any keys would, and the struct keeps them as usual.
TEST(StructIndex, KeysCraftedForTheStandardHashDoNotCollide) {
    const std::vector<std::string> keys = lumotest::colliding_keys(2000);
    std::set<std::size_t> standard;
    std::set<std::uint32_t> tags, homes;
    for (const std::string& k : keys) {
        standard.insert(std::hash<std::string_view>{}(k));
        tags.insert(rpc::detail::struct_key_tag(k));
        homes.insert(rpc::detail::struct_key_tag(k) >> 20);  // a home slot of a 4096-slot table
    }
    ASSERT_EQ(standard.size(), 1u) << "the keys no longer collide under std::hash";
    EXPECT_GE(tags.size(), keys.size() - 8);  // 32-bit tags: a rare pair may meet
    EXPECT_GE(homes.size(), keys.size() / 2);  // about 1,580 expected

    Struct s;
    for (std::size_t i = 0; i < keys.size(); ++i) s.set(keys[i], static_cast<int>(i));
    ASSERT_EQ(s.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); i += 97) s.erase(keys[i]);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const Value* v = s.find(keys[i]);
        ASSERT_EQ(v != nullptr, i % 97 != 0) << i;
        if (v) {
            ASSERT_EQ(*v, Value(static_cast<int>(i))) << i;
        }
    }
    ASSERT_NO_FATAL_FAILURE(expect_consistent(s, "crafted keys"));
}

// The iterators of a struct that may change write values but never keys
// (the index would lose a renamed key); a Value stays 40 bytes.
template <class S>
concept KeyWritable = requires(S s) { s.begin()->first = std::string(); } ||
                      requires(S s) { (*s.begin()).first = std::string(); } ||
                      requires(S s) { std::swap((*s.begin()).first, std::declval<std::string&>()); };
template <class S>
concept ValueWritable = requires(S s) { s.begin()->second = Value(); } && requires(S s) { (*s.begin()).second = Value(); };
static_assert(!KeyWritable<Struct> && !KeyWritable<const Struct>);
static_assert(ValueWritable<Struct> && !ValueWritable<const Struct>);
static_assert(sizeof(Value) == 40);

TEST_P(StructGrowth, ValuesWrittenThroughTheIteratorsStayFound) {
    const std::size_t n = GetParam();
    Struct s = numbered(n);
    for (auto&& [k, v] : s) v = Value(k + "!");
    for (auto it = s.begin(); it != s.end(); ++it) it->second = Value(it->first + it->second.as_string());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(s.get(key(i)), Value(key(i) + key(i) + "!")) << i;
    ASSERT_NO_FATAL_FAILURE(expect_consistent(s, "after writing values"));
}

}  // namespace
