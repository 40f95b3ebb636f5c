// Handler sections, framework handler runs and the run and init information
// setters, driven in-process through the server object's operations.
#include <gtest/gtest.h>

#include "tests/unit/halq/log_fixture.h"
#include "tests/unit/support/runner_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/handlers.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/testscript/subtrialverdict.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/testscriptinitinfo/testscriptinitinfo.h"
#include "lumoreport/testsuite/batchrun.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/toplevel/plainseq.h"
#include "lumoreport/tsinitinfo/tsinitinfo.h"
#include "rpc/errors.h"

using namespace halq::lumoreport;
using Op = rpc::Value (LumoRunner::*)(const rpc::Struct&);

namespace {

// Shared fixture for the tests below. Contexts have to be opened from the outside in (suite, batch
// run, script, testcase), and the helpers return raw pointers into the report tree held by r, so
// they are worthless once r is replaced.
struct Handlers : lumotest::RunnerFixture {
    const char* prefix() const override { return "lumo_handlers_"; }
    std::string other;

    // GoogleTest runs only the most derived override, so the base set-up has to be called by hand,
    // and before the path is built from dir.
    void SetUp() override {
        RunnerFixture::SetUp();
        other = dir + "/handler.log";
        // The temporary stream closes at the end of the statement, so the three bytes are on disk
        // before a window is opened on the file; a later begin of 3 comes from them.
        std::ofstream(other) << "abc";
    }

    // Registers another client on host "h" below an existing one. While it has nothing open
    // itself, its current context is the one it sees through that parent.
    void child(const char* pid, const char* parent = "1") { r->register_client("h", pid, "h", parent); }
    // Throws rpc::Fault once the client has been terminated, so tests also call it just to learn
    // whether the caller is still registered.
    LumoReportElement* cur(const char* pid = "1") { return r->_get_current_context("h", pid); }
    // Counts open contexts of the whole server, not of one client: a suite alone gives 1, and a
    // child's open section adds to the same number.
    std::size_t stack() { return static_cast<std::size_t>(r->get_stack_size({}).as_int()); }
    // Switches refusals from exceptions to a nil return plus a message in server.log. Faults from
    // badly formed requests are still thrown in this mode.
    void lenient() { r->set_mode(rpc::Struct{{"mode", "lenient"}}); }
    std::string server_log() { return testutil::read_file(dir + "/server.log"); }

