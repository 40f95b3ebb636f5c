// The results-database output: binding the record library, the records built
// from a job, the suite and test settings, the results file and the upload.
#include <gtest/gtest.h>

#include "tests/unit/halq/log_fixture.h"
#include "tests/unit/support/runner_fixture.h"
#include "tests/unit/support/small_stack.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/kalvo/kalvo.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/lumorunner/kalvo.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/testscript/trialstride.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/testsuite/batchrun.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "rpc/codec.h"
#include "rpc/dispatch.h"
#include "rpc/errors.h"
#include "rpc/fdlimit.h"
#include "rpc/pyfmt.h"

using namespace halq::lumoreport;

namespace {

using testutil::read_file;

TEST(KalvoLibraryBinding, BrokenLibrariesCountAsAbsent) {
    struct Row {
        std::string path;
        std::string why;  // part of the reason
    } rows[] = {
        {"/nonexistent/liblumo_halqkalvo.so", "nonexistent"},
        {LACKS_IMPORTER, "call_importer"},
        {LACKS_IMPORTER_START, "start_importer"},
        {REFUSES_INIT, "x"},
    };
    for (const Row& row : rows) {
        std::string why;
        EXPECT_FALSE(load_kalvo_library(row.path, &why)) << row.path;
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
    }
    // The real one, found beside the server library.
    ASSERT_NE(kalvo_library(), nullptr);
    EXPECT_TRUE(LumoRunner::kalvo_available());
}

struct Kalvo : lumotest::RunnerFixture {
    const char* prefix() const override { return "lumo_kalvo_"; }

    void SetUp() override {
        RunnerFixture::SetUp();
        r->register_client("h", "2", "h", "1");
        ::unsetenv("KALVO_IMPORTER");
    }
    void TearDown() override {
        for (const char* name : {"KALVO_IMPORTER", "KALVO_IMPORTER_TIMEOUT", "KALVO_IMPORTERS"}) ::unsetenv(name);
        RunnerFixture::TearDown();
    }
    static rpc::Struct req(rpc::Struct more = {}, const char* pid = "1") {
        rpc::Struct s{{"clienthost", "h"}, {"pid", pid}};
        for (const auto& [k, v] : more) s.set(k, v);
        return s;
    }
    static rpc::Struct result(const char* v) { return rpc::Struct{{"value", v}}; }
    void diag(const char* text) { r->set_runinfo(req({{"diag", text}})); }

