/*
 * Pins down the codes, names and texts of the LumoReport exceptions, both on the exception objects
 * and on the rpc::Fault that rpc::to_fault makes from them. The two lookup tables are checked
 * against each other first. A table of cases then throws one exception per row through a stored
 * function, catches it by its base class and compares it with the row. The remaining tests cover
 * the message field and the quoted text form, including a base exception that has no message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lumoreport/exceptions/lumoreport_errors.h"
#include "rpc/errors.h"

using namespace halq::lumoreport;

TEST(FaultTables, CodesAndNamesAreInverse) {
    // Both sizes are checked because the loop walks only the first table, so an extra name in the
    // reverse table would go unnoticed.
    ASSERT_EQ(LumoReportFaults.size(), 12u);
    ASSERT_EQ(LumoReportFaultCodes.size(), 12u);
    // Codes must follow each other without a gap in iteration order, so twelve entries run from
    // 100 to 111.
    int expected = 100;
    for (const auto& [code, name] : LumoReportFaults) {
        EXPECT_EQ(code, expected++);
        EXPECT_EQ(LumoReportFaultCodes[name].as_int(), code) << name;
    }
    // Literal pairs are needed as well: the loop would still pass if two names were swapped in
    // both tables alike.
    EXPECT_EQ(LumoReportFaults.at(106), "UnknownParentClientError");
    EXPECT_EQ(LumoReportFaultCodes.attr("InvalidOperationError"), rpc::Value(111));
}

namespace {

struct Case {
    const char* what;
    // Kept as a function so that the throw happens inside the loop's try block and not while the
    // table is being built.
    std::function<void()> raise;
    const char* class_name;
    int code;
    const char* message;
};

}  // namespace

TEST(ServerFaults, CodesAndMessages) {
    // Constructor arguments and message do not share one order. UnknownParentPIDError("200",
    // "100", "h1") takes the pid, the parent's pid and one host, yet names pid 100 first.
    // NoConnectionError(8000, 77) takes the port first but prints the process first. Swapped
    // strings would still compile, so rows with several arguments use distinct values.
    const Case cases[] = {
        {"script default", [] { throw TestscriptNotFound(); }, "TestscriptNotFound", 101,
         "Test script not found"},
        {"script given", [] { throw TestscriptNotFound("gone"); }, "TestscriptNotFound", 101, "gone"},
        {"testcase id", [] { throw TestcaseNotFound("T1"); }, "TestcaseNotFound", 102,
         "Testcase with ID T1 not found"},
        {"testcase without id: 0", [] { throw TestcaseNotFound(); }, "TestcaseNotFound", 102,
         "Testcase with ID 0 not found"},
        {"testcase: a message replaces the default whole",
         [] { throw TestcaseNotFound("T1", "no such case"); }, "TestcaseNotFound", 102,
         "no such case"},
        {"testcase: an empty message counts as left out", [] { throw TestcaseNotFound("T1", ""); },
         "TestcaseNotFound", 102, "Testcase with ID T1 not found"},
        {"subtest", [] { throw SubTestNotFound("S9"); }, "SubTestNotFound", 103,
         "Subtest with ID S9 not found"},
        {"option", [] { throw InvalidOptionError(); }, "InvalidOptionError", 104,
         "Invalid option for a certain field/element"},
        {"parent pid: host twice, parent first",
         [] { throw UnknownParentPIDError("200", "100", "h1"); }, "UnknownParentPIDError", 105,
         "Client (host: h1, pid: 100) parent of Client (host: h1, pid: 200) not registered with "
         "LumoReport ContextStack"},
        {"parent pid defaults", [] { throw UnknownParentPIDError(); }, "UnknownParentPIDError", 105,
         "Client (host: None, pid: 0) parent of Client (host: None, pid: 0) not registered with "
         "LumoReport ContextStack"},
        {"parent client: parent pair before the client's",
         [] { throw UnknownParentClientError("h2", "222", "h1", "111"); },
         "UnknownParentClientError", 106,
         "Client (host: h1, pid: 111) parent of Client (host: h2, pid: 222) not registered with the "
         "server (or has been terminated)."},
        {"pid", [] { throw UnknownPIDError(4242); }, "UnknownPIDError", 107,
         "Could not find a registered client with pid=4242 in LumoReport ContextStack"},
        {"client", [] { throw UnknownClientError("h1", "123"); }, "UnknownClientError", 108,
         "Client (host: h1, pid: 123) not registered with the server (or has been terminated)."},
        {"client defaults: None and 0", [] { throw UnknownClientError(); }, "UnknownClientError", 108,
         "Client (host: None, pid: 0) not registered with the server (or has been terminated)."},
        {"no connection: client process before port", [] { throw NoConnectionError(8000, 77); },
         "NoConnectionError", 109, "Client process 77 is not connected to server localhost:8000"},
        {"server", [] { throw ServerNotStarted(); }, "ServerNotStarted", 110,
         "Server could not be started. LumoReport server will not be started"},
        {"operation: pid, host, msg",
         [] { throw InvalidOperationError("h1", "123", "stop_testcase outside a testcase"); },
         "InvalidOperationError", 111, "In process 123 on h1: stop_testcase outside a testcase"},
        {"operation defaults", [] { throw InvalidOperationError(); }, "InvalidOperationError", 111,
         "In process 0 on None: None"},
        {"operation: a %s in msg stays as sent",
         [] { throw InvalidOperationError("h", "1", "bad %s value"); }, "InvalidOperationError", 111,
         "In process 1 on h: bad %s value"},
    };
    for (const auto& c : cases) {
        // Adds the row's label to failures below, which would otherwise all point at the same few
        // lines.
        SCOPED_TRACE(c.what);
        try {
            c.raise();
            // Without this, a row whose function returns normally would pass unnoticed.
            ADD_FAILURE() << "nothing thrown";
        } catch (const LumoReportError& e) {
            EXPECT_EQ(e.class_name(), c.class_name);
            EXPECT_EQ(e.faultCode(), c.code);
            EXPECT_EQ(e.faultString(), c.message);
            // A text built from defaults still counts as set; nil is reserved for an exception
            // that carries no message.
            EXPECT_FALSE(e.fault_string_is_nil());
            // A client sees exactly this code and string.
            const rpc::Fault f = rpc::to_fault(e);
            EXPECT_EQ(f.code(), c.code);
            EXPECT_EQ(f.text(), c.message);
        }
    }
}

TEST(ServerFaults, MessageFieldOfSubclasses) {
    EXPECT_EQ(TestcaseNotFound("T1").message, "Testcase with ID T1 not found");
    // The third argument replaces the built sentence, so neither host nor pid shows up in the
    // message.
    EXPECT_EQ(UnknownClientError("h", "1", "custom").message, "custom");
}

TEST(ServerFaults, BaseClassAndTextForm) {
    const LumoReportError bare;
    EXPECT_EQ(bare.faultCode(), 100);
    // A missing message is nil and not an empty string, which is why the text form is None without
    // quotes.
    EXPECT_TRUE(bare.fault_string_is_nil());
    EXPECT_EQ(bare.text_form(), "None");

    const LumoReportError given("plain");
    EXPECT_EQ(given.faultCode(), 100);
    EXPECT_EQ(given.text_form(), "'plain'");

    // The text form quotes as Python's repr does: an apostrophe inside switches the outer quotes
    // to double ones, and a line feed becomes a backslash followed by n.
    EXPECT_EQ(TestcaseNotFound("it's").text_form(), "\"Testcase with ID it's not found\"");
    EXPECT_EQ(InvalidOperationError("h", "1", "a\nb").text_form(), "'In process 1 on h: a\\nb'");
}