    // Returns the suite from the report itself, so the result does not depend on what the client's
    // current context is.
    TestSuite* open_suite(const char* pid = "1") {
        r->start_testsuite(req(pid, {{"jobname", "job"}, {"submitter", "me"}, {"archivefile", "a.zip"}}));
        return r->_lumoreport->testsuite();
    }
    // Opens the suite and the batch run first because a script needs both around it. The cast is
    // unchecked and relies on the start having made the new script current for this pid.
    TestScript* open_script(const char* pid = "1") {
        open_suite(pid);
        r->start_batchrun(req(pid));
        r->start_testscript(req(pid, {{"logfilepath", log}}));
        return static_cast<TestScript*>(cur(pid));
    }
    // Needs a script as the context of pid, either its own or one seen through its parent, as when
    // client "2" opens a testcase in the script of client "1".
    TrialVerdict* open_testcase(const char* pid = "1", const char* tcid = "tc1") {
        r->start_testcase(req(pid, {{"tcid", tcid}, {"logfilepath", log}}));
        return static_cast<TrialVerdict*>(cur(pid));
    }
};

rpc::Value field(const LumoReportElement& e, const char* name) { return e.value(name); }
// Dereferences without a null check, so use it only on elements that carry a log window.
const LumoReportElement& window(const LumoReportElement& section) { return *section.get_logfile(); }

// ------------------------------------------------------------ infrastructure handler sections

// Every kind opens in its container, goes into the container's field, becomes
// the caller's context with its log window on the sent path, and closes.
TEST_F(Handlers, EveryKindOpensInItsContainerAndClosesThroughItsOwnStop) {
    // One row per handler kind. The pointers to members let a single loop drive every start and
    // stop pair, and container says how deep the contexts must be opened first.
    struct Row {
        const char* tag;
        Op start, stop;
        const char* container;  // "suite", "script", "testcase", "subtest"
        const char* field;
    };
    const Row rows[] = {
        {"setupHandler", &LumoRunner::start_setuphandler, &LumoRunner::stop_setuphandler, "suite", "setuphandlers"},
        {"prerunHandler", &LumoRunner::start_prerunhandler, &LumoRunner::stop_prerunhandler, "suite",
         "prerunhandlers"},
        {"postrunHandler", &LumoRunner::start_postrunhandler, &LumoRunner::stop_postrunhandler, "suite",
         "postrunhandlers"},
        {"reportHandler", &LumoRunner::start_reporthandler, &LumoRunner::stop_reporthandler, "suite",
         "reporthandler"},
        {"pretestHandler", &LumoRunner::start_pretesthandler, &LumoRunner::stop_pretesthandler, "script",
         "pretesthandlers"},
        {"posttestHandler", &LumoRunner::start_posttesthandler, &LumoRunner::stop_posttesthandler, "script",
         "posttesthandlers"},
        {"pretestcaseHandler", &LumoRunner::start_pretestcasehandler, &LumoRunner::stop_pretestcasehandler,
         "testcase", "pretestcasehandlers"},
        {"posttestcaseHandler", &LumoRunner::start_posttestcasehandler, &LumoRunner::stop_posttestcasehandler,
         "testcase", "posttestcasehandlers"},
        {"trialverdictHandler", &LumoRunner::start_trialverdicthandler, &LumoRunner::stop_trialverdicthandler,
         "subtest", "trialverdicthandlers"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tag);
        // A new server for each row gives an empty stack and a fresh suite, so counts and names
        // from the previous kind cannot interfere. The client must be registered again, as it was
        // known only to the old object.
        r = std::make_unique<LumoRunner>(dir, "server.log");
        r->register_client("h", "1", "", "");
        // The previous row appended to this file. Without truncating it back to "abc" the next
        // window would begin at 5 instead of 3.
        std::ofstream(other) << "abc";
        LumoReportElement* container = open_suite();
        if (std::string(row.container) != "suite") {
            r->start_batchrun(req("1"));
            r->start_testscript(req("1", {{"logfilepath", log}}));
            container = cur();
        }
        // A subtest lies in a testcase, so the testcase is opened for both; the subtest is then
        // added on top of it.
        if (std::string(row.container) == "testcase" || std::string(row.container) == "subtest")
            container = open_testcase();
        if (std::string(row.container) == "subtest") {
            r->start_subtest(req("1", {{"subtcid", "st"}, {"logfilepath", log}}));
            container = cur();
        }
        // Measured after the container is open, so the differences below count the handler section
        // alone.
        const std::size_t before = stack();

        // unique_ptr has no ->* operator, hence the raw pointer from get() to call through the
        // member pointer.
        EXPECT_TRUE((r.get()->*row.start)(req("1", {{"name", "h1"}, {"logfilepath", other}})).is_nil());
        auto* section = dynamic_cast<InfraHandlerSection*>(cur());
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->get_tag(), row.tag);
        EXPECT_EQ(field(*section, "name"), "h1");
        EXPECT_EQ(section->get_parent(), container);
        // The report handler is a single element of the suite, while the other kinds are kept in
        // lists, where the newest one is last.
        const LumoReportElement* placed =
            std::string(row.field) == "reporthandler" ? container->element(row.field)
                                                      : container->list(row.field).back().get();
        EXPECT_EQ(placed, section);
        EXPECT_EQ(field(window(*section), "filepath"), other);
        EXPECT_EQ(window(*section).get_attrs()->get("begin"), 3);
        EXPECT_EQ(stack(), before + 1);

        // The window opened at 3; two more bytes make the file 5 long, so the size set on closing
        // must be 5 - 3 = 2.
        std::ofstream(other, std::ios::app) << "de";
        // A carried result is ignored, as forced closing sends one.
        EXPECT_TRUE((r.get()->*row.stop)(req("1", {{"result", rpc::Struct{{"value", "errored"}}}})).is_nil());
        // The section can still be read after its stop because the container keeps it; the stop
        // only takes it off the client's stack.
        EXPECT_TRUE(section->isstopped());
        EXPECT_EQ(window(*section).get_attrs()->get("size"), 2);
        EXPECT_EQ(cur(), container);
        EXPECT_EQ(stack(), before);
    }
    EXPECT_NE(server_log().find("Entering _stop_infrahandlersection"), std::string::npos);
}

TEST_F(Handlers, WithoutAPathTheWindowLiesOnTheContainersLogFile) {
    open_script();
    TrialVerdict* tc = open_testcase();
    // A nil path and an empty one count as not sent. The third form, a missing key, is tried
    // further down.
    const rpc::Value unsent[] = {rpc::Value(), rpc::Value("")};
    int n = 0;
    for (const rpc::Value& path : unsent) {
        rpc::Struct request = req("1", {{"name", "h" + std::to_string(n++)}, {"logfilepath", path}});
        r->start_pretestcasehandler(request);
        EXPECT_EQ(field(window(*cur()), "filepath"), log);
        // The window starts at the present end of the container's log, 10 here, and not at its
        // beginning.
        EXPECT_EQ(window(*cur()).get_attrs()->get("begin"), 10);
        r->stop_pretestcasehandler(req("1"));
    }
    // This start accepts a request with no logfilepath key, unlike start_postrunhandler, which
    // faults without it. It also shows that a testcase, not just a subtest, can hold this kind.
    r->start_trialverdicthandler(req("1", {{"name", "absent"}}));
    EXPECT_EQ(field(window(*cur()), "filepath"), log);
    r->stop_trialverdicthandler(req("1"));
    // Two, from the nil and the empty path; the trialverdict section went into a list of its own.
    EXPECT_EQ(tc->list("pretestcasehandlers").size(), 2u);

    // The suite keeps no log file: the section's window gets no path at all.
    r = std::make_unique<LumoRunner>(dir, "server.log");
    r->register_client("h", "1", "", "");
    open_suite();
    r->start_prerunhandler(req("1", {{"name", "p"}}));
    EXPECT_TRUE(field(window(*cur()), "filepath").is_nil() || field(window(*cur()), "filepath") == "");
    // Passes when there are no attributes, when begin is missing, or when begin is 0; only a
    // non-zero offset without a file would be wrong.
    EXPECT_FALSE(window(*cur()).get_attrs() && window(*cur()).get_attrs()->contains("begin") &&
                 window(*cur()).get_attrs()->get("begin") != 0);
}

