// The server's test hierarchy events and result recording, driven in-process
// through the published operations.
#include <gtest/gtest.h>

#include "tests/unit/support/runner_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lumoreport/clean.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/initinfo/initinfo.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/toplevel/plainseq.h"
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
#include "lumoreport/utils/utils.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"
#include "tests/unit/halq/log_fixture.h"
#include "tests/unit/testscript/element_fixture.h"

using namespace halq::lumoreport;

namespace {

// The fixture base supplies the server r, the request builder req, the result builder and the
// paths dir and log. The tests call the server's operations as plain member functions and then
// look straight into the element tree and the context stack.
struct Events : lumotest::RunnerFixture {
    const char* prefix() const override { return "lumo_events_"; }



    // Brings client pid to an open test script. The order is fixed: a suite opens only with no
    // context, a batch run only in a suite, a script only in a batch run. For a single client the
    // stack is then 3 deep, the number many tests below count from.
    TestScript* open_script(const char* pid = "1", const char* logging = "") {
        r->start_testsuite(req(pid, {{"jobname", "job"}, {"submitter", "me"}, {"archivefile", "a.zip"}}));
        r->start_batchrun(req(pid));
        r->start_testscript(req(pid, {{"logfilepath", log}, {"logging", logging}}));
        // The cast is unchecked. It holds because the script was started last and is therefore the
        // client's current context; a refused start would have thrown before this line under the
        // strict mode a new server begins in.
        return static_cast<TestScript*>(r->_get_current_context("h", pid));
    }
    // Looked up through r on each call, because a start can replace the suite and a test can
    // replace the whole server. A reference kept across either would point at the wrong summary.
    Summary& suite_summary() { return *r->_lumoreport->testsuite()->summary(); }
    // Counts the open contexts of all clients together. With two clients holding one suite each it
    // gives 2, and 1 after one of them stops its suite.
    std::size_t stack() { return static_cast<std::size_t>(r->get_stack_size({}).as_int()); }
};

// Returned as an rpc::Value so that a test can compare it with a number directly, or call as_int()
// when it needs the difference between two readings.
rpc::Value counter(Summary& s, const char* name) { return s.counter_value(name); }

// Which contexts count their result, and where: one row per kind of context.
TEST_F(Events, ResultsAreLowerCasedStoredAndCountedByContextKind) {
    TestScript* script = open_script();
    // Opening and closing are held as functions so that the counters can be read before the
    // context exists and again after its result arrived.
    struct Row {
        const char* what;
        std::function<LumoReportElement*()> open;  // opens the context, returns it
        std::function<void()> close;               // closes it with result "PASSED"
        const char* stored;
        // The expected rise of the "passed" counter, the same in the script's summary and in the
        // suite's.
        int counted;
    };
    // The returned lambda outlives the call that built it, so op is captured by copy. The pointer
    // is taken with r.get() because a smart pointer of the unique_ptr kind has no ->* operator.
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
             // A shared subsection opens only inside a common section, so the row opens both and
             // returns the inner one.
             r->start_commonverify(req("1", {{"logfilepath", log}}));
             r->start_sharedsubpart(req("1", {{"name", "sub"}}));
             return cur();
         },
         [&] {
             // Only the inner stop carries a result. A rise of the counters could therefore come
             // from the subsection alone, and the row expects none.
             r->stop_sharedsubpart(req("1", {{"result", result("PASSED")}}));
             r->stop_commonverify(req("1"));
         },
         "passed", 0},
        {"step keeps the word as sent",
         [&] {
             // A step needs a testcase and a section around it. Their stops below carry no result,
             // so the step's word is the only one that could be counted. It uses another tcid
             // because tc1 already exists in this script.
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
        // The rows share one script and one suite, so totals carry over: after the testcase and
        // the common setup "passed" stands at 2, and the later rows must leave it there. Hence
        // differences are compared and not totals.
        const auto before = counter(*script->summary(), "passed").as_int();
        const auto suite_before = counter(suite_summary(), "passed").as_int();
        // The pointer stays usable after the close, since a stopped element leaves the stack but
        // remains in the tree.
        LumoReportElement* ctx = row.open();
        row.close();
        EXPECT_EQ(ctx->element_as<Result>("result")->value_text(), row.stored);
        EXPECT_EQ(counter(*script->summary(), "passed").as_int() - before, row.counted);
        EXPECT_EQ(counter(suite_summary(), "passed").as_int() - suite_before, row.counted);
    }
    // Suite, batch run and script: the rows closed everything they opened.
    EXPECT_EQ(stack(), 3u);
}

TEST_F(Events, SubtestsCountIntoTheirScriptAndWordsOutsideTheListCountNothing) {
    TestScript* script = open_script();
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    r->start_subtest(req("1", {{"subtcid", "st"}, {"logfilepath", log}}));
    // The word is lower-cased before its counter is looked up, so "Never_Ran" raises never_ran.
    // The subtest sits in a testcase, yet the count goes to the script and the suite.
    r->stop_subtest(req("1", {{"result", result("Never_Ran")}}));
    // Lower-casing does not trim. "Passed " becomes "passed " with its space, which matches no
    // counter: it is stored, and "passed" stays at 0.
    r->stop_testcase(req("1", {{"result", result("Passed ")}}));
    EXPECT_EQ(counter(*script->summary(), "never_ran"), 1);
    EXPECT_EQ(counter(suite_summary(), "never_ran"), 1);
    EXPECT_EQ(counter(*script->summary(), "passed"), 0);
    EXPECT_EQ(script->get_testcase("tc")->result()->value_text(), "passed ");
}

TEST_F(Events, CommonResultsStopCountingOnceSwitchedOffAndSectionsCountOnlyInUnitTestMode) {
    TestScript* script = open_script();
    // The switch belongs to the server and not to a context, so it also covers the common section
    // opened afterwards.
    r->disable_count_common_result_summary(rpc::Value());
    r->start_commoncleanup(req("1", {{"logfilepath", log}}));
    r->stop_commoncleanup(req("1", {{"result", result("failed")}}));
    EXPECT_EQ(counter(*script->summary(), "failed"), 0);

    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    r->start_trialpart(req("1", {{"sectionid", "body"}, {"logfilepath", log}}));
    // Without unit-test mode a section's result is not counted, so "failed" is still 0 after two
    // failed results.
    r->stop_trialpart(req("1", {{"result", result("failed")}}));
    EXPECT_EQ(counter(*script->summary(), "failed"), 0);
    // Turns on unit-test mode for the sections stopped from here on. The earlier failures are not
    // counted afterwards, which is why the expected total below is 1 and not 2 or 3.
    r->set_sectiontype(req("1", {{"unittest", true}}));
    // A new section id is needed: "body" already exists in this testcase, and starting it again
    // would be a duplicate and raise a fault.
    r->start_trialpart(req("1", {{"sectionid", "body2"}, {"logfilepath", log}}));
    r->stop_trialpart(req("1", {{"result", result("failed")}}));
    EXPECT_EQ(counter(*script->summary(), "failed"), 1);
    EXPECT_EQ(counter(suite_summary(), "failed"), 1);
}

