/*
 * Checks log_it, which runs a callable and writes an entering line, the arguments, the outcome and
 * an exit line to the log, while the result or exception reaches the caller unchanged. The Tracing
 * fixture sends the package logger to a temporary file, and the tests compare the lines read back
 * from it. call_args_text makes the argument text and masks values whose keys is_secret_key
 * recognises. The trace_text overloads supply the result text for types defined here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "halq/log/log.h"
#include "lumoreport/exceptions/kitfaults.h"
#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/toplevel/decorators.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"
#include "tests/unit/halq/log_fixture.h"

using namespace halq::lumoreport;
using rpc::Struct;
using rpc::Value;
using testutil::message_of;

namespace {

// Stands in the log as the first item of the argument tuple, where a method call has its object.
const char* const kServer = "<halq.lumoreport.lumorunner.LumoRunner object>";

// The package logger set up as the server does it: a file handler at DEBUG,
// no propagation. Lines are read back from the file.
class Tracing : public ::testing::Test {
protected:
    void SetUp() override {
        auto& pkg = halq::log::get_logger("halq.lumoreport");
        pkg.set_level(halq::log::DEBUG);
        pkg.set_propagate(false);
        pkg.add_handler(std::make_shared<halq::log::TaskLogHandler>(path_));
    }
    // Loggers outlive a single test, so without the reset this test's file handler would stay
    // attached and receive the next test's lines.
    void TearDown() override { testutil::reset_loggers({"halq.lumoreport"}); }

    // Reads the file afresh on each call and strips the log prefix, so tests can compare plain
    // message text.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : testutil::read_lines(path_)) out.push_back(message_of(l));
        return out;
    }

    // A traced server operation: validates its request, then runs.
    static Value start_testcase(const Struct& request) {
        // The validation runs inside the traced callable. If it came before log_it, a refused
        // request would leave no trace at all.
        return log_it("start_testcase", call_args_text(kServer, request),
                      std::string(no_named_args), [&] {
                          ParamGuard::validate({{"clienthost", 1, ArgType::Str},
                                                {"pid", 1, ArgType::Str},
                                                {"tcid", 1, ArgType::Str}},
                                               false, request);
                          return Value();
                      });
    }

    // Must stay declared before path_, because members are initialised in declaration order and
    // path_ is built from this directory.
    testutil::TempDir dir_;
    std::string path_ = dir_.file("server.log");
};

// The exit banner has two spaces after the name and the entering banner has one; both are compared
// literally.
std::string enter(const char* name) { return std::string("############### Entering ") + name + " ###############"; }
std::string leave(const char* name) { return std::string("############### Exiting ") + name + "  ###############"; }

}  // namespace

TEST_F(Tracing, SuccessWritesFourLines) {
    start_testcase({{"clienthost", "h1"}, {"pid", "42"}, {"tcid", "TC1"}});
    // An empty Value is reported as "None", and the trailing {} is the text for named arguments,
    // of which there are none.
    const std::vector<std::string> want = {
        enter("start_testcase"),
        std::string("Arguments are: (") + kServer +
            ", {'clienthost': 'h1', 'pid': '42', 'tcid': 'TC1'}), {}",
        "Returning None",
        leave("start_testcase"),
    };
    EXPECT_EQ(messages(), want);
    // Under the tracer's own logger, at DEBUG.
    const auto lines = testutil::read_lines(path_);
    // Looks at the raw line, because messages() would have removed the logger name and level.
    EXPECT_NE(lines.at(0).find(" - halq.lumoreport.toplevel.decorators - DEBUG - "), std::string::npos);
}

TEST_F(Tracing, ValidationFailureIsTracedAndRethrownUnchanged) {
    try {
        start_testcase({{"clienthost", "h1"}, {"pid", "42"}});
        FAIL() << "accepted";
    } catch (const MissingArgError& e) {
        EXPECT_EQ(e.message, "Argument tcid not provided");
        EXPECT_EQ(rpc::to_fault(e).code(), 1);
    }
    const auto m = messages();
    // A failed call writes four lines like a successful one, with the exception line in the place
    // of the return line.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], enter("start_testcase"));
    // For this error the line holds the class name with its argument tuple and then the message,
    // while e.message alone has only the second part.
    EXPECT_EQ(m[2], "Exception MissingArgError('tcid',): Argument tcid not provided");
    EXPECT_EQ(m[3], leave("start_testcase"));
}

TEST_F(Tracing, FailureLinesShowEachKindsTextForm) {
    const struct {
        const char* what;
        std::function<void()> raise;
        const char* line;
    } cases[] = {
        {"server fault: quoted fault string", [] { throw TestcaseNotFound("T9"); },
         "Exception 'Testcase with ID T9 not found'"},
        {"generic error with a Python class", [] { throw rpc::KeyError("tcid"); }, "Exception 'tcid'"},
        {"other error: its what()", [] { throw std::runtime_error("disk full"); }, "Exception disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_ANY_THROW(log_it("op", "()", "{}", c.raise));
    }
    const auto m = messages();
    ASSERT_EQ(m.size(), 12u);
    // Three calls write four lines each, which makes 12. The outcome is the third line of a block,
    // so the rows are found at indexes 2, 6 and 10.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(m[4 * i + 2], cases[i].line);
}

TEST_F(Tracing, ProcessExitGetsOnlyTheExitBanner) {
    try {
        // SystemExit is an orderly end and not a failure: neither a "Returning" nor an "Exception"
        // line may appear, which leaves three lines.
        log_it("run_server", std::string("(") + kServer + ",)", "{}", []() -> Value {
            throw rpc::SystemExit{0};
        });
        FAIL() << "returned";
    } catch (const rpc::SystemExit& e) {
        EXPECT_EQ(e.status, 0);
    }
    const std::vector<std::string> want = {
        enter("run_server"),
        std::string("Arguments are: (") + kServer + ",), {}",
        leave("run_server"),
    };
    EXPECT_EQ(messages(), want);
}

TEST_F(Tracing, NestedCallsWriteTheirBlockInside) {
    const Value result = log_it("stop_setuphandler", "(s,)", "{}", [] {
        // This callable returns nothing, and the trace still reports "Returning None" for it. Its
        // whole block lies between the outer call's arguments and the outer result.
        log_it("_stop_infrahandlersection", "(s,)", "{}", [] {});
        return Value("done");
    });
    EXPECT_EQ(result, Value("done"));
    const std::vector<std::string> want = {
        enter("stop_setuphandler"),
        "Arguments are: (s,), {}",
        enter("_stop_infrahandlersection"),
        "Arguments are: (s,), {}",
        "Returning None",
        leave("_stop_infrahandlersection"),
        "Returning done",
        leave("stop_setuphandler"),
    };
    EXPECT_EQ(messages(), want);
}

TEST_F(Tracing, SecretsMaskedAndEveryArgumentLineIsOneLine) {
    // Covers secret keys at the top level, inside a struct and inside an array of structs, in
    // mixed case, next to ordinary keys that must stay readable.
    const Struct request{
        {"clienthost", "h1"},
        {"Password", "hunter2"},
        {"kalvo", Struct{{"api_TOKEN", "abc"}, {"user", "me"}}},
        {"hosts", rpc::Array{Struct{{"secret", "s3"}}}},
        {"description", "two\nlines"},
    };
    log_it("set_kalvo", call_args_text(kServer, request), "{}", [] {});
    const auto lines = testutil::read_lines(path_);
    ASSERT_EQ(lines.size(), 4u);  // the line feed in a value stays escaped
    EXPECT_EQ(message_of(lines[1]),
              std::string("Arguments are: (") + kServer +
                  ", {'clienthost': 'h1', 'Password': '***', 'kalvo': {'api_TOKEN': '***', "
                  "'user': 'me'}, 'hosts': [{'secret': '***'}], 'description': 'two\\nlines'}), {}");
    // Searches the whole file, so the password may not turn up in another line or prefix either.
    EXPECT_EQ(testutil::read_file(path_).find("hunter2"), std::string::npos);
    // A client's call (its values) and an operation's call of another one
    // (the one request) are written alike.
    EXPECT_EQ(call_args_text(kServer, rpc::Array{Value(request)}), call_args_text(kServer, request));
}

TEST(CallArguments, OneTupleLiteralWhateverTheValues) {
    // A lone item keeps the trailing comma, "(s,)", and further items drop it. Masking also
    // applies to structs passed as one of several parameters.
    const struct {
        rpc::Array params;
        std::string text;
    } cases[] = {
        {{}, "(s,)"},
        {{Value("h"), Value(7), Value()}, "(s, 'h', 7, None)"},
        {{Value(Struct{{"token", "t"}, {"pid", "1"}}), Value(rpc::Array{Value(true)})},
         "(s, {'token': '***', 'pid': '1'}, [True])"},
    };
    for (const auto& c : cases) EXPECT_EQ(call_args_text("s", c.params), c.text);
}

TEST(SecretKeys, AnyCaseAnywhereInTheName) {
    // The word may stand anywhere in the key, so "ppasswd" matches although its first p is a false
    // start, while "passwor" is cut short and does not. The literals with hex escapes are split
    // because a following e or c would be read as another hex digit.
    const struct {
        const char* key;
        bool secret;
    } cases[] = {
        {"password", true},     {"DB_PASSWORD", true},  {"PassWd", true},   {"apiToken", true},
        {"SECRET_key", true},   {"to\xe2\x84\xaa" "en", true},  // KELVIN SIGN lower-cases to k
        {"user", false},        {"pass", false},        {"tokn", false},    {"", false},
        {"s\xc3\xa9" "cret", false},
        // where the word sits: after a false start, at the very end, cut off by the end
        {"ppasswd", true},      {"xxPaSsWoRd", true},   {"tsecret", true},  {"my_tokeN", true},
        {"passwor", false},     {"secre", false},       {"toke", false},    {"t", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_secret_key(c.key), c.secret) << c.key;
}

namespace tracetest {
// A result type with its own trace text, found by argument-dependent lookup.
struct Counted {
    // A pointer, so that copies of the result made on the way all count into the same variable.
    int* calls;
};
std::string trace_text(const Counted& c) {
    ++*c.calls;
    return "<counted>";
}
}  // namespace tracetest

TEST_F(Tracing, NothingWrittenAboveDebugAndResultTextMadeOnlyWhenWritten) {
    int calls = 0;
    auto op = [&] { return log_it("get_summary", "()", "{}", [&] { return tracetest::Counted{&calls}; }); };

    halq::log::get_logger("halq.lumoreport").set_level(halq::log::INFO);
    const auto r = op();
    EXPECT_EQ(r.calls, &calls);
    // At INFO the result came back but its text was never made, so callers do not pay for a trace
    // nobody writes.
    EXPECT_EQ(calls, 0);
    // Exceptions must still reach the caller when tracing is off.
    EXPECT_THROW(log_it("op", "()", "{}", [] { throw TestcaseNotFound("T1"); }), TestcaseNotFound);
    EXPECT_TRUE(messages().empty());

    halq::log::get_logger("halq.lumoreport").set_level(halq::log::DEBUG);
    op();
    EXPECT_EQ(calls, 1);
    // Index 2 is the return line of the first block, since the calls made at INFO wrote nothing.
    EXPECT_EQ(messages().at(2), "Returning <counted>");
}

namespace tracetest {
struct Box {
    int n;
};
// Found for a std::unique_ptr because the namespace of its template argument takes part in
// argument-dependent lookup. It takes a const reference, so tracing does not consume the pointer
// before it is returned.
std::string trace_text(const std::unique_ptr<Box>& p) { return p ? std::to_string(p->n) : "None"; }
}  // namespace tracetest

TEST_F(Tracing, ResultsPassThroughUnchanged) {
    // A reference result is the same object; a move-only result arrives whole.
    rpc::Value stored("kept");
    // The explicit return type matters: without it the lambda would return a copy, and the address
    // check would fail.
    rpc::Value& same = log_it("get", "()", "{}", [&]() -> rpc::Value& { return stored; });
    EXPECT_EQ(&same, &stored);
    auto owned = log_it("make", "()", "{}", [] { return std::make_unique<tracetest::Box>(7); });
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->n, 7);
    const auto m = messages();
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(m[2], "Returning kept");
    EXPECT_EQ(m[6], "Returning 7");
}

TEST_F(Tracing, LinesAfterTheHandlersAreRemovedReachNoFile) {
    // As terminate_server does: the operation itself drops the package handlers.
    log_it("terminate_server", "(s,)", "{}", [] { testutil::reset_loggers({"halq.lumoreport"}); });
    // The handler disappears while the operation runs, so the return line and the exit banner have
    // nowhere to go and two lines remain.
    const std::vector<std::string> want = {enter("terminate_server"), "Arguments are: (s,), {}"};
    EXPECT_EQ(messages(), want);
}