TEST_F(Handlers, DuplicateNamesAreComparedAsSentAndRefusedWithoutClosingAnything) {
    TestSuite* suite = open_suite();
    r->start_setuphandler(req("1", {{"name", "s"}}));
    r->stop_setuphandler(req("1"));
    // Another kind, same name: no duplicate.
    r->start_prerunhandler(req("1", {{"name", "s"}}));
    r->stop_prerunhandler(req("1"));
    // Closed or open, the same kind and name is refused; the caller stays.
    try {
        // The first section is already closed, yet its record stays in the suite's list, and it is
        // that list the name is checked against.
        r->start_setuphandler(req("1", {{"name", "s"}}));
        FAIL() << "duplicate accepted";
    } catch (const InvalidOperationError& e) {
        EXPECT_EQ(e.faultCode(), 111);
        EXPECT_NE(std::string(e.what()).find("DUPLICATE_INFRAHANDLER. A(n) setupHandler InfraHandlerSection named "
                                             "'s' already exists in TestSuite. "),
                  std::string::npos)
            << e.what();
    }
    // A duplicate does not cost the caller its contexts even in strict mode, whereas a misplaced
    // start does.
    EXPECT_EQ(cur(), suite);
    EXPECT_EQ(suite->list("setuphandlers").size(), 1u);

    // An empty name is stored as "noname" but compared as sent.
    r->start_setuphandler(req("1", {{"name", ""}}));
    r->stop_setuphandler(req("1"));
    // The sent "" is compared with the stored "s" and "noname" and matches neither, so the list
    // grows from 1 to 2 and then to 3.
    r->start_setuphandler(req("1", {{"name", ""}}));
    r->stop_setuphandler(req("1"));
    EXPECT_EQ(suite->list("setuphandlers").size(), 3u);
    EXPECT_EQ(field(*suite->list("setuphandlers").back(), "name"), "noname");
    lenient();
    // Sent literally, "noname" does equal a stored name, so this one is refused and the list stays
    // at 3.
    EXPECT_TRUE(r->start_setuphandler(req("1", {{"name", "noname"}})).is_nil());
    EXPECT_EQ(suite->list("setuphandlers").size(), 3u);
    EXPECT_EQ(cur(), suite);
}

TEST_F(Handlers, MisplacedStartsAreRefusedAndStrictModeTerminatesTheCaller) {
    open_script();
    open_testcase();
    r->start_subtest(req("1", {{"subtcid", "st"}, {"logfilepath", log}}));
    auto* subtest = static_cast<SubTrialVerdict*>(cur());
    // Lenient mode is needed for the refusals that follow: in strict mode the first of them would
    // close the contexts this test goes on using.
    lenient();
    // A subtest is no testcase, but is a result holder.
    EXPECT_TRUE(r->start_pretestcasehandler(req("1", {{"name", "x"}})).is_nil());
    EXPECT_TRUE(r->start_posttestcasehandler(req("1", {{"name", "x"}, {"logfilepath", log}})).is_nil());
    EXPECT_EQ(cur(), subtest);
    r->start_trialverdicthandler(req("1", {{"name", "x"}}));
    EXPECT_EQ(subtest->list("trialverdicthandlers").size(), 1u);
    // Nothing opens inside an open handler section.
    const std::size_t before = stack();
    EXPECT_TRUE(r->start_trialverdicthandler(req("1", {{"name", "y"}})).is_nil());
    EXPECT_EQ(stack(), before);
    // The message names the requested class first and then describes the section that is current,
    // which is the one opened as "x".
    EXPECT_NE(server_log().find("INVALID_START_REQUEST. Cannot start "
                                "<class 'halq.lumoreport.handlers.InfraHandlerSection'> context inside "
                                "InfraHandlerSection(tag='trialverdictHandler', name='x')."),
              std::string::npos);

    // The same sort of refusal now throws and also closes what the caller had open.
    r->set_mode(rpc::Struct{{"mode", "strict"}});
    EXPECT_THROW(r->start_setuphandler(req("1", {{"name", "z"}})), InvalidOperationError);
    // Suite, batch run, script, testcase, subtest and handler section are all popped, taking the
    // count from 6 to 0.
    EXPECT_EQ(stack(), 0u);
    // The elements outlive their contexts, so the subtest can still be asked whether its section
    // was stopped and not just dropped.
    EXPECT_TRUE(subtest->list("trialverdicthandlers").front()->isstopped());
    EXPECT_THROW(cur(), rpc::Fault);  // the caller was terminated
}