    // Writes the importer program (a script) into the job's directory and
    // makes it executable; its path.
    std::string write_importer(const std::string& script) const {
        const std::string path = dir + "/importer.sh";
        std::ofstream(path) << script;
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // generate_kalvo_report as the server answers it: started, then polled
    // until its answer is there. The answer body.
    std::string answer_later(const rpc::Struct& request) {
        rpc::DocumentReader reader;
        auto started = r->published().begin_answer(reader, rpc::write_method_call("generate_kalvo_report", {request}));
        if (const std::string* now = std::get_if<std::string>(&started)) return *now;
        const rpc::PendingAnswer& later = std::get<rpc::PendingAnswer>(started);
        for (;;) {
            if (std::optional<std::string> body = later.poll()) return *body;
            std::this_thread::sleep_for(later.interval);
        }
    }
    // generate_kalvo_report as the server begins it: the answer body at once,
    // or the answer to poll for.
    std::variant<std::string, rpc::PendingAnswer> begin_upload(const rpc::Struct& request) {
        rpc::DocumentReader reader;
        return r->published().begin_answer(reader, rpc::write_method_call("generate_kalvo_report", {request}));
    }
    // The trace lines and the upload line of the server log, from line `from` on.
    std::vector<std::string> traced(std::size_t from) const {
        std::vector<std::string> out;
        const std::vector<std::string> lines = testutil::read_lines(r->_logfile);
        for (std::size_t i = from; i < lines.size(); ++i) {
            const std::string m = testutil::message_of(lines[i]);
            if (m.starts_with("###############") || m.starts_with("Arguments are:") || m.starts_with("Returning") ||
                m.starts_with("Exception") || m.starts_with("Uploading"))
                out.push_back(m);
        }
        return out;
    }
    TestSuite& suite() { return *r->_lumoreport->testsuite(); }

    // One script: a common setup (never a record), testcase tc1 with subtests
    // s1 (variance alpha) and s2 (empty variance) and a section whose steps
    // carry texts, then testcase tc2 with a variance.
    void run_job() {
        r->start_testsuite(req({{"jobname", "nightly"}, {"submitter", "alice"}, {"archivefile", "a.zip"}}));
        r->start_batchrun(req());
        r->start_testscript(req({{"logfilepath", log}, {"taskid", "T1"}}));
        r->start_commonsetup(req({{"logfilepath", log}}));
        r->stop_commonsetup(req({{"result", result("passed")}}));
        r->start_testcase(req({{"tcid", "tc1"}, {"logfilepath", log}, {"pargs", ""}}));
        for (auto [id, variance] : {std::pair{"s1", "alpha"}, std::pair{"s2", ""}}) {
            r->start_subtest(req({{"subtcid", id}, {"logfilepath", log}, {"id", rpc::Struct{{"variance", variance}}}}));
            r->stop_subtest(req({{"result", result("passed")}}));
        }
        r->start_trialpart(req({{"sectionid", "section"}, {"logfilepath", log}}));
        auto step = [&](const char* id) {
            r->start_trialstride(req({{"id", id}, {"index", "1"}, {"logfilepath", log}, {"name", id}, {"continue_", true}}));
        };
        step("A");
        step("A1");
        diag("a1");
        r->stop_trialstride(req());
        diag("a");
        r->stop_trialstride(req());
        step("B");
        diag("b");
        r->stop_trialstride(req());
        diag("s");
        r->stop_trialpart(req({{"result", result("passed")}}));
        r->set_kalvoextra(req({{"input_a", "a"}, {"input_b", "straße"}}));
        r->set_kalvoextra(req({{"input_a", "again"}}));
        r->stop_testcase(req({{"result", result("failed")}}));
        r->start_testcase(req({{"tcid", "tc2"}, {"logfilepath", log}, {"id", rpc::Struct{{"variance", "v"}}}}));
        r->stop_testcase(req());
        r->stop_testscript(req());
        r->stop_batchrun(req());
        r->stop_testsuite(req());
    }
};

TEST_F(Kalvo, OperationsArePublishedWhenTheLibraryLoads) {
    ASSERT_TRUE(LumoRunner::kalvo_available());
    for (const char* name : {"set_kalvoextra", "set_kalvo", "generate_kalvo_report", "generate_kalvo_results",
                             "get_kalvo_resultrecord"})
        EXPECT_NE(r->published().find(name), nullptr) << name;
}

TEST_F(Kalvo, RecordsOfAJob) {
    run_job();
    suite().kalvo()->set_args(rpc::Struct{
        {"attributes", rpc::Array{rpc::Struct{{"name", "aName"}, {"value", "one"}},
                                  rpc::Struct{{"name", "aName"}, {"value", "two"}},
                                  rpc::Struct{{"name", "test_suite"}, {"value", "renamed"}}}}});
    suite().summary()->set_args(rpc::Struct{{"passed", 3}, {"passx", 1}, {"failed", 2}, {"errored", 1},
                                            {"aborted", 0}, {"blocked", 1}, {"skipped", 1}, {"unknown", 4},
                                            {"never_ran", 2}});
    KalvoRecords recs = kalvo_records(*r);
    EXPECT_EQ(recs.global.fields, (rpc::Struct{{"test_suite", "renamed"}, {"aName", "two"}}));

    std::vector<std::string> ids;
    for (const auto& rec : recs.results) ids.push_back(rpc::plain(rec.fields.get("id")));
    EXPECT_EQ(ids, (std::vector<std::string>{"tc1.s1(alpha)", "tc1.s2", "tc1", "tc2"}));
    const rpc::Struct& tc1 = recs.results[2].fields;
    EXPECT_EQ(tc1.size(), 17u);
    EXPECT_EQ(tc1.get("diag"), rpc::Value("a1\na\nb\ns"));
    EXPECT_EQ(tc1.get("result"), rpc::Value("FAILED"));
    EXPECT_EQ(tc1.get("input_a"), rpc::Value("AGAIN"));
    EXPECT_EQ(tc1.get("input_b"), rpc::Value("STRASSE"));
    EXPECT_EQ(tc1.get("pargs"), rpc::Value(""));
    EXPECT_EQ(tc1.get("logfile"), rpc::Value(log));
    EXPECT_TRUE(tc1.get("swversion").is_nil());
    EXPECT_EQ(recs.results[3].fields.size(), 15u);
    EXPECT_EQ(recs.results[3].fields.get("result"), rpc::Value(""));
    EXPECT_EQ(recs.results[0].fields.get("diag"), rpc::Value(""));
    EXPECT_TRUE(std::regex_match(rpc::plain(tc1.get("starttime")), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

    const rpc::Struct& s = recs.summary.fields;
    EXPECT_EQ(s.size(), 19u);
    const std::pair<const char*, int> counts[] = {{"num_scripts", 9}, {"num_successes", 4}, {"num_failures", 2},
                                                  {"num_aborted", 0}, {"num_never_ran", 1}, {"num_crashes", 1},
                                                  {"num_skipped", 1}, {"num_pauses", 0},    {"num_reloads", 0}};
    for (const auto& [k, n] : counts) EXPECT_EQ(s.get(k), rpc::Value(n)) << k;
    EXPECT_EQ(s.get("halq_user"), rpc::Value("alice"));
    EXPECT_EQ(s.get("submitter"), rpc::Value("alice"));
    EXPECT_EQ(s.get("suite_file_name"), rpc::Value("nightly"));
    EXPECT_EQ(s.get("arch_file"), rpc::Value("a.zip"));
    EXPECT_TRUE(std::regex_match(rpc::plain(s.get("end_time")),
                                 std::regex(R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d\d-\d\d \d\d:\d\d:\d\d)")));

    // Only testcases and subtests have result records.
    EXPECT_THROW(kalvo_resultrecord(r->_lumoreport->testsuite()), rpc::TypeError);
    EXPECT_THROW(r->get_kalvo_resultrecord("tc1"), rpc::TypeError);
}

TEST_F(Kalvo, SuiteWithoutStopTimeHasNoSummaryRecord) {
    r->start_testsuite(req({{"jobname", "j"}, {"submitter", ""}, {"archivefile", "a"}}));
    EXPECT_THROW(kalvo_records(*r), rpc::PyError);
}

TEST_F(Kalvo, SettingsReachTheSuiteFromAnywhereInsideIt) {
    r->start_testsuite(req({{"jobname", "j"}, {"submitter", "me"}, {"archivefile", "a"}}));
    r->start_batchrun(req());
    r->start_testscript(req({{"logfilepath", log}, {"taskid", "T"}}));
    r->start_testcase(req({{"tcid", "tc"}, {"logfilepath", log}}));
    r->start_trialpart(req({{"sectionid", "section"}, {"logfilepath", log}}));
    r->set_kalvo(req({{"dnsname", "aDnsName"}, {"bgPost", false}}));
    EXPECT_EQ(suite().kalvo()->value("dnsname"), rpc::Value("aDnsName"));
    // A child client with nothing open speaks from its parent's context.
    r->set_kalvo(req({{"dnsname", "fromChild"}}, "2"));
    EXPECT_EQ(suite().kalvo()->value("dnsname"), rpc::Value("fromChild"));
    // Extra attributes only on a testcase or subtest on top.
    EXPECT_THROW(r->set_kalvoextra(req({{"x", "y"}})), InvalidOperationError);
    EXPECT_THROW(r->set_kalvo(rpc::Struct{{"pid", "1"}}), rpc::PyError);  // no clienthost
}

TEST_F(Kalvo, NoSuiteAboveIsAnInvalidRequest) {
    try {
        r->set_kalvo(req({{"dnsname", "x"}}));
        FAIL() << "accepted";
    } catch (const InvalidOperationError& e) {
        EXPECT_NE(std::string(e.what()).find("INVALID_OPERATION. Cannot ' set kalvo ' in None."), std::string::npos)
            << e.what();
    }
    r->set_mode(rpc::Struct{{"mode", "lenient"}});
    EXPECT_TRUE(r->set_kalvo(req({{"dnsname", "x"}})).is_nil());
    EXPECT_TRUE(r->set_kalvoextra(req({{"x", "y"}})).is_nil());
    EXPECT_NE(read_file(dir + "/server.log").find("Cannot ' set custom kalvo attributes ' in None."),
              std::string::npos);
}

TEST_F(Kalvo, ResultsFileNames) {
    run_job();
    struct Row {
        rpc::Value request;
        std::string file;
    } rows[] = {
        {rpc::Struct{}, "kalvo.results"},
        {rpc::Struct{{"filename", "myrun"}, {"dns", "ignored"}}, "myrun.results"},
        {rpc::Struct{{"filename", ""}}, ".results"},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(r->generate_kalvo_report(row.request).is_nil());
        const std::string text = read_file(dir + "/" + row.file);
        EXPECT_EQ(text.rfind("{\"record\": \"global\", \"fields\": {\"test_suite\": \"nightly\"}}\n", 0), 0u) << text;
        EXPECT_NE(text.find("\"diag\": \"a1\\na\\nb\\ns\""), std::string::npos);
        EXPECT_NE(text.find("{\"record\": \"summary\""), std::string::npos);
    }
    EXPECT_THROW(r->generate_kalvo_report(rpc::Struct{{"filename", "../up"}}), rpc::ValueError);
    EXPECT_FALSE(std::filesystem::exists(dir + "/../up.results"));
    EXPECT_THROW(r->generate_kalvo_report(rpc::Value()), rpc::AttributeError);
}

// The file is named by text only: any other name is refused and no file is written.
TEST_F(Kalvo, ResultsFileNamesThatAreNotTextAreRefused) {
    run_job();
    for (const rpc::Value& name : {rpc::Value(), rpc::Value(5), rpc::Value(rpc::Array{"a"})}) {
        SCOPED_TRACE(rpc::literal(name));
        try {
            r->generate_kalvo_report(rpc::Struct{{"filename", name}});
            ADD_FAILURE() << "accepted";
        } catch (const rpc::PyError& e) {
            EXPECT_EQ(e.class_name(), "TypeMismatchError");
            EXPECT_NE(e.text().find("for filename"), std::string::npos) << e.text();
        }
        EXPECT_FALSE(std::filesystem::exists(dir + "/None.results"));
        EXPECT_FALSE(std::filesystem::exists(dir + "/5.results"));
    }
}

TEST_F(Kalvo, UploadRunsTheImporterWithAnArgumentVector) {
    run_job();
    suite().kalvo()->set_args(rpc::Struct{{"dnsname", "aDnsName"}});
    const std::string importer = write_importer("#!/bin/sh\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + dir + "/args\n"
                               "printf '%s' \"$KALVO_API_TOKEN\" > " + dir + "/token\n"
                               "exit $(cat " + dir + "/status 2>/dev/null || echo 0)\n");
    const rpc::Struct post{{"clienthost", "h"}, {"pid", "1"}, {"post", true}, {"retries", 3}, {"api_token", "s3cret"}};

    // Without an importer setting the upload fails, the file stays.
    EXPECT_EQ(r->generate_kalvo_report(post), rpc::Value(false));
    EXPECT_TRUE(std::filesystem::exists(dir + "/kalvo.results"));

    ::setenv("KALVO_IMPORTER", importer.c_str(), 1);
    EXPECT_EQ(r->generate_kalvo_report(post), rpc::Value(true));
    EXPECT_EQ(read_file(dir + "/args"), "--results-file=" + dir + "/kalvo.results\n--dns=aDnsName\n--user=alice\n"
                                    "--retries=3\n");
    EXPECT_EQ(read_file(dir + "/token"), "s3cret");  // in the environment, never on the command line
    EXPECT_NE(read_file(dir + "/server.log").find("Uploading results to KALVO. Might take some time..."),
              std::string::npos);

    // Client texts are single arguments: nothing is interpreted.
    rpc::Struct odd = post;
    odd.set("dns", "db; touch " + dir + "/pwned");
    odd.set("kalvo_user", "$(id)");
    odd.set("folder", "f");
    EXPECT_EQ(r->generate_kalvo_report(odd), rpc::Value(true));
    EXPECT_EQ(read_file(dir + "/args"), "--results-file=" + dir + "/kalvo.results\n--dns=db; touch " + dir +
                                        "/pwned\n--user=$(id)\n--folder=f\n--retries=3\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));

    // A failing importer, or an option name that could act as something else: False.
    std::ofstream(dir + "/status") << "3";
    EXPECT_EQ(r->generate_kalvo_report(post), rpc::Value(false));
    std::filesystem::remove(dir + "/status");
    rpc::Struct bad = post;
    bad.set("x=1 --evil", "v");
    EXPECT_EQ(r->generate_kalvo_report(bad), rpc::Value(false));
    ::unsetenv("KALVO_IMPORTER");
}

// The importer starts with nothing of the server: standard input, output and
// error only, whatever the server holds open (a listening socket and files
// that are not close-on-exec), and the descriptor limit the server was
// started with, not the one it raised for its connections.
TEST_F(Kalvo, TheImporterStartsWithNothingOfTheServer) {
    run_job();
    suite().kalvo()->set_args(rpc::Struct{{"dnsname", "db"}});
    rlimit start{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
    if (start.rlim_max < 400) GTEST_SKIP() << "hard descriptor limit too low";
    rlimit lowered = start;
    lowered.rlim_cur = 300;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    rpc::raise_descriptor_limit();  // as the server program does when it starts
    ASSERT_EQ(rpc::inherited_descriptor_limit().rlim_cur, 300u);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const int file = ::open("/dev/null", O_RDONLY);
    const int high = ::dup2(file, 350);  // above the limit handed on
    ASSERT_TRUE(listener >= 0 && file >= 0 && high == 350);

    const std::string importer = write_importer("#!/bin/sh\n"
                               "ls /proc/self/fd | tr '\\n' ' ' > " + dir + "/fds\n"
                               "ulimit -Sn > " + dir + "/limit\n"
                               "sed -n 's/^SigIgn:\\t//p' /proc/self/status > " + dir + "/ignored\n");
    ::setenv("KALVO_IMPORTER", importer.c_str(), 1);
    const auto pipe_action = std::signal(SIGPIPE, SIG_IGN);  // as the server ignores it
    const rpc::Value answer = r->generate_kalvo_report(rpc::Struct{{"clienthost", "h"}, {"pid", "1"}, {"post", true}});
    std::signal(SIGPIPE, pipe_action);
    ::unsetenv("KALVO_IMPORTER");
    ::close(high);
    ::close(file);
    ::close(listener);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    ::setrlimit(RLIMIT_NOFILE, &start);

    EXPECT_EQ(answer, rpc::Value(true));
    EXPECT_EQ(read_file(dir + "/fds"), "0 1 2 3 ");  // 3: the listing's own
    EXPECT_EQ(read_file(dir + "/limit"), "300\n");
    const std::uint64_t ignored = std::stoull(read_file(dir + "/ignored"), nullptr, 16);
    EXPECT_EQ(ignored & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored in the importer";
    EXPECT_EQ(now.rlim_cur, start.rlim_max);  // the server keeps its own
}

// An importer that outlives its time is ended with everything it started:
// the upload answers false and no process of it is left running.
// Both forms: waited for in the call, and answered later by the server.
TEST_F(Kalvo, ATimedOutImporterLeavesNoProcessBehind) {
    run_job();
    suite().kalvo()->set_args(rpc::Struct{{"dnsname", "db"}});
    const std::string importer = write_importer("#!/bin/sh\n"
                                                "sleep 30 &\n"
                                                "echo $! > " + dir + "/child.tmp && mv " + dir + "/child.tmp " + dir + "/child\n"
                                                "wait\n");
    const rpc::Struct post{{"clienthost", "h"}, {"pid", "1"}, {"post", true}};
    const std::pair<const char*, std::function<rpc::Value()>> forms[] = {
        {"in the call", [&] { return r->generate_kalvo_report(post); }},
        {"later", [&] { return rpc::Value(answer_later(post) == rpc::write_response(true)); }},
    };
    for (const auto& [form, upload] : forms) {
        SCOPED_TRACE(form);
        std::filesystem::remove(dir + "/child");
        ::setenv("KALVO_IMPORTER", importer.c_str(), 1);
        ::setenv("KALVO_IMPORTER_TIMEOUT", "2", 1);  // time to write the child's pid on a busy machine
        const rpc::Value answer = upload();
        ::unsetenv("KALVO_IMPORTER");
        ::unsetenv("KALVO_IMPORTER_TIMEOUT");
        EXPECT_EQ(answer, rpc::Value(false));
        const std::string child = read_file(dir + "/child");
        ASSERT_FALSE(child.empty());
        // A killed process lingers as a zombie until whoever adopted it reaps it:
        // running means present and not in state Z.
        const auto running = [&] {
            std::ifstream stat("/proc/" + std::to_string(std::stoi(child)) + "/stat");
            std::string pid, name, state;
            return stat >> pid >> name >> state && state != "Z";
        };
        for (int i = 0; i < 500 && running(); ++i) ::usleep(10'000);
        EXPECT_FALSE(running()) << "the importer's child " << child << " is still running";
        if (running()) ::kill(std::stoi(child), SIGKILL);
    }
}

// The server's form of the upload returns once the importer is started:
// the importer below ends only when the test lets it, after the start has
// returned. The call's opening trace lines and the upload line are written
// at the start, the closing ones with the answer.
TEST_F(Kalvo, TheServerAnswersTheUploadWhenTheImporterEnds) {
    run_job();
    const std::string importer = write_importer("#!/bin/sh\n"
                               ": > " + dir + "/started\n"
                               "while [ ! -e " + dir + "/go ]; do sleep 0.02; done\n");
    ::setenv("KALVO_IMPORTER", importer.c_str(), 1);
    ::setenv("KALVO_IMPORTER_TIMEOUT", "60", 1);  // a start that waits for the importer fails after this
    const std::size_t before = testutil::read_lines(r->_logfile).size();
    const rpc::Struct post{{"clienthost", "h"}, {"pid", "1"}, {"post", true}};
    rpc::DocumentReader reader;
    auto started = r->published().begin_answer(reader, rpc::write_method_call("generate_kalvo_report", {post}));
    ::unsetenv("KALVO_IMPORTER");
    ::unsetenv("KALVO_IMPORTER_TIMEOUT");
    ASSERT_TRUE(std::holds_alternative<rpc::PendingAnswer>(started)) << std::get<std::string>(started);
    const rpc::PendingAnswer& later = std::get<rpc::PendingAnswer>(started);

    const std::string enter = "############### Entering generate_kalvo_report ###############";
    const std::string args = "Arguments are: (" + r->server_text() + ", " + rpc::literal(post) + "), {}";
    const std::string upload = "Uploading results to KALVO. Might take some time...";
    EXPECT_EQ(traced(before), (std::vector<std::string>{enter, args, upload}));
    EXPECT_TRUE(std::filesystem::exists(dir + "/kalvo.results"));
    for (int i = 0; i < 500 && !std::filesystem::exists(dir + "/started"); ++i) ::usleep(10'000);
    EXPECT_EQ(later.poll(), std::nullopt);  // the importer waits for "go"

    std::ofstream(dir + "/go").close();
    std::optional<std::string> body;
    for (int i = 0; i < 1000 && !(body = later.poll()); ++i) std::this_thread::sleep_for(later.interval);
    EXPECT_EQ(body, rpc::write_response(true));
    EXPECT_EQ(traced(before), (std::vector<std::string>{enter, args, upload, "Returning True",
                                                        "############### Exiting generate_kalvo_report  ###############"}));
}

// Whatever the importer does, both forms of the upload end alike: the
// library's call_importer and its start_importer then check_importer fail
// with the same text, and the server's answer is the same in the call and
// later. A value that cannot be passed fails before any program starts.
TEST_F(Kalvo, BothFormsOfTheUploadEndAlike) {
    run_job();
    const KalvoLibrary* lib = kalvo_library();
    ASSERT_NE(lib, nullptr);
    struct Row {
        const char* script;   // nullptr: no importer set
        const char* timeout;  // nullptr: the default
        rpc::Struct named;
        std::string outcome;  // "" for success
        bool runs;
    } rows[] = {
        {"exit 0", nullptr, {}, "", true},
        {"exit 3", nullptr, {}, "RuntimeError: the importer failed with status 3", true},
        {"kill -9 $$", nullptr, {}, "RuntimeError: the importer ended by signal 9", true},
        {"sleep 5", "0.3", {}, "RuntimeError: the importer did not finish within 0.3 seconds", true},
        {"exit 0", "-1", {}, "ValueError: KALVO_IMPORTER_TIMEOUT must be a positive number of seconds", false},
        {"exit 0", nullptr, {{"x=1", "v"}},
         "ValueError: importer option names are letters, digits and underscores: 'x=1'", false},
        {nullptr, nullptr, {}, "RuntimeError: no importer program: set KALVO_IMPORTER to its absolute path", false},
    };
    const std::string importer = dir + "/importer.sh";
    const std::string results = dir + "/kalvo.results";
    const auto outcome = [&](const std::function<void()>& upload) -> std::string {
        std::filesystem::remove(dir + "/ran");
        try {
            upload();
            return "";
        } catch (const rpc::PyError& e) {
            return e.class_name() + ": " + e.text();
        }
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.outcome);
        if (row.script) {
            write_importer("#!/bin/sh\n: > " + dir + "/ran\n" + row.script + "\n");
            ::setenv("KALVO_IMPORTER", importer.c_str(), 1);
        }
        if (row.timeout) ::setenv("KALVO_IMPORTER_TIMEOUT", row.timeout, 1);
        const rpc::Value nil;
        EXPECT_EQ(outcome([&] { lib->call_importer(results, nil, nil, nil, nil, nil, nil, row.named); }), row.outcome);
        EXPECT_EQ(std::filesystem::exists(dir + "/ran"), row.runs);
        EXPECT_EQ(outcome([&] {
                      const halq::norvik::kalvo::ImporterRun run =
                          lib->start_importer(results, nil, nil, nil, nil, nil, nil, row.named);
                      while (!lib->check_importer(run)) ::usleep(20'000);
                  }),
                  row.outcome);
        EXPECT_EQ(std::filesystem::exists(dir + "/ran"), row.runs);

        rpc::Struct post{{"clienthost", "h"}, {"pid", "1"}, {"post", true}};
        for (const auto& [k, v] : row.named) post.set(k, v);
        const rpc::Value answer(row.outcome.empty());
        EXPECT_EQ(r->generate_kalvo_report(post), answer);
        EXPECT_EQ(answer_later(post), rpc::write_response(answer));
        ::unsetenv("KALVO_IMPORTER");
        ::unsetenv("KALVO_IMPORTER_TIMEOUT");
    }
}

// At most KALVO_IMPORTERS importers run at once. Further uploads wait their
// turn without holding the server up, start in the order they came and are
// answered and traced as if alone. They are polled last to first, so that an
// upload jumping the line would show. Each importer's time counts from its
// own start: the last two wait three rounds of 1 s in line, longer than the
// 2.5 s their importers may run (each needs 1 s, and room on a busy machine).
TEST_F(Kalvo, UploadsTakeTurnsAtTheImporter) {
    run_job();
    const std::string importer = write_importer("#!/bin/sh\n"
                               "for a; do case $a in --tag=*) t=${a#--tag=};; esac; done\n"
                               "echo \"start $t\" >> " + dir + "/events\n"
                               "sleep 1\n"
                               "echo \"stop $t\" >> " + dir + "/events\n");
    ::setenv("KALVO_IMPORTER", importer.c_str(), 1);
    ::setenv("KALVO_IMPORTERS", "2", 1);
    ::setenv("KALVO_IMPORTER_TIMEOUT", "2.5", 1);
    const std::size_t before = testutil::read_lines(r->_logfile).size();
    const auto count = [&](const std::string& line) { return std::ranges::count(traced(before), line); };

    constexpr int kUploads = 8;
    std::vector<rpc::PendingAnswer> pending;
    for (int i = 0; i < kUploads; ++i) {
        auto started = begin_upload(req({{"post", true}, {"tag", i}}));
        ASSERT_TRUE(std::holds_alternative<rpc::PendingAnswer>(started)) << std::get<std::string>(started);
        pending.push_back(std::move(std::get<rpc::PendingAnswer>(started)));
    }
    // Each call is traced and announced when it comes.
    EXPECT_EQ(count("############### Entering generate_kalvo_report ###############"), kUploads);
    EXPECT_EQ(count("Uploading results to KALVO. Might take some time..."), kUploads);
    EXPECT_EQ(count("Returning True"), 0);

    std::vector<std::optional<std::string>> answers(kUploads);
    const auto unanswered = [&] { return std::ranges::any_of(answers, [](const auto& a) { return !a; }); };
    for (int round = 0; round < 1500 && unanswered(); ++round) {
        for (int i = kUploads - 1; i >= 0; --i)
            if (!answers[i]) answers[i] = pending[i].poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < kUploads; ++i) EXPECT_EQ(answers[i], rpc::write_response(true)) << "upload " << i;
    EXPECT_EQ(count("Returning True"), kUploads);

    // The importers' own record: at most two at once, and each started before
    // any importer of a later upload ended (importers started together may
    // write their lines in either order).
    const std::vector<std::string> events = testutil::read_lines(dir + "/events");
    ASSERT_EQ(events.size(), 2u * kUploads);
    int running = 0, most = 0;
    std::vector<std::size_t> start(kUploads), stop(kUploads);
    for (std::size_t at = 0; at < events.size(); ++at) {
        const int tag = std::stoi(events[at].substr(events[at].find(' ') + 1));
        if (events[at].starts_with("start ")) {
            start[tag] = at;
            most = std::max(most, ++running);
        } else {
            stop[tag] = at;
            --running;
        }
    }
    EXPECT_EQ(most, 2);
    for (int i = 0; i < kUploads; ++i)
        for (int later = i + 1; later < kUploads; ++later)
            EXPECT_LT(start[i], stop[later]) << "upload " << later << " ran before upload " << i << " started";
}

// However an upload ends, its slot goes to the next in line. With one
// importer at a time, an upload waits behind a holder and before a quick
// one, and fails, runs out of time, cannot start (an option name refused at
// its start), or is dropped unanswered (as when the server stops) while it
// waits or while its importer runs. A slot or a place kept by it would leave
// the quick upload waiting for ever. (The importers wait for the test's
// word at most 10 s, so that a failing test leaves none behind.)
TEST_F(Kalvo, AnUploadGivesItsSlotBackHoweverItEnds) {
    run_job();
    const std::string importer = write_importer("#!/bin/sh\n"
                               "for a; do case $a in --mode=*) m=${a#--mode=};; esac; done\n"
                               "echo $$ > " + dir + "/$m.pid\n"
                               "wait_for() { i=0; while [ ! -e " + dir + "/$1 ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done; }\n"
                               "case $m in\n"
                               "  hold) wait_for go ;;\n"
                               "  fail) exit 3 ;;\n"
                               "  slow) sleep 5 ;;\n"
                               "  stuck) wait_for release ;;\n"
                               "esac\n");
    ::setenv("KALVO_IMPORTER", importer.c_str(), 1);
    ::setenv("KALVO_IMPORTERS", "1", 1);
    ::setenv("KALVO_IMPORTER_TIMEOUT", "2", 1);  // the slow one runs out; the others have room on a busy machine

    enum class Drop { Never, Waiting, Running };
    struct Row {
        const char* how;
        rpc::Struct middle;  // what the middle upload sends beside post
        Drop drop;
    } rows[] = {
        {"fails", {{"mode", "fail"}}, Drop::Never},
        {"runs out of time", {{"mode", "slow"}}, Drop::Never},
        {"cannot start", {{"mode", "never"}, {"x=1", "v"}}, Drop::Never},
        {"is dropped waiting", {{"mode", "stuck"}}, Drop::Waiting},
        {"is dropped running", {{"mode", "stuck"}}, Drop::Running},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        for (const char* f : {"go", "release", "hold.pid", "stuck.pid", "quick.pid", "never.pid"})
            std::filesystem::remove(dir + "/" + f);
        rpc::Struct middle{{"post", true}};
        for (const auto& [k, v] : row.middle) middle.set(k, v);
        std::optional<rpc::PendingAnswer> pending[3];  // holder, middle, quick
        const rpc::Struct uploads[3] = {req({{"post", true}, {"mode", "hold"}}), req(middle),
                                        req({{"post", true}, {"mode", "quick"}})};
        for (int i = 0; i < 3; ++i) {
            auto started = begin_upload(uploads[i]);
            ASSERT_TRUE(std::holds_alternative<rpc::PendingAnswer>(started)) << std::get<std::string>(started);
            pending[i].emplace(std::move(std::get<rpc::PendingAnswer>(started)));
        }
        EXPECT_EQ(pending[1]->poll(), std::nullopt);
        EXPECT_EQ(pending[2]->poll(), std::nullopt);
        if (row.drop == Drop::Waiting) pending[1].reset();
        std::ofstream(dir + "/go").close();

        std::optional<std::string> answers[3];
        const auto open = [&](int i) { return pending[i] && !answers[i]; };
        for (int round = 0; round < 500 && (open(0) || open(1) || open(2)); ++round) {
            for (int i = 0; i < 3; ++i)
                if (open(i)) answers[i] = pending[i]->poll();
            if (row.drop == Drop::Running && pending[1] && std::filesystem::exists(dir + "/stuck.pid"))
                pending[1].reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(answers[0], rpc::write_response(true));
        EXPECT_EQ(answers[1], row.drop == Drop::Never ? std::optional(rpc::write_response(false)) : std::nullopt);
        EXPECT_EQ(answers[2], rpc::write_response(true));
        EXPECT_TRUE(std::filesystem::exists(dir + "/quick.pid"));
        EXPECT_FALSE(std::filesystem::exists(dir + "/never.pid"));
        EXPECT_EQ(std::filesystem::exists(dir + "/stuck.pid"), row.drop == Drop::Running);
        if (row.drop == Drop::Running) {  // a dropped upload leaves its importer to end by itself
            std::ofstream(dir + "/release").close();
            ::waitpid(std::stoi(read_file(dir + "/stuck.pid")), nullptr, 0);
        }
    }
}

// KALVO_IMPORTERS is a positive whole number, 4 when unset or empty. Any
// other value is refused, and an upload then fails in both forms without
// running the importer (the server's form answers at once).
TEST_F(Kalvo, TheImporterLimitSetting) {
    run_job();
    const std::string importer = write_importer("#!/bin/sh\n: > " + dir + "/ran\n");
    ::setenv("KALVO_IMPORTER", importer.c_str(), 1);
    struct Row {
        const char* value;  // nullptr: unset
        std::size_t limit;  // 0: refused
    } rows[] = {
        {nullptr, 4}, {"", 4},   {"1", 1},    {"16", 16},  {"0", 0},
        {"-2", 0},    {"two", 0}, {"2.5", 0}, {"3 ", 0},   {"99999999999999999999", 0},
    };
    const rpc::Struct post{{"clienthost", "h"}, {"pid", "1"}, {"post", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "unset");
        if (row.value)
            ::setenv("KALVO_IMPORTERS", row.value, 1);
        else
            ::unsetenv("KALVO_IMPORTERS");
        if (row.limit) {
            EXPECT_EQ(kalvo_importer_limit(), row.limit);
            continue;
        }
        try {
            kalvo_importer_limit();
            ADD_FAILURE() << "accepted";
        } catch (const rpc::ValueError& e) {
            EXPECT_EQ(e.text(), "KALVO_IMPORTERS must be a positive whole number of importers");
        }
        EXPECT_EQ(r->generate_kalvo_report(post), rpc::Value(false));
        const auto started = begin_upload(post);  // answered at once
        EXPECT_EQ(std::get_if<std::string>(&started) ? std::get<std::string>(started) : "later",
                  rpc::write_response(false));
        EXPECT_FALSE(std::filesystem::exists(dir + "/ran"));
    }
}

// Steps nested far deeper than requests may open them (grafted directly):
// their texts are collected depth first without a call per level.
TEST_F(Kalvo, DeepStepsGiveTheirTextsInOrder) {
    run_job();
    auto* tc1 = static_cast<TrialVerdict*>(suite().batchrun()->testscripts()[0]->list("testcases")[0].get());
    LumoReportElement* holder = tc1->list("sections")[0]->list("trialstrides")[1].get();  // step B
    for (int i = 0; i < 30000; ++i) {
        TrialStride* step = strides::add(*holder, {{"id", "x"}, {"index", "1"}, {"name", "x"}, {"continue_", false}});
        if (i == 0) step->runinfo()->set_args({{"diag", "top"}});
        holder = step;
    }
    static_cast<TrialStride*>(holder)->runinfo()->set_args({{"diag", "deep"}});
    lumotest::on_small_stack(
        [&] {
            const KalvoRecords recs = kalvo_records(*r);
            EXPECT_EQ(recs.results[2].fields.get("diag"), rpc::Value("a1\na\ndeep\ntop\nb\ns"));
        },
        256 << 10);
}

}  // namespace
