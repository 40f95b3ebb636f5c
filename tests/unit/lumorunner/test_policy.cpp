// The invalid-request policy: its messages, strict refusal with the closing of
// the offending client, and the lenient reconciliation of a misplaced stop.
// Context elements and stop operations are small stand-ins here: the policy
// only needs their kinds, their text forms and that a stop pops the stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "halq/log/log.h"
#include "lumoreport/clientstree.h"
#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/testsuite/testsuite.h"
#include "rpc/errors.h"
#include "tests/unit/halq/log_fixture.h"

namespace fake {

using halq::lumoreport::LumoReportElement;

// The element classes here carry no state beyond what the policy's messages need. The string given
// to LUMO_ELEMENT is the module part of a kind's text form: with the class name after it,
// TestScript is shown as "<class 'halq.lumoreport.testscript.TestScript'>". Changing one of these
// strings changes the messages the tests compare with.
class BatchRun : public LumoReportElement {
public:
    LUMO_ELEMENT(BatchRun, "halq.lumoreport.testsuite.batchrun")
};
class TestScript : public LumoReportElement {
public:
    LUMO_ELEMENT(TestScript, "halq.lumoreport.testscript")
};
class TrialVerdict : public LumoReportElement {
public:
    LUMO_ELEMENT(TrialVerdict, "halq.lumoreport.testscript.trialverdict")
    explicit TrialVerdict(std::string id = "tc1") : id_(std::move(id)) {}
    std::string repr() const override { return "Testcase(id=" + id_ + ")"; }

private:
    std::string id_;
};
// The tag that stops an element is not its class name: a TrialPart is stopped as "section", a
// TrialVerdict as "testcase" and a SharedSubPart as "subSection".
class TrialPart : public LumoReportElement {
public:
    LUMO_ELEMENT(TrialPart, "halq.lumoreport.testscript.trialpart")
};
class SharedSubPart : public LumoReportElement {
public:
    LUMO_ELEMENT(SharedSubPart, "halq.lumoreport.testscript.sharedsubpart")
};
class Clean : public LumoReportElement {
public:
    LUMO_ELEMENT(Clean, "halq.lumoreport.clean")
};

}  // namespace fake

namespace {

using halq::lumoreport::CtxRef;
using halq::lumoreport::ElementKind;
using halq::lumoreport::InvalidOperationError;
using halq::lumoreport::LumoReportElement;
using halq::lumoreport::LumoRunner;
using halq::lumoreport::PolicyArgs;
using halq::lumoreport::TestSuite;
using halq::lumoreport::UnknownClientError;

// Turns the reference from static_kind() into the pointer that received_ctx takes when a request
// names a kind and not an open element. The kind must outlive the call, since only its address is
// passed on.
const ElementKind* kind_of(const ElementKind& k) { return &k; }

class Policy : public ::testing::Test {
protected:
    // Client 101 is registered as a child of 100. While 101 has nothing open itself, its current
    // context is the one on top of 100's stack, which several tests rely on.
    Policy() : runner(dir.path().string(), "server.log") {
        runner._clients->add_client("hostA", "100", "", "");
        runner._clients->add_client("hostA", "101", "hostA", "100");
        // Stand-in stop operations: record the tag and pop the caller's stack.
        for (const char* tag : {"testsuite", "batchrun", "testscript", "testcase", "section", "subSection", "clean"}) {
            // The tag is captured as a pointer to a string literal, so it stays valid after the
            // loop. The pop goes by the client named in the request, so a stop sent for the wrong
            // process would show in the stack sizes.
            runner._stop_calls[tag] = [this, tag](const rpc::Struct& r) {
                stopped.push_back(tag);
                runner._pop_context(r.get("clienthost"), r.get("pid"));
            };
        }
    }
    // A destructor body runs before the members are destroyed, so the logger is reset while the
    // runner and its log directory still exist.
    ~Policy() override { testutil::reset_loggers({"halq.lumoreport"}); }