TEST_F(Handlers, AStopOfAnotherKindLeavesTheOpenSectionAlone) {
    open_suite();
    r->start_prerunhandler(req("1", {{"name", "p"}}));
    LumoReportElement* section = cur();
    lenient();
    EXPECT_TRUE(r->stop_reporthandler(req("1")).is_nil());
    EXPECT_EQ(cur(), section);
    EXPECT_FALSE(section->isstopped());
    // The stop request carries no name, so the message shows the placeholder "noname" for the
    // section asked for and the real name for the open one.
    EXPECT_NE(server_log().find("INVALID_STOP_REQUEST. Received stop request for "
                                "InfraHandlerSection(tag='reportHandler', name='noname') in a "
                                "InfraHandlerSection(tag='prerunHandler', name='p') context."),
              std::string::npos);
    // The closing step with no tag closes any kind.
    r->_stop_infrahandlersection("h", "1");
    EXPECT_TRUE(section->isstopped());
    // And with no section current it is refused, naming the class.
    EXPECT_TRUE(r->stop_prerunhandler(req("1")).is_nil());
    EXPECT_NE(server_log().find("Received stop request for <class 'halq.lumoreport.handlers.InfraHandlerSection'> "
                                "in a TestSuite context."),
              std::string::npos);
}

TEST_F(Handlers, KeysReadWithoutARuleFailTheRequestBeforeAnythingIsMade) {
    TestSuite* suite = open_suite();
    // The call is stored as a closure because the rows differ in operation and in request shape. A
    // null fault means that any rpc::PyError will do and its text is not compared.
    struct Row {
        const char* what;
        std::function<rpc::Value()> call;
        const char* fault;  // the fault's text where a key is missing
    };
    const Row rows[] = {
        {"setup without name", [&] { return r->start_setuphandler(req("1")); }, "<class 'KeyError'>:'name'"},
        {"postrun without logfilepath", [&] { return r->start_postrunhandler(req("1", {{"name", "p"}})); },
         "<class 'KeyError'>:'logfilepath'"},
        {"postrun without name", [&] { return r->start_postrunhandler(req("1", {{"logfilepath", log}})); },
         "<class 'KeyError'>:'name'"},
        {"posttestcase without pid",
         [&] { return r->start_posttestcasehandler(rpc::Struct{{"clienthost", "h"}, {"name", "x"}}); },
         "<class 'KeyError'>:'pid'"},
        {"stop without clienthost", [&] { return r->stop_setuphandler(rpc::Struct{{"pid", "1"}}); },
         "<class 'KeyError'>:'clienthost'"},
        // A log path that is no text would name no file, or one by number.
        {"postrun with a numeric path",
         [&] { return r->start_postrunhandler(req("1", {{"name", "p"}, {"logfilepath", 3}})); }, nullptr},
        {"prerun with a non-text name", [&] { return r->start_prerunhandler(req("1", {{"name", 5}})); }, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        try {
            row.call();
            // ADD_FAILURE does not leave the test, so the remaining rows still run after one has
            // failed.
            ADD_FAILURE() << "no fault";
        } catch (const rpc::PyError& e) {
            if (row.fault) {
                EXPECT_EQ(rpc::to_fault(e).text(), row.fault);
            }
        }
        // Checked after every row: the suite must still be current and alone on the stack, which
        // also lets the rows share one server.
        EXPECT_EQ(cur(), suite);
        EXPECT_EQ(stack(), 1u);
    }
    EXPECT_TRUE(suite->list("setuphandlers").empty());
    EXPECT_TRUE(suite->list("postrunhandlers").empty());
    // A name of any type reaches a setup section.
    r->start_setuphandler(req("1", {{"name", 7}}));
    EXPECT_EQ(field(*cur(), "name"), 7);
}

// A child client reports into its parent's context: its section goes on its
// own stack, and a stop of what it sees through its parent pops nothing.
TEST_F(Handlers, ChildClientsOpenSectionsOnTheirOwnStack) {
    TestSuite* suite = open_suite();
    child("2");
    r->start_reporthandler(req("2", {{"name", "r1"}}));
    LumoReportElement* first = cur("2");
    // The child's section went on the child's stack, so the parent's current context has not
    // moved.
    EXPECT_EQ(cur("1"), suite);
    // The parent replaces the report section while the child's is open: the
    // child's section stays valid until it closes.
    r->start_reporthandler(req("1", {{"name", "r2"}}));
    EXPECT_EQ(suite->element("reporthandler"), cur("1"));
    r->stop_reporthandler(req("2"));
    EXPECT_TRUE(first->isstopped());
    // With its own stack empty again, the child falls back to what its parent has open, here the
    // section "r2".
    EXPECT_EQ(cur("2"), cur("1"));

    // Now the child sees the parent's open section and stops it: no pop.
    const std::size_t before = stack();
    r->stop_reporthandler(req("2"));
    EXPECT_TRUE(cur("1")->isstopped());
    EXPECT_EQ(stack(), before);
    // The section is marked as stopped but remains the parent's current context, as only the
    // owner's own stop takes it off the stack.
    EXPECT_TRUE(dynamic_cast<InfraHandlerSection*>(cur("1")));
}

TEST_F(Handlers, ForcedClosingStopsOpenSectionsAndHandlerRuns) {
    open_script();
    child("2");
    // Opened by the child in the parent's script. It sits on the child's stack, so for client "1"
    // the script is still current and a pretest handler may start there.
    open_testcase("2");
    r->start_lumohandler(req("2", {{"name", "proc"}}));
    LumoReportElement* run = cur("2");
    // This grandchild opens nothing of its own, so the total can reach 0 without it being stopped
    // itself.
    child("3", "2");
    r->start_pretesthandler(req("1", {{"name", "pre"}}));
    LumoReportElement* section = cur("1");

    // No stop request is sent for the run or the testcase; ending the client has to close them.
    r->stop_client("h", "2");
    EXPECT_TRUE(run->isstopped());
    r->stop_client("h", "1");
    EXPECT_TRUE(section->isstopped());
    EXPECT_EQ(stack(), 0u);
}

// ------------------------------------------------------------ framework handler runs

TEST_F(Handlers, HandlerRunsOpenInTestcasesSubtestsAndSectionsOnly) {
    open_script();
    TrialVerdict* tc = open_testcase();
    r->start_lumohandler(req("1", {{"name", "proc"}, {"condition", "fail.*"}}));
    auto* run = dynamic_cast<LumoHandler*>(cur());
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->get_parent(), tc);
    EXPECT_EQ(field(*run, "condition"), "fail.*");
    EXPECT_TRUE(field(*run, "runinfo").is_nil());
    r->stop_lumohandler(req("1", {{"result", rpc::Struct{{"value", "failed"}}}}));
    EXPECT_TRUE(run->isstopped());
    EXPECT_EQ(cur(), tc);
    // Same name again: a second record, no report.
    r->start_lumohandler(req("1", {{"name", "proc"}, {"condition", rpc::Value()}}));
    EXPECT_TRUE(field(*cur(), "condition").is_nil());
    r->stop_lumohandler(req("1"));
    EXPECT_EQ(tc->list("lumohandlers").size(), 2u);

    r->start_subtest(req("1", {{"subtcid", "st"}, {"logfilepath", log}}));
    LumoReportElement* st = cur();
    r->start_lumohandler(req("1", {{"name", "sub"}}));
    EXPECT_EQ(field(*cur(), "condition"), "");
    r->stop_lumohandler(req("1"));
    EXPECT_EQ(st->list("lumohandlers").size(), 1u);
    // The run was filed under the subtest, its direct container, so the enclosing testcase still
    // has the two from before.
    EXPECT_EQ(tc->list("lumohandlers").size(), 2u);

    r->start_trialpart(req("1", {{"sectionid", "setup"}, {"logfilepath", log}}));
    LumoReportElement* section = cur();
    r->start_lumohandler(req("1", {{"name", "sec"}}));
    lenient();
    // Handler runs do not nest, and a step is no place for one.
    EXPECT_TRUE(r->start_lumohandler(req("1", {{"name", "inner"}})).is_nil());
    // This closes "sec": the refused "inner" was never pushed, so the outer run is still the
    // current one.
    r->stop_lumohandler(req("1"));
    EXPECT_EQ(section->list("lumohandlers").size(), 1u);
    r->start_trialstride(req("1", {{"id", "s"}, {"index", "1"}, {"name", "s"}, {"logfilepath", log},
                                   {"continue_", false}}));
    EXPECT_TRUE(r->start_lumohandler(req("1", {{"name", "x"}})).is_nil());
    EXPECT_NE(server_log().find("Cannot start <class 'halq.lumoreport.handlers.LumoHandler'> context inside TrialStride"),
              std::string::npos);
    // Stopping a run that is not current is refused and stops nothing.
    const std::size_t before = stack();
    // The trial stride is current here, so a stop meant for a handler run must not fall through
    // and close the step.
    EXPECT_TRUE(r->stop_lumohandler(req("1")).is_nil());
    EXPECT_EQ(stack(), before);
    EXPECT_FALSE(cur()->isstopped());
}