// A result that cannot be recorded leaves the element open, on the stack.
TEST_F(Events, AStopWhoseResultFailsLeavesTheContextOpen) {
    open_script();
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    // Three forms that cannot be recorded: nil, a struct that lacks its value, and a bare word
    // where a struct is expected.
    for (rpc::Value bad : {rpc::Value(), rpc::Value(rpc::Struct{{"mode", "auto"}}), rpc::Value("passed")}) {
        EXPECT_ANY_THROW(r->stop_testcase(req("1", {{"result", bad}})));
        // Suite, batch run, script and testcase. Because a failed stop leaves the testcase open,
        // the same one serves for all three bad results.
        EXPECT_EQ(stack(), 4u);
        EXPECT_FALSE(r->_get_current_context("h", "1")->isstopped());
    }
    r->start_trialpart(req("1", {{"sectionid", "s"}, {"logfilepath", log}}));
    r->start_trialstride(req("1", {{"id", "s"}, {"index", "1"}, {"name", "s"}, {"logfilepath", log},
                                   {"continue_", false}}));
    // A step's result takes a path of its own, as the first test shows by its unchanged word, so
    // the rule is checked there too. The 6 contexts are the four above plus section and step.
    EXPECT_ANY_THROW(r->stop_trialstride(req("1", {{"result", rpc::Struct{{"mode", "auto"}}}})));
    EXPECT_EQ(stack(), 6u);
}

// A suite replaced while another client still has the old one open stays
// alive: that client can still close it.
TEST_F(Events, AReplacedSuiteIsRetiredNotFreed) {
    // Both clients are registered below client 1, which has no context open. They too start
    // without one, and only then is a suite start accepted.
    r->register_client("h", "2", "h", "1");
    r->register_client("h", "3", "h", "1");
    r->start_testsuite(req("2", {{"jobname", ""}, {"submitter", "me"}, {"archivefile", "a"}}));
    // Kept as a plain pointer to compare identities later. It may be used after the replacement
    // only because the server keeps the old suite alive.
    LumoReportElement* first = r->_lumoreport->testsuite();
    r->start_testsuite(req("3", {{"jobname", "named"}, {"submitter", "me"}, {"archivefile", "b"}}));
    EXPECT_NE(r->_lumoreport->testsuite(), first);
    // The construction's unnamed suite went first, then the one client 2 holds.
    ASSERT_EQ(r->_retired.size(), 2u);
    // Retired suites are appended, so the last one is the suite replaced most recently.
    EXPECT_EQ(r->_retired.back().get(), first);
    // The stop acts on the context of the client that sends it. Client 2 closes its own old suite
    // although the server's current suite is the one client 3 opened, and that one remains as the
    // single entry on the stack.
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
    // Fetched before the refused start, because afterwards the client has no current context
    // through which the step could be reached.
    LumoReportElement* step = r->_get_current_context("h", "1");
    // A batch run cannot start inside a step. In strict mode such a misplaced start raises a fault
    // and closes the client's contexts as well.
    EXPECT_THROW(r->start_batchrun(req("1")), rpc::Fault);
    EXPECT_TRUE(step->isstopped());
    // Client 1 also opened the suite, the batch run and the script, so all six contexts go and not
    // just the testcase with its section and step.
    EXPECT_EQ(stack(), 0u);
}

// A testcase is linked to its script before its log window opens, so a
// script logging one file per testcase measures no byte range.
TEST_F(Events, TheLogWindowOpensAfterTheParentLink) {
    TestScript* per_case = open_script("1", "filepertestcase");
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    TrialVerdict* tc = per_case->get_testcase("tc");
    EXPECT_EQ(tc->get_parent(), per_case);
    // The log already holds 10 bytes, as the second half of this test shows, so a measured window
    // would begin at 10. The 0 proves that the parent's logging mode was known when the window
    // opened.
    EXPECT_EQ(tc->get_logfile()->get_attrs()->get("begin"), 0);
    // The script must be closed too, since the next script can only start with the batch run as
    // the current context.
    r->stop_testcase(req("1"));
    r->stop_testscript(req("1"));

    // Without the logging value the script measures ranges, so the testcase opened in it begins at
    // the log's size.
    r->start_testscript(req("1", {{"logfilepath", log}}));
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    // The subtest names a file that does not exist. The start is accepted all the same, and its
    // window falls back to 0.
    r->start_subtest(req("1", {{"subtcid", "st"}, {"logfilepath", dir + "/missing.log"}}));
    auto* sub = static_cast<SubTrialVerdict*>(r->_get_current_context("h", "1"));
    EXPECT_EQ(sub->get_logfile()->get_attrs()->get("begin"), 0);  // could not be measured
    EXPECT_EQ(static_cast<TrialVerdict*>(sub->get_parent())->get_logfile()->get_attrs()->get("begin"), 10);
    // Suite, batch run, script, testcase and subtest: failing to measure the window did not keep
    // the subtest from opening.
    EXPECT_EQ(stack(), 5u);
}

// A common stop hands a carried result to the section stop, which records it once.
TEST_F(Events, CommonStopRecordsACarriedResultOnce) {
    TestScript* script = open_script();
    r->start_commonsetup(req("1", {{"logfilepath", log}, {"description", "prep"}}));
    auto* section = static_cast<TrialPart*>(r->_get_current_context("h", "1"));
    EXPECT_EQ(section->description(), "prep");
    r->stop_commonsetup(req("1", {{"result", rpc::Struct{{"value", "Passed"}, {"mode", "auto"}}}}));
    // If both the common stop and the section stop recorded the result, this would be 2.
    EXPECT_EQ(counter(*script->summary(), "passed"), 1);
    EXPECT_EQ(counter(suite_summary(), "passed"), 1);
    EXPECT_EQ(section->result()->value_text(), "passed");
    EXPECT_TRUE(section->isstopped());
}

TEST_F(Events, SettersActOnlyWhereTheContextAllows) {
    open_script();
    // In lenient mode a refused operation answers nil instead of raising, which is what the first
    // checkpoint below relies on.
    r->set_mode(rpc::Struct{{"mode", "lenient"}});
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    EXPECT_TRUE(r->add_checkpoint(req("1", {{"name", "c"}, {"result", "Pass"}})).is_nil());  // refused
    r->start_trialpart(req("1", {{"sectionid", "body"}, {"logfilepath", log}}));
    r->add_checkpoint(req("1", {{"name", "c"}, {"result", "Pass"}}));
    // Checkpoints are a plain sequence and not keyed by name: a second "c" is added after the
    // first, and the first keeps its "Pass".
    r->add_checkpoint(req("1", {{"name", "c"}, {"result", "Fail"}}));
    auto* section = static_cast<TrialPart*>(r->_get_current_context("h", "1"));
    ASSERT_EQ(section->list("checkpoints").size(), 2u);
    EXPECT_EQ(section->list("checkpoints")[0]->value("result"), "Pass");
    r->set_attribute(req("1", {{"description", "about"}, {"name", "renamed"}}));
    EXPECT_EQ(section->description(), "about");
    EXPECT_EQ(section->value("name"), "renamed");
    // These three stops bring the client back to the batch run, the context the refused setter
    // needs.
    r->stop_trialpart(req("1"));
    r->stop_testcase(req("1"));
    r->stop_testscript(req("1"));
    // The batch run has no named-values setter: refused (strict raises 111).
    r->set_mode(rpc::Struct{{"mode", "strict"}});
    try {
        r->set_attribute(req("1", {{"description", "x"}}));
        FAIL() << "set_attribute in a batch run was accepted";
    } catch (const rpc::Fault& f) {
        // Code and full text are both compared: the text names the client, the kind of fault, the
        // operation and the kind of context it was tried in.
        EXPECT_EQ(f.code(), 111);
        EXPECT_EQ(f.text(), "In process 1 on h: INVALID_OPERATION. Cannot ' set attribute ' in BatchRun.");
    }
    // Suite and batch run are still open. Unlike a misplaced start, a misplaced setter raises its
    // fault in strict mode without closing the client's contexts.
    EXPECT_EQ(stack(), 2u);
}

