/*
 * Exercises TestScript as the container of a run: testcases, common sections, handlers, init
 * information and summary. Elements are added from keyword dictionaries, the add call returns a
 * pointer, and the tests compare that pointer with what the lookups by id give back. Refused input
 * is followed by a check that the lists did not grow. The last test drives a fixed clock and reads
 * the result as XML.
 */
#include <gtest/gtest.h>

#include "lumoreport/exceptions/kitfaults.h"
#include "lumoreport/infra.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/testscript/subtrialverdict.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/testscriptinitinfo/script/script.h"
#include "lumoreport/testscriptinitinfo/testscriptinitinfo.h"
#include "rpc/errors.h"
#include "tests/unit/testscript/element_fixture.h"

using namespace halq::lumoreport;
using lumotest::Named;

TEST(TestScript, TestcasesAndSubtestsById) {
    TestScript script("/tmp/s.log");
    EXPECT_EQ(script.get_testcase("12"), nullptr);
    TrialVerdict* t12 = script.add_testcase({{"tcid", "12"}, {"logfilepath", "/tmp/s.log"}, {"clienthost", "h"},
                                             {"pid", "1"}, {"name", "12"}, {"comment", "c"}});
    TrialVerdict* t13 = script.add_testcase({{"tcid", "13"}});
    EXPECT_EQ(script.get_testcase("12"), t12);
    EXPECT_EQ(script.get_testcase("13"), t13);
    EXPECT_EQ(script.get_testcase(12), nullptr);  // ids compare as sent, no conversion
    EXPECT_EQ(script.get_testcase("14"), nullptr);
    // A second testcase with a known id is kept, the first stays the one found.
    TrialVerdict* again = script.add_testcase({{"tcid", "12"}});
    EXPECT_NE(again, t12);
    EXPECT_EQ(script.get_testcase("12"), t12);
    // Three entries for two ids: 12, 13 and the repeated 12, so the list keeps duplicates that the
    // lookup by id does not return.
    EXPECT_EQ(script.list("testcases").size(), 3u);

    SubTrialVerdict* s1 = t12->add_subtest({{"subtcid", "s1"}});
    SubTrialVerdict* s2 = t13->add_subtest({{"subtcid", "s2"}});
    EXPECT_EQ(script.get_subtest("s1"), s1);
    EXPECT_EQ(script.get_subtest("s2"), s2);  // not only under the last testcase
    EXPECT_EQ(script.get_subtest("s3"), nullptr);

    // The id is required, and a wrongly typed name is refused even with a valid id. Neither
    // attempt may leave a testcase behind, hence the unchanged size and the failed lookup of 15.
    EXPECT_THROW(script.add_testcase({{"name", "x"}}), MissingArgError);
    EXPECT_THROW(script.add_testcase({{"tcid", "15"}, {"name", 3}}), TypeMismatchError);
    EXPECT_EQ(script.list("testcases").size(), 3u);
    EXPECT_EQ(script.get_testcase("15"), nullptr);
}

// The id index grows with the list, keeps the first testcase of each id and
// starts over when the list is emptied.
TEST(TestScript, IdIndexOverManyTestcases) {
    TestScript script("/tmp/s.log");
    // Position j holds the testcase first added as "tc" plus j. Repeats are not pushed, which
    // keeps position and id number in step.
    std::vector<TrialVerdict*> first;
    for (int i = 0; i < 300; ++i) {
        first.push_back(script.add_testcase({{"tcid", "tc" + std::to_string(i)}}));
        // i / 2 never exceeds i, so the id is already known: i = 14 adds a second tc7, and i = 0
        // adds tc0 twice in a row. The expected pointers do not change.
        if (i % 7 == 0) script.add_testcase({{"tcid", "tc" + std::to_string(i / 2)}});  // a repeated id
        if (i % 37 == 0) {  // looked up while the list grows
            for (int j = 0; j <= i; ++j) ASSERT_EQ(script.get_testcase("tc" + std::to_string(j)), first[j]) << j;
        }
    }
    // The last lookup inside the loop ran at i = 296, so this pass is the first to reach tc297 to
    // tc299.
    for (int j = 0; j < 300; ++j) ASSERT_EQ(script.get_testcase("tc" + std::to_string(j)), first[j]) << j;
    EXPECT_EQ(script.get_testcase("tc300"), nullptr);
    EXPECT_EQ(script.get_testcase(rpc::Value()), nullptr);

    // The list is emptied directly through its accessor, so a lookup must not answer from entries
    // collected before. Only the tc1 added afterwards can be found, and tc2 stays unknown.
    script.testcases().clear();
    EXPECT_EQ(script.get_testcase("tc1"), nullptr);
    TrialVerdict* again = script.add_testcase({{"tcid", "tc1"}});
    EXPECT_EQ(script.get_testcase("tc1"), again);
    EXPECT_EQ(script.get_testcase("tc2"), nullptr);
}