TEST_F(Handlers, TestScriptsRegisterHandlerProcsOfTwoTypes) {
    TestScript* script = open_script();
    // Held by reference so that the size checks below see later registrations, and refused ones,
    // in the same list.
    ElementList& procs = script->initinfo()->list("lumohandlers");
    // Name and criteria are the same in both requests and both are kept. The first leaves out the
    // type and gets "testcase".
    r->add_testscript_lumohandler(req("1", {{"name", "p"}, {"criteria", "err"}}));
    r->add_testscript_lumohandler(req("1", {{"name", "p"}, {"criteria", "err"}, {"type", "section"}}));
    ASSERT_EQ(procs.size(), 2u);
    EXPECT_EQ(field(*procs[0], "type"), "testcase");
    EXPECT_EQ(field(*procs[1], "type"), "section");
    // Registering a proc only adds a record to the script's init information; it opens no context.
    EXPECT_EQ(cur(), script);
    // The match is exact, so "Section" with a capital fails. A nil type is refused as well: the
    // default applies to a missing key, not to one sent as nil.
    for (const rpc::Value& type : {rpc::Value("Section"), rpc::Value("subtest"), rpc::Value()}) {
        try {
            r->add_testscript_lumohandler(req("1", {{"name", "q"}, {"criteria", "c"}, {"type", type}}));
            FAIL() << "type accepted";
        } catch (const InvalidOptionError& e) {
            EXPECT_EQ(e.faultCode(), 104);
        }
    }
    EXPECT_EQ(procs.size(), 2u);
    EXPECT_NE(server_log().find("type of lumohandler in a testscript should be testcase or section. "
                                "subtest is not a valid value"),
              std::string::npos);

    // That a testcase can still be opened shows the three strict refusals above left the caller's
    // contexts alone.
    open_testcase();
    lenient();
    // The script is still open around the testcase, but it has to be the current context itself;
    // enclosing ones are not searched.
    EXPECT_TRUE(r->add_testscript_lumohandler(req("1", {{"name", "q"}, {"criteria", "c"}})).is_nil());
    EXPECT_NE(server_log().find("INVALID_OPERATION. Cannot 'add testscript lumohandler' in Testcase(id=tc1)."),
              std::string::npos);
    EXPECT_EQ(procs.size(), 2u);
}