// ---- the frame over every kind of context ----------------------------------

using Op = rpc::Value (LumoRunner::*)(const rpc::Struct&);

// Adds helpers that turn operations into functions without arguments, so that tables can list how
// to open and close a context and run the steps later, if need be on a server built after the
// table.
struct Frame : Events {
    // A server of its own: a refused start in strict mode closes the caller,
    // an accepted one changes the tree.
    void fresh() {
        // The old server is destroyed first. Assigning the new one directly would construct it
        // while the old one is still alive, with both on the same directory and log name.
        r.reset();
        testutil::reset_loggers({"halq.lumoreport"});
        r = std::make_unique<LumoRunner>(dir, "server.log");
        // Registration is part of the server's state, so client 1 has to be made known again, here
        // without a parent.
        r->register_client("h", "1", "", "");
    }
    LumoReportElement* cur() { return r->_get_current_context("h", "1"); }
    // An operation of client 1 with the given named values.
    std::function<void()> call(Op op, rpc::Struct more = {}) {
        // The values are copied into the function, but r is read only when it runs. A call stored
        // in a table before fresh() therefore acts on the new server, and it can run more than
        // once.
        return [this, op, more] { (r.get()->*op)(req("1", more)); };
    }
    // Runs the steps in order, and a step that throws ends the sequence. The list is copied into
    // the result, so sequences can be nested and outlive the lists they were built from.
    static std::function<void()> seq(std::vector<std::function<void()>> steps) {
        return [steps] {
            for (const auto& s : steps) s();
        };
    }
    // Takes its argument by value so that a caller can pass a literal list of values and get it
    // back with the log path added. The path is read at the time of the call.
    rpc::Struct at_log(rpc::Struct more = {}) {
        more.set("logfilepath", log);
        return more;
    }
    // One word serves as id and name. Steps with the same id count as duplicates only within the
    // same container, so nested steps may reuse it.
    rpc::Struct step_args(const char* id) {
        return at_log({{"id", id}, {"index", "1"}, {"name", id}, {"continue_", false}});
    }
    void open_suite() {
        r->start_testsuite(req("1", {{"jobname", "job"}, {"submitter", "me"}, {"archivefile", "a"}}));
    }
    // Needs a batch run as client 1's current context. The cast is unchecked and relies on the
    // start having been accepted.
    TestScript* new_script() {
        r->start_testscript(req("1", at_log()));
        return static_cast<TestScript*>(cur());
    }
};

// Every start against every kind of current context: an accepted start
// pushes one context; a refused one is reported as a misplaced start of its
// own class, made inside the context as it stood.
TEST_F(Frame, EachContextAcceptsExactlyItsStarts) {
    // received is the kind that a refusal reports. Several starts share one: the four common
    // starts and the section start are all reported as TrialPart.
    struct Start {
        const char* name;
        Op op;
        rpc::Struct args;
        const ElementKind& received;
    };
    // The ids are "new" throughout, while the contexts below are built with "tc", "st", "s" and
    // "sub". No start can thus be taken for a duplicate, which would update an element instead of
    // pushing one.
    const Start starts[] = {
        {"testsuite", &LumoRunner::start_testsuite, {{"jobname", "j"}, {"submitter", "me"}, {"archivefile", "a"}},
         TestSuite::static_kind()},
        {"batchrun", &LumoRunner::start_batchrun, {}, BatchRun::static_kind()},
        {"testscript", &LumoRunner::start_testscript, at_log(), TestScript::static_kind()},
        {"testcase", &LumoRunner::start_testcase, at_log({{"tcid", "new"}}), TrialVerdict::static_kind()},
        {"subtest", &LumoRunner::start_subtest, at_log({{"subtcid", "new"}}), SubTrialVerdict::static_kind()},
        // A common id: the only kind a test script holds.
        {"trialpart", &LumoRunner::start_trialpart, at_log({{"sectionid", "commonModify"}}), TrialPart::static_kind()},
        {"clean", &LumoRunner::start_clean, {}, Clean::static_kind()},
        {"commonsetup", &LumoRunner::start_commonsetup, at_log(), TrialPart::static_kind()},
        {"commonverify", &LumoRunner::start_commonverify, at_log(), TrialPart::static_kind()},
        {"commonmodify", &LumoRunner::start_commonmodify, at_log(), TrialPart::static_kind()},
        {"commoncleanup", &LumoRunner::start_commoncleanup, at_log(), TrialPart::static_kind()},
        {"sharedsubpart", &LumoRunner::start_sharedsubpart, {{"name", "new"}}, SharedSubPart::static_kind()},
        {"trialstride", &LumoRunner::start_trialstride, step_args("new"), TrialStride::static_kind()},
    };
    struct Context {
        const char* what;
        std::function<void()> open;
        std::set<std::string> accepts;
    };
    auto testcase = [&] { open_script(); r->start_testcase(req("1", at_log({{"tcid", "tc"}}))); };
    auto section = [&](const char* id) {
        // id is captured by copy because it is a parameter that ends with this call. The testcase
        // helper can be captured by reference since it lives until the test ends.
        return [&, id] { testcase(); r->start_trialpart(req("1", at_log({{"sectionid", id}}))); };
    };
    // op is copied for the same reason: the function runs long after this call has returned.
    auto common = [&](Op op) { return [&, op] { open_script(); call(op, at_log())(); }; };
    const std::set<std::string> in_script = {"testcase",     "trialpart",    "commonsetup",
                                             "commonverify", "commonmodify", "commoncleanup"};
    // The sets list the accepted starts, and a start not named in them must be refused. With 17
    // contexts and 13 starts this gives 221 pairs, each on a fresh server.
    const Context contexts[] = {
        {"no context", [] {}, {"testsuite"}},
        {"test suite", [&] { open_suite(); }, {"batchrun", "clean"}},
        {"batch run", [&] { open_suite(); r->start_batchrun(req("1")); }, {"testscript"}},
        {"test script", [&] { open_script(); }, in_script},
        {"testcase", testcase, {"subtest", "trialpart"}},
        {"subtest", seq({testcase, call(&LumoRunner::start_subtest, at_log({{"subtcid", "st"}}))}), {"trialpart"}},
        {"section", section("body"), {"trialstride"}},
        {"setup section", section("setup"), {"trialstride"}},
        {"cleanup section", section("cleanup"), {"trialstride"}},
        {"section with a common tag in a testcase", section("commonVerify"), {"sharedsubpart"}},
        {"common setup", common(&LumoRunner::start_commonsetup), {"sharedsubpart"}},
        {"common verify", common(&LumoRunner::start_commonverify), {"sharedsubpart"}},
        {"common modify", common(&LumoRunner::start_commonmodify), {"sharedsubpart"}},
        {"common cleanup", common(&LumoRunner::start_commoncleanup), {"sharedsubpart"}},
        {"shared subsection",
         seq({common(&LumoRunner::start_commonverify), call(&LumoRunner::start_sharedsubpart, {{"name", "sub"}})}),
         {"trialstride"}},
        {"step", seq({section("body"), call(&LumoRunner::start_trialstride, step_args("s"))}), {"trialstride"}},
        {"clean", seq({[&] { open_suite(); }, call(&LumoRunner::start_clean)}), {}},
    };
    for (const Context& ctx : contexts) {
        for (const Start& start : starts) {
            SCOPED_TRACE(std::string(start.name) + " in " + ctx.what);
            fresh();
            ctx.open();
            // Depth and description are taken before the start, because a refused start in strict
            // mode closes the contexts that the expected text has to name.
            const std::size_t before = stack();
            const std::string inside = trace_text(cur());
            const bool accepted = ctx.accepts.count(start.name) > 0;
            try {
                EXPECT_TRUE((r.get()->*start.op)(req("1", start.args)).is_nil());
                // Reached only if nothing was thrown, so it fails for a start that should have
                // been refused. The check in the handler covers the opposite case.
                EXPECT_TRUE(accepted) << "accepted";
                EXPECT_EQ(stack(), before + 1);
            } catch (const rpc::Fault& f) {
                EXPECT_FALSE(accepted) << "refused: " << f.text();
                EXPECT_EQ(f.code(), 111);
                // For start_commonsetup inside a testcase the text names the TrialPart kind as the
                // context to start and the description of the testcase as the place.
                EXPECT_EQ(f.text(), "In process 1 on h: INVALID_START_REQUEST. Cannot start " +
                                        start.received.kind_text() + " context inside " + inside + ".");
            }
        }
    }
}

