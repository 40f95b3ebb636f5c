// The server's test hierarchy events and result recording, driven in-process
// through the published operations.
#include <gtest/gtest.h>

#include "tests/unit/support/runner_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/testscript/sharedsubpart.h"
#include "lumoreport/testscript/subtrialverdict.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscript/trialstride.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/testsuite/batchrun.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "rpc/errors.h"

using namespace halq::lumoreport;

namespace {

struct Events : lumotest::RunnerFixture {
    const char* prefix() const override { return "lumo_events_"; }



    TestScript* open_script(const char* pid = "1", const char* logging = "") {
        r->start_testsuite(req(pid, {{"jobname", "job"}, {"submitter", "me"}, {"archivefile", "a.zip"}}));
        r->start_batchrun(req(pid));
        r->start_testscript(req(pid, {{"logfilepath", log}, {"logging", logging}}));
        return static_cast<TestScript*>(r->_get_current_context("h", pid));
    }
    Summary& suite_summary() { return *r->_lumoreport->testsuite()->summary(); }
    std::size_t stack() { return static_cast<std::size_t>(r->get_stack_size({}).as_int()); }
};

rpc::Value counter(Summary& s, const char* name) { return s.counter_value(name); }

// Which contexts count their result, and where: one row per kind of context.
TEST_F(Events, ResultsAreLowerCasedStoredAndCountedByContextKind) {
    TestScript* script = open_script();
    struct Row {
        const char* what;
        std::function<LumoReportElement*()> open;  // opens the context, returns it
        std::function<void()> close;               // closes it with result "PASSED"
        const char* stored;
        int counted;
    };
    auto stop = [&](rpc::Value (LumoRunner::*op)(const rpc::Struct&)) {
        return [this, op] { (r.get()->*op)(req("1", {{"result", result("PASSED")}})); };
    };
    auto cur = [this] { return r->_get_current_context("h", "1"); };
    const Row rows[] = {
        {"testcase",
         [&] { r->start_testcase(req("1", {{"tcid", "tc1"}, {"logfilepath", log}})); return cur(); },
         stop(&LumoRunner::stop_testcase), "passed", 1},
        {"common setup",
         [&] { r->start_commonsetup(req("1", {{"logfilepath", log}})); return cur(); },
         stop(&LumoRunner::stop_commonsetup), "passed", 1},
        {"common modify",
         [&] { r->start_commonmodify(req("1", {{"logfilepath", log}})); return cur(); },
         stop(&LumoRunner::stop_trialpart), "passed", 0},
        {"shared subsection",
         [&] {
             r->start_commonverify(req("1", {{"logfilepath", log}}));
             r->start_sharedsubpart(req("1", {{"name", "sub"}}));
             return cur();
         },
         [&] {
             r->stop_sharedsubpart(req("1", {{"result", result("PASSED")}}));
             r->stop_commonverify(req("1"));
         },
         "passed", 0},
        {"step keeps the word as sent",
         [&] {
             r->start_testcase(req("1", {{"tcid", "tc2"}, {"logfilepath", log}}));
             r->start_trialpart(req("1", {{"sectionid", "setup"}, {"logfilepath", log}}));
             r->start_trialstride(req("1", {{"id", "s"}, {"index", "1"}, {"name", "s"}, {"logfilepath", log},
                                             {"continue_", false}}));
             return cur();
         },
         [&] {
             r->stop_trialstride(req("1", {{"result", result("PASSED")}}));
             r->stop_trialpart(req("1"));
             r->stop_testcase(req("1"));
         },
         "PASSED", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto before = counter(*script->summary(), "passed").as_int();
        const auto suite_before = counter(suite_summary(), "passed").as_int();
        LumoReportElement* ctx = row.open();
        row.close();
        EXPECT_EQ(ctx->element_as<Result>("result")->value_text(), row.stored);
        EXPECT_EQ(counter(*script->summary(), "passed").as_int() - before, row.counted);
        EXPECT_EQ(counter(suite_summary(), "passed").as_int() - suite_before, row.counted);
    }
    EXPECT_EQ(stack(), 3u);
}

TEST_F(Events, SubtestsCountIntoTheirScriptAndWordsOutsideTheListCountNothing) {
    TestScript* script = open_script();
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    r->start_subtest(req("1", {{"subtcid", "st"}, {"logfilepath", log}}));
    r->stop_subtest(req("1", {{"result", result("Never_Ran")}}));
    r->stop_testcase(req("1", {{"result", result("Passed ")}}));
    EXPECT_EQ(counter(*script->summary(), "never_ran"), 1);
    EXPECT_EQ(counter(suite_summary(), "never_ran"), 1);
    EXPECT_EQ(counter(*script->summary(), "passed"), 0);
    EXPECT_EQ(script->get_testcase("tc")->result()->value_text(), "passed ");
}

TEST_F(Events, CommonResultsStopCountingOnceSwitchedOffAndSectionsCountOnlyInUnitTestMode) {
    TestScript* script = open_script();
    r->disable_count_common_result_summary(rpc::Value());
    r->start_commoncleanup(req("1", {{"logfilepath", log}}));
    r->stop_commoncleanup(req("1", {{"result", result("failed")}}));
    EXPECT_EQ(counter(*script->summary(), "failed"), 0);

    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    r->start_trialpart(req("1", {{"sectionid", "body"}, {"logfilepath", log}}));
    r->stop_trialpart(req("1", {{"result", result("failed")}}));
    EXPECT_EQ(counter(*script->summary(), "failed"), 0);
    r->set_sectiontype(req("1", {{"unittest", true}}));
    r->start_trialpart(req("1", {{"sectionid", "body2"}, {"logfilepath", log}}));
    r->stop_trialpart(req("1", {{"result", result("failed")}}));
    EXPECT_EQ(counter(*script->summary(), "failed"), 1);
    EXPECT_EQ(counter(suite_summary(), "failed"), 1);
}

// A result that cannot be recorded leaves the element open, on the stack.
TEST_F(Events, AStopWhoseResultFailsLeavesTheContextOpen) {
    open_script();
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    for (rpc::Value bad : {rpc::Value(), rpc::Value(rpc::Struct{{"mode", "auto"}}), rpc::Value("passed")}) {
        EXPECT_ANY_THROW(r->stop_testcase(req("1", {{"result", bad}})));
        EXPECT_EQ(stack(), 4u);
        EXPECT_FALSE(r->_get_current_context("h", "1")->isstopped());
    }
    r->start_trialpart(req("1", {{"sectionid", "s"}, {"logfilepath", log}}));
    r->start_trialstride(req("1", {{"id", "s"}, {"index", "1"}, {"name", "s"}, {"logfilepath", log},
                                   {"continue_", false}}));
    EXPECT_ANY_THROW(r->stop_trialstride(req("1", {{"result", rpc::Struct{{"mode", "auto"}}}})));
    EXPECT_EQ(stack(), 6u);
}

// A suite replaced while another client still has the old one open stays
// alive: that client can still close it.
TEST_F(Events, AReplacedSuiteIsRetiredNotFreed) {
    r->register_client("h", "2", "h", "1");
    r->register_client("h", "3", "h", "1");
    r->start_testsuite(req("2", {{"jobname", ""}, {"submitter", "me"}, {"archivefile", "a"}}));
    LumoReportElement* first = r->_lumoreport->testsuite();
    r->start_testsuite(req("3", {{"jobname", "named"}, {"submitter", "me"}, {"archivefile", "b"}}));
    EXPECT_NE(r->_lumoreport->testsuite(), first);
    // The construction's unnamed suite went first, then the one client 2 holds.
    ASSERT_EQ(r->_retired.size(), 2u);
    EXPECT_EQ(r->_retired.back().get(), first);
    r->stop_testsuite(req("2"));
    EXPECT_TRUE(first->isstopped());
    EXPECT_EQ(stack(), 1u);
}

// The strict policy closes every context of the terminated client, a step
// included.
TEST_F(Events, TerminatingAClientStopsItsStepsToo) {
    open_script();
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    r->start_trialpart(req("1", {{"sectionid", "s"}, {"logfilepath", log}}));
    r->start_trialstride(req("1", {{"id", "s"}, {"index", "1"}, {"name", "s"}, {"logfilepath", log},
                                   {"continue_", false}}));
    LumoReportElement* step = r->_get_current_context("h", "1");
    EXPECT_THROW(r->start_batchrun(req("1")), rpc::Fault);
    EXPECT_TRUE(step->isstopped());
    EXPECT_EQ(stack(), 0u);
}

// A testcase is linked to its script before its log window opens, so a
// script logging one file per testcase measures no byte range.
TEST_F(Events, TheLogWindowOpensAfterTheParentLink) {
    TestScript* per_case = open_script("1", "filepertestcase");
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    TrialVerdict* tc = per_case->get_testcase("tc");
    EXPECT_EQ(tc->get_parent(), per_case);
    EXPECT_EQ(tc->get_logfile()->get_attrs()->get("begin"), 0);
    r->stop_testcase(req("1"));
    r->stop_testscript(req("1"));

    r->start_testscript(req("1", {{"logfilepath", log}}));
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    r->start_subtest(req("1", {{"subtcid", "st"}, {"logfilepath", dir + "/missing.log"}}));
    auto* sub = static_cast<SubTrialVerdict*>(r->_get_current_context("h", "1"));
    EXPECT_EQ(sub->get_logfile()->get_attrs()->get("begin"), 0);  // could not be measured
    EXPECT_EQ(static_cast<TrialVerdict*>(sub->get_parent())->get_logfile()->get_attrs()->get("begin"), 10);
    EXPECT_EQ(stack(), 5u);
}

// A common stop hands a carried result to the section stop, which records it once.
TEST_F(Events, CommonStopRecordsACarriedResultOnce) {
    TestScript* script = open_script();
    r->start_commonsetup(req("1", {{"logfilepath", log}, {"description", "prep"}}));
    auto* section = static_cast<TrialPart*>(r->_get_current_context("h", "1"));
    EXPECT_EQ(section->description(), "prep");
    r->stop_commonsetup(req("1", {{"result", rpc::Struct{{"value", "Passed"}, {"mode", "auto"}}}}));
    EXPECT_EQ(counter(*script->summary(), "passed"), 1);
    EXPECT_EQ(counter(suite_summary(), "passed"), 1);
    EXPECT_EQ(section->result()->value_text(), "passed");
    EXPECT_TRUE(section->isstopped());
}

TEST_F(Events, SettersActOnlyWhereTheContextAllows) {
    open_script();
    r->set_mode(rpc::Struct{{"mode", "lenient"}});
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    EXPECT_TRUE(r->add_checkpoint(req("1", {{"name", "c"}, {"result", "Pass"}})).is_nil());  // refused
    r->start_trialpart(req("1", {{"sectionid", "body"}, {"logfilepath", log}}));
    r->add_checkpoint(req("1", {{"name", "c"}, {"result", "Pass"}}));
    r->add_checkpoint(req("1", {{"name", "c"}, {"result", "Fail"}}));
    auto* section = static_cast<TrialPart*>(r->_get_current_context("h", "1"));
    ASSERT_EQ(section->list("checkpoints").size(), 2u);
    EXPECT_EQ(section->list("checkpoints")[0]->value("result"), "Pass");
    r->set_attribute(req("1", {{"description", "about"}, {"name", "renamed"}}));
    EXPECT_EQ(section->description(), "about");
    EXPECT_EQ(section->value("name"), "renamed");
    r->stop_trialpart(req("1"));
    r->stop_testcase(req("1"));
    r->stop_testscript(req("1"));
    // The batch run has no named-values setter: refused (strict raises 111).
    r->set_mode(rpc::Struct{{"mode", "strict"}});
    try {
        r->set_attribute(req("1", {{"description", "x"}}));
        FAIL() << "set_attribute in a batch run was accepted";
    } catch (const rpc::Fault& f) {
        EXPECT_EQ(f.code(), 111);
        EXPECT_EQ(f.text(), "In process 1 on h: INVALID_OPERATION. Cannot ' set attribute ' in BatchRun.");
    }
    EXPECT_EQ(stack(), 2u);
}

// Steps nest at most as deep as the reports walk them: one level more is
// refused with an error in either mode, and nothing changes.
TEST_F(Events, StepsNestNoDeeperThanTheReportsWalk) {
    open_script();
    r->start_testcase(req("1", {{"tcid", "tc1"}, {"logfilepath", log}}));
    r->start_trialpart(req("1", {{"sectionid", "s1"}, {"logfilepath", log}}));
    auto step = [&](const char* id) {
        return req("1", {{"id", id}, {"index", "1"}, {"name", id}, {"logfilepath", log}, {"continue_", false}});
    };
    for (int i = 0; i < kMaxStepDepth; ++i) ASSERT_TRUE(r->start_trialstride(step("x")).is_nil()) << i;
    LumoReportElement* deepest = r->_get_current_context("h", "1");
    const std::size_t depth = stack();
    for (const char* mode : {"strict", "lenient"}) {
        r->set_mode(req("1", {{"mode", mode}}));
        try {
            r->start_trialstride(step("x"));
            FAIL() << mode << ": step opened";
        } catch (const rpc::RecursionError& e) {
            EXPECT_EQ(rpc::to_fault(e).text(), "<class 'RecursionError'>:steps nested deeper than 400 levels");
        }
        EXPECT_EQ(r->_get_current_context("h", "1"), deepest) << mode;
        EXPECT_EQ(stack(), depth) << mode;
        EXPECT_TRUE(deepest->list("trialstrides").empty()) << mode;
    }
    // The deepest step closes like any other; a sibling opens at its level.
    EXPECT_TRUE(r->stop_trialstride(req("1")).is_nil());
    EXPECT_TRUE(r->start_trialstride(step("y")).is_nil());
    EXPECT_EQ(stack(), depth);
}

}  // namespace