// ------------------------------------------------------------ run information

std::size_t count(const LumoReportElement& runinfo, const char* list) { return runinfo.list(list).size(); }

TEST_F(Handlers, RunInformationGoesToTheCurrentContextsOwnRecord) {
    open_script();
    open_testcase();
    r->start_trialpart(req("1", {{"sectionid", "setup"}, {"logfilepath", log}}));
    LumoReportElement* section = cur();
    // The record exists as soon as the section is open, and later requests fill this same object;
    // the pointer comparison below depends on that.
    LumoReportElement* record = section->element("runinfo");
    r->set_runinfo(req("1", {{"comment", "one"}}));
    // The extra comment key must not be filed as a run comment: the comments stay at 1, from the
    // request before.
    r->add_ownfield(req("1", {{"name", "k"}, {"value", "v"}, {"comment", "rides along"}}));
    EXPECT_EQ(section->element("runinfo"), record);
    EXPECT_EQ(count(*record, "ownfields"), 1u);
    EXPECT_EQ(static_cast<PlainSeq*>(record->element("comments"))->length(), 1u);

    r->start_trialstride(req("1", {{"id", "s"}, {"index", "1"}, {"name", "s"}, {"logfilepath", log},
                                   {"continue_", false}}));
    r->add_ownfield(req("1", {{"name", "k"}, {"value", "v"}}));
    // The step has a record of its own. Both counts are 1, so the second field did not go into the
    // section's record.
    EXPECT_EQ(count(*cur()->element("runinfo"), "ownfields"), 1u);
    EXPECT_EQ(count(*record, "ownfields"), 1u);
    // Both value faults, a missing one and a number, must come before anything is added, so the
    // step's count stays at 1.
    EXPECT_THROW(r->add_ownfield(req("1", {{"name", "k"}})), rpc::PyError);
    EXPECT_THROW(r->add_ownfield(req("1", {{"name", "k"}, {"value", 3}})), rpc::PyError);
    EXPECT_EQ(count(*cur()->element("runinfo"), "ownfields"), 1u);
    EXPECT_NE(server_log().find("Entering set_runinfo"), std::string::npos);
}

// A handler run in a section gets a fresh record with every request; one in
// a testcase keeps none, and nothing is reported, even in strict mode.
TEST_F(Handlers, HandlerRunsKeepOnlyTheirLastRunInformationAndOnlyInSections) {
    open_script();
    open_testcase();
    r->start_lumohandler(req("1", {{"name", "in testcase"}}));
    LumoReportElement* in_testcase = cur();
    // The request succeeds with nil even though there is no record to hold the comment, so a
    // caller cannot tell from the answer that it was dropped.
    EXPECT_TRUE(r->set_runinfo(req("1", {{"comment", "c"}})).is_nil());
    EXPECT_TRUE(r->add_ownfield(req("1", {{"name", "k"}, {"value", "v"}})).is_nil());
    EXPECT_TRUE(field(*in_testcase, "runinfo").is_nil());
    r->stop_lumohandler(req("1"));

    r->start_trialpart(req("1", {{"sectionid", "setup"}, {"logfilepath", log}}));
    r->start_lumohandler(req("1", {{"name", "in section"}}));
    LumoReportElement* run = cur();
    r->add_ownfield(req("1", {{"name", "first"}, {"value", "1"}}));
    r->add_ownfield(req("1", {{"name", "second"}, {"value", "2"}}));
    // Fetched only after the second request, since each one replaces the record and a pointer
    // taken in between would be stale.
    LumoReportElement* record = run->element("runinfo");
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(count(*record, "ownfields"), 1u);
    // With a kept record there would be two fields here; one field named "second" shows that the
    // first went with the old record.
    EXPECT_EQ(record->list("ownfields")[0]->get_attrs()->get("name"), "second");
    // A refused request keeps the record it would have replaced.
    EXPECT_THROW(r->set_runinfo(req("1", {{"comment", "x"}, {"pause", rpc::Struct{{"condition", 5}}}})),
                 rpc::PyError);
    // The numeric pause condition makes the request fail, and the new record is put in place only
    // on success, so the pointer is still the same.
    ASSERT_EQ(run->element("runinfo"), record);
    EXPECT_EQ(count(*record, "ownfields"), 1u);
    r->pause(req("1", {{"condition", "c"}, {"pausefile", "f"}}));
    r->unpause(req("1"));
    // The pause was noted in a record that the unpause request replaced, so none is left to count.
    EXPECT_EQ(count(*run->element("runinfo"), "pauses"), 0u);
}

