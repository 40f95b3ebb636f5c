// Reports made while memory runs out: an allocation that fails at any step
// of making a report ends the request with std::bad_alloc (which the
// transport answers 503), or the report is made whole; an answer or a file is
// never a shorter document, and a report file is the previous one or the
// whole new one, with no temporary file left beside it.
#include <gtest/gtest.h>

#include "tests/unit/halq/log_fixture.h"
#include "tests/unit/support/failing_new.h"
#include "tests/unit/support/runner_fixture.h"
#include "tests/unit/support/sanitizers.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/utils/utils.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

using namespace halq::lumoreport;
using rpc::Struct;
using rpc::Value;

namespace {

using testutil::read_file;

struct ReportMemory : lumotest::RunnerFixture {
    const char* prefix() const override { return "lumo_report_memory_"; }

    static Struct req(Struct more = {}) { return RunnerFixture::req("1", std::move(more)); }
    static Struct res(const char* value) { return Struct{{"result", Struct{{"value", value}}}}; }

    // A small job of two test scripts: common sections, testcases with
    // sections, steps and a subtest, run information and hosts. The batch
    // run is left open.
    void small_job() {
        set_clock([] { return rpc::make_datetime(2016, 3, 1, 10, 15, 7); });
        r->start_testsuite(req({{"jobname", "job"}, {"submitter", "me"}, {"archivefile", "a.zip"}}));
        r->set_initinfo(req({{"image", "img & co"}, {"testbed", "tb1"}, {"host", "alpha"}}));
        r->set_initinfo(req({{"host", "beta"}, {"params", Struct{{"cli", "-x 1"}}}}));
        r->start_batchrun(req());
        for (const char* taskid : {"t1", "t2"}) {
            r->start_testscript(req({{"logfilepath", log}, {"taskid", taskid}}));
            r->start_commonsetup(req({{"logfilepath", log}}));
            r->start_sharedsubpart(req({{"name", "sub1"}}));
            r->stop_sharedsubpart(req(res("passed")));
            r->stop_commonsetup(req(res("passed")));
            for (const char* tcid : {"tc1", "tc2"}) {
                r->start_testcase(req({{"tcid", tcid},
                                       {"logfilepath", log},
                                       {"xref", Struct{{"file", "a/b/run_ports.job"}}},
                                       {"extra", Struct{{"module", "suite.ports"}}}}));
                r->start_trialpart(req({{"sectionid", "s1"}, {"logfilepath", log}}));
                r->start_trialstride(req(
                    {{"id", "a"}, {"index", "1"}, {"name", "a"}, {"logfilepath", log}, {"continue_", false}}));
                r->stop_trialstride(req(res("failed")));
                r->set_runinfo(req({{"diag", "d1"}}));
                r->stop_trialpart(req(res("failed")));
                r->start_subtest(req({{"subtcid", "st"}, {"logfilepath", log}}));
                r->stop_subtest(req(res("passed")));
                r->stop_testcase(req(res("failed")));
            }
            r->stop_testscript(req());
        }
    }

    // A report operation: what it answers and the files it writes.
    struct Report {
        const char* name;
        std::function<Value(LumoRunner&)> make;
        std::vector<std::string> files;  // names in the log directory
    };

    // What a report operation left: its answer (or its error) and its files.
    struct Made {
        std::string answer;
        std::vector<std::string> files;
    };
    Made made_by(const Report& report, const std::optional<Value>& answer, std::exception_ptr error) const {
        Made m;
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const rpc::PyError& e) {
                m.answer = e.class_name() + ": " + e.what();
            }
        } else {
            m.answer = rpc::literal(*answer);
        }
        for (const std::string& f : report.files) m.files.push_back(read_file(dir + "/" + f));
        return m;
    }

    static constexpr const char* kPrevious = "the previous report\n";
    void place_previous_files(const Report& report) const {
        for (const std::string& f : report.files) std::ofstream(dir + "/" + f, std::ios::trunc) << kPrevious;
    }
    int temporary_files() const {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            n += e.path().filename().string().rfind(".lumoreport.", 0) == 0;
        return n;
    }

    // Makes the report with each of its allocations failing in turn (see
    // lumotest::each_failing_allocation) and checks what each run left
    // against the report made without a failure.
    void check_each_allocation_failing(const Report& report) {
        SCOPED_TRACE(report.name);
        const auto run = [&](long n, lumotest::FailedAllocation& failed) {
            place_previous_files(report);
            std::optional<Value> answer;
            std::exception_ptr error;
            failed = lumotest::with_failing_allocation(n, [&] {
                try {
                    answer = report.make(*r);
                } catch (const rpc::PyError&) {
                    error = std::current_exception();
                }
            });
            return failed.bad_alloc ? Made{} : made_by(report, answer, error);
        };
        lumotest::FailedAllocation none;
        const Made whole = run(0, none);
        ASSERT_FALSE(none.bad_alloc);
        lumotest::each_failing_allocation([&](long n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
            lumotest::FailedAllocation failed;
            const Made m = run(n, failed);
            if (failed.bad_alloc) {
                for (std::size_t i = 0; i < report.files.size(); ++i) {
                    const std::string now = read_file(dir + "/" + report.files[i]);
                    EXPECT_TRUE(now == kPrevious || now == whole.files[i])
                        << report.files[i] << " is neither the previous file nor the whole new one ("
                        << now.size() << " bytes, whole " << whole.files[i].size() << ")";
                }
            } else {
                EXPECT_EQ(m.answer, whole.answer);
                for (std::size_t i = 0; i < report.files.size(); ++i)
                    EXPECT_EQ(m.files[i], whole.files[i]) << report.files[i];
            }
            EXPECT_TRUE(failed.ended_the_operation()) << "a failed allocation was made good another way";
            EXPECT_EQ(temporary_files(), 0);
            return failed.reached;
        });
    }
};

