// The sample job: plays the job runner for one demonstration job. It starts
// the report server in its own process, drives the suite-level events, runs
// the sample chain (demoscript -> democase -> demosub -> 2 x demosection) and
// a test script of its own, prints the suite's counters, has the XML reports
// written into the log directory and stops the server.
//
//   convoy_sim [--logsdir DIR] [--submitter NAME] [--dnsname NAME]
//              [--launcher WORDS] [--sampledir DIR]
//
// Every option has an environment value of the same meaning (in brackets) and
// a default:
//   --logsdir    [LUMO_SAMPLE_LOGSDIR]    "/tmp/new_lumoreport/": the server
//                log "logfile.log" and the report files go there
//   --submitter  [LUMO_SAMPLE_SUBMITTER]  the login name of the running user
//   --dnsname    [LUMO_SAMPLE_DNSNAME]    "kalvo.invalid": the results-database
//                host sent with the suite's results-database settings
//   --launcher   [LUMO_SAMPLE_LAUNCHER]   none: the program that runs each
//                chain program, as blank-separated words (no shell)
//   --sampledir  [LUMO_SAMPLE_DIR]        this program's directory: where the
//                chain programs are (text followed directly by a file name)
// Arguments it does not know are ignored.
//
// Exit status 0 when the whole job ran; 1 when a request failed (the steps
// after it do not run) or when the chain ended with an error (the job runs to
// its end). The server it started is stopped in every case.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lumoreport/samples/lumoclient.h"
#include "lumoreport/samples/samplechain.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/package.h"
#include "rpc/pyfmt.h"

using halq::lumoreport::LumoClient;
using halq::lumoreport::LumoRunner;
namespace samples = halq::lumoreport::samples;

