#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "rpc/client.h"
#include "rpc/errors.h"
#include "rpc/peers.h"
#include "rpc/server.h"
#include "tests/unit/support/failing_new.h"
#include "tests/unit/support/sanitizers.h"
#include "tests/unit/support/small_stack.h"

using namespace rpc;

namespace {

// Waits until `done` holds, for `most` at the longest.
void eventually(const std::function<bool()>& done, std::chrono::milliseconds most) {
    const auto until = std::chrono::steady_clock::now() + most;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A server on loopback, served by its own thread for the test's length.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ServerOptions o;
        o.host = "127.0.0.1";
        o.pass_interval = std::chrono::milliseconds(20);
        ops.add({"echo", {"x"}, "Returns x.", false, [](const Array& a) { return a[0]; }});
        ops.add({"start_testcase", {"request"}, "", true, [](const Array& a) { return a[0]; }});
        ops.add({"register_client", {"clienthost", "pid", "parenthost", "parentpid"}, "", false,
                     [](const Array&) { return Value(true); }});
        ops.add({"fail", {"code", "text"}, "", false, [](const Array& a) -> Value {
                         if (a[0].as_int() == 0) throw TypeError(a[1].as_string());
                         throw Fault(static_cast<int>(a[0].as_int()), a[1].as_string());
                     }});
        ops.add({"span", {}, "", false, [](const Array&) { return Value(Duration(1)); }});
        ops.add({"quit", {"status"}, "", false, [](const Array& a) -> Value {
                         throw SystemExit{static_cast<int>(a[0].as_int())};
                     }});
        server = std::make_unique<Server>(o, ops);
        server->set_pass_hook([this] { ++passes; });
        ops.set_tracer([this](const Operation& op, const Array&, const std::function<Value()>& call) {
            traced.push_back(op.name);
            try {
                return call();
            } catch (const std::exception& e) {
                traced.push_back(std::string("failed: ") + e.what());
                throw;
            }
        });
    }

    void start() {
        thread = std::thread([this] {
            try {
                server->serve_forever();
            } catch (const SystemExit& e) {
                exit_status = e.status;
            }
        });
    }

    void TearDown() override {
        server->stop();
        if (thread.joinable()) thread.join();
    }

    Fault fault_of(const std::string& method, const Array& params) {
        Client c("127.0.0.1", server->port());
        try {
            c.call(method, params);
        } catch (const Fault& f) {
            return f;
        }
        return Fault(0, "(no fault)");
    }

    Dispatcher ops;
    std::unique_ptr<Server> server;
    std::thread thread;
    std::atomic<int> passes{0};
    std::atomic<int> exit_status{-1};
    std::vector<std::string> traced;
};

}  // namespace

TEST_F(ServerFixture, ValuesRoundTripOverOneKeptConnection) {
    start();
    Client c("127.0.0.1", server->port());
    const Value values[] = {
        Value(), Value(true), Value(0), Value(-7), Value(1LL << 40), Value(0.1), Value("caf\xc3\xa9"),
        Value(make_datetime(2024, 2, 29, 23, 59, 58)), Value(Binary{std::string("\0\xff", 2)}),
        Value(Array{Value(1), Value(Array{})}),
        Value(Struct{{"z", Value()}, {"a", Value(Struct{{"k", Value(false)}})}}),
    };
    for (const auto& v : values) EXPECT_EQ(c.call("echo", {v}), v);
}

TEST_F(ServerFixture, FaultsAndTypeErrorTexts) {
    start();
    const struct {
        std::string method;
        Array params;
        int code;
        std::string text;
    } cases[] = {
        {"fail", {Value(7), Value("seven")}, 7, "seven"},
        {"fail", {Value(0), Value("bad type")}, 1, "<class 'TypeError'>:bad type"},
        {"nosuch", {}, 1, "<class 'Exception'>:method \"nosuch\" is not supported"},
        {"_private", {}, 1, "<class 'Exception'>:method \"_private\" is not supported"},
        {"echo", {Value(1), Value(2)}, 1, "<class 'TypeError'>:echo() takes 2 positional arguments but 3 were given"},
        {"echo", {}, 1, "<class 'TypeError'>:echo() missing 1 required positional argument: 'x'"},
        {"register_client", {Value("h"), Value("1"), Value("p")}, 1,
         "<class 'TypeError'>:register_client() missing 1 required positional argument: 'parentpid'"},
        {"system.listMethods", {Value(1)}, 1,
         "<class 'TypeError'>:SimpleXMLRPCDispatcher.system_listMethods() takes 1 positional argument but 2 were given"},
        {"span", {}, 1, "<class 'TypeError'>:cannot marshal <class 'datetime.timedelta'> objects"},
        // a name of any length an operation may have comes back whole; one
        // longer comes back in part, not four times larger ("&gt;")
        {std::string(1024, 'n'), {}, 1, "<class 'Exception'>:method \"" + std::string(1024, 'n') + "\" is not supported"},
        {std::string(1 << 20, '>'), {}, 1, "<class 'Exception'>:method \"" + std::string(1024, '>') + "...\" is not supported"},
        {std::string(1023, 'n') + "\xc3\xa9", {}, 1,
         "<class 'Exception'>:method \"" + std::string(1023, 'n') + "...\" is not supported"},
    };
    for (const auto& c : cases) {
        const Fault f = fault_of(c.method, c.params);
        EXPECT_EQ(f.code(), c.code) << c.method.substr(0, 100);
        EXPECT_EQ(f.text(), c.text) << c.method.substr(0, 100);
    }
}

TEST(ArityText, AsPythonCountsWithSelf) {
    const struct {
        std::vector<std::string> params;
        std::size_t given;
        std::string text;
    } cases[] = {
        {{"a"}, 1, ""},
        {{}, 1, "f() takes 1 positional argument but 2 were given"},
        {{"a"}, 2, "f() takes 2 positional arguments but 3 were given"},
        {{"a"}, 0, "f() missing 1 required positional argument: 'a'"},
        {{"a", "b"}, 0, "f() missing 2 required positional arguments: 'a' and 'b'"},
        {{"a", "b", "c"}, 0, "f() missing 3 required positional arguments: 'a', 'b', and 'c'"},
        {{"a", "b", "c", "d"}, 2, "f() missing 2 required positional arguments: 'c' and 'd'"},
        // A parameter with a default may be left out.
        {{"kwargs=None"}, 0, ""},
        {{"kwargs=None"}, 1, ""},
        {{"kwargs=None"}, 2, "f() takes from 1 to 2 positional arguments but 3 were given"},
        {{"a", "b={}"}, 0, "f() missing 1 required positional argument: 'a'"},
    };
    for (const auto& c : cases) EXPECT_EQ(Dispatcher::arity_error("f", c.params, c.given), c.text);
}

TEST_F(ServerFixture, IntrospectionAsPython) {
    start();
    Client c("127.0.0.1", server->port());
    const Value names = c.call("system.listMethods");
    EXPECT_EQ(names, Value(Array{Value("echo"), Value("fail"), Value("quit"), Value("register_client"),
                                 Value("span"), Value("start_testcase"), Value("system.listMethods"),
                                 Value("system.methodHelp"), Value("system.methodSignature")}));
    EXPECT_EQ(c.call("system.methodHelp", {Value("echo")}), Value("Returns x."));
    EXPECT_EQ(c.call("system.methodHelp", {Value("nosuch")}), Value(""));
    EXPECT_EQ(c.call("system.methodSignature", {Value("echo")}), Value("signatures not supported"));
}

TEST_F(ServerFixture, UnderscoreNamesAreNeverPublished) {
    EXPECT_THROW(ops.add({"_hidden", {}, "", false, [](const Array&) { return Value(); }}), ValueError);
    EXPECT_THROW(ops.add({"echo", {}, "", false, [](const Array&) { return Value(); }}), ValueError);
}

TEST_F(ServerFixture, TracerSeesTracedCallsAndTheirArityErrors) {
    start();
    Client c("127.0.0.1", server->port());
    c.call("echo", {Value(1)});
    c.call("start_testcase", {Value(Struct{{"pid", Value("1")}})});
    EXPECT_THROW(c.call("start_testcase", {Value(1), Value(2)}), Fault);
    server->stop();
    thread.join();
    EXPECT_EQ(traced, (std::vector<std::string>{
                          "start_testcase", "start_testcase",
                          "failed: start_testcase() takes 2 positional arguments but 3 were given"}));
}

TEST(PassHook, RunsAfterEveryRequestAndOnItsTimer) {
    auto serve = [](std::chrono::milliseconds interval, int calls) {
        ServerOptions o;
        o.host = "127.0.0.1";
        o.pass_interval = interval;
        Dispatcher ops;
        ops.add({"echo", {"x"}, "", false, [](const Array& a) { return a[0]; }});
        Server server(o, ops);
        std::atomic<int> passes{0};
        server.set_pass_hook([&] { ++passes; });
        std::thread t([&] { server.serve_forever(); });
        Client c("127.0.0.1", server.port());
        for (int i = 0; i < calls; ++i) c.call("echo", {Value(i)});
        // The hook runs once the answer is written: wait for it a while.
        eventually([&] { return passes.load() >= std::max(calls, 3); }, std::chrono::seconds(10));
        server.stop();
        t.join();
        return passes.load();
    };
    EXPECT_EQ(serve(std::chrono::hours(1), 5), 5);           // one pass per request
    EXPECT_GE(serve(std::chrono::milliseconds(10), 0), 3);  // and when idle
}

TEST_F(ServerFixture, SystemExitLeavesServeForever) {
    start();
    Client c("127.0.0.1", server->port());
    EXPECT_THROW(c.call("quit", {Value(3)}), OSError);  // no answer: the process would end
    thread.join();
    EXPECT_EQ(exit_status.load(), 3);
}

