// The server object through the library: construction and its log, the
// forked server with its port handshake, a call through the client, the
// termination, and the small rules (padding, orphan check, mode, switches).
#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halq/log/log.h"
#include "lumoreport/exceptions/kitfaults.h"
#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "rpc/client.h"
#include "rpc/codec.h"
#include "rpc/errors.h"
#include "tests/unit/halq/log_fixture.h"

using halq::lumoreport::LumoRunner;
using halq::lumoreport::OrphanGuard;
using testutil::message_of;
using testutil::read_lines;

namespace {

// The name uname gives for this machine. The start test compares it with the host that
// start_server returns.
std::string node_name() {
    struct utsname u {};
    uname(&u);
    return u.nodename;
}

// Strips each log line down to its message and keeps file order and repeats, because tests below
// count equal messages and compare whole sequences.
std::vector<std::string> messages(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& line : read_lines(path)) out.push_back(message_of(line));
    return out;
}

// Matches a whole message, not a part of one, so a text with a pid or port in it must be built
// exactly. Tests that look for a fragment use find in a lambda instead.
bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A connection to the server; -1 when there is none.
int connect_server(const std::string& host, std::int32_t port) {
    // The family stays unspecified, so the lookup may give both IPv6 and IPv4 addresses. The loop
    // below tries them in turn until one accepts.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            // Back to -1 so that the loop goes on to the next address. If this was the last one,
            // -1 is also the right result for the caller.
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// Writes all of `data` to fd.
bool send_all(int fd, const std::string& data) {
    // send may take only part of the data, so the loop resumes at the first unsent byte. Empty
    // data returns true without a call to send.
    for (std::size_t sent = 0; sent < data.size();) {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return.
        // Without it SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The body of the server's answer to one POST of `body` to /RPC2, on a
// connection of its own.
std::string post_rpc2(const std::string& host, std::int32_t port, const std::string& body) {
    // IPv4 only, and just the first address found is tried, unlike connect_server. Failures come
    // back as texts in parentheses, so a comparison with an expected answer fails and shows the
    // reason.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return "(no address)";
    const int fd = ::socket(found->ai_family, found->ai_socktype, 0);
    const bool connected = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (!connected) return "(no connection)";
    // The request is HTTP/1.0 and does not ask to keep the connection, so the end of the answer is
    // marked by the server closing it. The read loop below depends on that.
    send_all(fd, "POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string answer;
    char buf[4096];
    // Collects pieces until recv returns 0 at the close, or a negative value on an error. The
    // answer's own length header is not consulted.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // The first blank line ends the headers. Adding 4 skips its two CR LF pairs, so the body alone
    // is returned and headers never enter a comparison.
    const auto head_end = answer.find("\r\n\r\n");
    return head_end == std::string::npos ? "(no answer)" : answer.substr(head_end + 4);
}

// Fixture for tests that build a LumoRunner. Each test gets its own temporary directory, but the
// package logger is shared by the whole process, so TearDown resets it. That happens before the
// directory member is destroyed, and it keeps one test's handlers from receiving the next test's
// messages.
class ServerObject : public ::testing::Test {
protected:
    void TearDown() override { testutil::reset_loggers({"halq.lumoreport"}); }
    testutil::TempDir dir;
};

TEST_F(ServerObject, ConstructionCreatesTheLogDirectoryAndFillsTheFields) {
    // None of the three nested directories exists yet, so the constructor has to create the
    // parents as well as the last one.
    const std::string logsdir = (dir.path() / "a" / "b" / "c").string();
    testing::internal::CaptureStdout();
    LumoRunner quiet(logsdir, "server.log");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The second object differs in its third argument, which turns the banner on, and in its port.
    // Capturing around each constructor separately shows that the first one prints nothing.
    testing::internal::CaptureStdout();
    LumoRunner loud(logsdir, "server.log", true, 5000);
    const std::string banner(80, '*');
    EXPECT_EQ(testing::internal::GetCapturedStdout(), banner + "\nStarting LumoRunner...\n" + banner + "\n");

    EXPECT_EQ(quiet._logfile, logsdir + "/server.log");
    EXPECT_EQ(quiet.port(), 0);
    EXPECT_EQ(loud.port(), 5000);
    EXPECT_EQ(quiet._strictness, LumoRunner::Mode::Strict);
    // The numeric values are pinned as well as the names, so reordering the enumerators fails
    // here.
    EXPECT_EQ(static_cast<int>(LumoRunner::Mode::Strict), 1);
    EXPECT_EQ(static_cast<int>(LumoRunner::Mode::Lenient), 0);
    EXPECT_FALSE(quiet._unittest);
    // Eight entries with a null at index 0: the levels count from 1, and the test suite is level
    // 1. The size is asserted first because the next lines index into the vector.
    ASSERT_EQ(quiet._hierarchy.size(), 8u);
    EXPECT_EQ(quiet._hierarchy[0], nullptr);
    EXPECT_EQ(quiet._hierarchy[1], &halq::lumoreport::TestSuite::static_kind());
    EXPECT_EQ(quiet._error_msgs.size(), 7u);
    // Before a start, pid and host throw, whereas port already returns the constructor's value, or
    // 0 when none was given.
    EXPECT_THROW(quiet.pid(), rpc::AttributeError);
    EXPECT_THROW(quiet.host(), rpc::AttributeError);
    // Two objects, two handlers on the package logger: every line twice.
    auto lines = messages(quiet._logfile);
    // The first object's message is written while there is one handler, giving one line. The
    // second object's message passes through both handlers into the same file, giving two more, so
    // three in all.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "LumoRunner logger initialized"), 2 + 1);
}

TEST_F(ServerObject, PortOutsideThirtyTwoBitsIsRefused) {
    // The value is 2 to the power 40, far above what 32 bits hold. The operand is made 64 bits
    // wide first, since shifting a plain int that far is undefined.
    EXPECT_THROW(LumoRunner(dir.path().string(), "s.log", false, std::int64_t{1} << 40), rpc::OverflowError);
}

TEST_F(ServerObject, StartCallTerminateThroughTheLibrary) {
    // 4242 is a marker. If it came back from start_server, the wait would have ended on the
    // constructor's value and not on the port the child really bound.
    LumoRunner runner(dir.path().string(), "server.log", false, 4242);
    const auto [pid, port, host] = runner.start_server();
    EXPECT_GT(pid, 0);
    EXPECT_NE(port, 0);
    EXPECT_NE(port, 4242);  // reset before the fork: only the bound port ends the wait
    EXPECT_EQ(host, node_name());
    EXPECT_EQ(runner.pid(), pid);
    EXPECT_EQ(runner.port(), port);
    EXPECT_EQ(runner.host(), host);

    rpc::Client client(host, static_cast<std::uint16_t>(port));
    EXPECT_EQ(client.call("test_connection"), rpc::Value(true));
    // The refusal must arrive as an XML-RPC fault. If the call returns normally, ADD_FAILURE
    // records the error; any other exception type escapes this handler and fails the test too.
    try {
        client.call("start_server");
        ADD_FAILURE() << "a remote start_server must be refused";
    } catch (const rpc::Fault& f) {
        EXPECT_EQ(f.code(), 1);
        EXPECT_NE(f.text().find("cannot be called over XML-RPC"), std::string::npos);
    }

    // A second start reports the running server.
    const auto again = runner.start_server();
    EXPECT_EQ(again, std::make_tuple(pid, port, host));

    runner.terminate_server();
    EXPECT_FALSE(runner._isserverstarted);
    // Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but
    // was not waited for still exists as a zombie and would give 0, so this also proves the
    // reaping.
    EXPECT_NE(kill(pid, 0), 0);  // ended and reaped
    EXPECT_TRUE(halq::log::get_logger("halq.lumoreport").handlers().empty());
    EXPECT_EQ(runner.pid(), pid);  // identity survives termination
    EXPECT_NO_THROW(runner.terminate_server());  // nothing left to signal

    const auto lines = messages(runner._logfile);
    const std::string p = std::to_string(pid);
    EXPECT_TRUE(has(lines, "LumoReport server (port " + std::to_string(port) + ") ready to receive requests------------"));
    EXPECT_TRUE(has(lines, "Server has already been started with pid " + p + "."));
    EXPECT_TRUE(has(lines, "LumoReport Server has been started on host " + host + " with pid " + p));
    EXPECT_TRUE(has(lines, "Terminate server invoked on pid " + p));
    EXPECT_TRUE(has(lines, "LumoReport server (pid " + p + ") terminated."));
    // The handshake has to finish before a sixth attempt is logged, which keeps a slow start from
    // passing unnoticed.
    EXPECT_FALSE(has(lines, "Attempt 6 out of 30 to launch LumoReport server"));
}

TEST_F(ServerObject, ServerThatDiesBeforePublishingFailsTheStartAtOnce) {
    LumoRunner runner(dir.path().string(), "server.log");
    // Set before the start because the child works on the copy of the object it gets at the fork.
    // A later change in the parent would not reach it.
    runner.set_allowed_peers({"not a network/999"});  // the child cannot build its server
    EXPECT_THROW(runner.start_server(), halq::lumoreport::ServerNotStarted);
    // The flag stays true after a failed start while pid still throws. The flag alone therefore
    // does not mean that a server is running.
    EXPECT_TRUE(runner._isserverstarted);
    EXPECT_THROW(runner.pid(), rpc::AttributeError);
    const auto lines = messages(runner._logfile);
    const bool told = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("ended before publishing its port") != std::string::npos;
    });
    EXPECT_TRUE(told);
    // A later start does not report a server that never ran.
    EXPECT_THROW(runner.start_server(), halq::lumoreport::ServerNotStarted);
    // No pid was ever recorded, so termination must cope with having no process to signal.
    EXPECT_NO_THROW(runner.terminate_server());
}

// The environment setting that lists further peers: entries part at commas,
// blanks and tabs, empty entries are skipped, and one entry that is neither a
// network nor a resolvable host keeps the server from starting.
TEST_F(ServerObject, AllowedPeersSettingIsSplitAndEveryEntryChecked) {
    const struct {
        const char* value;
        bool starts;
    } cases[] = {
        {"", true},
        {"10.0.0.0/8", true},
        {"10.0.0.0/8,192.0.2.0/24", true},
        {" 10.0.0.0/8 ,\t2001:db8::/32,, localhost\t", true},
        {", ,\t", true},
        {"::ffff:10.0.0.0/104 172.16.0.0/12", true},
        {"10.0.0.0/8,10.0.0.0/33", false},
        {"10.0.0.0/8 no-such-host.invalid", false},
        {"10.0.0.0/8;192.0.2.0/24", false},
        {"localhost,::ffff:10.0.0.0/95", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("LUMOREPORT_ALLOWED_PEERS", c.value, 1);
        // Built after the variable is set, so the value is in place both for the constructor and
        // for the child that start_server forks.
        LumoRunner runner(dir.path().string(), "server.log");
        if (c.starts) {
            const auto [pid, port, host] = runner.start_server();
            rpc::Client client(host, static_cast<std::uint16_t>(port));
            EXPECT_EQ(client.call("test_connection"), rpc::Value(true));
        } else {
            EXPECT_THROW(runner.start_server(), halq::lumoreport::ServerNotStarted);
        }
        runner.terminate_server();
        // Each round builds a new object on the shared logger. The reset drops the old handlers
        // first, so rounds do not write into each other's logs.
        testutil::reset_loggers({"halq.lumoreport"});
    }
    ::unsetenv("LUMOREPORT_ALLOWED_PEERS");
}

// The environment setting of the request timeout: a stalled request's
// connection is closed after it; a value that is not a positive number of
// seconds keeps the server from starting.
TEST_F(ServerObject, RequestTimeoutSettingCutsStalledRequests) {
    // The refused rows cover zero, a negative number and a number with a unit behind it. For them
    // cut is never looked at, as no server exists to connect to.
    const struct {
        const char* value;
        bool starts, cut;  // cut: a request stalled for 2.5 s has its connection closed
    } cases[] = {
        {"0.3", true, true}, {"", true, false}, {"30", true, false},
        {"0", false, false}, {"-1", false, false}, {"3s", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("LUMOREPORT_REQUEST_TIMEOUT", c.value, 1);
        LumoRunner runner(dir.path().string(), "server.log");
        if (c.starts) {
            const auto [pid, port, host] = runner.start_server();
            const int fd = connect_server(host, port);
            ASSERT_GE(fd, 0);
            // One byte begins a request that is never completed, so the server is left waiting for
            // the rest.
            ASSERT_EQ(::write(fd, "P", 1), 1);
            pollfd p{fd, POLLIN, 0};
            char byte;
            // A closed connection shows as readable with a read of 0 bytes. With 0.3 s the close
            // comes well inside the 2.5 s wait; with 30 s poll times out and returns 0. The read
            // runs only after poll reports something, so it cannot block the test.
            EXPECT_EQ(::poll(&p, 1, 2500) == 1 && ::read(fd, &byte, 1) == 0, c.cut);
            ::close(fd);
        } else {
            EXPECT_THROW(runner.start_server(), halq::lumoreport::ServerNotStarted);
        }
        runner.terminate_server();
        testutil::reset_loggers({"halq.lumoreport"});
    }
    ::unsetenv("LUMOREPORT_REQUEST_TIMEOUT");
}

// The environment setting of the bound on request-body memory (MiB): under
// a bound of 1 MiB, a 1 MiB request waits while a 2 MiB body holds the
// bound, and is answered once that body is gone; a value that is not a
// positive number keeps the server from starting.
TEST_F(ServerObject, BodyMemorySettingBoundsLargeBodies) {
    const struct {
        const char* value;
        bool starts, waits;
    } cases[] = {
        {"1", true, true}, {"", true, false}, {"256", true, false},
        {"0", false, false}, {"-1", false, false}, {"1MB", false, false},
    };
    // The string alone is 1048576 bytes, so with the markup the body is slightly over 1 MiB. It is
    // a valid call and can be answered once it has been read.
    const std::string call = "<?xml version='1.0'?><methodCall><methodName>test_connection</methodName><params>"
                             "<param><value><string>" + std::string(1 << 20, 'x') +
                             "</string></value></param></params></methodCall>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("LUMOREPORT_BODY_MEMORY", c.value, 1);
        LumoRunner runner(dir.path().string(), "server.log");
        if (c.starts) {
            const auto [pid, port, host] = runner.start_server();
            const int holder = connect_server(host, port), waiter = connect_server(host, port);
            ASSERT_GE(holder, 0);
            ASSERT_GE(waiter, 0);
            // Announces 2097152 bytes but sends only half of them. The body never completes, so it
            // keeps its share of the memory bound until the connection is closed.
            ASSERT_TRUE(send_all(holder, "POST /RPC2 HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n" +
                                             std::string(1 << 20, 'x')));
            // A server that makes this request wait may stop reading it, and sending over 1 MiB
            // then blocks once the socket buffers are full. The main thread must stay free to poll
            // and to close the holder, which is what lets the sender finish.
            std::thread sender([&] {
                send_all(waiter, "POST /RPC2 HTTP/1.1\r\nContent-Length: " + std::to_string(call.size()) +
                                     "\r\n\r\n" + call);
            });
            pollfd p{waiter, POLLIN, 0};  // waits 1 s, or is answered
            // For a waiting row the poll must run out after 1 s and return 0. For the others an
            // answer must arrive, and the 10 s are only an upper limit, since poll returns as soon
            // as there is data.
            EXPECT_EQ(::poll(&p, 1, c.waits ? 1000 : 10000) == 0, c.waits);
            ::close(holder);
            // Nothing has been read from the waiter so far, so an answer that came earlier is
            // still there. The same check therefore serves both kinds of row.
            EXPECT_EQ(::poll(&p, 1, 5000), 1);
            // Exactly the 12 characters of the status line up to the code, with no room for a
            // terminating zero. The string below is therefore built with an explicit size.
            char head[12] = {};
            EXPECT_EQ(::recv(waiter, head, sizeof head, 0), static_cast<ssize_t>(sizeof head));
            EXPECT_EQ(std::string(head, sizeof head), "HTTP/1.1 200");
            // Joined before the descriptor is closed, so the thread cannot send on a closed or
            // reused number. A thread still joinable at the end of its scope would also terminate
            // the process.
            sender.join();
            ::close(waiter);
        } else {
            EXPECT_THROW(runner.start_server(), halq::lumoreport::ServerNotStarted);
        }
        runner.terminate_server();
        testutil::reset_loggers({"halq.lumoreport"});
    }
    ::unsetenv("LUMOREPORT_BODY_MEMORY");
}

TEST(PadNumber, PadsToThreeAfterTheSign) {
    // The width of three includes the sign, and the zeros go behind it: -5 becomes "-05", not
    // "-005". Longer numbers are left whole, as 1000 and -123 show.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {7, "007"}, {42, "042"}, {0, "000"}, {-5, "-05"}, {123, "123"}, {999, "999"}, {1000, "1000"}, {-123, "-123"}};
    for (const auto& [n, text] : cases) EXPECT_EQ(halq::lumoreport::pad_number(n), text) << n;
}

TEST(OrphanCheck, ChecksOnlyAfterTheIntervalAndSeesALostParent) {
    // One row of the guard's inputs and results: the seconds that pass after construction, the
    // parent pid recorded then, the parent and own pid reported now, whether a check is made, and
    // its verdict.
    struct Case {
        const char* what;
        double after;
        pid_t recorded, parent, self;
        bool checks, orphaned;
    };
    // Any parent other than the recorded one counts as a loss, so 57 in place of 100 is reported
    // just like 1. A recorded parent of 1 that is still 1 is no loss. The first row has a lost
    // parent too, but at 10.0 s the check is not yet due.
    const std::vector<Case> cases = {
        {"exactly ten seconds: no check yet", 10.0, 100, 1, 200, false, false},
        {"parent alive", 10.5, 100, 100, 200, true, false},
        {"handed to init", 10.5, 100, 1, 200, true, true},
        {"handed to a subreaper", 10.5, 100, 57, 200, true, true},
        {"own pid 1 is never an orphan", 10.5, 100, 0, 1, true, false},
        {"started by init and still there", 10.5, 1, 1, 200, true, false},
    };
    for (const auto& c : cases) {
        double now = 1000.0;
        // Clock, parent and own pid are passed in as functions, so no real waiting or forking is
        // needed. They capture by reference: the guard reads 1000.0 when built and sees the
        // advanced time afterwards.
        OrphanGuard g(c.recorded, [&] { return now; }, [&] { return c.parent; }, [&] { return c.self; });
        now += c.after;
        EXPECT_EQ(g.orphaned(), c.orphaned) << c.what;
        // A false result can mean "not due yet" or "parent still there". The time of the last
        // check tells them apart, and it is read after orphaned() because that call moves it.
        EXPECT_EQ(g.last_check(), c.checks ? now : 1000.0) << c.what;
    }
}

TEST_F(ServerObject, SetModeTakesEitherWordInAnyCase) {
    LumoRunner runner(dir.path().string(), "s.log");
    // The words run in sequence on one object. Lenient is set again before "lenient " so that the
    // change to Strict is visible; the trailing blank is not trimmed, and an unknown word selects
    // Strict without an error.
    const std::vector<std::pair<std::string, LumoRunner::Mode>> cases = {
        {"lenient", LumoRunner::Mode::Lenient}, {"LENIENT", LumoRunner::Mode::Lenient},
        {"Strict", LumoRunner::Mode::Strict},   {"Lenient", LumoRunner::Mode::Lenient},
        {"lenient ", LumoRunner::Mode::Strict}, {"Lenient", LumoRunner::Mode::Lenient},
        {"", LumoRunner::Mode::Strict},         {"anything", LumoRunner::Mode::Strict}};
    for (const auto& [word, mode] : cases) {
        runner.set_mode(rpc::Struct{{"mode", word}});
        EXPECT_EQ(runner._strictness, mode) << "'" << word << "'";
    }
    // Starts the refusals from Lenient. A refused request that fell back to Strict would then show
    // in the last check.
    runner.set_mode(rpc::Struct{{"mode", "lenient"}});
    // A missing mode, a number and a null each raise an error type of their own, so callers can
    // tell the three apart.
    EXPECT_THROW(runner.set_mode(rpc::Struct{}), halq::lumoreport::MissingArgError);
    EXPECT_THROW(runner.set_mode(rpc::Struct{{"mode", 3}}), halq::lumoreport::TypeMismatchError);
    EXPECT_THROW(runner.set_mode(rpc::Struct{{"mode", nullptr}}), rpc::AttributeError);
    EXPECT_EQ(runner._strictness, LumoRunner::Mode::Lenient);  // refused requests change nothing
}

TEST_F(ServerObject, SwitchesAndLimitsReachTheCurrentSuite) {
    LumoRunner runner(dir.path().string(), "s.log");
    // These pointers are fetched once, before any switch is used. The checks below therefore also
    // require that the switches change the existing elements in place.
    auto* params = runner._lumoreport->testsuite()->element("initinfo")->element("params");
    auto* report = params->element("report");
    runner.enable_sort(rpc::Struct{});
    runner.enable_rerun(42);  // the value is never read
    // Follows enable_rerun, so the false checked below shows that the later call wins. Its
    // argument holds an unrelated key, which does no harm.
    runner.disable_rerun(rpc::Struct{{"x", 1}});
    runner.enable_traceback(rpc::Struct{});
    runner.disable_count_common_result_summary(rpc::Struct{});
    EXPECT_EQ(report->value("sort"), rpc::Value(true));
    EXPECT_EQ(params->value("rerun"), rpc::Value(false));
    EXPECT_EQ(report->element("vigil")->value("traceback"), rpc::Value(true));
    EXPECT_EQ(report->value("count_common_result_summary"), rpc::Value(false));

    auto* max = params->element("max");
    runner.set_max(rpc::Struct{{"errors", 5}, {"jobs", 2}});
    // Names only jobs, so the errors limit of 5 from the call before must survive. The boolean is
    // accepted and stored as a boolean, not turned into 1.
    runner.set_max(rpc::Struct{{"jobs", true}});
    EXPECT_EQ(max->value("errors"), rpc::Value(5));
    EXPECT_EQ(max->value("jobs"), rpc::Value(true));
    // The errors value is valid here and only jobs is wrong. All values must be checked before the
    // first is stored, or errors would already be 9 after the exception.
    EXPECT_THROW(runner.set_max(rpc::Struct{{"errors", 9}, {"jobs", "many"}}),
                 halq::lumoreport::TypeMismatchError);
    EXPECT_EQ(max->value("errors"), rpc::Value(5));  // nothing stored when the check fails
}

TEST_F(ServerObject, TablePublishesNoInternalNameAndNamesEachOnce) {
    LumoRunner runner(dir.path().string(), "s.log");
    const rpc::Dispatcher& published = runner.published();  // a name published twice would throw here
    std::vector<std::string> names;
    for (const auto& name : published.find("system.listMethods")->handler({}).as_array()) {
        names.push_back(name.as_string());
        EXPECT_NE(names.back().front(), '_') << names.back();
        EXPECT_FALSE(published.find(names.back())->help.empty()) << names.back();
    }
    // Sorting brings equal names next to each other, which adjacent_find needs to detect a
    // duplicate. The binary searches below rely on the same order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    for (const char* must : {"register_client", "set_mode", "set_max", "test_connection", "start_server",
                             "run_server", "terminate_server", "enable_alignment"})
        EXPECT_TRUE(std::binary_search(names.begin(), names.end(), must)) << must;
}

// What the dispatch fuzz target drives, published(), is what the server
// answers with: the same bodies get the same answers, byte for byte, from a
// served object over the wire and from a fresh object directly, through a
// sequence whose later answers depend on the earlier calls.
TEST_F(ServerObject, PublishedAnswersEveryBodyAsTheServerDoes) {
    // Two objects with separate state get the same bodies in the same order, so their states
    // advance in step. Skipping a body for one of them would make later answers differ.
    LumoRunner served((dir.path() / "served").string(), "server.log");
    LumoRunner direct((dir.path() / "direct").string(), "server.log");
    const auto [pid, port, host] = served.start_server();
    const auto call = [](const std::string& method, const rpc::Array& params) {
        return rpc::write_method_call(method, params);
    };
    // The host and pid are the values register_client is given below, so the suite requests come
    // from a client both objects already know.
    const rpc::Struct me{{"clienthost", "h"}, {"pid", "1"}};
    rpc::Struct suite = me;
    suite.set("jobname", "job");
    suite.set("password", "hidden");
    const std::string bodies[] = {
        call("test_connection", {}),
        call("register_client", {"h", "1", "", ""}),
        call("start_testsuite", {suite}),
        call("start_testsuite", {suite}),               // the policy's fault
        call("start_batchrun", {"not a mapping"}),      // a TypeError of the row
        call("stop_client", {"h"}),                     // the count of values
        call("start_server", {}),                       // local only
        call("_stop_infrahandlersection", {}),          // never published
        call("no_such_operation", {}),
        call("system.methodHelp", {"set_mode"}),
        call("get_stack_size", {rpc::Value()}),
        "<methodCall><methodName>x</methodName><params><param><value><i4>1",  // unreadable
    };
    // One reader parses every body for the direct object, so anything left over from one body
    // would show as a difference in a later answer.
    rpc::DocumentReader reader;
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        // The left side is computed in this process, the right side comes from the forked server
        // with its HTTP headers removed. What is compared is the XML text alone.
        EXPECT_EQ(direct.published().answer(reader, body), post_rpc2(host, port, body));
    }
    served.terminate_server();
    // Traced as the server traces: the secret never reaches the log.
    const auto lines = messages(direct._logfile);
    // Shows that the call carrying the password really was traced. Without this, the zero count
    // below would also hold for a log with no trace in it.
    EXPECT_TRUE(has(lines, "############### Entering start_testsuite ###############"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("hidden") != std::string::npos; }),
              0);
}