    // Opens the elements on a client's stack, bottom first.
    void open(const char* pid, std::vector<LumoReportElement*> ctxs) {
        for (auto* c : ctxs) runner._push_context(c, "hostA", pid);
    }
    // Reads the whole log file again on each call, so the result grows over a test. A test that
    // wants the warnings of one step has to take the count before it.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& line : testutil::read_lines(runner._logfile))
            if (line.find(" - WARNING - ") != std::string::npos) out.push_back(testutil::message_of(line));
        return out;
    }
    // Counts what the client itself has open. A child with an empty stack gives 0 here even though
    // _get_current_context returns its parent's element.
    std::size_t own_stack(const char* pid) {
        return runner._clients->find_client("hostA", pid)->ctx_stack().size();
    }

    // Must stay declared before the runner, whose log file is created from this path.
    testutil::TempDir dir;
    LumoRunner runner;
    // Tags of the stop operations in the order they were called, so it shows which context was
    // closed first.
    std::vector<std::string> stopped;
    TestSuite suite;
    fake::BatchRun batch;
    fake::TestScript script;
    fake::TrialVerdict testcase;
    fake::TrialPart section;
    fake::SharedSubPart subsection;
    fake::Clean clean;
};

const std::string kTvKind = "<class 'halq.lumoreport.testscript.trialverdict.TrialVerdict'>";

TEST_F(Policy, MessagesOfEveryKind) {
    open("100", {&suite, &script});
    struct Case {
        const char* kind;
        PolicyArgs args;
        std::string message;
    };
    const rpc::Value host("hostA"), pid("100");
    // Where a message says "current context" or "exists in", the name comes from the client's
    // stack and not from cur_ctx: no_initinfo is given a testcase for client 101, yet reports
    // TestScript, the top of its parent 100. Kinds are matched by exact case, so the upper-case
    // one is unknown. The "%s" in the operation must come out unchanged, which shows that the text
    // is not used as a format.
    const std::vector<Case> cases = {
        {"invalid_start_request",
         {.cur_ctx = CtxRef(&testcase), .received_ctx = kind_of(fake::TrialVerdict::static_kind())},
         "INVALID_START_REQUEST. Cannot start " + kTvKind + " context inside Testcase(id=tc1)."},
        {"invalid_stop_request", {.cur_ctx = CtxRef(), .received_ctx = CtxRef(&section)},
         "INVALID_STOP_REQUEST. Received stop request for TrialPart in a None context."},
        {"duplicate_id",
         {.received_ctx = kind_of(fake::TrialPart::static_kind()), .clienthost = host, .pid = pid, .id = "s1"},
         "DUPLICATE_ID. A TrialPart with ID s1 already exists in TestScript. Attributes of the existing one will be updated."},
        {"no_initinfo", {.cur_ctx = CtxRef(&testcase), .clienthost = host, .pid = "101"},
         "NO_INITINFO. The current context TestScript does not have initinfo section."},
        {"no_runinfo", {.clienthost = host, .pid = pid},
         "NO_RUNINFO. The current context TestScript does not have runinfo section."},
        {"duplicate_infrahandler", {.clienthost = host, .pid = pid, .tag = "setupHandler", .name = "h1"},
         "DUPLICATE_INFRAHANDLER. A(n) setupHandler InfraHandlerSection named 'h1' already exists in TestScript. "},
        {"invalid_operation", {.cur_ctx = CtxRef(&script), .operation = " 100%s done "},
         "INVALID_OPERATION. Cannot ' 100%s done ' in TestScript."},
        {"INVALID_START_REQUEST", {}, "Unknown error."},
        {"", {}, "Unknown error."},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(runner._error_msg(c.kind, c.args), c.message) << c.kind;
        expected.push_back(c.message);
    }
    // A null kind is handled like an unknown one, and its message is logged too.
    EXPECT_EQ(runner._error_msg(rpc::Value(), {}), "Unknown error.");
    expected.push_back("Unknown error.");
    EXPECT_EQ(runner._error_msg("no_runinfo", {.clienthost = host, .pid = pid}, false),
              "NO_RUNINFO. The current context TestScript does not have runinfo section.");
    EXPECT_EQ(warnings(), expected);  // one warning per message, none when log_error is false
}