namespace {

const char* const LOGFILENAME = "logfile.log";

struct Settings {
    std::string logsdir = "/tmp/new_lumoreport/";
    std::string submitter;
    std::string dnsname = "kalvo.invalid";
};

std::string login_name() {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
    return "uid" + std::to_string(::geteuid());
}

// The server process to stop when this program is ended by a signal.
volatile std::sig_atomic_t g_server_pid = 0;

extern "C" void on_fatal_signal(int sig) {
    if (g_server_pid > 0) ::kill(static_cast<pid_t>(g_server_pid), SIGTERM);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Stops the server when the job ends early; terminate_server's own failure is
// logged by it and only reported here.
class ServerGuard {
public:
    explicit ServerGuard(LumoRunner& runner) : runner_(runner) {}
    ~ServerGuard() {
        if (!done_) stop();
    }
    void stop() {
        done_ = true;
        g_server_pid = 0;
        try {
            runner_.terminate_server();
        } catch (const std::exception& e) {
            std::cerr << "convoy_sim: the report server could not be stopped: " << e.what() << std::endl;
        }
    }

private:
    LumoRunner& runner_;
    bool done_ = false;
};

rpc::Array packages(std::initializer_list<std::pair<const char*, const char*>> items) {
    rpc::Array out;
    for (auto [name, version] : items) out.emplace_back(rpc::Array{name, version});
    return out;
}

rpc::Struct name_value(const char* name, const char* value) { return {{"name", name}, {"value", value}}; }

rpc::Value result(const char* value) { return rpc::Struct{{"mode", "override"}, {"value", value}}; }

const rpc::Value XREF = rpc::Struct{{"file", "/init/info/file"}, {"line", 30}};

int run_job(const Settings& settings) {
    halq::lumoreport::setup_logger();
    samples::ChainSettings chain = samples::chain_settings();

    LumoRunner runner(settings.logsdir, LOGFILENAME);
    ServerGuard guard(runner);
    auto [server_pid, port, host] = runner.start_server();
    g_server_pid = server_pid;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_fatal_signal);
    std::cerr << "convoy_sim: report server pid " << server_pid << " on " << host << ":" << port << ", log "
              << settings.logsdir << (settings.logsdir.ends_with('/') ? "" : "/") << LOGFILENAME << std::endl;

    LumoClient client(port, host);
    client.connect();

    client.start_testsuite({{"jobname", "job1"}, {"submitter", settings.submitter},
                            {"archivefile", "somedir/somefile.log"}});
    client.add_halq_packages({{"packages", packages({{"Wirelet", "1.1"}, {"lumotest", "1.2"}})}});
    client.set_kalvo({{"dnsname", settings.dnsname},
                      {"post", rpc::Struct{{"status", "aStatus"}, {"cmd", "aCmd"}}},
                      {"bgPost", false},
                      {"attributes", rpc::Array{name_value("input_a", "value_a"), name_value("input_b", "value_b"),
                                                name_value("input_c", "value_c")}}});
    client.start_clean();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    client.set_initinfo({{"script", "aScript"}, {"pargs", "pargs"}});
    client.set_runinfo({{"comment", "aComment"}});
    client.stop_clean();
    client.set_initinfo({{"host", "aHost"},
                         {"params", rpc::Struct{{"cli", "aCli"},
                                                {"errors", "10"},
                                                {"reason", "aReason"},
                                                {"type", "aReportType"},
                                                {"vigil", rpc::Struct{{"alignment", true}, {"traceback", false}}}}}});
    client.set_halq({{"path", "/aPath/"}, {"version", "5.3.0"}, {"packages", packages({{"aPackage", "1.0"}})}});
    client.start_batchrun();

    // The chain builds the first test script inside our batch run; it may
    // fail without stopping the job.
    bool chain_ok = samples::run_children(
        "convoy_sim", {samples::chain_argv(chain, "demoscript", "", "", client._serverport, host)});

    client.start_testscript({{"logfilepath", samples::CONTEXT_LOGFILE}});
    client.set_initinfo({{"script", rpc::Struct{{"version", "1.1"}}}});
    client.start_commonsetup({{"logfilepath", samples::CONTEXT_LOGFILE}});
    client.start_sharedsubpart({{"name", "comsubsec1"}});
    client.stop_sharedsubpart();
    client.stop_commonsetup();
    client.start_testcase({{"tcid", "some_tc_id1"},
                           {"logfilepath", samples::CONTEXT_LOGFILE},
                           {"comment", "starting our beautiful testcase2"}});
    client.set_initinfo({{"name", "initinfo_name"},
                         {"description", "initinfo_description"},
                         {"fwversion", "initinfo_fwversion"},
                         {"hwversion", "initinfo_hwversion"},
                         {"swversion", "initinfo_swversion"},
                         {"tstversion", "initinfo_tstversion"},
                         {"interface", "initinfo_interface"},
                         {"platform", "platform"},
                         {"pargs", "initinfo_pargs"},
                         {"examinee", "initinfo_examinee"},
                         {"logfile", rpc::Struct{{"begin", "55"}, {"size", "10"}}},
                         {"xref", XREF},
                         {"id", rpc::Struct{{"variance", "id_variance"}, {"testplan", "id_testplan"}}}});
    client.set_result({{"result", result("passed")}});
    client.add_ownfield({{"name", "aOwnFieldName"}, {"value", "aSuperValue"}});
    client.start_pretestcasehandler({{"name", "apretestcasehandler"}});
    client.stop_pretestcasehandler();
    client.start_trialpart({{"sectionid", "aTestcaseSection"}, {"logfilepath", samples::CONTEXT_LOGFILE},
                            {"xref", XREF}});
    client.add_checkpoint({{"name", "aTestcaseaCheckpoint"}, {"result", "Pass"}});
    client.add_checkpoint({{"name", "aTestcaseCheckpoint2"}, {"result", "Pass"}});
    client.get_tc_result({{"tcid", "some_tc_id1"}});
    client.stop_trialpart();
    client.stop_testcase();
    client.stop_testscript();
    client.stop_batchrun();

    rpc::Value counters = client.get_summary_detail();
    std::cout << rpc::plain(counters) << "\n" << rpc::type_name(counters.kind()) << std::endl;
    client.set_summary({{"passed", 1}, {"failed", 4}, {"skipped", 1}});
    client.stop_testsuite();
    std::cout << rpc::plain(client.get_summary_detail()) << std::endl;
    client.generate_xml_reports();

    guard.stop();
    std::cerr << "convoy_sim: reports written to " << settings.logsdir << std::endl;
    if (!chain_ok) {
        std::cerr << "convoy_sim: the sample chain ended with an error" << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    std::optional<std::string> launcher, sampledir;
    CLI::App app("Runs one sample job against a report server of its own.", "convoy_sim");
    app.allow_extras();
    app.add_option("--logsdir", settings.logsdir, "Directory of the server log and the report files")
        ->envname("LUMO_SAMPLE_LOGSDIR")
        ->capture_default_str();
    app.add_option("--submitter", settings.submitter, "Submitting user's name (default: your login name)")
        ->envname("LUMO_SAMPLE_SUBMITTER");
    app.add_option("--dnsname", settings.dnsname, "Results-database host sent with the suite's settings")
        ->envname("LUMO_SAMPLE_DNSNAME")
        ->capture_default_str();
    app.add_option("--launcher", launcher, "Program (blank-separated words) that runs each chain program")
        ->envname(samples::LAUNCHER_ENV);
    app.add_option("--sampledir", sampledir, "Directory of the chain programs (default: beside this program)")
        ->envname(samples::SAMPLE_DIR_ENV);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (settings.logsdir.empty()) {
        std::cerr << "convoy_sim: --logsdir must not be empty" << std::endl;
        return 2;
    }
    if (settings.submitter.empty()) settings.submitter = login_name();
    // The chain programs read both settings from their environment.
    if (launcher) ::setenv(samples::LAUNCHER_ENV, launcher->c_str(), 1);
    if (sampledir) ::setenv(samples::SAMPLE_DIR_ENV, sampledir->c_str(), 1);
    return samples::run_sample("convoy_sim", [&] { return run_job(settings); });
}