// An operation that runs others is traced as clients' calls of each would be:
// the same lines, the same arguments text, nested where they run.
TEST_F(ServerObject, CallsOfOneOperationFromAnotherAreTracedAsClientCalls) {
    LumoRunner runner(dir.path().string(), "server.log");
    const std::string log = (dir.path() / "job.log").string();
    // The temporary stream is closed at the end of this statement, so the file exists with its
    // content before any operation is given its path.
    std::ofstream(log) << "x";
    const rpc::Struct me{{"clienthost", "h"}, {"pid", "1"}};
    // Adds the given members to a copy of the client's identity. The original stays unchanged for
    // the next request.
    const auto with = [&](rpc::Struct more) {
        rpc::Struct s = me;
        for (const auto& [k, v] : more) s.set(k, v);
        return s;
    };
    rpc::DocumentReader reader;
    const auto answer = [&](const std::string& method, const rpc::Array& params) {
        return runner.published().answer(reader, rpc::write_method_call(method, params));
    };
    // Builds the state that stop_commonsetup needs, from client down to a running common setup;
    // the order matters. These answers are not checked here, so a failed step shows up only in the
    // assertions further down.
    answer("register_client", {"h", "1", "", ""});
    answer("start_testsuite", {with({{"jobname", "j"}, {"submitter", "s"}, {"archivefile", "a"}})});
    answer("start_batchrun", {me});
    answer("start_testscript", {with({{"logfilepath", log}})});
    answer("start_commonsetup", {with({{"logfilepath", log}})});
    // Marks where the log stands after the preparation, so only lines caused by the one call under
    // test are compared.
    const std::size_t before = messages(runner._logfile).size();
    const rpc::Struct stop = with({{"result", rpc::Struct{{"value", "passed"}}}});
    ASSERT_EQ(answer("stop_commonsetup", {stop}), rpc::write_response(rpc::Value()));

    // All three operations are expected to log this same text, which means the request's struct is
    // passed down unchanged from one to the next.
    const std::string args = "Arguments are: (" + runner.server_text() + ", " + rpc::literal(stop) + "), {}";
    const auto enter = [](const char* op) { return std::string("############### Entering ") + op + " ###############"; };
    // Two blanks follow the name here, but only one in the entering line. The comparison is exact,
    // so both must be kept.
    const auto leave = [](const char* op) { return std::string("############### Exiting ") + op + "  ###############"; };
    // Three operations with four lines each. Entries go from the outer call inwards and exits come
    // back in reverse, so set_result, entered last, is left first.
    const std::vector<std::string> want{
        enter("stop_commonsetup"), args,              // the client's call
        enter("stop_trialpart"),   args,              // called by it
        enter("set_result"),       args,              // called by that one
        "Returning None",          leave("set_result"),
        "Returning None",          leave("stop_trialpart"),
        "Returning None",          leave("stop_commonsetup"),
    };
    std::vector<std::string> traced;
    const auto lines = messages(runner._logfile);
    // Keeps only trace lines and drops everything else the operations log. Lines starting with
    // "Exception" are kept on purpose: an operation that threw would add one and break the
    // equality.
    for (std::size_t i = before; i < lines.size(); ++i)
        if (lines[i].starts_with("###############") || lines[i].starts_with("Arguments are:") ||
            lines[i].starts_with("Returning") || lines[i].starts_with("Exception"))
            traced.push_back(lines[i]);
    EXPECT_EQ(traced, want);
}

}  // namespace