TEST_F(Handlers, ContextsWithoutRunInformationAreReported) {
    // Nothing open at all.
    lenient();
    EXPECT_TRUE(r->set_runinfo(req("1", {{"comment", "c"}})).is_nil());
    EXPECT_NE(server_log().find("NO_RUNINFO. The current context None does not have runinfo section."),
              std::string::npos);
    EXPECT_TRUE(r->add_ownfield(req("1", {{"name", "k"}, {"value", "v"}})).is_nil());
    // The spaces inside the quotes belong to the operation's text in the log, so the expected
    // string has to keep them.
    EXPECT_NE(server_log().find("INVALID_OPERATION. Cannot ' add ownfield ' in None."), std::string::npos);
    r->set_mode(rpc::Struct{{"mode", "strict"}});
    // Even an empty request is refused in strict mode: the missing record is what counts, not what
    // was sent.
    EXPECT_THROW(r->set_runinfo(req("1")), InvalidOperationError);
    EXPECT_NO_THROW(cur());  // no_runinfo terminates nobody
}

// ------------------------------------------------------------ init information

TEST_F(Handlers, InitInformationGoesToTheCurrentContextOrIsReported) {
    open_script();
    TrialVerdict* tc = open_testcase();
    // Keys that init information does not use, such as generations, are let through without a
    // fault.
    r->set_initinfo(req("1", {{"swversion", "1.2"}, {"comment", "ignored"}, {"generations", 3}}));
    EXPECT_EQ(field(*tc->element("initinfo"), "swversion"), "1.2");

    r->start_pretestcasehandler(req("1", {{"name", "h"}}));
    // A handler section's init information takes no values.
    EXPECT_THROW(r->set_initinfo(req("1", {{"swversion", "2"}})), rpc::PyError);
    r->stop_pretestcasehandler(req("1"));

    r->start_trialpart(req("1", {{"sectionid", "setup"}, {"logfilepath", log}}));
    try {
        r->set_initinfo(req("1"));
        FAIL() << "a section took init information";
    } catch (const InvalidOperationError& e) {
        EXPECT_EQ(e.faultCode(), 111);
    }
    // Only sectionid was sent, so the section shows "setup" both as its tag and as its name.
    EXPECT_NE(server_log().find("NO_INITINFO. The current context TrialPart(tag='setup', name='setup') does not have "
                                "initinfo section."),
              std::string::npos)
        << server_log();
    EXPECT_NO_THROW(cur());
}