TEST(TestScript, CommonSectionsAndHandlers) {
    TestScript script("/tmp/s.log");
    for (const char* id : {"commonSetup", "commonVerify", "commonModify", "commonCleanup"}) {
        EXPECT_EQ(script.get_trialpart(id), nullptr);
        TrialPart* p = script.add_trialpart({{"sectionid", id}, {"name", "ignored"}, {"description", "d"}});
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->get_tag(), id);
        // The section id wins over the name passed in the same call.
        EXPECT_EQ(p->value("name"), rpc::Value(id));
        EXPECT_EQ(p->description(), "d");
        EXPECT_EQ(script.get_trialpart(id), p);
        EXPECT_EQ(script.list(id).size(), 1u);
    }
    // An id outside the common sections gives a null pointer, not an exception. A known id with an
    // incomplete result does throw, and the list keeps its single entry.
    EXPECT_EQ(script.add_trialpart({{"sectionid", "setup"}}), nullptr);
    EXPECT_EQ(script.get_trialpart("setup"), nullptr);
    EXPECT_THROW(script.add_trialpart({{"sectionid", "commonSetup"}, {"result", rpc::Struct{}}}), MissingArgError);
    EXPECT_EQ(script.list("commonSetup").size(), 1u);

    // Both handlers are named "h", so only the kind given as first argument tells them apart.
    EXPECT_EQ(script.get_infrahandler("pretestHandler", "h"), nullptr);
    auto* pre = script.append_as("pretesthandlers", std::make_unique<Named>("pretestHandler", "h"));
    auto* post = script.append_as("posttesthandlers", std::make_unique<Named>("posttestHandler", "h"));
    EXPECT_EQ(script.get_infrahandler("pretestHandler", "h"), pre);
    EXPECT_EQ(script.get_infrahandler("posttestHandler", "h"), post);
    EXPECT_EQ(script.get_infrahandler("setupHandler", "h"), nullptr);
}

TEST(TestScript, InitInformationTallyAndTimes) {
    // The clock has to exist before the script, which takes its start time on construction. Moving
    // it from 05:06:07 to 05:07:07 before stop() gives the runtime of 60 seconds.
    lumotest::FixedClock clock;
    TestScript script("/logs/run/script.log", LoggingMode::FilePerTestcase);
    EXPECT_EQ(script.repr(), "TestScript");
    EXPECT_EQ(script.get_logfilepath(), "/logs/run/script.log");
    EXPECT_EQ(script.get_logging_mode(), LoggingMode::FilePerTestcase);
    EXPECT_FALSE(script.isstarted());
    script.set_args({{"taskid", "t1"}, {"clienthost", "h"}, {"inboxFiles", rpc::Array{"a"}}});
    EXPECT_EQ(script.initinfo()->taskid(), "t1");
    script.initinfo()->set_args({{"script", rpc::Struct{{"version", "1.2"}}}, {"pargs", "-x"}, {"pid", "1"}});
    EXPECT_EQ(script.initinfo()->script()->value("version"), rpc::Value("1.2"));
    // The script entry must be a dictionary. The valid pargs in the same call is dropped with it,
    // so "-x" remains.
    EXPECT_THROW(script.initinfo()->set_args({{"pargs", "-y"}, {"script", "s.py"}}), rpc::TypeError);
    EXPECT_EQ(script.initinfo()->value("pargs"), rpc::Value("-x"));
    script.summary()->count("passed");
    clock.t = rpc::make_datetime(2017, 3, 4, 5, 7, 7);
    script.stop();
    EXPECT_TRUE(script.isstopped());
    EXPECT_EQ(script.value("runtime"), rpc::Value(rpc::Duration(std::chrono::seconds(60))));

    const std::string xml = lumotest::xml_of(script);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(xml.rfind("<testscript>\n  <starttime>2017-03-04T05:06:07</starttime>\n  <initinfo>\n", 0), 0u);
    // The XML carries just the file name, while get_logfilepath() returns the full path.
    EXPECT_NE(xml.find("<logfile begin=\"0\" size=\"-1\">script.log</logfile>"), std::string::npos);
    EXPECT_NE(xml.find("<pass>1</pass>"), std::string::npos);
    EXPECT_NE(xml.find("  <runtime>0:01:00</runtime>\n</testscript>\n"), std::string::npos);
    EXPECT_EQ(xml.find("_logging"), std::string::npos);
}
