// A small XML-RPC server for the interop tests: publishes echo(x),
// fail(code, text), slow(ms), span() and quit(status); prints its port on
// stdout; ends on SIGTERM/SIGINT or when its parent dies.
//
//   echo_server [--host H] [--body-limit BYTES] [--max-depth N] [--idle-timeout SECONDS]
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "rpc/errors.h"
#include "rpc/server.h"

int main(int argc, char** argv) {
    // Ends with its parent: a signal when it dies from now on, and no start
    // at all when it died already (handed to the init process).
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (parent == 1 || getppid() != parent) return 0;

    rpc::ServerOptions opt;
    opt.host = "127.0.0.1";
    opt.pass_interval = std::chrono::milliseconds(500);
    opt.stop_signals = {SIGTERM, SIGINT};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--host") opt.host = v;
        else if (k == "--body-limit") opt.body_limit = std::stoull(v);
        else if (k == "--max-depth") opt.max_depth = std::stoi(v);
        else if (k == "--idle-timeout") opt.idle_timeout = std::chrono::seconds(std::stoi(v));
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }

    rpc::Dispatcher ops;
    using rpc::Array;
    using rpc::Value;
    ops.add({"echo", {"x"}, "echo(x) => x\n\nReturns its value unchanged.", false,
                [](const Array& a) { return a[0]; }});
    ops.add({"fail", {"code", "text"}, "Raises Fault(code, text), or a TypeError when code is 0.", false,
                [](const Array& a) -> Value {
                    if (a[0].as_int() == 0) throw rpc::TypeError(a[1].as_string());
                    throw rpc::Fault(static_cast<int>(a[0].as_int()), a[1].as_string());
                }});
    ops.add({"slow", {"ms"}, "Sleeps ms milliseconds, then returns ms.", false, [](const Array& a) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(a[0].as_int()));
                    return a[0];
                }});
    ops.add({"span", {}, "Returns a duration (which cannot be marshalled).", false,
                [](const Array&) { return Value(rpc::Duration(std::chrono::seconds(1))); }});
    ops.add({"quit", {"status"}, "Ends the server with the status, unanswered.", false,
                [](const Array& a) -> Value { throw rpc::SystemExit{static_cast<int>(a[0].as_int())}; }});
    rpc::Server server(opt, ops);
    server.set_pass_hook([parent] {
        if (getppid() != parent) throw rpc::SystemExit{0};
    });

    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    try {
        server.serve_forever();
    } catch (const rpc::SystemExit& e) {
        return e.status;
    }
    return 0;
}