// A start whose id the container already holds updates that element from the
// request and pushes nothing, also after the element was stopped.
TEST_F(Frame, ADuplicateStartUpdatesTheExistingElement) {
    // The row opens a container, then starts and stops an element in it and starts the same one
    // again.
    struct Row {
        const char* what;
        std::function<void()> open;  // brings the container up as the current context
        Op start, stop;
        rpc::Struct args;  // the start's named values besides the description
        const char* list;  // the container's list of such elements
        int fault;         // 0: answered nil
    };
    auto testcase = [&] { open_script(); r->start_testcase(req("1", at_log({{"tcid", "tc"}}))); };
    // The common setup row passes no id at all. A script holds one such section, so a second start
    // is a duplicate by its kind alone.
    const Row rows[] = {
        {"testcase", [&] { open_script(); }, &LumoRunner::start_testcase, &LumoRunner::stop_testcase,
         at_log({{"tcid", "x"}}), "testcases", 111},
        {"subtest, reported without the policy", testcase, &LumoRunner::start_subtest, &LumoRunner::stop_subtest,
         at_log({{"subtcid", "x"}}), "subtests", 0},
        {"section", testcase, &LumoRunner::start_trialpart, &LumoRunner::stop_trialpart, at_log({{"sectionid", "x"}}),
         "sections", 111},
        {"common setup", [&] { open_script(); }, &LumoRunner::start_commonsetup, &LumoRunner::stop_commonsetup,
         at_log(), "commonSetup", 111},
        {"shared subsection", [&] { open_script(); r->start_commoncleanup(req("1", at_log())); },
         &LumoRunner::start_sharedsubpart, &LumoRunner::stop_sharedsubpart, {{"name", "x"}}, "sharedsubparts", 111},
        {"step", [&] { testcase(); r->start_trialpart(req("1", at_log({{"sectionid", "body"}}))); },
         &LumoRunner::start_trialstride, &LumoRunner::stop_trialstride, step_args("x"), "trialstrides", 111},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        row.open();
        LumoReportElement* container = cur();
        rpc::Struct args = row.args;
        // The two descriptions differ so that the element's output shows which request it was last
        // filled from.
        args.set("description", "first-description");
        (r.get()->*row.start)(req("1", args));
        // The element's address, kept to prove later that the second start reused this object
        // rather than putting a new one in its place.
        LumoReportElement* first = cur();
        (r.get()->*row.stop)(req("1"));
        const std::size_t depth = stack();
        args.set("description", "second-description");
        // Stays 0 when nothing is thrown, which is what the subtest row expects.
        int fault = 0;
        try {
            EXPECT_TRUE((r.get()->*row.start)(req("1", args)).is_nil());
        } catch (const rpc::Fault& f) {
            fault = f.code();
            EXPECT_NE(f.text().find(": DUPLICATE_ID. "), std::string::npos) << f.text();
        }
        EXPECT_EQ(fault, row.fault);
        // The depth is unchanged even where a fault with code 111 was raised: a duplicate start
        // does not close the client's contexts as a misplaced start does.
        EXPECT_EQ(stack(), depth);
        EXPECT_EQ(cur(), container);
        const ElementList& siblings = container->list(row.list);
        ASSERT_EQ(siblings.size(), 1u);
        EXPECT_EQ(siblings[0].get(), first);
        // Reading the XML lets one check serve all kinds of element. The old text must be gone as
        // well, so the update replaces the description and does not add to it.
        const std::string xml = lumotest::xml_of(*first);
        EXPECT_NE(xml.find("second-description"), std::string::npos) << xml;
        EXPECT_EQ(xml.find("first-description"), std::string::npos) << xml;
    }
}

// A duplicate start hands its request to the section it found, and a name
// in it renames that section: from then on starts find the section by its new
// name, and its old one opens another.
TEST_F(Frame, AStartFindsASectionByTheNameItWasLastGiven) {
    open_script();
    r->start_testcase(req("1", at_log({{"tcid", "tc"}})));
    LumoReportElement* testcase = cur();
    // Turns the outcome into a number: the fault's code, or 0 when the start was accepted. In
    // strict mode a duplicate gives 111.
    const auto start = [&](rpc::Struct args) {
        try {
            r->start_trialpart(req("1", at_log(std::move(args))));
        } catch (const rpc::Fault& f) {
            return f.code();
        }
        return 0;
    };
    ASSERT_EQ(start({{"sectionid", "x"}}), 0);
    LumoReportElement* x = cur();
    r->stop_trialpart(req("1"));
    // Starting y searches the testcase's sections while x still has its first name. The later
    // rename must therefore show through anything that search has kept.
    ASSERT_EQ(start({{"sectionid", "y"}}), 0);  // its lookup files x
    r->stop_trialpart(req("1"));

    // The start is answered with a fault and still applies its values: the section found as "x"
    // carries the new name afterwards.
    EXPECT_EQ(start({{"sectionid", "x"}, {"name", "renamed"}}), 111);
    EXPECT_EQ(x->value("name"), rpc::Value("renamed"));
    EXPECT_EQ(start({{"sectionid", "renamed"}}), 111);
    // The renamed section and y. The start by the new name found the existing section and added
    // nothing.
    EXPECT_EQ(testcase->list("sections").size(), 2u);
    // No section bears the name "x" any more, so this opens a new one and brings the count to
    // three.
    EXPECT_EQ(start({{"sectionid", "x"}}), 0);
    EXPECT_NE(cur(), x);
    EXPECT_EQ(testcase->list("sections").size(), 3u);
}