TEST_F(ServerFixture, ClientReconnectsAfterTheServerClosedItsConnection) {
    server.reset();
    ServerOptions o;
    o.host = "localhost";
    o.idle_timeout = std::chrono::seconds(1);
    server = std::make_unique<Server>(o, ops);
    start();
    Client c("localhost", server->port());
    EXPECT_EQ(c.call("echo", {Value(1)}), Value(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the server closed it by now
    EXPECT_EQ(c.call("echo", {Value(2)}), Value(2));
}

// Prefixes that end inside a byte, and IPv4 networks written in the
// IPv6-mapped form: the first and last address inside, the neighbours outside.
TEST(Peers, PrefixesOfAnyLength) {
    PeerFilter nets({"172.16.0.0/12", "198.18.16.0/20", "192.168.2.0/23", "203.0.113.6/31", "2001:db8:0:10::/60",
                     "2001:db8::a/127", "::ffff:100.64.0.0/106", "::ffff:10.0.0.0/104", "::ffff:198.51.100.9"});
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {
        {"172.16.0.0", true},         {"172.31.255.255", true},     {"172.15.255.255", false},
        {"172.32.0.0", false},        {"198.18.16.0", true},        {"198.18.31.255", true},
        {"198.18.15.255", false},     {"198.18.32.0", false},       {"192.168.2.0", true},
        {"192.168.3.255", true},      {"192.168.1.255", false},     {"192.168.4.0", false},
        {"203.0.113.6", true},        {"203.0.113.7", true},        {"203.0.113.5", false},
        {"203.0.113.8", false},       {"2001:db8:0:10::", true},    {"2001:db8:0:1f:ffff:ffff:ffff:ffff", true},
        {"2001:db8:0:f:ffff::", false}, {"2001:db8:0:20::", false}, {"2001:db8::a", true},
        {"2001:db8::b", true},        {"2001:db8::9", false},       {"2001:db8::c", false},
        {"100.64.0.0", true},         {"100.127.255.255", true},    {"::ffff:100.100.0.1", true},
        {"100.63.255.255", false},    {"100.128.0.0", false},       {"10.0.0.1", true},
        {"10.255.255.255", true},     {"::ffff:10.1.2.3", true},    {"11.0.0.0", false},
        {"9.255.255.255", false},     {"198.51.100.9", true},       {"198.51.100.8", false},
        {"::a00:1", false},  // 10.0.0.1 in the compatible form is no IPv4 address
    };
    for (const auto& c : cases) EXPECT_EQ(nets.allows(std::string(c.address)), c.allowed) << c.address;
}

TEST(Peers, OwnAddressesAndListedNetworks) {
    PeerFilter own;
    PeerFilter listed({"10.0.0.0/8", "192.0.2.7", "2001:db8::/32", "localhost"});
    const struct {
        PeerFilter* filter;
        const char* address;
        bool allowed;
    } cases[] = {
        {&own, "127.0.0.1", true},       {&own, "127.1.2.3", true},         {&own, "::1", true},
        {&own, "::ffff:127.0.0.1", true}, {&own, "192.0.2.7", false},      {&own, "10.1.2.3", false},
        {&own, "2001:db8::1", false},    {&listed, "10.255.0.1", true},     {&listed, "11.0.0.1", false},
        {&listed, "192.0.2.7", true},    {&listed, "192.0.2.8", false},     {&listed, "2001:db8:1::5", true},
        {&listed, "2001:db9::5", false}, {&listed, "::ffff:10.0.0.1", true}, {&own, "not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.filter->allows(std::string(c.address)), c.allowed) << c.address;
    EXPECT_THROW(PeerFilter({"10.0.0.0/99"}), ValueError);
    EXPECT_THROW(PeerFilter({"10.0.0.0/33"}), ValueError);
    EXPECT_THROW(PeerFilter({"2001:db8::/129"}), ValueError);
    EXPECT_THROW(PeerFilter({"::ffff:10.0.0.0/95"}), ValueError);  // an IPv4 network needs 96 bits and more
    EXPECT_THROW(PeerFilter({"::ffff:10.0.0.0/129"}), ValueError);
    EXPECT_THROW(PeerFilter({"10.0.0.0/"}), ValueError);
    EXPECT_THROW(PeerFilter({"10.0.0.0/-1"}), ValueError);
    EXPECT_THROW(PeerFilter({"no-such-host.invalid"}), ValueError);
}

namespace {

// A connection to the port on loopback; with a receive buffer of that many
// bytes when `receive_buffer` is not 0.
int connect_to(std::uint16_t port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// User and system CPU seconds a process has used.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) rest >> field;  // up to utime (field 14)
    long utime = 0, stime = 0;
    rest >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

namespace {

// A chunk size as a chunked body writes it.
std::string rpc_hex(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

// Sends one echo call with the given request line version and extra header
// lines; returns everything the server sends until it closes the connection
// or the answer is complete.
// What the server sends on fd, up to `until` (empty: until it closes or
// stays silent for `wait`).
std::string read_reply(int fd, std::string_view until = {},
                       std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (!until.empty() && got.find(until) != std::string::npos) break;
    }
    return got;
}

std::string raw_exchange(int fd, const std::string& version, const std::string& extra) {
    const std::string body =
        "<?xml version='1.0'?><methodCall><methodName>echo</methodName><params><param><value><int>7</int>"
        "</value></param></params></methodCall>";
    const std::string req = "POST /RPC2 " + version + "\r\nHost: x\r\n" + extra +
                            "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    return read_reply(fd, "</methodResponse>");
}

// Sends one call of `method` with the integer 0 and returns what the server
// sends until the answer ends, the connection closes or nothing comes for
// `wait`.
std::string raw_exchange_value(int fd, const std::string& method,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    const std::string body = "<?xml version='1.0'?><methodCall><methodName>" + method +
                             "</methodName><params><param><value><int>0</int></value></param></params></methodCall>";
    const std::string req = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    return read_reply(fd, "</methodResponse>", wait);
}

// True when a new client's call of `method` with one integer is answered
// with a value (no fault) within the wait.
bool answered(std::uint16_t port, std::chrono::milliseconds wait, const std::string& method = "echo",
              int value = 7) {
    const int fd = connect_to(port);
    const std::string body = "<?xml version='1.0'?><methodCall><methodName>" + method +
                             "</methodName><params><param><value><int>" + std::to_string(value) +
                             "</int></value></param></params></methodCall>";
    const std::string req = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    const bool sent = ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
    const std::string got = sent ? read_reply(fd, "</methodResponse>", wait) : std::string();
    ::close(fd);
    return got.rfind("HTTP/1.1 200", 0) == 0 && got.find("</methodResponse>") != std::string::npos &&
           got.find("<fault>") == std::string::npos;
}

// An echo call of `text` as one request with a content length.
std::string echo_request(const std::string& text) {
    const std::string body = "<?xml version='1.0'?><methodCall><methodName>echo</methodName><params><param>"
                             "<value><string>" + text + "</string></value></param></params></methodCall>";
    return "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Writes all of `data` to fd.
bool write_all(int fd, const std::string& data) {
    for (std::size_t at = 0; at < data.size();) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends data from byte `from` on, `piece` bytes at a time with `pause`
// after each, as a steady sender does; stops at the first failed write.
std::thread send_paced(int fd, const std::string& data, std::size_t piece, std::chrono::milliseconds pause,
                       std::size_t from = 0) {
    return std::thread([fd, &data, piece, pause, from] {
        for (std::size_t at = from; at < data.size(); at += piece) {
            if (!write_all(fd, data.substr(at, piece))) return;
            std::this_thread::sleep_for(pause);
        }
    });
}

// Reads one answer on fd: its header, then as many body bytes as it
// announces; gives up when nothing arrives for `wait`. With a `rate`, reads
// `step` bytes at a time at about that many bytes a second, until `fast` is
// set (then the rest at full speed).
std::string read_answer(int fd, std::chrono::milliseconds wait = std::chrono::milliseconds(5000),
                        std::size_t rate = 0, std::size_t step = 65536, const std::atomic<bool>* fast = nullptr) {
    std::string got;
    std::vector<char> buf(std::max<std::size_t>(step, 65536));
    std::size_t want = std::string::npos;
    const auto start = std::chrono::steady_clock::now();
    const auto paced = [&] { return rate && !(fast && *fast); };
    while (want == std::string::npos || got.size() < want) {
        if (paced()) {  // waits for the next read's time, or for speed_up()
            const auto due = start + std::chrono::microseconds(got.size() * 1'000'000 / rate);
            while (paced() && std::chrono::steady_clock::now() < due)
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    due - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
        }
        const bool slow = paced();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) break;
        const ssize_t n = ::read(fd, buf.data(), slow ? step : buf.size());
        if (n <= 0) break;
        got.append(buf.data(), static_cast<std::size_t>(n));
        const auto head_end = got.find("\r\n\r\n");
        const auto len = got.find("Content-Length: ");
        if (want == std::string::npos && head_end != std::string::npos && len != std::string::npos)
            want = head_end + 4 + std::stoul(got.substr(len + 16));
    }
    return got;
}

}  // namespace

// The answer's header, byte for byte, and whether the connection stays open.
TEST_F(ServerFixture, AnswerHeaderBytesAndConnectionReuse) {
    start();
    const struct {
        const char* version;
        const char* extra;
        const char* head;  // before the content length
        bool kept;
    } cases[] = {
        {"HTTP/1.1", "", "HTTP/1.1 200 OK\r\nServer: lumoreport\r\nContent-Type: text/xml\r\n", true},
        {"HTTP/1.1", "Connection: close\r\n",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nServer: lumoreport\r\nContent-Type: text/xml\r\n", false},
        {"HTTP/1.0", "", "HTTP/1.0 200 OK\r\nServer: lumoreport\r\nContent-Type: text/xml\r\n", false},
        {"HTTP/1.0", "Connection: keep-alive\r\n",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nServer: lumoreport\r\nContent-Type: text/xml\r\n", true},
        // the first Connection field decides, as in a whole message
        {"HTTP/1.1", "Connection: keep-alive\r\nConnection: close\r\n",
         "HTTP/1.1 200 OK\r\nServer: lumoreport\r\nContent-Type: text/xml\r\n", true},
        {"HTTP/1.1", "Content-Encoding: identity\r\n",
         "HTTP/1.1 200 OK\r\nServer: lumoreport\r\nContent-Type: text/xml\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.extra);
        const int fd = connect_to(server->port());
        for (int round = 0; round < (c.kept ? 2 : 1); ++round) {
            const std::string got = raw_exchange(fd, c.version, c.extra);
            const auto end = got.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos) << got;
            const std::string body = got.substr(end + 4);
            EXPECT_EQ(got.substr(0, end + 4),
                      std::string(c.head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
            EXPECT_NE(body.find("<int>7</int>"), std::string::npos) << body;
        }
        if (!c.kept) {  // the server ends the connection after the answer
            pollfd p{fd, POLLIN, 0};
            char b;
            EXPECT_EQ(::poll(&p, 1, 5000), 1);
            EXPECT_EQ(::read(fd, &b, 1), 0);
        }
        ::close(fd);
    }
}

// An answer far larger than the socket takes at once, to a client that is
// slow to read: it arrives whole, and the connection then serves the next
// request.
TEST_F(ServerFixture, LargeAnswerToASlowReaderArrivesWhole) {
    start();
    const int fd = connect_to(server->port());
    const std::string big(8 << 20, 'x');
    for (const std::string& text : {big, std::string("small")}) {
        ASSERT_TRUE(write_all(fd, echo_request(text)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server meets a full socket
        const std::string got = read_answer(fd);
        ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
        EXPECT_TRUE(got.ends_with("<value><string>" + text + "</string></value>\n</param>\n</params>\n</methodResponse>\n"))
            << got.size();
    }
    ::close(fd);
}

// Requests off the usual path: the status line each gets, and what the
// answer ends with. Each asks for the connection to close, so the whole
// answer is what arrives before the server closes it.
TEST_F(ServerFixture, RequestsOffTheUsualPath) {
    start();
    const std::string call =
        "<?xml version='1.0'?><methodCall><methodName>echo</methodName><params><param><value><int>7</int>"
        "</value></param></params></methodCall>";
    const std::string len = "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n";
    const struct {
        std::string request;
        const char* status;
        const char* ends_with;
    } cases[] = {
        {"GET /RPC2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found\r\n",
         "No such page"},
        {"POST /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + len + call, "HTTP/1.1 404 Not Found\r\n",
         "No such page"},
        {"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Encoding: identity\r\n" + len + call,
         "HTTP/1.1 501 encoding 'gzip' not supported\r\n", "\r\n\r\n"},
        {"POST /RPC2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
             rpc_hex(call.size() / 2) + "\r\n" + call.substr(0, call.size() / 2) + "\r\n" +
             rpc_hex(call.size() - call.size() / 2) + "\r\n" + call.substr(call.size() / 2) + "\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\n", "<value><int>7</int></value>\n</param>\n</params>\n</methodResponse>\n"},
        // the header a GET would get, and no body
        {"HEAD /RPC2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found\r\n",
         "Content-Length: 12\r\n\r\n"},
        // a body whose coding is not chunked alone cannot be read
        {"POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + call,
         "HTTP/1.1 501 Not Implemented\r\n", "Transfer coding not supported"},
        {"POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + rpc_hex(call.size()) +
             "\r\n" + call + "\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\n", "Transfer coding not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const int fd = connect_to(server->port());
        ASSERT_EQ(::write(fd, c.request.data(), c.request.size()), static_cast<ssize_t>(c.request.size()));
        const std::string got = read_reply(fd);
        ::close(fd);
        EXPECT_EQ(got.substr(0, std::string(c.status).size()), c.status) << got;
        EXPECT_TRUE(got.ends_with(c.ends_with)) << got;
    }
}

// The chunk extensions and trailers of a chunked request, and whatever a
// chunk-size line holds besides its digits, count against the header limit
// (64 KiB): past it the request is refused (413) and its connection closed,
// whether the line or trailer block ends or not. Each request sends about
// 100 KiB of such framing.
TEST_F(ServerFixture, ChunkFramingCountsAgainstTheHeaderLimit) {
    start();
    const std::string call =
        "<?xml version='1.0'?><methodCall><methodName>echo</methodName><params><param><value><int>7</int>"
        "</value></param></params></methodCall>";
    const std::string head = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string whole = rpc_hex(call.size()) + ";e=1\r\n" + call + "\r\n";
    const std::string text(1000, 'a');
    std::string trailers, extended_chunks, padded_chunks;
    for (int i = 0; i < 100; ++i) {
        trailers += "X-T: " + text + "\r\n";
        extended_chunks += "1;e=" + text + "\r\n \r\n";
        padded_chunks += std::string(1000, '0') + "1\r\n \r\n";
    }
    const struct {
        const char* what;
        std::string request;
        const char* status;
    } cases[] = {
        {"trailers that never end", head + whole + "0\r\n" + trailers, "HTTP/1.1 413 Payload Too Large\r\n"},
        {"trailers that end", head + whole + "0\r\n" + trailers + "\r\n", "HTTP/1.1 413 Payload Too Large\r\n"},
        {"a chunk extension that never ends", head + "1;e=" + std::string(100 * 1000, 'a'),
         "HTTP/1.1 413 Payload Too Large\r\n"},
        {"many chunk extensions", head + extended_chunks + whole + "0\r\n\r\n", "HTTP/1.1 413 Payload Too Large\r\n"},
        {"size lines padded with zeros", head + padded_chunks + whole + "0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n"},
        {"a few within the limit", head + extended_chunks.substr(0, 10 * (text.size() + 9)) + whole + "0\r\n" +
                                       trailers.substr(0, 10 * (text.size() + 7)) + "\r\n",
         "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = connect_to(server->port());
        ASSERT_TRUE(write_all(fd, c.request));
        const std::string got = read_reply(fd);  // up to the server's close
        ::close(fd);
        EXPECT_EQ(got.substr(0, std::string(c.status).size()), c.status) << got.substr(0, 200);
    }
}

// A request must arrive whole within the request timeout of its first byte,
// or its connection is closed; a connection with nothing of a request is
// only idle, and a request sent in parts within the time is answered. The
// parts come 0.1 s apart, the timeout is 1 s, and the connections are looked
// at 3 s in: a busy machine has room on both sides.
TEST(Connections, StalledRequestsAreCutAtTheRequestTimeout) {
    ServerOptions o;
    o.host = "127.0.0.1";
    o.request_timeout = std::chrono::milliseconds(1000);
    Dispatcher ops;
    ops.add({"echo", {"x"}, "", false, [](const Array& a) { return a[0]; }});
    Server server(o, ops);
    std::thread t([&] { server.serve_forever(); });
    const std::string request = echo_request("x");
    const std::size_t body_at = request.find("\r\n\r\n") + 4;
    const struct {
        const char* what;
        std::string first, second;  // sent 100 ms apart
        bool answered, closed;
    } cases[] = {
        {"nothing sent", "", "", false, false},
        {"one byte", "P", "", false, true},
        {"a header without its body", request.substr(0, body_at), "", false, true},
        {"part of the body", request.substr(0, body_at + 5), "", false, true},
        {"a chunked request without its last chunk",
         "POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<?xml\r\n", "", false, true},
        {"a request in two parts", request.substr(0, body_at + 5), request.substr(body_at + 5), true, false},
    };
    std::vector<int> fds;
    for (const auto& c : cases) {
        fds.push_back(connect_to(server.port()));
        EXPECT_TRUE(write_all(fds.back(), c.first));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::size_t i = 0; i < fds.size(); ++i) EXPECT_TRUE(write_all(fds[i], cases[i].second));
    std::this_thread::sleep_for(std::chrono::milliseconds(2900));
    for (std::size_t i = 0; i < fds.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string got = read_reply(fds[i], "</methodResponse>", std::chrono::milliseconds(100));
        EXPECT_EQ(got.find("HTTP/1.1 200 OK\r\n") == 0, cases[i].answered) << got;
        pollfd p{fds[i], POLLIN, 0};
        char byte;
        const bool closed = ::poll(&p, 1, 0) == 1 && ::read(fds[i], &byte, 1) <= 0;
        EXPECT_EQ(closed, cases[i].closed);
        ::close(fds[i]);
    }
    server.stop();
    t.join();
}

// A connection that read a large request and answer keeps no large buffer
// while it waits for the next request, nor does the server: the heap in use
// comes back to what it was before.
TEST_F(ServerFixture, LargeRequestLeavesNoLargeBufferBehind) {
    start();
    const int fd = connect_to(server->port());
    ASSERT_TRUE(write_all(fd, echo_request("small")));
    ASSERT_EQ(read_answer(fd).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    const std::string big(4 << 20, 'x');
    const std::string request = echo_request(big);
    const std::size_t body_at = request.find("\r\n\r\n") + 4;
    // chunked as well: its body grows as the chunks arrive
    const std::string chunked = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                rpc_hex(request.size() - body_at) + "\r\n" + request.substr(body_at) +
                                "\r\n0\r\n\r\n";
    const auto heap_in_use = [] {
        const struct mallinfo2 m = ::mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const std::size_t heap_before = heap_in_use();
    for (const std::string* req : {&request, &chunked}) {
        ASSERT_TRUE(write_all(fd, *req));
        const std::string got = read_answer(fd);
        ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
        ASSERT_TRUE(got.ends_with(big + "</string></value>\n</param>\n</params>\n</methodResponse>\n"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server is waiting for the next one
    server->stop();
    thread.join();
    EXPECT_LT(server->connection_buffer_bytes(), std::size_t{256} << 10);
    EXPECT_LT(heap_in_use(), heap_before + (std::size_t{1} << 20));
    ::close(fd);
}

namespace {

// A server on loopback in a child process, answering `echo` and what
// `publish` adds. `limit` runs in the child once the server is built and its
// port is told, before it serves; false ends the child. The child is killed
// when this ends.
class ChildServer {
public:
    ChildServer(ServerOptions o, const std::function<void(Dispatcher&)>& publish,
                const std::function<bool()>& limit) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            o.host = "127.0.0.1";
            Dispatcher ops;
            ops.add({"echo", {"x"}, "", false, [](const Array& a) { return a[0]; }});
            publish(ops);
            Server server(o, ops);
            const std::uint16_t port = server.port();
            if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(2);
            ::close(ready[1]);
            if (!limit()) ::_exit(3);
            server.serve_forever();
            ::_exit(0);
        }
        ::close(ready[1]);
        if (pid_ > 0 && ::read(ready[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) port_ = 0;
        ::close(ready[0]);
    }
    ~ChildServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }  // 0: the child did not start
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace

// More idle or stalled connections than the server may hold: the longest-idle
// ones are closed so that a new client is answered and the descriptors kept
// for the operations' files stay free, and with no descriptor left at all a
// failed accept waits a moment instead of spinning. The server runs in a
// child process whose descriptor limit is lowered.
TEST(Connections, IdleOnesAreShedAndAcceptErrorsBackOff) {
    const struct {
        const char* what;
        int spare_descriptors;  // above those open once the server is built; -1: no limit
        std::size_t cap;
        bool stalled;  // each of the 24 connections sent one byte of a request
        int files;     // the new client's call opens that many files at once (0: an echo)
        bool new_client_answered;
        int shed_at_least;  // of the 24 connections
    } cases[] = {
        {"descriptors run out", 6, 0, false, 0, true, 18},
        {"above the connection cap", -1, 4, false, 0, true, 20},
        {"no descriptor for any connection", 0, 0, false, 0, false, 0},
        // the cap leaves half of 40 free descriptors to the operations
        {"stalled requests at the cap", 40, 0, true, 16, true, 4},
        {"stalled requests past the descriptors", 16, 0, true, 7, true, 16},
    };
    for (const auto& c : cases) {
        ServerOptions o;
        o.max_connections = c.cap;
        const auto publish = [](Dispatcher& ops) {
            ops.add({"open_files", {"n"}, "", false, [](const Array& a) {
                         std::vector<int> fds;
                         for (std::int64_t i = 0; i < a[0].as_int(); ++i)
                             fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                         const bool all = std::find(fds.begin(), fds.end(), -1) == fds.end();
                         for (int fd : fds)
                             if (fd >= 0) ::close(fd);
                         if (!all) throw OSError("[Errno 24] Too many open files");
                         return Value(true);
                     }});
        };
        const auto limit = [&c] {
            if (c.spare_descriptors < 0) return true;
            // Leave exactly that many descriptors: fill the gaps below the
            // highest one open, then set the limit just above it.
            int highest = 0;
            for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
                highest = std::max(highest, std::stoi(e.path().filename().string()));
            for (int fd = ::dup(2); fd >= 0; fd = ::dup(2))
                if (fd > highest) {
                    ::close(fd);
                    break;
                }
            const auto limit = static_cast<rlim_t>(highest + 1 + c.spare_descriptors);
            const rlimit lim{limit, limit};
            return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
        };
        ChildServer server(o, publish, limit);
        const std::uint16_t port = server.port();
        const pid_t child = server.pid();
        ASSERT_NE(port, 0);

        std::vector<int> idle;
        for (int i = 0; i < 24; ++i) {
            idle.push_back(connect_to(port));
            if (c.stalled) {
                EXPECT_EQ(::write(idle.back(), "P", 1), 1);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double cpu_before = cpu_seconds(child);
        EXPECT_EQ(answered(port, std::chrono::milliseconds(c.new_client_answered ? 5000 : 1000),
                           c.files ? "open_files" : "echo", c.files),
                  c.new_client_answered)
            << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_LT(cpu_seconds(child) - cpu_before, 0.2) << c.what << ": the server spins";
        int shed = 0;
        for (int fd : idle) {
            pollfd p{fd, POLLIN, 0};
            char byte;
            shed += ::poll(&p, 1, 0) == 1 && ::read(fd, &byte, 1) == 0;
        }
        EXPECT_GE(shed, c.shed_at_least) << c.what;
        for (int fd : idle) ::close(fd);
    }
}

// With turn hooks, an answer leaves only once its turn has ended (the log of
// the turn's requests is written then), and every request still gets its
// answer when several connections send at once.
TEST(TurnHooks, AnswersLeaveOnlyOnceTheTurnHasEnded) {
    ServerOptions o;
    o.host = "127.0.0.1";
    Dispatcher ops;
    std::mutex m;
    std::vector<std::string> events;
    const auto note = [&](std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    };
    std::atomic<bool> release{false};
    ops.add({"echo", {"x"}, "", false, [&](const Array& a) {
                 note("call");
                 return a[0];
             }});
    Server server(o, ops);
    server.set_turn_hooks([&] { note("begin"); },
                          [&] {
                              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                              while (!release && std::chrono::steady_clock::now() < deadline)
                                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
                              note("end");
                          });
    std::thread t([&] { server.serve_forever(); });

    // The turn's end is held back: no answer may arrive meanwhile.
    const int fd = connect_to(server.port());
    const std::string body =
        "<?xml version='1.0'?><methodCall><methodName>echo</methodName><params><param><value><int>7</int>"
        "</value></param></params></methodCall>";
    const std::string req = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "answered before the turn ended";
    release = true;
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    ::close(fd);

    // Several connections at once: all answered, each call inside a turn.
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
        clients.emplace_back([&, i] {
            Client c("127.0.0.1", server.port());
            for (int k = 0; k < 20; ++k)
                if (c.call("echo", {Value(i * 100 + k)}).as_int() == i * 100 + k) ++ok;
        });
    for (auto& c : clients) c.join();
    server.stop();
    t.join();
    EXPECT_EQ(ok.load(), 6 * 20);
    bool open = false;
    int calls = 0;
    for (const std::string& e : events) {
        EXPECT_EQ(open, e != "begin") << e;
        open = e != "end";
        calls += e == "call";
    }
    EXPECT_FALSE(open);
    EXPECT_EQ(calls, 1 + 6 * 20);
}

namespace {

// A server on loopback in this process with its own options, answering
// `echo`, `length` (the length of the text it is given), `blob` (a text of
// that many bytes) and what `publish` adds; served on a stack of `stack`
// bytes when that is not 0. `configure` sees the server before it serves.
struct LocalServer {
    explicit LocalServer(ServerOptions o, const std::function<void(Dispatcher&)>& publish = {},
                         std::size_t stack = 0, const std::function<void(Server&)>& configure = {}) {
        o.host = "127.0.0.1";
        ops.add({"echo", {"x"}, "", false, [](const Array& a) { return a[0]; }});
        ops.add({"length", {"x"}, "", false, [](const Array& a) {
                     return Value(static_cast<std::int64_t>(a[0].as_string().size()));
                 }});
        Operation blob{"blob", {"n"}, "", false, [this](const Array& a) {
                           ++blobs;
                           return Value(std::string(static_cast<std::size_t>(a[0].as_int()), 'x'));
                       }};
        blob.reads_only = true;
        ops.add(std::move(blob));
        if (publish) publish(ops);
        server = std::make_unique<Server>(o, ops);
        if (configure) configure(*server);
        thread = std::thread([this, stack] {
            try {
                if (stack)
                    lumotest::on_small_stack([this] { server->serve_forever(); }, stack);
                else
                    server->serve_forever();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "serve_forever: " << e.what();
            }
            running = false;
        });
    }
    ~LocalServer() {
        server->stop();
        if (thread.joinable()) thread.join();
    }
    // Ends serve_forever, leaving the connections as they are (to measure them).
    void halt() {
        server->stop();
        thread.join();
    }
    std::uint16_t port() const { return server->port(); }

    Dispatcher ops;
    std::unique_ptr<Server> server;
    std::atomic<int> blobs{0};        // answers of `blob` made so far
    std::atomic<bool> running{true};  // serve_forever has not ended
    std::thread thread;  // serves; its allocations a test may make fail (failing_new.h)
};

// A call of `length` with a text of n bytes, as one request with a content length.
std::string length_request(std::size_t n) {
    const std::string body = "<?xml version='1.0'?><methodCall><methodName>length</methodName><params><param>"
                             "<value><string>" + std::string(n, 'x') + "</string></value></param></params></methodCall>";
    return "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer to a `length` call of n bytes.
bool length_answered(const std::string& got, std::size_t n) {
    return got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
           got.find("<value><int>" + std::to_string(n) + "</int></value>") != std::string::npos;
}

// A request whose body is sent chunked, in chunks of `chunk` bytes.
std::string chunked(const std::string& request, std::size_t chunk) {
    const std::size_t body_at = request.find("\r\n\r\n") + 4;
    std::string out = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = body_at; at < request.size(); at += chunk) {
        const std::size_t n = std::min(chunk, request.size() - at);
        out += rpc_hex(n) + "\r\n";
        out.append(request, at, n);
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace

// The size lines of a chunked body are framing, not header: a body under the
// body limit is served whatever its chunk sizes, one over it gets 413.
TEST(ChunkedBodies, ServedWhateverTheirChunkSizes) {
    LocalServer s(ServerOptions{});
    const struct {
        std::size_t chunk, text;
        bool served;
    } cases[] = {
        {64, 1 << 20, true},
        {1024, 10 << 20, true},
        {4096, 33 << 20, true},
        {1, 64 << 10, true},
        {std::size_t{1} << 20, (std::size_t{64} << 20) + 1024, false},  // the body's data over 64 MiB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.chunk) + "-byte chunks of " + std::to_string(c.text));
        const int fd = connect_to(s.port());
        std::thread writer([&] { write_all(fd, chunked(length_request(c.text), c.chunk)); });
        const std::string got = read_answer(fd, std::chrono::seconds(60));  // tens of MiB to read first
        ::shutdown(fd, SHUT_RDWR);
        writer.join();
        ::close(fd);
        if (c.served)
            EXPECT_TRUE(length_answered(got, c.text)) << got.substr(0, 300);
        else
            EXPECT_EQ(got.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << got.substr(0, 300);
    }
}

// After a refusal the connection is closed on one deadline from it (here
// the request timeout, 0.4 s), however its client goes on sending: a
// deadline that each byte put off would never come.
TEST(Connections, DrainingEndsOnOneDeadline) {
    ServerOptions o;
    o.request_timeout = std::chrono::milliseconds(400);
    LocalServer s(o);
    const int fd = connect_to(s.port());
    ASSERT_TRUE(write_all(fd, "POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"));
    EXPECT_EQ(read_reply(fd, "Transfer coding not supported").rfind("HTTP/1.1 501", 0), 0u);
    const auto refused = std::chrono::steady_clock::now();
    bool closed = false;  // a send fails once the server has closed the connection
    while (!closed && std::chrono::steady_clock::now() - refused < std::chrono::seconds(6)) {
        closed = ::send(fd, std::string(100, 'x').data(), 100, MSG_NOSIGNAL) < 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - refused, std::chrono::milliseconds(3000));
    ::close(fd);
}

// At the connection cap, connections between requests are closed first: a
// client streaming a request keeps its connection while newer idle ones are
// shed around it.
TEST(Connections, TheActiveOneIsNotTheOneShed) {
    ServerOptions o;
    o.max_connections = 4;
    LocalServer s(o);
    const std::string request = length_request(4 << 20);
    const int active = connect_to(s.port());
    ASSERT_TRUE(write_all(active, request.substr(0, 16 << 10)));
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(connect_to(s.port()));
    // the rest at about 3 MB/s
    std::thread streamer = send_paced(active, request, 16 << 10, std::chrono::milliseconds(5), 16 << 10);
    for (int i = 0; i < 10; ++i) {  // each new client at the cap sheds one
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        idle.push_back(connect_to(s.port()));
    }
    streamer.join();
    EXPECT_TRUE(length_answered(read_answer(active), 4 << 20));
    ::close(active);
    for (int fd : idle) ::close(fd);
}

// Many large bodies at once are all answered, and the room bodies hold
// together stays within the bound (beside the first 4 KiB that every
// request may fill before it waits).
TEST(BodyMemory, ManyLargeBodiesAtOnceStayWithinTheBound) {
    ServerOptions o;
    o.body_memory = std::size_t{8} << 20;
    LocalServer s(o);
    constexpr int kClients = 12;
    constexpr std::size_t kText = 3 << 20;
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            Client c("127.0.0.1", s.port());
            ok += c.call("length", {Value(std::string(kText, 'x'))}) == Value(static_cast<std::int64_t>(kText));
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(ok.load(), kClients);
    EXPECT_GT(s.server->body_bytes_peak(), kText);
    // before it is admitted a body holds 4 KiB at most (8 KiB of room)
    EXPECT_LE(s.server->body_bytes_peak(), o.body_memory + kClients * (std::size_t{8} << 10));
}

// Under a lowered address-space limit (in a child process): many headers
// declaring 60 MiB cost only what arrived, and a body the memory cannot hold
// ends its own connection with 503 while the server goes on. AddressSanitizer
// reserves more address space than any such limit allows.
TEST(BodyMemory, DeclaredLengthsAndFailedAllocationsDoNotEndTheServer) {
    if (lumotest::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
    ServerOptions o;
    o.body_limit = std::size_t{1} << 30;
    o.body_memory = std::size_t{4} << 30;
    ChildServer server(o, [](Dispatcher&) {}, [] {
        std::size_t vm_kib = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoul(line.substr(7));
        const rlim_t limit = (vm_kib << 10) + (rlim_t{384} << 20);
        const rlimit lim{limit, limit};
        return vm_kib != 0 && ::setrlimit(RLIMIT_AS, &lim) == 0;
    });
    const std::uint16_t port = server.port();
    ASSERT_NE(port, 0);

    std::vector<int> declared;
    for (int i = 0; i < 100; ++i) {
        declared.push_back(connect_to(port));
        EXPECT_TRUE(write_all(declared.back(), "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n\r\n<?x"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(answered(port, std::chrono::milliseconds(5000)));
    int refused = 0;  // each waits for the rest of its body
    for (int fd : declared) {
        pollfd p{fd, POLLIN, 0};
        refused += ::poll(&p, 1, 0) != 0;
    }
    EXPECT_EQ(refused, 0);

    // 300 MiB of a declared 900 MiB: the body's room cannot double again
    const int big = connect_to(port);
    std::thread writer([&] {
        write_all(big, "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 943718400\r\n\r\n");
        const std::string part(1 << 20, 'x');
        for (int i = 0; i < 300 && write_all(big, part); ++i) {
        }
        ::shutdown(big, SHUT_WR);
    });
    const std::string got = read_reply(big, "Out of memory");
    writer.join();
    ::close(big);
    EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got.substr(0, 200);
    EXPECT_TRUE(answered(port, std::chrono::milliseconds(5000)));

    EXPECT_TRUE(server.running());
    for (int fd : declared) ::close(fd);
}

// The heap is trimmed only after a body of more than 1 MiB has arrived (not
// one only declared so), and at most once a sweep however many such requests
// came.
TEST_F(ServerFixture, HeapTrimFollowsWhatArrived) {
    start();
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_to(server->port());
        EXPECT_TRUE(write_all(fd, "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n\r\n<?x"));
        ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a sweep has passed (1 s)
    EXPECT_EQ(server->heap_trims(), 0u);
    const int fd = connect_to(server->port());
    const std::string big(1100 << 10, 'x');
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(write_all(fd, echo_request(i % 2 ? "small" : big)));
        ASSERT_EQ(read_answer(fd).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    eventually([&] { return server->heap_trims() != 0; }, std::chrono::seconds(10));  // the next sweep trims
    ::close(fd);
    EXPECT_GE(server->heap_trims(), 1u);
    EXPECT_LE(server->heap_trims(), 2u + static_cast<std::size_t>(took / std::chrono::seconds(1)));
}

namespace {

// A connection with a small receive window: what the server sends stays
// with the server until the test reads it.
int connect_small_window(std::uint16_t port) { return connect_to(port, 4096); }

// The answer to an echo call of n bytes of 'x', whole.
bool echo_answered(const std::string& got, std::size_t n) {
    return got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
           got.ends_with(std::string(n, 'x') + "</string></value>\n</param>\n</params>\n</methodResponse>\n");
}

// A request header declaring a body of `length` bytes, and the first `sent`
// bytes of that body.
std::string declared(std::size_t length, std::size_t sent) {
    return "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
           std::string(sent, 'x');
}

const std::string kChunkedHead = "POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// One chunk of n bytes.
std::string chunk(std::size_t n) { return rpc_hex(n) + "\r\n" + std::string(n, 'x') + "\r\n"; }

// Sends a request on a connection and reads its answer in the background:
// at `rate` bytes a second, `step` bytes at a time, until speed_up() (then at
// full speed); with a rate of 0, at full speed.
class Asked {
public:
    Asked(int fd, std::string request, std::function<bool(const std::string&)> whole_answer, std::size_t rate = 0,
          std::size_t step = 4 << 10)
        : fd_(fd), whole_answer_(std::move(whole_answer)) {
        thread_ = std::thread([this, request = std::move(request), rate, step] {
            if (write_all(fd_, request)) got_ = read_answer(fd_, std::chrono::seconds(30), rate, step, &fast_);
            done_ = true;
        });
    }
    ~Asked() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    void speed_up() { fast_ = true; }
    // Whether the reading has ended (the answer came, or the connection closed).
    bool done() const { return done_; }
    // Waits for the reading to end, `wait` at most.
    void wait_done(std::chrono::milliseconds wait) const {
        eventually([this] { return done_.load(); }, wait);
    }
    // Whether the whole answer came within `wait`.
    bool answered_within(std::chrono::milliseconds wait) const {
        wait_done(wait);
        return done_ && whole_answer_(got_);
    }
    // Waits for the reading to end, 15 s at most (then ends it): whether the
    // whole answer came.
    bool whole() {
        wait_done(std::chrono::seconds(15));
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        return whole_answer_(got_);
    }
    std::size_t got() const { return done_ ? got_.size() : 0; }

private:
    int fd_;
    std::function<bool(const std::string&)> whole_answer_;
    std::string got_;
    std::atomic<bool> done_{false}, fast_{false};
    std::thread thread_;
};

// A `length` call of n bytes on a new connection.
class Call : public Asked {
public:
    Call(std::uint16_t port, std::size_t n)
        : Asked(connect_to(port), length_request(n), [n](const std::string& got) { return length_answered(got, n); }) {}
};

}  // namespace

// Answers their clients do not read count against the shared bound: when a
// request waits for room, the answer whose client has taken nothing longest
// is dropped with its connection. And an answer that makes no progress for
// the request timeout is dropped with its connection, while one read slowly
// but steadily arrives whole.
TEST(Answers, UnreadOnesAreBoundedAndDroppedOnTime) {
    constexpr std::size_t kText = 8 << 20;
    {
        ServerOptions o;
        o.body_memory = std::size_t{24} << 20;
        LocalServer s(o);
        std::vector<int> fds;  // four 8 MiB answers left unread: 32 MiB
        for (int i = 0; i < 4; ++i) {
            fds.push_back(connect_small_window(s.port()));
            ASSERT_TRUE(write_all(fds.back(), echo_request(std::string(kText, 'x'))));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const std::string first = read_answer(fds[0], std::chrono::milliseconds(1000));
        EXPECT_LT(first.size(), kText) << "the oldest unread answer is still held";
        EXPECT_TRUE(echo_answered(read_answer(fds[3]), kText));
        for (int fd : fds) ::close(fd);
    }
    ServerOptions o;
    o.request_timeout = std::chrono::milliseconds(1000);
    LocalServer s(o);
    const int unread = connect_small_window(s.port()), slow = connect_small_window(s.port());
    ASSERT_TRUE(write_all(unread, echo_request(std::string(kText, 'x'))));
    ASSERT_TRUE(write_all(slow, echo_request(std::string(2 << 20, 'x'))));
    std::string got;  // 2 MiB at 64 KiB every 100 ms: 3.2 s, well past the timeout
    char buf[4096];
    for (int round = 0; round < 200 && !echo_answered(got, 2 << 20); ++round) {
        for (std::size_t taken = 0; taken < (64 << 10);) {
            pollfd p{slow, POLLIN, 0};
            if (::poll(&p, 1, 1000) != 1) break;
            const ssize_t n = ::read(slow, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            taken += static_cast<std::size_t>(n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(echo_answered(got, 2 << 20)) << got.size();
    EXPECT_LT(read_answer(unread, std::chrono::milliseconds(1000)).size(), kText)
        << "an answer without progress outlived the request timeout";
    ::close(unread);
    ::close(slow);
}

// At the connection cap, with no connection between requests left, the one
// gone longest without progress (a byte in, or bytes of an answer taken) is
// closed: here clients that read none of their answers, before one that
// uploads a request slowly; and a call the server holds back itself, waiting
// for room, goes after any other.
TEST(Connections, AtTheCapTheOneLongestWithoutProgressGoes) {
    {  // four unread answers and an upload fill a cap of five
        ServerOptions o;
        o.max_connections = 5;
        LocalServer s(o);
        std::vector<int> unread;  // more than the kernel's buffers take
        for (int i = 0; i < 4; ++i) {
            unread.push_back(connect_small_window(s.port()));
            ASSERT_TRUE(write_all(unread.back(), echo_request(std::string(8 << 20, 'x'))));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string request = length_request(2 << 20);
        const int uploader = connect_to(s.port());
        std::thread streamer = send_paced(uploader, request, 16 << 10, std::chrono::milliseconds(10));
        std::vector<int> idle;
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            idle.push_back(connect_to(s.port()));
        }
        streamer.join();
        EXPECT_TRUE(length_answered(read_answer(uploader), 2 << 20));
        EXPECT_FALSE(echo_answered(read_answer(unread[0], std::chrono::milliseconds(500)), 8 << 20));
        for (int fd : unread) ::close(fd);
        for (int fd : idle) ::close(fd);
        ::close(uploader);
    }
    // A body that has its room streams on; a whole 1 MiB call waits for
    // room; idle connections come after it.
    ServerOptions o;
    o.max_connections = 5;
    o.body_memory = std::size_t{2} << 20;
    LocalServer s(o);
    const int streaming = connect_to(s.port());
    ASSERT_TRUE(write_all(streaming, declared(2 << 20, 8 << 10)));
    std::atomic<bool> streams{true};
    std::thread streamer([&] {
        while (streams && write_all(streaming, std::string(512, 'x')))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Call waiting(s.port(), 1 << 20);
    std::vector<int> idle;
    for (int i = 0; i < 5; ++i) {  // the last two each shed one at the cap
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        idle.push_back(connect_to(s.port()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(waiting.done());
    streams = false;
    streamer.join();
    ::close(streaming);  // its room comes back
    EXPECT_TRUE(waiting.answered_within(std::chrono::milliseconds(10000)));
    for (int fd : idle) ::close(fd);
}

// A body waits for room for the request timeout at most, then gets 503
// with Retry-After; a call behind many stalled bodies is not held for each
// of their timeouts in turn (six of 1 s: it ends within 4 s). A waiting
// connection holds little more than one receive's bytes.
TEST(BodyMemory, AWaitForRoomIsBoundedAndCheap) {
    {
        ServerOptions o;  // a chunked body may need the whole limit: one at a time
        o.body_memory = o.body_limit;
        o.request_timeout = std::chrono::milliseconds(1000);
        LocalServer s(o);
        std::vector<int> stalled;
        for (int i = 0; i < 6; ++i) {
            stalled.push_back(connect_to(s.port()));
            ASSERT_TRUE(write_all(stalled.back(), kChunkedHead + chunk(70 << 10)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Behind them, a call gets its answer, or 503 once its own wait
        // ends: not one request timeout after another.
        const int honest = connect_to(s.port());
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(write_all(honest, length_request(1 << 20)));
        const std::string got = read_answer(honest, std::chrono::seconds(20));
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(4000));
        EXPECT_TRUE(length_answered(got, 1 << 20) || got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0)
            << got.substr(0, 200);
        ::close(honest);
        int busy = 0;
        for (int fd : stalled) {
            const std::string answer = read_reply(fd, "no room", std::chrono::milliseconds(500));
            busy += answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 &&
                    answer.find("\r\nRetry-After: 1\r\n") != std::string::npos;
            ::close(fd);
        }
        EXPECT_GE(busy, 4);  // those that waited their whole time (one was admitted, one may have been)
    }
    ServerOptions o;
    o.body_memory = std::size_t{1} << 20;
    LocalServer s(o);
    constexpr std::size_t kWaiting = 64;
    std::vector<int> fds;
    for (std::size_t i = 0; i <= kWaiting; ++i) {
        fds.push_back(connect_to(s.port()));
        ASSERT_TRUE(write_all(fds.back(), declared(10 << 20, 140 << 10)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.halt();
    // the first is admitted and holds what came of its body
    EXPECT_LT(s.server->connection_buffer_bytes(), (std::size_t{1} << 20) + kWaiting * (std::size_t{20} << 10));
    for (int fd : fds) ::close(fd);
}

// The room a request holds comes back however the request ends, at once,
// and the next body that fits is admitted: a 1 MiB call that needs it is
// answered within 4 s, before the drain of a refused request (5 s) or the
// timeout of one shed could give it back.
TEST(BodyMemory, RoomComesBackHoweverTheRequestEnds) {
    const struct {
        const char* what;
        std::string sent;  // by the connection holding the room, which then reads nothing
        std::chrono::milliseconds request_timeout;
        std::size_t cap;   // connections; the call, and idle ones after it, pass it by one
    } cases[] = {
        {"refused: a bad chunk line", kChunkedHead + chunk(100 << 10) + "zz\r\n", std::chrono::seconds(5), 0},
        {"refused: a chunked body over the limit", kChunkedHead + chunk(1 << 20) + chunk(1 << 20) + chunk(1 << 20),
         std::chrono::seconds(5), 0},
        {"refused: a chunk extension over the limit", kChunkedHead + chunk(8 << 10) + "1;" + std::string(70 << 10, 'e'),
         std::chrono::seconds(5), 0},
        {"stalled past the request timeout", declared(2 << 20, 100 << 10), std::chrono::milliseconds(600), 0},
        {"shed at the cap", declared(2 << 20, 100 << 10), std::chrono::seconds(5), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerOptions o;
        o.body_limit = o.body_memory = std::size_t{2} << 20;
        o.request_timeout = c.request_timeout;
        o.max_connections = c.cap;
        LocalServer s(o);
        const int holder = connect_small_window(s.port());
        std::thread writer([&] { write_all(holder, c.sent); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        {
            Call call(s.port(), 1 << 20);
            std::vector<int> idle;
            for (std::size_t i = 2; c.cap != 0 && i <= c.cap; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                idle.push_back(connect_to(s.port()));
            }
            EXPECT_TRUE(call.answered_within(std::chrono::milliseconds(4000)));
            for (int fd : idle) ::close(fd);
        }
        ::shutdown(holder, SHUT_RDWR);
        writer.join();
        ::close(holder);
    }
}

// Bodies are admitted first come, first served: one that would fit does not
// pass one waiting before it; once room comes back, both are admitted.
TEST(BodyMemory, FirstComeFirstAdmitted) {
    ServerOptions o;
    o.body_memory = std::size_t{4} << 20;
    LocalServer s(o);
    const int admitted = connect_to(s.port()), first = connect_to(s.port());
    ASSERT_TRUE(write_all(admitted, declared(5 << 19, 100 << 10)));  // 2.5 MiB promised
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(write_all(first, declared(2 << 20, 100 << 10)));  // does not fit beside it
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Call call(s.port(), 1 << 20);  // would fit beside the first, not before the one waiting
    EXPECT_FALSE(call.answered_within(std::chrono::milliseconds(500)));
    ::close(admitted);
    EXPECT_TRUE(call.answered_within(std::chrono::milliseconds(10000)));
    ::close(first);
}

// A failed allocation while an operation runs is no fault of the request:
// its connection ends with 503, and the server goes on.
TEST(Answers, AFailedAllocationInAnOperationIs503) {
    LocalServer s(ServerOptions{}, [](Dispatcher& ops) {
        ops.add({"exhaust", {"x"}, "", false, [](const Array&) -> Value { throw std::bad_alloc(); }});
    });
    const int fd = connect_to(s.port());
    const std::string got = raw_exchange_value(fd, "exhaust");
    EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got;
    pollfd p{fd, POLLIN, 0};
    char byte;
    EXPECT_TRUE(::poll(&p, 1, 2000) == 1 && ::read(fd, &byte, 1) == 0) << "the connection stays open";
    ::close(fd);
    EXPECT_TRUE(answered(s.port(), std::chrono::milliseconds(5000)));
}

// Requests sent together on one connection are answered in turn, each from
// the event loop rather than one call deeper than the one before: a server
// on a small stack answers thousands of them.
TEST(Connections, ManyRequestsInOneWriteOnASmallStack) {
    LocalServer s(ServerOptions{}, {}, (128 << 10) * lumotest::kStackScale);
    // The first request's large header leaves the connection a read buffer
    // of 64 KiB: hundreds of the short requests after it arrive in one read.
    const std::string body = "<methodCall><methodName>echo</methodName><params><param><value>r</value></param>"
                             "</params></methodCall>";
    const std::string call = "POST /RPC2 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    constexpr int kRequests = 3000;
    std::string all = "POST /RPC2 HTTP/1.1\r\nX-Pad: " + std::string(60000, 'p') + call.substr(call.find("\r\n"));
    for (int i = 1; i < kRequests; ++i) all += call;
    const int fd = connect_to(s.port());
    std::thread writer([&] { write_all(fd, all); });
    int answers = 0;
    std::string got;
    char buf[65536];
    while (answers < kRequests) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        for (std::size_t at; (at = got.find("</methodResponse>")) != std::string::npos; ++answers) got.erase(0, at + 1);
    }
    writer.join();
    ::close(fd);
    EXPECT_EQ(answers, kRequests);
}

// An operation that answers later (it waits for something outside the
// server) holds up no other client; its answer comes once it is ready, and
// it is asked until it is, also after its client has gone.
TEST(Answers, LaterOnesHoldUpNoOne) {
    std::atomic<int> finished{0};
    Operation slow{"slow", {"ms"}, "", false, [](const Array&) { return Value(); }};
    slow.start = [&finished](const Array& a) -> std::variant<Value, Later> {
        const std::int64_t ms = a[0].as_int();
        if (ms == 0) return Value("at once");
        const auto ready = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::abs(ms));
        return Later{[ready, ms, &finished]() -> std::optional<Value> {
                         if (std::chrono::steady_clock::now() < ready) return std::nullopt;
                         ++finished;
                         if (ms < 0) throw ValueError("it failed");
                         return Value("done");
                     },
                     std::chrono::milliseconds(10)};
    };
    LocalServer s(ServerOptions{}, [&slow](Dispatcher& ops) { ops.add(std::move(slow)); });
    {
        Client c("127.0.0.1", s.port());
        EXPECT_EQ(c.call("slow", {Value(0)}), Value("at once"));
        try {
            c.call("slow", {Value(-50)});
            ADD_FAILURE() << "no fault";
        } catch (const Fault& f) {
            EXPECT_EQ(f.text(), "<class 'ValueError'>:it failed");
        }
    }
    std::atomic<bool> slow_done{false}, echo_first{false};
    std::thread waiter([&] {  // 3 s: a call held up by it would come after
        Client c("127.0.0.1", s.port());
        EXPECT_EQ(c.call("slow", {Value(3000)}), Value("done"));
        slow_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        Client c("127.0.0.1", s.port());
        EXPECT_EQ(c.call("echo", {Value(5)}), Value(5));
        echo_first = !slow_done;
    }
    waiter.join();
    EXPECT_TRUE(echo_first) << "a call waited for another's operation";
    // its client gone, the operation is still asked until it answers
    const int fd = connect_to(s.port());
    const std::string body = "<?xml version='1.0'?><methodCall><methodName>slow</methodName><params><param>"
                             "<value><int>300</int></value></param></params></methodCall>";
    write_all(fd, "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(fd);
    eventually([&] { return finished.load() >= 3; }, std::chrono::seconds(10));
    EXPECT_EQ(finished.load(), 3);
}

// An allocation that fails at any step of a server's work (reading, waiting
// for room, admitting, answering, closing) ends at most the requests it
// touched: the server goes on, and the room in the bound comes back whole,
// so that a large call afterwards is admitted and answered.
TEST(BodyMemory, AFailedAllocationAtAnyStepLeavesTheBoundWhole) {
    ServerOptions o;
    o.body_memory = std::size_t{2} << 20;
    o.request_timeout = std::chrono::milliseconds(1000);
    LocalServer s(o);
    Server& server = *s.server;
    const auto scenario = [&] {
        const int admitted = connect_to(server.port());
        write_all(admitted, declared(2 << 20, 100 << 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Call waiting(server.port(), 1 << 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        answered(server.port(), std::chrono::milliseconds(1000));
        ::close(admitted);
        waiting.answered_within(std::chrono::milliseconds(1000));
    };
    ASSERT_TRUE(answered(server.port(), std::chrono::milliseconds(5000)));  // serving
    for (long n = 1; n <= 400 && s.running; n += n < 80 ? 1 : 13) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        lumotest::fail_allocation_on(s.thread.get_id(), n);
        scenario();
        const bool failed = lumotest::allocation_failed();
        lumotest::fail_allocation_on({}, 0);
        if (!failed) break;  // the scenario needs fewer allocations: each has failed once
        Call after(server.port(), 1 << 20);
        EXPECT_TRUE(after.answered_within(std::chrono::milliseconds(10000)));
        EXPECT_TRUE(answered(server.port(), std::chrono::milliseconds(5000)));
    }
    EXPECT_TRUE(s.running) << "the server ended";
}

namespace {

// A call of `method` with one integer, as one request with a content length.
std::string int_request(const std::string& method, std::size_t n) {
    const std::string body = "<?xml version='1.0'?><methodCall><methodName>" + method +
                             "</methodName><params><param><value><int>" + std::to_string(n) +
                             "</int></value></param></params></methodCall>";
    return "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer to a `blob` call of n bytes, whole.
bool blob_answered(const std::string& got, std::size_t n) { return echo_answered(got, n); }

// Whether the server has closed fd (it reads the end of the stream at once).
bool closed_by_server(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) == 1 && ::read(fd, &byte, 1) <= 0;
}

}  // namespace

// An answer counts against the bound from the moment it is made, also while
// its turn holds it, and requests wait rather than build answers past the
// bound: clients that ask together and read at full speed all get their
// answers whole, and the bound is passed by one answer at most.
TEST(Answers, FullSpeedReadersGetThemWholeWithinTheBound) {
    constexpr std::size_t kAnswer = 8 << 20;
    constexpr int kClients = 8;
    ServerOptions o;
    o.body_memory = 3 * kAnswer;
    LocalServer s(o, {}, 0, [](Server& server) { server.set_turn_hooks([] {}, [] {}); });
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) fds.push_back(connect_to(s.port()));
    for (int fd : fds) ASSERT_TRUE(write_all(fd, int_request("blob", kAnswer)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every answer could be made by now
    std::vector<std::string> got(kClients);
    std::vector<std::thread> readers;
    for (int i = 0; i < kClients; ++i)
        readers.emplace_back([&, i] { got[i] = read_answer(fds[i], std::chrono::seconds(30)); });
    for (auto& t : readers) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_TRUE(blob_answered(got[i], kAnswer)) << i << ": " << got[i].size();
    EXPECT_LE(s.server->bound_peak(), o.body_memory + kAnswer + 4096);
    for (int fd : fds) ::close(fd);
}

// An answer its client takes steadily is never dropped for one that makes no
// progress: past the bound, the stalled answer goes, however new it is.
TEST(Answers, AMovingOneIsNotDroppedForAStalledOne) {
    constexpr std::size_t kAnswer = 6 << 20;
    ServerOptions o;
    o.body_memory = kAnswer + kAnswer / 2;
    LocalServer s(o);
    const int reader = connect_to(s.port()), stalled = connect_small_window(s.port());
    ASSERT_TRUE(write_all(reader, int_request("blob", kAnswer)));
    std::thread late([&] {  // asks once the reader's answer is under way, and reads nothing
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        write_all(stalled, int_request("blob", kAnswer));
    });
    const std::string got = read_answer(reader, std::chrono::seconds(5), 3 << 19, 16 << 10);  // 4 s
    late.join();
    EXPECT_TRUE(blob_answered(got, kAnswer)) << got.size();
    EXPECT_TRUE(closed_by_server(stalled) || !blob_answered(read_answer(stalled, std::chrono::milliseconds(500)), kAnswer))
        << "the stalled answer outlived the bound";
    ::close(reader);
    ::close(stalled);
}

// Progress is what the client takes, also while the socket never becomes
// writable: a client with a small receive window that reads steadily, more
// slowly than the server's send queue could drain within the request
// timeout, gets its answer whole; one that takes nothing is cut.
TEST(Answers, ASlowSteadyReaderIsNotTakenForAStalledOne) {
    constexpr std::size_t kAnswer = 3 << 20;
    ServerOptions o;
    o.request_timeout = std::chrono::milliseconds(600);
    LocalServer s(o);
    const int slow = connect_small_window(s.port()), stalled = connect_small_window(s.port());
    ASSERT_TRUE(write_all(slow, int_request("blob", kAnswer)));
    ASSERT_TRUE(write_all(stalled, int_request("blob", kAnswer)));
    const std::string got = read_answer(slow, std::chrono::seconds(5), 1 << 20, 4 << 10);  // 3 s
    EXPECT_TRUE(blob_answered(got, kAnswer)) << got.size();
    EXPECT_FALSE(blob_answered(read_answer(stalled, std::chrono::milliseconds(500)), kAnswer));
    ::close(slow);
    ::close(stalled);
}

// Bodies and answers share one bound: a body that does not fit beside an
// answer its client leaves unread waits; the stalled answer is dropped for
// it, and the body is then read and answered.
TEST(BodyMemory, BodiesAndAnswersShareOneBound) {
    constexpr std::size_t kSize = 3 << 20;
    ServerOptions o;
    o.body_memory = std::size_t{4} << 20;
    LocalServer s(o);
    const int unread = connect_small_window(s.port());
    ASSERT_TRUE(write_all(unread, int_request("blob", kSize)));
    eventually([&] { return s.blobs != 0; }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the answer is made and waits
    {
        Call call(s.port(), kSize);
        EXPECT_TRUE(call.answered_within(std::chrono::seconds(15)));
    }
    EXPECT_TRUE(closed_by_server(unread) ||
                !blob_answered(read_answer(unread, std::chrono::milliseconds(500)), kSize))
        << "a body was read beside an answer that left it no room";
    EXPECT_LE(s.server->bound_peak(), o.body_memory);
    ::close(unread);
}

// At the connection cap, connections between requests go first, the oldest
// first, new ones that have sent nothing among them: a client between two
// sends of its request keeps its connection through a burst of new ones.
TEST(Connections, AtTheCapIdleOnesGoFirst) {
    ServerOptions o;
    o.max_connections = 16;
    LocalServer s(o);
    std::vector<int> old_idle;
    for (int i = 0; i < 3; ++i) old_idle.push_back(connect_to(s.port()));
    old_idle.push_back(connect_to(s.port()));  // between two requests
    ASSERT_NE(raw_exchange_value(old_idle.back(), "echo").find("</methodResponse>"), std::string::npos);
    const std::string request = length_request(1 << 20);
    const int sender = connect_to(s.port());
    std::thread streamer = send_paced(sender, request, 64 << 10, std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<int> burst;
    for (int i = 0; i < 40; ++i) burst.push_back(connect_to(s.port()));
    streamer.join();
    EXPECT_TRUE(length_answered(read_answer(sender), 1 << 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int fd : old_idle) EXPECT_TRUE(closed_by_server(fd));
    for (std::size_t i = burst.size() - 10; i < burst.size(); ++i) EXPECT_FALSE(closed_by_server(burst[i])) << i;
    for (int fd : old_idle) ::close(fd);
    for (int fd : burst) ::close(fd);
    ::close(sender);
}

// An operation answering later is asked to its end, and no further,
// whatever allocation fails on the way: an answer that cannot be written
// asks for the writing again, not for the operation's end a second time
// (an importer seen to exit is not waited for again).
TEST(Answers, LaterOnesAreSeenToTheirEndWhateverFails) {
    std::atomic<int> begun{0}, ended{0};  // what the operations started, and saw to its end
    Operation slow{"slow", {"ms"}, "", false, [](const Array&) { return Value(); }};
    slow.start = [&](const Array& a) -> std::variant<Value, Later> {
        const auto ready = std::chrono::steady_clock::now() + std::chrono::milliseconds(a[0].as_int());
        auto first = std::make_shared<bool>(true);
        return Later{[&, ready, first]() -> std::optional<Value> {
                         if (std::exchange(*first, false)) ++begun;
                         if (std::chrono::steady_clock::now() < ready) return std::nullopt;
                         ++ended;
                         return Value("done");
                     },
                     std::chrono::milliseconds(5)};
    };
    ServerOptions o;
    o.request_timeout = std::chrono::milliseconds(200);
    LocalServer s(o, [&slow](Dispatcher& ops) { ops.add(std::move(slow)); });
    Server& server = *s.server;
    ASSERT_TRUE(answered(server.port(), std::chrono::milliseconds(5000)));
    for (long n = 1; n <= 200 && s.running; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        lumotest::fail_allocation_on(s.thread.get_id(), n);
        const int fd = connect_to(server.port());
        raw_exchange_value(fd, "slow");  // 0 ms: ready at its first poll
        const int gone = connect_to(server.port());  // a second one, its client gone at once
        write_all(gone, int_request("slow", 60));
        ::close(gone);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const bool failed = lumotest::allocation_failed();
        lumotest::fail_allocation_on({}, 0);
        ::close(fd);
        eventually([&] { return ended >= begun; }, std::chrono::seconds(10));
        EXPECT_EQ(ended.load(), begun.load()) << "an operation was left unasked";
        if (!failed) break;  // the round needs fewer allocations: each has failed once
    }
    EXPECT_TRUE(s.running) << "the server ended";
}

namespace {

// How a slow client's socket takes what the server sends: through a small
// window (4 KiB, reopened as the client reads), with the buffers the system
// gives it, whose window reopens in steps of 64 KiB and more, seconds apart
// for a slow reader, or with a receive buffer of 4 MiB it set itself, which
// takes 8 MB at once and then reopens 0.5 MB or more at a time.
enum class Buffers { Small, System, Large };

int connect_with(std::uint16_t port, Buffers buffers) {
    switch (buffers) {
        case Buffers::Small: return connect_small_window(port);
        case Buffers::System: return connect_to(port);
        case Buffers::Large: return connect_to(port, 4 << 20);
    }
    return -1;
}

// A rate for a client that takes nothing: it reads once, then not until
// sped up.
constexpr std::size_t kTakesNothing = 1;

// A `blob` call of n bytes, read at `rate`, `step` bytes at a time, through
// such buffers (see Asked); with a rate of 0, at full speed on a usual
// connection.
class BlobReader : public Asked {
public:
    BlobReader(std::uint16_t port, std::size_t n, std::size_t rate = 0, Buffers buffers = Buffers::Small,
               std::size_t step = 4 << 10)
        : Asked(connect_with(port, rate ? buffers : Buffers::System),
                int_request("blob", n), [n](const std::string& got) { return blob_answered(got, n); }, rate, step) {}
};

// Three BlobReaders of n bytes at `rate`, asked 150 ms apart: with a bound
// of 1.5 n, the first two answers are kept beneath it and the third past it.
std::vector<std::unique_ptr<BlobReader>> three_readers(std::uint16_t port, std::size_t n, std::size_t rate,
                                                       Buffers buffers = Buffers::Small) {
    std::vector<std::unique_ptr<BlobReader>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(std::make_unique<BlobReader>(port, n, rate, buffers));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return readers;
}

// The slowest of small calls made every `every` on new connections for
// `span`, and whether each was answered.
struct SmallCalls {
    std::chrono::steady_clock::duration worst{};
    int made = 0, answered = 0;
};
SmallCalls small_calls(std::uint16_t port, std::chrono::milliseconds every, std::chrono::milliseconds span) {
    SmallCalls r;
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        const auto sent = std::chrono::steady_clock::now();
        ++r.made;
        r.answered += answered(port, std::chrono::seconds(15));
        r.worst = std::max(r.worst, std::chrono::steady_clock::now() - sent);
        std::this_thread::sleep_until(sent + every);
    }
    return r;
}

}  // namespace

// While answers their clients read slowly hold the bound, a steady sender's
// small calls on one kept connection are still answered at once: an answer
// may be made past a full bound, one at a time until it has left, and a
// small one leaves at once. The readers take 300 KB/s until the calls are
// done: a call held up by them would wait for many seconds.
TEST(Answers, ASteadySenderGoesOnWhileSlowReadersHoldTheBound) {
    constexpr std::size_t kAnswer = 4 << 20;
    ServerOptions o;
    o.body_memory = kAnswer + kAnswer / 2;  // two answers pass it
    LocalServer s(o);
    std::vector<std::unique_ptr<BlobReader>> readers;
    for (int i = 0; i < 2; ++i) readers.push_back(std::make_unique<BlobReader>(s.port(), kAnswer, 300'000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both answers made: the bound is passed
    const int sender = connect_to(s.port());
    auto worst = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 10; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_NE(raw_exchange_value(sender, "echo", std::chrono::seconds(6)).find("</methodResponse>"),
                  std::string::npos)
            << i;
        worst = std::max(worst, std::chrono::steady_clock::now() - sent);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(worst, std::chrono::seconds(3)) << "a small call waited for the slow readers";
    ::close(sender);
    for (auto& r : readers) r->speed_up();
    for (auto& r : readers) EXPECT_TRUE(r->whole()) << r->got();
}

// Large bodies wait for room in the shared bound while small requests are
// answered; the time a body waits does not count against its request
// timeout (6 s, looked at every second). Here an answer read slowly holds
// the room until 4 s; b begins at 0.1 s, waits for room from 0.3 s until
// that answer has left, and arrives whole at 8.6 s: at least 1.3 s before
// its time is up, while with the wait counted against it the look after
// 7.1 s at the latest would have cut it.
TEST(BodyMemory, LargeBodiesWaitForRoomSmallOnesGoOn) {
    constexpr std::size_t kAnswer = 8 << 20;  // more than the server's socket takes
    ServerOptions o;
    o.body_memory = kAnswer;
    o.request_timeout = std::chrono::seconds(6);
    LocalServer s(o);
    const std::string request = length_request(3 << 20);
    const std::size_t body = request.find("\r\n\r\n") + 4;
    const auto t0 = std::chrono::steady_clock::now();
    const auto at = [&](int ms) { std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ms)); };
    BlobReader holder(s.port(), kAnswer, 300'000);  // the bound's room
    at(100);
    const int b = connect_to(s.port());
    ASSERT_TRUE(write_all(b, request.substr(0, body + (2 << 10))));  // begins, within what is read at once
    at(300);
    ASSERT_TRUE(write_all(b, request.substr(body + (2 << 10), 98 << 10)));  // waits for room
    EXPECT_TRUE(answered(s.port(), std::chrono::milliseconds(5000)));
    at(4000);
    holder.speed_up();
    EXPECT_TRUE(holder.whole()) << holder.got();
    at(8600);
    ASSERT_TRUE(write_all(b, request.substr(body + (100 << 10))));
    EXPECT_TRUE(length_answered(read_answer(b), 3 << 20));
    ::close(b);
    // the server may end while a body waits
    const int c = connect_to(s.port()), d = connect_to(s.port());
    ASSERT_TRUE(write_all(c, length_request(8 << 20).substr(0, 1 << 20)));
    ASSERT_TRUE(write_all(d, request.substr(0, 100 << 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(c);
    ::close(d);
}

// Past a full bound, the leave to keep a large answer goes to a large one
// read slowly; small calls go on all the while, a further large request
// waits (its answer made and let go, not kept) without holding them up,
// and every reader gets its answer whole. A small call that waited for the
// readers (300 KB/s until the calls are done) would get 503 after the
// request timeout (10 s); one that goes on takes milliseconds, a second or
// so on a busy machine under the sanitizers.
TEST(Answers, SmallCallsGoOnWhileLargeAnswersHoldTheBound) {
    constexpr std::size_t kAnswer = 8 << 20;  // the kernel takes up to 3 MB of it at once
    ServerOptions o;
    o.body_memory = kAnswer + kAnswer / 2;  // the third answer passes it
    o.request_timeout = std::chrono::seconds(10);
    LocalServer s(o);
    const auto readers = three_readers(s.port(), kAnswer, 300'000);
    BlobReader large(s.port(), kAnswer);  // waits for room
    const SmallCalls calls = small_calls(s.port(), std::chrono::milliseconds(250), std::chrono::seconds(2));
    EXPECT_EQ(calls.answered, calls.made);
    EXPECT_LT(calls.worst, std::chrono::seconds(4)) << "a small call waited for the slow readers";
    for (auto& r : readers) r->speed_up();
    for (auto& r : readers) EXPECT_TRUE(r->whole()) << r->got();
    EXPECT_TRUE(large.whole()) << large.got();
    EXPECT_LE(s.server->bound_peak(), o.body_memory + 2 * kAnswer + (64 << 10));
}

// For want of room, answers whose clients take nothing, or a few KB at a
// time, give way to a request that waits, whatever their sockets' buffers:
// of three such clients, as many as it takes (two) are dropped, and the
// request is answered whole. The request comes 0.5 s after the last of
// their answers was made; they are dropped 2 to 2.9 s after they began to
// wait (the README's times), so the request is answered about 2.5 s after
// asking at most, and within 4.5 s on a busy machine under the sanitizers,
// while clients kept until the request timeout (8 s), or buying their time
// at a third of the pace, would hold it for 6.9 s or more. Clients that read
// at a reader's pace (300 KB/s) are never dropped: the request waits for
// them.
TEST(Answers, DripReadersGoForAWaitingRequestSteadyOnesStay) {
    using std::chrono::milliseconds;
    constexpr std::size_t kAnswer = 8 << 20;
    constexpr std::size_t kRequest = 1 << 20;  // large, so it waits; quick to make and read
    const struct {
        const char* what;
        std::size_t rate;  // of the readers holding the bound, until the request has waited `within`
        Buffers buffers;
        int cut;              // of the three, at least
        milliseconds within;  // the request is answered within this of asking
    } cases[] = {
        {"takes nothing, system buffers", kTakesNothing, Buffers::System, 2, milliseconds(4500)},
        {"takes nothing, small window", kTakesNothing, Buffers::Small, 2, milliseconds(4500)},
        {"drip: 8 KB/s, system buffers", 8 << 10, Buffers::System, 2, milliseconds(4500)},
        {"drip: 8 KB/s, small window", 8 << 10, Buffers::Small, 2, milliseconds(4500)},
        {"steady: 300 KB/s", 300'000, Buffers::Small, 0, milliseconds(3500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerOptions o;
        o.body_memory = kAnswer + kAnswer / 2;  // the third answer passes it
        o.request_timeout = std::chrono::seconds(8);
        LocalServer s(o);
        const auto readers = three_readers(s.port(), kAnswer, c.rate, c.buffers);
        eventually([&] { return s.blobs >= 3; }, std::chrono::seconds(10));
        std::this_thread::sleep_for(milliseconds(500));
        const auto asked = std::chrono::steady_clock::now();
        BlobReader full_speed(s.port(), kRequest);
        full_speed.wait_done(c.within);
        const auto waited = std::chrono::steady_clock::now() - asked;
        for (auto& r : readers) r->speed_up();
        EXPECT_TRUE(full_speed.whole()) << full_speed.got();
        int cut = 0;
        for (auto& r : readers) cut += !r->whole();
        if (c.cut == 0) {
            EXPECT_EQ(cut, 0) << "a steady reader was dropped";
        } else {
            EXPECT_LT(waited, c.within) << "it waited for clients that do not read";
            EXPECT_GE(cut, c.cut);
        }
    }
}

// Under pressure, a client that reads at a reader's pace keeps its answer
// whatever its socket's buffers. With the buffers the system gives it, its
// window reopens in steps: 95 KB every 1.5 s at 64 KiB/s, and with larger
// reads the window grows, and steps of several hundred KB come seconds
// apart, so that between steps it seems to take nothing. A receive buffer
// of 4 MiB takes 8 MB at once, then reopens 0.5 MB or more at a time, 8 s
// or more apart at 64 KiB/s (16 s when it reads 1 MiB at a time). Here
// readers from 64 KiB/s to 300 KB/s, reading 16 KiB to 1 MiB at a time,
// hold the bound while another client asks for a large answer again and
// again; none is cut, in two runs.
TEST(Answers, ReadersAtAReadersPaceKeepThemWhateverTheirBuffers) {
    constexpr std::size_t kAnswer = 8 << 20;  // the server's socket takes up to 4 MB of it
    constexpr std::size_t kLarge = 24 << 20;  // a 4 MiB buffer and the server's socket take 12 MB
    const struct {
        std::size_t rate, step;
        Buffers buffers;
        std::size_t answer;
    } readers[] = {
        {64 << 10, 16 << 10, Buffers::Large, kLarge},    {64 << 10, 1 << 20, Buffers::Large, kLarge},
        {64 << 10, 16 << 10, Buffers::System, kAnswer},  {64 << 10, 256 << 10, Buffers::System, kAnswer},
        {80'000, 16 << 10, Buffers::System, kAnswer},    {80'000, 64 << 10, Buffers::System, kAnswer},
        {80'000, 256 << 10, Buffers::System, kAnswer},   {150'000, 16 << 10, Buffers::System, kAnswer},
        {300'000, 16 << 10, Buffers::System, kAnswer},
    };
    std::size_t answers = 0;
    for (const auto& r : readers) answers += r.answer;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ServerOptions o;
        o.body_memory = answers - kAnswer / 2;  // the last reader's answer passes it
        o.request_timeout = std::chrono::seconds(30);  // beyond the steps of a 4 MiB buffer read 1 MiB at a time
        LocalServer s(o);
        std::vector<std::unique_ptr<BlobReader>> clients;
        for (const auto& r : readers) {
            clients.push_back(std::make_unique<BlobReader>(s.port(), r.answer, r.rate, r.buffers, r.step));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::atomic<bool> stop{false};
        std::thread pressing([&] {  // a request waits for room all along
            while (!stop) {
                BlobReader again(s.port(), kAnswer);
                while (!again.done() && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(12));
        stop = true;
        pressing.join();
        for (auto& c : clients) c->speed_up();
        for (std::size_t i = 0; i < std::size(readers); ++i)
            EXPECT_TRUE(clients[i]->whole())
                << readers[i].rate << " B/s, " << readers[i].step << " B at a time"
                << (readers[i].buffers == Buffers::Large ? ", 4 MiB buffer" : "") << ": cut after " << clients[i]->got()
                << " bytes";
    }
}

// An answer whose operation changes something is never made twice: past a
// full bound it is kept (counted as it stands), not let go to be made again,
// and its client gets it whole; small calls go on while its client has not
// read it. One that only reads is let go and made again once there is room.
TEST(Answers, OnlyAnswersThatOnlyReadAreMadeAgain) {
    constexpr std::size_t kAnswer = 8 << 20;
    for (const bool reads_only : {false, true}) {
        SCOPED_TRACE(reads_only ? "only reads" : "changes something");
        std::atomic<int> runs{0};
        ServerOptions o;
        o.body_memory = kAnswer + kAnswer / 2;
        LocalServer s(o, [&](Dispatcher& ops) {
            Operation op{"count", {"n"}, "", false, [&runs](const Array& a) {
                             ++runs;
                             return Value(std::string(static_cast<std::size_t>(a[0].as_int()), 'x'));
                         }};
            op.reads_only = reads_only;
            ops.add(std::move(op));
        });
        const auto readers = three_readers(s.port(), kAnswer, 300'000);
        const int fd = connect_to(s.port());
        ASSERT_TRUE(write_all(fd, int_request("count", kAnswer)));
        eventually([&] { return runs != 0; }, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // not made again while there is no room
        EXPECT_EQ(runs.load(), 1);
        // one that waited for the unread answer would wait for ever
        EXPECT_TRUE(answered(s.port(), std::chrono::milliseconds(5000))) << "a small call waited for an unread answer";
        for (auto& r : readers) r->speed_up();
        EXPECT_TRUE(blob_answered(read_answer(fd), kAnswer));
        EXPECT_EQ(runs.load(), reads_only ? 2 : 1);
        for (auto& r : readers) EXPECT_TRUE(r->whole()) << r->got();
        EXPECT_LE(s.server->bound_peak(), o.body_memory + (reads_only ? 2 : 3) * kAnswer + (64 << 10));
        ::close(fd);
    }
}

// A request whose answer was let go waits for room for its request timeout
// at most (1.5 s), then gets 503 with Retry-After, within 4 s on a busy
// machine under the sanitizers: one that waited for room would wait for the
// readers, for many seconds. The readers holding the bound are not cut for
// it.
TEST(Answers, ALetGoRequestWaitsItsTimeoutAtMost) {
    constexpr std::size_t kAnswer = 8 << 20;
    ServerOptions o;
    o.body_memory = kAnswer + kAnswer / 2;
    o.request_timeout = std::chrono::milliseconds(1500);
    LocalServer s(o);
    const auto readers = three_readers(s.port(), kAnswer, 300'000);
    eventually([&] { return s.blobs >= 3; }, std::chrono::seconds(10));
    const int fd = connect_to(s.port());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(write_all(fd, int_request("blob", 1 << 20)));  // large: let go; quick to make
    const std::string got = read_reply(fd, "no room", std::chrono::seconds(10));
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find("\r\nRetry-After: 1\r\n"), std::string::npos);
    EXPECT_NE(got.find("Server busy: no room for the answer"), std::string::npos);
    EXPECT_GE(waited, std::chrono::milliseconds(1400));
    EXPECT_LT(waited, std::chrono::milliseconds(4000));
    for (auto& r : readers) r->speed_up();
    for (auto& r : readers) EXPECT_TRUE(r->whole()) << r->got();
    ::close(fd);
}
