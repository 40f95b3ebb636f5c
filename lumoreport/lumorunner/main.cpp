// The stand-alone report server: runs one server in the foreground, in this
// process, on a port the operating system chooses.
//
//   lumorunner -p <port> -d <logsdir> -f <logfilename> [-v]
//
// The port must be given and not 0, yet it is only the first value of the
// shared port: the bound port replaces it and is shown in the log and in the
// process title. Options the parser does not know are ignored.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "halq/log/log.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/package.h"
#include "lumoreport/toplevel/decorators.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace {

// The port text as a decimal integer (blanks around it and a sign allowed).
std::int64_t parse_port(const std::string& text) {
    return rpc::int_of_text(text, "port " + text + " is out of range");
}

int fail(const std::string& message) {
    std::cerr << message << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app;
    app.allow_extras();
    bool verbose = false;
    std::string port_text, logsdir, logfilename;
    app.add_flag("-v,--verbose", verbose, "Increase output verbosity");
    app.add_option("-p,--port", port_text, "Port to be used by the server");
    app.add_option("-d,--logsdir", logsdir, "Path to the logfile directory");
    app.add_option("-f,--logfilename", logfilename, "Filename of the LumoReport log");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    std::int64_t port = 0;
    try {
        if (!port_text.empty()) port = parse_port(port_text);
    } catch (const rpc::PyError& e) {
        return fail(e.class_name() + ": " + e.text());
    }
    if (port == 0) return fail("Port is not provided. Use -p or --port <value>");
    if (logsdir.empty()) return fail("Logs directory path not provided. Use -d or --logsdir <value>");
    if (logfilename.empty()) return fail("Log file name not provided. Use -f or --logfilename <value>");

    try {
        halq::lumoreport::setup_logger(logsdir);
        halq::lumoreport::LumoRunner runner(logsdir, logfilename, verbose, port);
        runner.run_server();
    } catch (const rpc::SystemExit& e) {
        std::fflush(nullptr);
        return e.status;
    } catch (const std::exception& e) {
        return fail(halq::lumoreport::failure_text(e));
    }
    return 0;
}
