// The transport under load: publishes start_testcase(request) as a no-op
// answering nil (the figure compared with Python's SimpleXMLRPCServer
// answering the same request). Prints its port; ends on SIGTERM/SIGINT.
#include <csignal>
#include <cstdio>

#include "rpc/server.h"

int main() {
    rpc::ServerOptions opt;
    opt.host = "127.0.0.1";
    opt.stop_signals = {SIGTERM, SIGINT};
    rpc::Server server(opt);
    server.add({"start_testcase", {"request"}, "", false, [](const rpc::Array&) { return rpc::Value(); }});
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    server.serve_forever();
    return 0;
}
