/*
 * Checks a Summary tally from both sides: counts go in through count and set_args, and come out as
 * single values and as two XML layouts. One layout has an element of its own, the other appends
 * the same counters, under other names, to a parent the caller supplies. The total and the success
 * rate are worked out from the counters, so the tests read them after changes and never store
 * them.
 */
#include <gtest/gtest.h>

#include "lumoreport/exceptions/kitfaults.h"
#include "lumoreport/results/summary.h"
#include "rpc/errors.h"
#include "tests/unit/testscript/element_fixture.h"

using namespace halq::lumoreport;
using lumotest::xml_of;

namespace {
// The results-summary form, written under a scratch root.
std::string resultsonly_of(const Summary& s) {
    pugi::xml_document doc;
    auto root = doc.append_child("jobSummary");
    root.append_child("jobName").text().set("j");
    s.generate_resultsonly_dom(root);
    return pretty_xml(doc);
}
}  // namespace

TEST(Summary, BothWrittenFormsOfANewTally) {
    Summary s;
    EXPECT_EQ(xml_of(s),
              "<summary>\n"
              "  <abort>0</abort>\n"
              "  <pass>0</pass>\n"
              "  <passx>0</passx>\n"
              "  <fail>0</fail>\n"
              "  <block>0</block>\n"
              "  <skip>0</skip>\n"
              "  <error>0</error>\n"
              "  <never_ran>0</never_ran>\n"
              "  <unknown>0</unknown>\n"
              "  <total>0</total>\n"
              "  <success_rate>0.0</success_rate>\n"
              "</summary>\n");
    // Past-tense names, unknown before never_ran, no wrapper, after what the parent holds.
    EXPECT_EQ(resultsonly_of(s),
              "<?xml version=\"1.0\" ?>\n"
              "<jobSummary>\n"
              "  <jobName>j</jobName>\n"
              "  <aborted>0</aborted>\n"
              "  <passed>0</passed>\n"
              "  <passx>0</passx>\n"
              "  <failed>0</failed>\n"
              "  <blocked>0</blocked>\n"
              "  <skipped>0</skipped>\n"
              "  <errored>0</errored>\n"
              "  <unknown>0</unknown>\n"
              "  <never_ran>0</never_ran>\n"
              "  <total>0</total>\n"
              "  <success_rate>0.0</success_rate>\n"
              "</jobSummary>\n");
}

TEST(Summary, SetArgsReplacesCountsAsSentAndCountingAddsOn) {
    Summary s;
    s.count("passed");
    s.count("passed");
    // Replaces the two passes counted above with 3. Keys that are not counters, such as clienthost
    // and pid, may come along without an error.
    s.set_args({{"clienthost", "h"}, {"pid", "12"}, {"passed", 3}, {"failed", "2"}, {"start_testcase", "x"}});
    EXPECT_EQ(s.value("passed"), rpc::Value(3));
    EXPECT_EQ(s.value("failed"), rpc::Value("2"));  // text stays text
    s.set_args({{"passed", 2}});
    s.set_args({{"passed", 2}});
    EXPECT_EQ(s.value("passed"), rpc::Value(2));  // replaces, never adds
    s.set_args({{"never_ran", 4}});
    EXPECT_EQ(s.value("never_ran"), rpc::Value(4));
    EXPECT_EQ(s.value("unknown"), rpc::Value(0));
    s.set_args({});
    EXPECT_EQ(s.value("passed"), rpc::Value(2));

    // The tally's total and rate see the text's number; a counted result continues from it.
    EXPECT_EQ(s.value("total"), rpc::Value(8));
    // 2 passed, 2 failed (read from the text) and 4 never_ran make the total of 8, so the rate is
    // 2 of 8 as a percentage.
    EXPECT_EQ(s.value("success_rate"), rpc::Value(25.0));
    EXPECT_TRUE(s.count("failed"));
    // Counting reads the text "2" as a number and stores the integer 3 in its place.
    EXPECT_EQ(s.value("failed"), rpc::Value(3));
    // A name that is no counter gives false instead of an exception, and the derived total is such
    // a name.
    EXPECT_FALSE(s.count("maybe"));
    EXPECT_FALSE(s.count("total"));

    // Both forms write a text counter as it was set.
    s.set_args({{"skipped", "07"}});
    EXPECT_NE(xml_of(s).find("<skip>07</skip>"), std::string::npos);
    EXPECT_NE(resultsonly_of(s).find("<skipped>07</skipped>"), std::string::npos);
    EXPECT_EQ(s.counters().get("skipped"), rpc::Value("07"));
    EXPECT_EQ(s.counters().get("failed"), rpc::Value(3));
}

TEST(Summary, BadCounterTypeChangesNothing) {
    Summary s;
    s.set_args({{"skipped", 7}});
    // Each row puts a valid skipped before a counter of a wrong type. If a refused call kept what
    // came before the bad entry, skipped would read 1 instead of 7.
    const rpc::Struct bad[] = {
        {{"skipped", 1}, {"blocked", 1.5}},
        {{"skipped", 1}, {"passed", rpc::Array{1}}},
        {{"skipped", 1}, {"unknown", rpc::Struct{{"a", 1}}}},
        {{"skipped", 1}, {"failed", rpc::Value()}},
    };
    for (const auto& kw : bad) {
        EXPECT_THROW(s.set_args(kw), TypeMismatchError);
        EXPECT_EQ(s.value("skipped"), rpc::Value(7));
    }
    // The total can be read through value, but it is derived and so not available as a counter.
    EXPECT_THROW(s.counter_value("total"), rpc::AttributeError);
}