// Every stop closes the log window of the element it stops: the window
// begins at the file's size when the element opened and spans what was
// written while it was open. Each row runs in a test script of its own.
TEST_F(Frame, EveryStopMeasuresItsElementsLogWindow) {
    struct Row {
        const char* what;
        std::function<void()> open;   // opens the element (and what holds it)
        std::function<void()> close;  // stops it (and what holds it)
    };
    const auto tc = call(&LumoRunner::start_testcase, at_log({{"tcid", "tc"}}));
    const auto stop_tc = call(&LumoRunner::stop_testcase);
    const auto sec = call(&LumoRunner::start_trialpart, at_log({{"sectionid", "body"}}));
    const auto stop_sec = call(&LumoRunner::stop_trialpart);
    // The nested row uses this step twice with the same id, which is no duplicate because the
    // second one lands inside the first.
    const auto step = call(&LumoRunner::start_trialstride, step_args("s"));
    const auto stop_step = call(&LumoRunner::stop_trialstride);
    const auto verify = call(&LumoRunner::start_commonverify, at_log());
    const auto stop_verify = call(&LumoRunner::stop_commonverify);
    const auto stop_sub = call(&LumoRunner::stop_sharedsubpart);
    const Row rows[] = {
        {"testcase", tc, stop_tc},
        {"subtest", seq({tc, call(&LumoRunner::start_subtest, at_log({{"subtcid", "st"}}))}),
         seq({call(&LumoRunner::stop_subtest), stop_tc})},
        {"section", seq({tc, sec}), seq({stop_sec, stop_tc})},
        {"step", seq({tc, sec, step}), seq({stop_step, stop_sec, stop_tc})},
        {"nested step", seq({tc, sec, step, call(&LumoRunner::start_trialstride, step_args("s"))}),
         seq({stop_step, stop_step, stop_sec, stop_tc})},
        {"common setup", call(&LumoRunner::start_commonsetup, at_log()), call(&LumoRunner::stop_commonsetup)},
        {"common verify", verify, stop_verify},
        {"common modify", call(&LumoRunner::start_commonmodify, at_log()), call(&LumoRunner::stop_commonmodify)},
        {"common cleanup", call(&LumoRunner::start_commoncleanup, at_log()), call(&LumoRunner::stop_commoncleanup)},
        {"shared subsection on its section's file", seq({verify, call(&LumoRunner::start_sharedsubpart, {{"name", "u"}})}),
         seq({stop_sub, stop_verify})},
        {"shared subsection on its own file",
         seq({verify, call(&LumoRunner::start_sharedsubpart, at_log({{"name", "u"}}))}), seq({stop_sub, stop_verify})},
        {"step in a shared subsection", seq({verify, call(&LumoRunner::start_sharedsubpart, {{"name", "u"}}), step}),
         seq({stop_step, stop_sub, stop_verify})},
    };
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file. The server therefore sees the full size when it measures next.
    auto grow = [this](std::size_t n) { std::ofstream(log, std::ios::app) << std::string(n, '.'); };
    open_suite();
    r->start_batchrun(req("1"));
    // n grows by one per row, so a window left over from another row would not match. With the
    // 10-byte log, row one pads 3 and begins at 13 with size 4, ending at 17; row two pads 4 and
    // begins at 21 with size 5.
    std::size_t n = 3;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A script of its own keeps the rows from colliding: "tc" and the common sections appear
        // in several of them and would otherwise be duplicates.
        new_script();
        grow(n);
        const auto begin = static_cast<std::int64_t>(std::filesystem::file_size(log));
        row.open();
        // The innermost context is the one measured. The pointer is taken now because the close
        // below also stops whatever holds it.
        LumoReportElement* e = cur();
        grow(++n);
        row.close();
        const rpc::Struct* window = e->get_logfile()->get_attrs();
        EXPECT_EQ(window->get("begin"), begin);
        // The cast gives both sides a signed 64-bit number, the type used for the begin value as
        // well.
        EXPECT_EQ(window->get("size"), static_cast<std::int64_t>(n));
        r->stop_testscript(req("1"));
    }
}