// Every report of the server, each with each of its allocations failing in
// turn: the answer is std::bad_alloc or the whole report, each file is the
// previous one or the whole new one.
TEST_F(ReportMemory, EveryReportIsWholeOrFailsWithTheAllocation) {
    small_job();
    // The per-script report is made with the batch run as the context.
    check_each_allocation_failing(
        {"per-script report", [](LumoRunner& r) { return r.generate_script_report(req()); }, {}});
    r->stop_batchrun(req());

    const Report reports[] = {
        {"results details", [](LumoRunner& r) { return r.generate_resultsdetails(1); }, {}},
        {"results summary", [](LumoRunner& r) { return r.generate_resultssummary(); }, {}},
        {"results files", [](LumoRunner& r) { return r.generate_xml_reports(req()); },
         {"ResultsDetails.xml", "ResultsSummary.xml"}},
        {"JUnit report", [](LumoRunner& r) { return r.generate_xunit(Value()); }, {"xunit.xml", "report.html"}},
        {"log view", [this](LumoRunner& r) { return r.generate_html_logs(req({{"file", dir + "/page.html"}})); },
         {"page.html"}},
        {"diagnostics report", [](LumoRunner& r) { return r.generate_diagnostics_report(req()); }, {}},
        {"records per test", [](LumoRunner& r) { return r.get_summary_test(Value()); }, {}},
        {"rerun information", [](LumoRunner& r) { return r.get_rerun_info(Value()); }, {}},
    };
    for (const Report& report : reports) check_each_allocation_failing(report);

    // A character XML cannot hold: the details are refused with its place,
    // found in the tree, whatever allocation fails on the way there.
    r->set_initinfo(req({{"name", "bad \x01"}}));
    for (const Report& report : {reports[0], reports[2]}) check_each_allocation_failing(report);
}

// A job whose results details run to megabytes, made by a server process
// whose address space then allows no new mapping and whose heap has room
// left only for pieces smaller than 4 KiB: both the text and the file fail,
// and the file written before stays as it was.
TEST_F(ReportMemory, WithNoRoomLeftTheDetailsFailAndTheirFileStays) {
    if (lumotest::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
    set_clock([] { return rpc::make_datetime(2016, 3, 1, 10, 15, 7); });
    r->start_testsuite(req({{"jobname", "job"}, {"submitter", "me"}, {"archivefile", "a.zip"}}));
    r->start_batchrun(req());
    r->start_testscript(req({{"logfilepath", log}, {"taskid", "t1"}}));
    for (int i = 0; i < 1000; ++i) {
        r->start_testcase(req({{"tcid", std::to_string(i) + std::string(4000, 'n')}, {"logfilepath", log}}));
        r->stop_testcase(req(res("passed")));
    }
    r->stop_testscript(req());
    r->stop_batchrun(req());
    r->generate_xml_reports(req());
    const std::string before = read_file(dir + "/ResultsDetails.xml");
    ASSERT_GT(before.size(), std::size_t{4} << 20);

    // Outcomes: 0 std::bad_alloc, 1 the whole document, 2 a shorter
    // document, 3 another error.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Small pieces are kept free, apart from each other: only they are
        // left once the heap is taken up in 4 KiB blocks. (Each block is
        // stored where the compiler must keep it.)
        [[maybe_unused]] void* volatile block = nullptr;
        void* volatile pieces[32];
        for (auto& p : pieces) {
            p = std::malloc(1024);
            block = std::malloc(16);
        }
        rlimit lim{};
        ::getrlimit(RLIMIT_AS, &lim);
        lim.rlim_cur = 400;
        if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(99);
        for (void* p = std::malloc(4096); p; p = std::malloc(4096)) block = p;
        for (void* p : pieces) std::free(p);
        int text = 3, file = 3;
        try {
            text = r->generate_resultsdetails(1).as_string() == before ? 1 : 2;
        } catch (const std::bad_alloc&) {
            text = 0;
        } catch (...) {
        }
        try {
            r->generate_xml_reports(req());
            file = 1;
        } catch (const std::bad_alloc&) {
            file = 0;
        } catch (...) {
        }
        ::_exit(text * 10 + file);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the server process ended by signal " << WTERMSIG(status);
    const int outcome = WEXITSTATUS(status);
    EXPECT_LE(outcome / 10, 1) << "results details text: outcome " << outcome / 10;
    EXPECT_LE(outcome % 10, 1) << "results files: outcome " << outcome % 10;
    const std::string after = read_file(dir + "/ResultsDetails.xml");
    EXPECT_TRUE(after == before) << "the file of " << before.size() << " bytes now has " << after.size();
    EXPECT_EQ(temporary_files(), 0);
}

}  // namespace
