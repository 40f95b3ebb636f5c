/*
 * Keeps a process's link to the report server together with two identities, its own and its
 * starter's. create_from_cli turns the arguments into a port and a host name, the constructor
 * checks both and works out the identities, connect() sends the identities, and call() stamps this
 * process's own pair on each struct request. Unusable input ends in rpc::ValueError before the
 * object exists.
 */
#include "lumoreport/samples/lumoclient.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <utility>

#include "rpc/errors.h"

namespace halq::lumoreport {

namespace {

std::uint16_t checked_port(std::int64_t port) {
    // The range is tested before the cast, since narrowing would wrap: 65536 would turn into port
    // 0.
    if (port < 1 || port > 65535)
        throw rpc::ValueError("server port " + std::to_string(port) + " is not in 1..65535");
    return static_cast<std::uint16_t>(port);
}

const std::string& checked_name(const std::string& servername) {
    if (servername.empty()) throw rpc::ValueError("the server name is empty");
    return servername;
}

// A process id or port text: decimal digits only.
std::optional<std::int64_t> parse_decimal(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is no digit, so "80x" leaves p short of end and
    // is refused, as is a number too large for 64 bits. The minus test also catches "-0", which
    // would otherwise pass as 0.
    if (text.empty() || ec != std::errc() || p != end || text[0] == '-') return std::nullopt;
    return value;
}

// The starter's process id: LUMOCLIENT_PARENT_PID when set, else the parent
// process.
std::string starter_pid() {
    const char* env = std::getenv(LumoClient::PARENT_PID_ENV);
    if (env && *env) {
        // A malformed value is an error, not a reason to fall back on getppid(), which could name
        // a launcher in between. An empty value counts as unset.
        auto pid = parse_decimal(env);
        if (!pid || *pid < 1)
            throw rpc::ValueError(std::string(LumoClient::PARENT_PID_ENV) + " is not a process id: " + env);
        // Written anew from the number so that "0042" becomes "42", the form in which the starter
        // gives its own pid.
        return std::to_string(*pid);
    }
    return std::to_string(::getppid());
}

}  // namespace

std::string node_name() {
    struct utsname u{};
    if (::uname(&u) != 0) throw rpc::OSError("uname failed");
    return u.nodename;
}

// Members are initialized in the order the class declares them, so rpc_ reads the stored
// _servername after the move, and parenthost_ copies a finished clienthost_. Keep that order when
// adding members.
LumoClient::LumoClient(std::int64_t port, std::string servername)
    : _serverport(port),
      _servername(std::move(servername)),
      rpc_(checked_name(_servername), checked_port(_serverport)),
      clienthost_(node_name()),
      pid_(std::to_string(::getpid())),
      parenthost_(clienthost_),
      parentpid_(starter_pid()) {}

LumoClient LumoClient::create_from_cli(const std::vector<std::string>& args) {
    CLI::App app;
    app.allow_extras();
    app.set_help_flag();  // "-h" and "--help" belong to the program, not to us
    std::optional<std::string> port_text, servername;
    // With TakeLast a repeated option is no error; the last one on the command line wins.
    app.add_option("--port", port_text)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--servername", servername)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them back to front
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        throw rpc::ValueError(std::string("bad client options: ") + e.what());
    }
    if (!port_text) throw rpc::ValueError("the server port is missing: give --port <port>");
    if (!servername) throw rpc::ValueError("the server name is missing: give --servername <host>");
    auto port = parse_decimal(*port_text);
    if (!port) throw rpc::ValueError("--port must be a port number, not '" + *port_text + "'");
    // The range is left to the constructor: "70000" passes parse_decimal and is refused by
    // checked_port.
    return LumoClient(*port, *servername);
}

LumoClient LumoClient::create_from_cli(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return create_from_cli(args);
}

void LumoClient::connect() { register_client(parenthost_, parentpid_); }

rpc::Value LumoClient::call(const std::string& operation, rpc::Struct kwargs) {
    // kwargs is this call's own copy, so the caller's struct stays as it was.
    kwargs.set("clienthost", clienthost_);
    kwargs.set("pid", pid_);
    return rpc_.call(operation, {rpc::Value(std::move(kwargs))});
}

rpc::Value LumoClient::test_connection() { return rpc_.call("test_connection"); }

rpc::Value LumoClient::register_client(const std::string& parenthost, const std::string& parentpid) {
    return rpc_.call("register_client", {clienthost_, pid_, parenthost, parentpid});
}

rpc::Value LumoClient::stop_client() { return rpc_.call("stop_client", {clienthost_, pid_}); }

}  // namespace halq::lumoreport