// Forced closing and the lenient reconciliation close elements through their
// own stops: each gets the stop time of the closing and the result that way of
// closing gives it, and only a result handed on is counted.
TEST_F(Frame, ClosedByForceEachElementRecordsItsStopTimeAndResult) {
    // The two times lie 2 minutes and 10 seconds apart, so the run time expected below is 130
    // seconds.
    const rpc::DateTime opened = rpc::make_datetime(2020, 1, 2, 3, 4, 5);
    const rpc::DateTime closed = rpc::make_datetime(2020, 1, 2, 3, 6, 15);
    rpc::DateTime clock = opened;
    // The function reads the local variable by reference, so assigning to clock moves the server's
    // time. It is set once and also serves the servers that fresh() builds later.
    set_clock([&clock] { return clock; });
    struct Row {
        const char* what;
        bool with_step;
        std::function<void()> close;  // client 2's contexts
        const char* word;             // each closed element's result afterwards
        int errored;                  // counted into the summaries
    };
    // The table separates closing from recording: only stop_open_contexts hands on a result. In
    // the lenient row the section is still current when the testcase's stop arrives, so the
    // section is closed first, then the testcase, and the call answers nil.
    const Row rows[] = {
        {"strict: misplaced start", true, [&] { EXPECT_THROW(r->start_batchrun(req("2")), rpc::Fault); }, "", 0},
        {"strict: misplaced stop", true, [&] { EXPECT_THROW(r->stop_testscript(req("2")), rpc::Fault); }, "", 0},
        {"stop_client", true, [&] { r->stop_client("h", "2"); }, "", 0},
        {"stop_open_contexts", true, [&] { r->stop_open_contexts({}); }, "errored", 1},
        {"lenient: stop of the enclosing testcase", false,
         [&] {
             r->set_mode(rpc::Struct{{"mode", "lenient"}});
             EXPECT_TRUE(r->stop_testcase(req("2")).is_nil());
         },
         "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        clock = opened;
        TestScript* script = open_script();
        // Client 2 is registered below client 1 and starts in its script. Closing client 2 by
        // force can then be checked without losing the script whose summary is read.
        r->register_client("h", "2", "h", "1");
        r->start_testcase(req("2", at_log({{"tcid", "tc"}})));
        r->start_trialpart(req("2", at_log({{"sectionid", "body"}})));
        if (row.with_step) r->start_trialstride(req("2", step_args("s")));
        std::vector<LumoReportElement*> open;
        // Collects client 2's elements from the innermost outwards and ends at the script, which
        // belongs to client 1. It has to run before the close, while the current context still
        // leads to them.
        for (LumoReportElement* e = r->_get_current_context("h", "2"); e != script; e = e->get_parent())
            open.push_back(e);
        ASSERT_EQ(open.size(), row.with_step ? 3u : 2u);
        // Time moves only after the elements were opened, so a stop time equal to closed must stem
        // from the forced closing.
        clock = closed;
        row.close();
        for (LumoReportElement* e : open) {
            SCOPED_TRACE(trace_text(e));
            EXPECT_TRUE(e->isstopped());
            EXPECT_EQ(e->value("stoptime"), rpc::Value(closed));
            EXPECT_EQ(e->value("runtime"), rpc::Value(rpc::Duration(closed.t - opened.t)));
            EXPECT_EQ(e->element_as<Result>("result")->value_text(), row.word);
        }
        // Where three elements receive "errored" the count is still 1: the testcase counts, while
        // the step and, without unit-test mode, the section do not.
        EXPECT_EQ(counter(*script->summary(), "errored"), row.errored);
        EXPECT_EQ(counter(suite_summary(), "errored"), row.errored);
        EXPECT_EQ(stack(), 3u);  // the root's suite, batch run and script stay open
    }
}

// Every kind of context whose result counts, with the counting of the common
// sections on and off. The unit-test flag is on, so a section tagged
// "section" counts. Each row runs in a test script of its own.
TEST_F(Frame, CountingByContextKindWithCommonCountingOnAndOff) {
    // Each row gives two expected counts because the switch for common sections affects only some
    // of the kinds: a testcase counts 1 either way, a common setup 1 or 0.
    struct Row {
        const char* what;
        std::function<void()> run;  // ends with result "Errored" recorded
        int counted_on, counted_off;
    };
    // The capital letter is deliberate input: the counter read below is the lower-case "errored".
    const rpc::Struct errored{{"result", result("Errored")}};
    auto common = [&](Op start, Op stop) { return seq({call(start, at_log()), call(stop, errored)}); };
    const auto tc = call(&LumoRunner::start_testcase, at_log({{"tcid", "tc"}}));
    const auto stop_tc = call(&LumoRunner::stop_testcase);
    // The testcase is stopped without a result, so a rise can come only from the section inside
    // it.
    auto section = [&](const char* id) {
        return seq({tc, call(&LumoRunner::start_trialpart, at_log({{"sectionid", id}})),
                    call(&LumoRunner::stop_trialpart, errored), stop_tc});
    };
    // The set_result rows store the result first and stop without one, so an expected 1 also shows
    // that the stop does not count the stored result again. Common modify and the setup section
    // count nothing under either setting.
    const Row rows[] = {
        {"common setup", common(&LumoRunner::start_commonsetup, &LumoRunner::stop_commonsetup), 1, 0},
        {"common verify, section stop", common(&LumoRunner::start_commonverify, &LumoRunner::stop_trialpart), 1, 0},
        {"common cleanup, section stop", common(&LumoRunner::start_commoncleanup, &LumoRunner::stop_trialpart), 1, 0},
        {"common modify", common(&LumoRunner::start_commonmodify, &LumoRunner::stop_trialpart), 0, 0},
        {"common verify, set_result",
         seq({call(&LumoRunner::start_commonverify, at_log()), call(&LumoRunner::set_result, errored),
              call(&LumoRunner::stop_commonverify)}),
         1, 0},
        {"common cleanup, set_result",
         seq({call(&LumoRunner::start_commoncleanup, at_log()), call(&LumoRunner::set_result, errored),
              call(&LumoRunner::stop_commoncleanup)}),
         1, 0},
        {"testcase", seq({tc, call(&LumoRunner::stop_testcase, errored)}), 1, 1},
        {"subtest",
         seq({tc, call(&LumoRunner::start_subtest, at_log({{"subtcid", "st"}})), call(&LumoRunner::stop_subtest, errored),
              stop_tc}),
         1, 1},
        {"section", section("body"), 1, 1},
        {"setup section", section("setup"), 0, 0},
        {"test script itself", call(&LumoRunner::set_result, errored), 1, 1},
    };
    for (const bool counting : {true, false}) {
        fresh();
        open_suite();
        r->start_batchrun(req("1"));
        // Sent once from the batch run, it still applies to the sections of the scripts opened
        // later on this server.
        r->set_sectiontype(req("1", {{"unittest", true}}));
        if (!counting) r->disable_count_common_result_summary(rpc::Value());
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (counting ? ", counting on" : ", counting off"));
            // The suite is shared by the rows and needs a difference. Each row's script is new and
            // starts from zero, so its counter can be compared directly.
            const auto suite_before = counter(suite_summary(), "errored").as_int();
            TestScript* script = new_script();
            row.run();
            const int expected = counting ? row.counted_on : row.counted_off;
            EXPECT_EQ(counter(*script->summary(), "errored"), expected);
            EXPECT_EQ(counter(suite_summary(), "errored").as_int() - suite_before, expected);
            EXPECT_EQ(stack(), 3u);
            r->stop_testscript(req("1"));
        }
    }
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
    // The same id is used at each level. That is no duplicate, since each step is started inside
    // the one before it and so lands in an empty container.
    for (int i = 0; i < kMaxStepDepth; ++i) ASSERT_TRUE(r->start_trialstride(step("x")).is_nil()) << i;
    LumoReportElement* deepest = r->_get_current_context("h", "1");
    // Suite, batch run, script, testcase and section lie below the steps, so with the 400 levels
    // named in the error text the stack holds 405.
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
        // The refused step must not be left half attached: the deepest step still has no children
        // after either attempt.
        EXPECT_TRUE(deepest->list("trialstrides").empty()) << mode;
    }
    // The deepest step closes like any other; a sibling opens at its level.
    EXPECT_TRUE(r->stop_trialstride(req("1")).is_nil());
    // The id differs from the step just stopped. Starting "x" again would find that step in the
    // same container and update it instead of opening one.
    EXPECT_TRUE(r->start_trialstride(step("y")).is_nil());
    EXPECT_EQ(stack(), depth);
}

// The class and text of what a call raised; empty when it raised nothing.
std::string refusal(const std::function<void()>& call) {
    // Catches only errors derived from PyError. Anything else passes through and fails the test,
    // so an unexpected kind of exception is not mistaken for a refusal.
    try {
        call();
    } catch (const rpc::PyError& e) {
        return e.class_name() + ": " + e.text();
    }
    return "";
}