TEST_F(Policy, MissingValuesAndUnknownClientsLogNothing) {
    // cur_ctx is given here, though it refers to nothing, and that is allowed; the KeyError comes
    // from the value left out, received_ctx here and operation in the next call.
    EXPECT_THROW(runner._error_msg("invalid_start_request", {.cur_ctx = CtxRef()}), rpc::KeyError);
    EXPECT_THROW(runner._error_msg("invalid_operation", {.cur_ctx = CtxRef()}), rpc::KeyError);
    // Without clienthost and pid there is no client whose context could be named, so the lookup
    // fails before a message exists to be logged.
    EXPECT_THROW(runner._error_msg("duplicate_id", {.received_ctx = CtxRef(&section), .id = "x"}),
                 UnknownClientError);
    EXPECT_THROW(runner._handle_invalid_request("no_runinfo", {.clienthost = "ghost", .pid = "1"}),
                 UnknownClientError);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(Policy, StrictMisplacedStartClosesTheClientAndItsChildren) {
    open("100", {&suite, &script});
    open("101", {&testcase, &section});
    try {
        runner._handle_invalid_request("invalid_start_request",
                                       {.cur_ctx = CtxRef(&section),
                                        .received_ctx = kind_of(fake::TrialVerdict::static_kind()),
                                        .clienthost = "hostA",
                                        .pid = "101"});
        FAIL() << "strict mode must refuse";
    } catch (const InvalidOperationError& e) {
        // The fault text is the message of _error_msg behind a prefix that names the process and
        // host.
        EXPECT_EQ(e.faultCode(), 111);
        EXPECT_EQ(e.faultString(),
                  "In process 101 on hostA: INVALID_START_REQUEST. Cannot start " + kTvKind + " context inside TrialPart.");
    }
    EXPECT_EQ(stopped, (std::vector<std::string>{"section", "testcase"}));
    // This proves that the client was removed and not just emptied: with an empty stack it would
    // still get the parent's script as its context.
    EXPECT_THROW(runner._get_current_context("hostA", "101"), UnknownClientError);
    EXPECT_EQ(runner._get_current_context("hostA", "100"), &script);  // the parent is untouched
}

TEST_F(Policy, StrictOtherKindsRefuseButKeepTheClient) {
    open("100", {&suite});
    for (const char* kind : {"no_runinfo", "no_initinfo", "invalid_operation", "duplicate_id", "duplicate_infrahandler"}) {
        // One set of arguments holds the values for all five kinds, so no kind can fail for a
        // missing value in place of the refusal.
        const PolicyArgs args{.cur_ctx = CtxRef(&suite), .received_ctx = CtxRef(&section), .clienthost = "hostA",
                              .pid = "100", .id = "x", .tag = "t", .name = "n", .operation = " abort "};
        EXPECT_THROW(runner._handle_invalid_request(kind, args), InvalidOperationError) << kind;
    }
    EXPECT_TRUE(stopped.empty());
    EXPECT_EQ(runner._get_current_context("hostA", "100"), &suite);
}

TEST_F(Policy, LenientIgnoresAMisplacedStart) {
    // The capital letter is deliberate: the other tests set "lenient", and both spellings must
    // give the same mode.
    runner.set_mode(rpc::Struct{{"mode", "Lenient"}});
    open("100", {&suite, &section});
    EXPECT_EQ(runner._handle_invalid_request("invalid_start_request",
                                             {.cur_ctx = CtxRef(&section),
                                              .received_ctx = kind_of(fake::TrialVerdict::static_kind()),
                                              .clienthost = "hostA",
                                              .pid = "100"}),
              rpc::Value());
    EXPECT_TRUE(stopped.empty());
    EXPECT_EQ(warnings().size(), 1u);
}

// Lenient stop of a context that encloses the current one: what lies inside
// is closed innermost first, then the requested context.
TEST_F(Policy, LenientStopReconcilesTheStack) {
    runner.set_mode(rpc::Struct{{"mode", "lenient"}});
    struct Case {
        const char* what;
        std::vector<LumoReportElement*> stack;
        // A reference, so that its address, passed as received_ctx below, is that of the kind
        // itself.
        const ElementKind& received;
        std::vector<std::string> stops;
        std::size_t left;
        // One warning for the invalid request, and a second when no relationship to the current
        // context is found.
        std::size_t warning_count;
    };
    // In the third case no testcase is open: the section is stopped, then the script that is left
    // on top, so 1 of 3 elements remains. In the last three cases the top has no known
    // relationship to a testcase, so nothing is stopped.
    const std::vector<Case> cases = {
        {"testscript under testcase and section", {&suite, &batch, &script, &testcase, &section},
         fake::TestScript::static_kind(), {"section", "testcase", "testscript"}, 2, 1},
        {"section under subsection", {&suite, &batch, &script, &section, &subsection},
         fake::TrialPart::static_kind(), {"subSection", "section"}, 3, 1},
        {"testcase with a section right under the script", {&suite, &script, &section},
         fake::TrialVerdict::static_kind(), {"section", "testscript"}, 1, 1},
        {"testcase below the script on top", {&suite, &script}, fake::TrialVerdict::static_kind(), {}, 2, 2},
        {"nothing open at all", {}, fake::TrialVerdict::static_kind(), {}, 0, 2},
        {"a clean on top", {&suite, &clean}, fake::TrialVerdict::static_kind(), {}, 2, 2},
    };
    // All cases share one runner and client, so each begins by emptying the stack, the record of
    // stops and the warning baseline.
    for (const auto& c : cases) {
        while (own_stack("100") > 0) runner._pop_context("hostA", "100");
        stopped.clear();
        const std::size_t before = warnings().size();
        open("100", c.stack);
        // Null when nothing is open, which is then passed on as an empty CtxRef.
        LumoReportElement* cur = runner._get_current_context("hostA", "100");
        EXPECT_EQ(runner._handle_invalid_request(
                      "invalid_stop_request",
                      {.cur_ctx = cur ? CtxRef(cur) : CtxRef(), .received_ctx = &c.received, .clienthost = "hostA", .pid = "100"}),
                  rpc::Value())
            << c.what;
        EXPECT_EQ(stopped, c.stops) << c.what;
        EXPECT_EQ(own_stack("100"), c.left) << c.what;
        EXPECT_EQ(warnings().size() - before, c.warning_count) << c.what;
    }
    // Checks the last warning of the last case, so the case with Clean on top must stay at the end
    // of the table.
    const auto w = warnings();
    EXPECT_EQ(w.back(), "Could not determine the relationship between " + kTvKind + " and Clean");
}

TEST_F(Policy, ReconciliationEndsWhenTheCallerHasNothingOfItsOwn) {
    runner.set_mode(rpc::Struct{{"mode", "lenient"}});
    // Opened on the parent only; client 101, which sends the stop, has an empty stack.
    open("100", {&suite, &script, &testcase});
    // The child's current context is its parent's testcase; its stops could
    // never take that off any stack.
    runner._handle_invalid_request("invalid_stop_request",
                                   {.cur_ctx = CtxRef(&testcase),
                                    .received_ctx = kind_of(fake::TestScript::static_kind()),
                                    .clienthost = "hostA",
                                    .pid = "101"});
    EXPECT_TRUE(stopped.empty());
    EXPECT_EQ(own_stack("100"), 3u);
    EXPECT_EQ(warnings().back(),
              "Could not determine the relationship between <class 'halq.lumoreport.testscript.TestScript'> and "
              "Testcase(id=tc1)");

    // A stop operation that takes nothing off ends the loop as well.
    runner._stop_calls["section"] = [this](const rpc::Struct&) { stopped.push_back("section (kept)"); };
    // Makes four elements on the stack, with the section above the testcase.
    open("100", {&section});
    // Called directly, past the message step. The replaced stop leaves the section on top, so a
    // loop that waited for the script to come up would never end; one recorded call and four
    // remaining elements show that it gave up after the first try.
    runner._handle_unexpected_stop("hostA", "100", kind_of(fake::TestScript::static_kind()));
    EXPECT_EQ(stopped, (std::vector<std::string>{"section (kept)"}));
    EXPECT_EQ(own_stack("100"), 4u);
}

}  // namespace