// From a testcase the links lead to the test script, the batch run, the
// suite, then nothing.
TEST_F(Handlers, AncestorInitInformationWalksParentLinks) {
    TestScript* script = open_script();
    TrialVerdict* tc = open_testcase();
    TestSuite* suite = r->_lumoreport->testsuite();
    // Levels that hold no init information are then answered with nil and a log message. Walking
    // beyond the top still throws.
    lenient();
    struct Row {
        rpc::Value generations;  // nil: not sent
        const char* outcome;     // "testcase", "script", "suite", "no_initinfo", "fails"
    };
    // Generations counts links upward from the testcase: 1 is the script, 2 the batch run, which
    // has no init information, 3 the suite and 4 the empty place above it. A missing value acts as
    // 1, zero and negative numbers stay at the testcase, booleans count as 1 and 0, and text is a
    // type error.
    const Row rows[] = {
        {rpc::Value(), "script"}, {rpc::Value(0), "testcase"},  {rpc::Value(-3), "testcase"},
        {rpc::Value(true), "script"}, {rpc::Value(false), "testcase"}, {rpc::Value(1), "script"},
        {rpc::Value(2), "no_initinfo"}, {rpc::Value(3), "suite"}, {rpc::Value(4), "no_initinfo"},
        {rpc::Value(5), "fails"}, {rpc::Value(1000000000000), "fails"}, {rpc::Value("1"), "type"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(n);
        // Each row writes its own mark, "p0", "p1" and so on, so a value left by an earlier row
        // cannot pass for this one's.
        const std::string mark = "p" + std::to_string(n++);
        // Both keys are sent because the target is not the same in each row: the suite is checked
        // through testbed, the script and the testcase through pargs.
        rpc::Struct request = req("1", {{"pargs", mark}, {"testbed", mark}});
        // For a nil row the key is left out altogether, not sent as nil.
        if (!row.generations.is_nil()) request.set("generations", row.generations);
        const std::string outcome = row.outcome;
        if (outcome == "fails") {
            try {
                r->set_ancestor_initinfo(request);
                FAIL() << "walked past the top";
            } catch (const rpc::PyError& e) {
                EXPECT_EQ(e.class_name(), "StopIteration");
                // Four links can be followed from a testcase, the last one leading to nothing, so
                // 5 is the first value to fail. The huge value must give the same text.
                EXPECT_EQ(e.text(), "Object: testcase doesn't have parent on this level, max level reached: 4");
            }
            continue;
        }
        if (outcome == "type") {
            EXPECT_THROW(r->set_ancestor_initinfo(request), rpc::TypeError);
            // Read as a number, "1" would have reached the script, so that is where a wrongly
            // accepted request would show.
            EXPECT_NE(field(*script->element("initinfo"), "pargs"), mark);
            continue;
        }
        EXPECT_TRUE(r->set_ancestor_initinfo(request).is_nil());
        if (outcome == "testcase") {
            EXPECT_EQ(field(*tc->element("initinfo"), "pargs"), mark);
        } else if (outcome == "script") {
            EXPECT_EQ(field(*script->element("initinfo"), "pargs"), mark);
        } else if (outcome == "suite") {
            EXPECT_EQ(field(*suite->initinfo(), "testbed"), mark);
        } else {
            // The message names the testcase the walk started from, not the level it reached.
            EXPECT_NE(server_log().find("NO_INITINFO. The current context Testcase(id=tc1) does not have"),
                      std::string::npos);
        }
    }
    // The walk only looks upward; the caller's current context is the same after all the rows.
    EXPECT_EQ(cur(), tc);

    // From the suite itself: one link up is nothing, two fail.
    r->stop_testcase(req("1"));
    r->stop_testscript(req("1"));
    r->stop_batchrun(req("1"));
    EXPECT_TRUE(r->set_ancestor_initinfo(req("1", {{"generations", 1}})).is_nil());
    try {
        // From the suite one link leads to nothing and is merely reported, so the greatest level
        // is 1 and 2 is already too far.
        r->set_ancestor_initinfo(req("1", {{"generations", 2}}));
        FAIL();
    } catch (const rpc::PyError& e) {
        EXPECT_EQ(e.text(), "Object: testsuite doesn't have parent on this level, max level reached: 1");
    }
}

TEST_F(Handlers, TheFrameworkRecordIsReachedOnlyFromTheSuite) {
    TestSuite* suite = open_suite();
    // Belongs to the suite's init information. The pointer is kept so that the record can still be
    // read once the batch run is current and requests no longer reach it.
    auto* halq = suite->initinfo()->halq();
    r->set_halq(req("1", {{"path", "/tree"}, {"version", "5.1"}, {"other", 1}}));
    EXPECT_EQ(field(*halq, "path"), "/tree");
    EXPECT_EQ(field(*halq, "version"), "5.1");
    r->add_halq_packages(req("1", {{"packages", rpc::Array{rpc::Array{"core", "1.0"}, rpc::Array{"net", "2"}}}}));
    // An empty array and a nil are accepted and add nothing, so the two pairs from the first call
    // are all that is counted.
    r->add_halq_packages(req("1", {{"packages", rpc::Array{}}}));
    r->add_halq_packages(req("1", {{"packages", rpc::Value()}}));
    EXPECT_EQ(halq->list("packages").size(), 2u);
    // A struct is no substitute for an array of pairs, and leaving the key out is a fault although
    // sending it as nil is not.
    EXPECT_THROW(r->add_halq_packages(req("1", {{"packages", rpc::Struct{{"core", "1.0"}}}})), rpc::PyError);
    EXPECT_THROW(r->add_halq_packages(req("1")), rpc::PyError);

    // The suite stays open but is no longer current, which is enough for both requests to be
    // refused and leave the record as it was.
    r->start_batchrun(req("1"));
    lenient();
    EXPECT_TRUE(r->set_halq(req("1", {{"path", "/elsewhere"}})).is_nil());
    EXPECT_TRUE(r->add_halq_packages(req("1", {{"packages", rpc::Array{rpc::Array{"x", "1"}}}})).is_nil());
    EXPECT_EQ(field(*halq, "path"), "/tree");
    EXPECT_EQ(halq->list("packages").size(), 2u);
    EXPECT_NE(server_log().find("INVALID_OPERATION. Cannot ' set halq ' in BatchRun."), std::string::npos);
}

}  // namespace