// A log window's bounds are read as numbers when the window closes: one that
// is not a whole number is refused wherever it arrives, and nothing changes.
TEST_F(Events, LogWindowBoundsThatAreNotWholeNumbersAreRefusedWhereTheyArrive) {
    open_script();
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    auto* tc = static_cast<TrialVerdict*>(r->_get_current_context("h", "1"));
    r->start_trialpart(req("1", {{"sectionid", "s"}, {"logfilepath", log}}));
    auto* section = static_cast<TrialPart*>(r->_get_current_context("h", "1"));
    auto* runinfo = static_cast<RunInfo*>(section->element("runinfo"));
    // Joins everything the four routes could change into one text: stack depth, both log windows,
    // both names, the number of errors and the length of the comments. One comparison then shows
    // whether a refused request left a trace.
    auto state = [&] {
        return std::to_string(stack()) + rpc::literal(section->get_logfile()->value("attrs")) +
               rpc::literal(tc->get_logfile()->value("attrs")) + rpc::plain(section->value("name")) +
               rpc::plain(tc->initinfo()->value("name")) + std::to_string(runinfo->list("errors").size()) +
               std::to_string(runinfo->comments()->length());
    };
    const std::string before = state();
    // The routes send a valid value such as a name or a comment along with the bad window. A
    // request applied in part would thus show up in the state.
    struct Route {
        const char* what;
        std::function<void(const rpc::Struct& logfile)> send;
    } routes[] = {
        {"set_attribute", [&](const rpc::Struct& lf) { r->set_attribute(req("1", {{"name", "x"}, {"logfile", lf}})); }},
        {"set_ancestor_initinfo",
         [&](const rpc::Struct& lf) { r->set_ancestor_initinfo(req("1", {{"name", "x"}, {"logfile", lf}})); }},
        {"start_trialstride",
         [&](const rpc::Struct& lf) {
             r->start_trialstride(req("1", {{"id", "t"}, {"index", "1"}, {"name", "t"}, {"logfilepath", log},
                                            {"continue_", false}, {"logfile", lf}}));
         }},
        {"set_runinfo error",
         [&](const rpc::Struct& lf) {
             r->set_runinfo(req("1", {{"comment", "c"}, {"error", rpc::Struct{{"cause", "script"}, {"logfile", lf}}}}));
         }},
    };
    // refused_with is the start of the expected text, so some rows pin the whole message and
    // others only the class. The size message has no "from 0", in line with the size of -1 that an
    // unmeasurable window gets.
    struct Bad {
        const char* key;
        rpc::Value value;
        const char* refused_with;
    } bad[] = {
        {"begin", "abc", "ValueError: log window begin must be a whole number from 0, not 'abc'"},
        {"begin", rpc::Value(), "TypeMismatchError"},
        {"begin", -3, "ValueError: log window begin must be a whole number from 0, not -3"},
        {"begin", "1.5", "ValueError"},
        {"size", "ten", "ValueError: log window size must be a whole number, not 'ten'"},
        {"size", rpc::Value(), "TypeMismatchError"},
    };
    for (const Route& route : routes)
        for (const Bad& b : bad) {
            SCOPED_TRACE(std::string(route.what) + " " + b.key + " " + rpc::literal(b.value));
            const std::string got = refusal([&] { route.send(rpc::Struct{{b.key, b.value}}); });
            // rfind with position 0 can match only at the start, which makes this a "begins with"
            // test.
            EXPECT_EQ(got.rfind(b.refused_with, 0), 0u) << got;
            // Compared with the state before the first request, so nothing may build up over the
            // 24 attempts either.
            EXPECT_EQ(state(), before);
        }
    // Digit texts stay welcome, and the window closes on them.
    r->set_attribute(req("1", {{"logfile", rpc::Struct{{"begin", "4"}, {"size", "1"}}}}));
    r->stop_trialpart(req("1"));
    // The size sent is replaced on closing: the file holds 10 bytes and the window begins at 4, so
    // 10 - 4 gives 6 and not the 1 from the request.
    EXPECT_EQ(section->get_logfile()->get_attrs()->get("size"), 6);
}
// A stop records and counts its result only once the stop itself is done: a
// stop that fails counts nothing and can be retried; a result that cannot be
// counted is not stored either.
TEST_F(Events, AFailedStopCountsNothingAndCanBeRetried) {
    TestScript* script = open_script();
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    auto* tc = static_cast<TrialVerdict*>(r->_get_current_context("h", "1"));
    // Saved so that the damage can be undone and the very same testcase stopped a second time.
    const rpc::Value started = tc->value("starttime");
    tc->set_value("starttime", "damaged");  // no run time can be worked out
    // The run time is worked out from the start time, so the stop fails before the result is
    // recorded. The checks below cover both counters, the stored result, the stopped state and the
    // stack.
    EXPECT_NE(refusal([&] { r->stop_testcase(req("1", {{"result", result("passed")}})); }), "");
    EXPECT_EQ(counter(*script->summary(), "passed"), 0);
    EXPECT_EQ(counter(suite_summary(), "passed"), 0);
    EXPECT_EQ(tc->result()->value_text(), "");
    EXPECT_FALSE(tc->isstopped());
    EXPECT_EQ(stack(), 4u);

    tc->set_value("starttime", started);
    r->stop_testcase(req("1", {{"result", result("passed")}}));
    // One and not two: the failed attempt left nothing behind, so the retry counts the result for
    // the first time.
    EXPECT_EQ(counter(*script->summary(), "passed"), 1);
    EXPECT_EQ(counter(suite_summary(), "passed"), 1);
    EXPECT_EQ(stack(), 3u);

    // In unit-test mode a section of a subtest is counted under the testcase,
    // which keeps no summary: refused, and its result is not stored.
    r->set_sectiontype(req("1", {{"unittest", true}}));
    r->start_testcase(req("1", {{"tcid", "tc2"}, {"logfilepath", log}}));
    r->start_subtest(req("1", {{"subtcid", "st"}, {"logfilepath", log}}));
    r->start_trialpart(req("1", {{"sectionid", "s"}, {"logfilepath", log}}));
    auto* section = static_cast<TrialPart*>(r->_get_current_context("h", "1"));
    // Counting fails because the testcase has no summary. Storing the result all the same would
    // leave a section whose result appears in no counter.
    EXPECT_NE(refusal([&] { r->set_result(req("1", {{"result", result("failed")}})); }), "");
    EXPECT_EQ(section->result()->value_text(), "");
}

