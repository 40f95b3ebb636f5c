/*
 * Checks that a repeated key in an AttrDict leaves one entry with the later value, and that
 * subscript, attr and find each answer a missing key in their own way.
 */
#include <gtest/gtest.h>

#include "halq/datastructures/attrdict.h"
#include "rpc/errors.h"

using halq::datastructures::AttrDict;

TEST(AttrDict, BuiltFromPairsAndReadByName) {
    const AttrDict d{{"a", 1}, {"b", "two"}, {"a", 3}};
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(d["a"], rpc::Value(3));  // a later pair replaces the value in place
    EXPECT_EQ(d.attr("b"), rpc::Value("two"));
    EXPECT_EQ(d.begin()->first, "a");
    EXPECT_TRUE(d.contains("b"));
    EXPECT_EQ(d.find("c"), nullptr);
    EXPECT_THROW(d["c"], rpc::KeyError);
    EXPECT_THROW(d.attr("c"), rpc::AttributeError);
}
