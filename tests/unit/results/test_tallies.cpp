/*
 * Compares the exact XML of three result elements: a sheet of counters, a verdict and a bundle of
 * trials. Each is written once as constructed and again after values are set, which shows the
 * fixed order of children and which of them appear while empty. The bundle also depends on the
 * clock, so its test holds the time still and moves it by hand.
 */
#include <gtest/gtest.h>

#include "lumoreport/initinfo/initinfo.h"
#include "lumoreport/results/foldverdict.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/results/tallysheet.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/testscript/subtrialverdict.h"
#include "lumoreport/testscript/trialbundle.h"
#include "tests/unit/testscript/element_fixture.h"

using namespace halq::lumoreport;
using lumotest::indented;
using lumotest::xml_of;

TEST(TallySheet, CountsInSchemaOrder) {
    TallySheet t;
    EXPECT_EQ(xml_of(t),
              "<tallysheet>\n  <NumAbort/>\n  <NumBlock/>\n  <NumPass/>\n  <NumSkip/>\n  <NumPauses/>\n"
              "  <NumCleans/>\n  <NumReloads/>\n  <NumCrashes/>\n</tallysheet>\n");
    t.set_value("NumAbort", "5");
    t.set_value("NumPass", 5);
    // An explicit nil removes the element, whereas a counter that was never set is written as an
    // empty one.
    t.set_value("NumCrashes", rpc::Value());
    EXPECT_EQ(xml_of(t),
              "<tallysheet>\n  <NumAbort>5</NumAbort>\n  <NumBlock/>\n  <NumPass>5</NumPass>\n  <NumSkip/>\n"
              "  <NumPauses/>\n  <NumCleans/>\n  <NumReloads/>\n</tallysheet>\n");
}

TEST(FoldVerdict, VerdictIsTheValueChild) {
    FoldVerdict f;
    EXPECT_EQ(xml_of(f), "<foldVerdict>\n  <value/>\n</foldVerdict>\n");
    // The second word shows that the verdict is written as given and not checked against a list.
    for (const char* v : {"passx", "whatever"}) {
        f.set_value("value", v);
        EXPECT_EQ(xml_of(f), std::string("<foldVerdict>\n  <value>") + v + "</value>\n</foldVerdict>\n");
    }
}

TEST(TrialBundle, ChildOrderFreshAndFilled) {
    // The clock must be fixed before the bundle is made, because the start time appears in a
    // bundle that has only been constructed.
    lumotest::FixedClock clock;
    TrialBundle b;
    // Taken as text now and used again in the second comparison, since nothing below changes these
    // children.
    const std::string info = indented(xml_of(*b.element("initinfo")), 2) + indented(xml_of(*b.element("runinfo")), 2);
    const std::string summary = indented(xml_of(*b.summary()), 2);
    EXPECT_EQ(xml_of(b), "<multitest>\n  <starttime>2017-03-04T05:06:07</starttime>\n  <id>\n    <name/>\n  </id>\n" +
                             info + "  <result/>\n  <stoptime>2017-03-04T05:06:07</stoptime>\n  <runtime/>\n" +
                             summary + "</multitest>\n");

    // md5 is set before tcr but written after it: the order comes from the element, not from the
    // calls.
    b.trialbundleid()->set_value("md5", "abc");
    b.trialbundleid()->set_value("tcr", "T1");
    b.set("sections", ElementList{});
    auto* s1 = b.append_as("subtests", std::make_unique<SubTrialVerdict>("s1"));
    auto* s2 = b.append_as("subtests", std::make_unique<SubTrialVerdict>("s2"));
    b.set_element("cleanup", std::make_unique<lumotest::Named>("cleanup", "c"));
    // Five seconds after the start, so stop gives a runtime of 0:00:05.
    clock.t = rpc::make_datetime(2017, 3, 4, 5, 6, 12);
    b.stop();
    EXPECT_EQ(xml_of(b), "<multitest>\n  <starttime>2017-03-04T05:06:07</starttime>\n"
                         "  <id>\n    <name/>\n    <tcr>T1</tcr>\n    <md5>abc</md5>\n  </id>\n" +
                             info + indented(xml_of(*s1), 2) + indented(xml_of(*s2), 2) +
                             "  <cleanup>\n    <name>c</name>\n  </cleanup>\n"
                             "  <result/>\n  <stoptime>2017-03-04T05:06:12</stoptime>\n  <runtime>0:00:05</runtime>\n" +
                             summary + "</multitest>\n");
}