// Closing by force closes every context, also one whose window cannot be
// measured or whose result cannot be recorded, and goes on.
TEST_F(Events, ForcedClosingClosesEveryContext) {
    open_script();
    const std::size_t script_level = stack();
    // pid also serves as the testcase id, so the rows can share one script without duplicates. The
    // new client is placed below client 1 and starts in its script.
    auto open_case = [&](const char* pid) {
        r->register_client("h", pid, "h", "1");
        r->start_testcase(req(pid, {{"tcid", pid}, {"logfilepath", log}}));
        r->start_trialpart(req(pid, {{"sectionid", "s"}, {"logfilepath", log}}));
        return static_cast<TrialPart*>(r->_get_current_context("h", pid));
    };
    // Writes to the element directly, since a request with such a value would be refused on
    // arrival.
    auto damage_window = [](TrialPart* s) { s->get_logfile()->set_attr("begin", "abc"); };
    auto damage_times = [](TrialPart* s) { s->set_value("starttime", "damaged"); };
    struct Row {
        const char* what;
        const char* pid;
        std::function<void(TrialPart*)> damage;
        std::function<void(const char* pid)> close;
        // False only for the damaged times: that section leaves the stack without reaching the
        // stopped state, as no run time can be worked out for it.
        bool section_stopped;
    } rows[] = {
        {"strict policy", "2", damage_window,
         [&](const char* pid) {
             try {
                 r->start_batchrun(req(pid));
                 ADD_FAILURE() << "a misplaced start was accepted";
             } catch (const rpc::Fault& f) {
                 EXPECT_EQ(f.code(), 111) << f.text();
             }
         },
         true},
        {"stop_client, window", "3", damage_window, [&](const char* pid) { r->stop_client("h", pid); }, true},
        {"stop_client, times", "4", damage_times, [&](const char* pid) { r->stop_client("h", pid); }, false},
        {"stop_open_contexts, window", "5", damage_window, [&](const char*) { r->stop_open_contexts({}); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TrialPart* section = open_case(row.pid);
        // Read while the section is still open. The testcase is the next context to be closed and
        // shows whether closing went on after the damaged one.
        auto* tc = section->get_parent();
        row.damage(section);
        row.close(row.pid);
        // Client 1's suite, batch run and script remain, and the stack is back at their level even
        // if the section could not be stopped properly.
        EXPECT_EQ(stack(), script_level);
        EXPECT_TRUE(tc->isstopped());
        EXPECT_EQ(section->isstopped(), row.section_stopped);
        if (row.section_stopped) {
            // A window whose beginning is not a number gets size -1 on closing, so it can be told
            // from one that was measured and found empty.
            EXPECT_EQ(section->get_logfile()->get_attrs()->get("size"), -1);
        }
    }

    // A result that cannot be recorded: the section closes without it.
    r->set_sectiontype(req("1", {{"unittest", true}}));
    r->register_client("h", "6", "h", "1");
    r->start_testcase(req("6", {{"tcid", "6"}, {"logfilepath", log}}));
    r->start_subtest(req("6", {{"subtcid", "st"}, {"logfilepath", log}}));
    r->start_trialpart(req("6", {{"sectionid", "s"}, {"logfilepath", log}}));
    auto* section = static_cast<TrialPart*>(r->_get_current_context("h", "6"));
    // Hands "errored" to each context it closes. The section cannot take it, because in unit-test
    // mode a section of a subtest counts under the testcase, which keeps no summary.
    r->stop_open_contexts({});
    EXPECT_EQ(stack(), script_level);
    EXPECT_TRUE(section->isstopped());
    EXPECT_EQ(section->result()->value_text(), "");
    // The subtest around the section still gets its result, so the failure inside did not stop the
    // closing from going on.
    EXPECT_EQ(static_cast<SubTrialVerdict*>(section->get_parent())->result()->value_text(), "errored");
}

// Summary counters are read as numbers by every report: a counter that is not
// a whole number from 0 is refused, and no counter changes.
TEST_F(Events, SummaryCountersMustBeWholeNumbersFromZero) {
    TestScript* script = open_script();
    // Starts from 2 rather than 0, so that a refused request which reset the counter would be
    // noticed.
    r->set_summary(req("1", {{"failed", 2}}));
    // The upper bound in the first message is 2^59 - 1. The value 2^60 below is a valid 64-bit
    // number and is refused for its range alone.
    struct Bad {
        rpc::Value value;
        const char* refused_with;
    } bad[] = {
        {"many", "ValueError: failed must be a whole number from 0 to 576460752303423487, not 'many'"},
        {-1, "ValueError"},
        {"-2", "ValueError"},
        {"1.5", "ValueError"},
        {rpc::Value(static_cast<long long>(1LL << 60)), "ValueError"},
        {rpc::Value(), "TypeMismatchError: TypeMismatchError("},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(rpc::literal(b.value));
        // A valid "passed" travels with the bad "failed". It must stay at 0, so the values have to
        // be checked before any of them is written.
        const std::string got = refusal([&] { r->set_summary(req("1", {{"passed", 1}, {"failed", b.value}})); });
        EXPECT_EQ(got.rfind(b.refused_with, 0), 0u) << got;
        EXPECT_EQ(counter(*script->summary(), "passed"), 0);
        EXPECT_EQ(counter(*script->summary(), "failed"), 2);
    }
    // A text of digits is kept as sent and counts on from its number.
    r->set_summary(req("1", {{"failed", "7"}}));
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    r->stop_testcase(req("1", {{"result", result("failed")}}));
    // The text "7" is read as the number 7 and the failed testcase adds 1.
    EXPECT_EQ(counter(*script->summary(), "failed"), 8);
}

// extra is read as a dictionary by every later description: anything else,
// nil included, is refused wherever it arrives.
TEST_F(Events, ExtraMustBeADictionaryWhereverItArrives) {
    open_script();
    // Runs one refused call and checks the class of the error, the name of the argument and the
    // stack. what labels the failure output.
    auto refused = [&](const char* what, const std::function<void()>& call) {
        SCOPED_TRACE(what);
        const std::size_t before = stack();
        const std::string got = refusal(call);
        EXPECT_EQ(got.rfind("TypeMismatchError", 0), 0u) << got;
        // Requiring the argument's name rules out that the call was refused for some other value
        // in the request.
        EXPECT_NE(got.find("for extra"), std::string::npos) << got;
        // A start refused for a bad value pushes nothing and, though the server is strict, closes
        // nothing. The calls below can therefore go on in the same context.
        EXPECT_EQ(stack(), before);
    };
    const rpc::Value nil;
    refused("start_commoncleanup", [&] { r->start_commoncleanup(req("1", {{"logfilepath", log}, {"extra", nil}})); });
    refused("start_testcase", [&] { r->start_testcase(req("1", {{"tcid", "t"}, {"logfilepath", log}, {"extra", nil}})); });
    // The same testcase as a valid request, to bring up the context that the section start needs.
    // The section opened two lines on does so for the setter and the step.
    r->start_testcase(req("1", {{"tcid", "tc"}, {"logfilepath", log}}));
    refused("start_trialpart", [&] { r->start_trialpart(req("1", {{"sectionid", "s"}, {"logfilepath", log}, {"extra", nil}})); });
    r->start_trialpart(req("1", {{"sectionid", "s"}, {"logfilepath", log}}));
    refused("set_attribute", [&] { r->set_attribute(req("1", {{"extra", nil}})); });
    refused("set_attribute, text", [&] { r->set_attribute(req("1", {{"extra", "x"}})); });
    refused("start_trialstride", [&] {
        r->start_trialstride(req("1", {{"id", "t"}, {"index", "1"}, {"name", "t"}, {"logfilepath", log},
                                       {"continue_", false}, {"extra", nil}}));
    });
    // An accepted change after all the refusals shows that the section is still usable and that no
    // bad extra was left in it.
    r->set_attribute(req("1", {{"description", "later"}}));
    EXPECT_EQ(static_cast<TrialPart*>(r->_get_current_context("h", "1"))->description(), "later");
}
}  // namespace
