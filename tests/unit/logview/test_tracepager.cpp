// The log-view page: what it collects from the report tree and the log files,
// how it reads log windows, its verdict and totals, and the rendered page.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "lumoreport/infra.h"
#include "lumoreport/initinfo/initinfo.h"
#include "lumoreport/logview/tracepager.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/testscript/sharedsubpart.h"
#include "lumoreport/testscript/subtrialverdict.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscript/trialstride.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/testscriptinitinfo/testscriptinitinfo.h"
#include "lumoreport/testsuite/batchrun.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/utils/utils.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

using namespace halq::lumoreport;
using namespace halq::lumoreport::tracepager;
namespace fs = std::filesystem;

namespace {

// A fresh folder for log files, removed afterwards.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tracepager-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// Appends text to a log file and gives the log file element that window.
void log_window(LumoReportElement& logfile, const std::string& path, const std::string& text) {
    const std::int64_t begin = fs::exists(path) ? static_cast<std::int64_t>(fs::file_size(path)) : 0;
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
    logfile.set_args({{"filepath", path}, {"begin", begin}, {"size", static_cast<std::int64_t>(text.size())}});
}

// A one-section element holding a log window, for the window tests.
std::unique_ptr<TrialPart> section_with_window(const std::string& path, rpc::Value begin, rpc::Value size) {
    // Set as held, bypassing the checks on arrival: the view also meets
    // windows that no request could have made.
    auto s = std::make_unique<TrialPart>("section");
    s->logfile()->set_value("filepath", path);
    s->logfile()->set_attr("begin", std::move(begin));
    s->logfile()->set_attr("size", std::move(size));
    return s;
}

// A whole run: one script with a common setup (one shared subsection), a
// common verify (not on the page), two testcases (the first with two
// sections, a step and a subtest) and a common cleanup without subsections;
// then a second script with nothing in it. Every listed section writes a
// distinct text into the script's log file.
struct JobRun {
    TempDir dir;
    std::string log = dir.file("alpha.log");
    TestSuite suite;
    BatchRun* br = suite.batchrun();
    TestScript* script = nullptr;
    TrialVerdict* tc1 = nullptr;
    TrialPart* setup = nullptr;

    JobRun() {
        br->set_parent(&suite);
        script = static_cast<TestScript*>(br->add_testscript(std::make_unique<TestScript>(log), "task-1"));
        script->set_parent(br);
        script->initinfo()->set_args({{"script", rpc::Struct{{"name", "alpha.py"}}}});

        TrialPart* cs = script->add_trialpart({{"sectionid", "commonSetup"}});
        SharedSubPart* sub = cs->add_sharedsubpart({{"name", "load_config"}});
        log_window(*sub->logfile(), log, "config loaded\n");
        sub->result()->set_args({{"value", "passed"}});
        cs->result()->set_args({{"value", "passed"}});

        TrialPart* cv = script->add_trialpart({{"sectionid", "commonVerify"}});
        log_window(*cv->logfile(), log, "VERIFY TEXT\n");

        tc1 = script->add_testcase({{"tcid", "tc1"}, {"name", "Login"}});
        tc1->initinfo()->set_args({{"swversion", "7.1"}, {"hwversion", "None"}, {"tstversion", "t9"}});
        tc1->result()->set_args({{"value", "failed"}});
        setup = tc1->add_trialpart({{"sectionid", "setup"}});
        log_window(*setup->logfile(), log, "connecting\r\nconnected\n");
        setup->result()->set_args({{"value", "passed"}});
        TrialStride* step = setup->add_trialstride({{"id", "st1"}, {"index", "1"}, {"name", "step"}});
        log_window(*step->logfile(), log, "STEP TEXT\n");
        TrialPart* body = tc1->add_trialpart({{"sectionid", "section"}, {"name", "attempt"}});
        log_window(*body->logfile(), log, "wrong password\n");
        body->result()->set_args({{"value", "failed"}});
        SubTrialVerdict* st = tc1->add_subtest({{"subtcid", "sub1"}, {"name", "retry"}});
        TrialPart* sub_body = st->add_trialpart({{"sectionid", "section"}, {"name", "again"}});
        log_window(*sub_body->logfile(), log, "SUBTEST TEXT\n");

        TrialVerdict* tc2 = script->add_testcase({{"tcid", "tc2"}, {"name", "tc2"}});
        tc2->result()->set_args({{"value", "passed"}});

        script->add_trialpart({{"sectionid", "commonCleanup"}});

        TestScript* empty = static_cast<TestScript*>(
            br->add_testscript(std::make_unique<TestScript>(dir.file("beta.log")), "task-2"));
        empty->initinfo()->set_args({{"script", rpc::Struct{{"name", "beta.py"}}}});

        br->set_value("stoptime", rpc::make_datetime(2017, 3, 4, 12, 0, 0, 250000));
        br->set_value("runtime", rpc::Duration(std::chrono::seconds(3725)));
        suite.summary()->set_args({{"passed", 2}, {"passx", 1}, {"failed", 1}, {"errored", 1}, {"aborted", 1},
                                   {"blocked", 1}, {"skipped", 5}, {"unknown", 7}, {"never_ran", 9}});
    }
};

}  // namespace

// ---- what the page collects -------------------------------------------------

TEST(TracepagerPageInfo, WholeRunListsCommonSectionsTestcasesAndTheirLogText) {
    JobRun run;
    const PageInfo info = make_page_info(run.suite);

    EXPECT_EQ(info.context, &run.suite);
    ASSERT_EQ(info.testscripts.size(), 2u);
    const ScriptRecord& s = info.testscripts[0];
    EXPECT_EQ(s.name, rpc::Value("alpha.py"));
    EXPECT_EQ(s.id, rpc::Value("task-1"));
    EXPECT_EQ(s.initinfo, run.script->element("initinfo"));
    EXPECT_TRUE(info.testscripts[1].testcases.empty());

    // Common setup, the testcases, common cleanup; the common verify never.
    ASSERT_EQ(s.testcases.size(), 4u);
    EXPECT_EQ(s.testcases[0].display_name, "commonSetup");
    EXPECT_EQ(s.testcases[1].display_name, "tc1: Login");
    EXPECT_EQ(s.testcases[2].display_name, "tc2");
    EXPECT_EQ(s.testcases[3].display_name, "commonCleanup");

    const TestRecord& common = s.testcases[0];
    EXPECT_EQ(common.id, rpc::Value("commonSetup"));
    EXPECT_EQ(common.initinfo, nullptr);
    EXPECT_FALSE(common.metadata.has_value());
    EXPECT_EQ(common.result, rpc::Value("passed"));
    ASSERT_EQ(common.sections.size(), 1u);  // the shared subsection
    EXPECT_EQ(common.sections[0].logs.data, "config loaded\n");
    EXPECT_EQ(common.sections[0].result, rpc::Value("passed"));
    EXPECT_TRUE(s.testcases[3].sections.empty());

    // The testcase lists its own sections only: no step, no subtest.
    const TestRecord& tc = s.testcases[1];
    EXPECT_EQ(tc.id, rpc::Value("tc1"));
    EXPECT_EQ(tc.name, rpc::Value("Login"));
    EXPECT_EQ(tc.result, rpc::Value("failed"));
    EXPECT_EQ(tc.initinfo, run.tc1->element("initinfo"));
    ASSERT_EQ(tc.sections.size(), 2u);
    EXPECT_EQ(tc.sections[0].data, run.setup);
    EXPECT_EQ(tc.sections[0].logs.data, "connecting\nconnected\n");
    EXPECT_EQ(tc.sections[0].logs.height, 4 * 14);
    EXPECT_EQ(tc.sections[1].logs.data, "wrong password\n");
    EXPECT_EQ(tc.sections[1].result, rpc::Value("failed"));
    EXPECT_TRUE(s.testcases[2].sections.empty());

    // Totals, texts and times of the run.
    EXPECT_EQ(info.total_pass, 3);  // passed + passx
    EXPECT_EQ(info.total_fail, 4);  // failed + errored + aborted + blocked
    EXPECT_EQ(info.overall_result, "ABORTED");
    EXPECT_EQ(info.runtime, "1:02:05");
    EXPECT_EQ(info.date, "2017-03-04");
    EXPECT_EQ(info.end_time, rpc::make_datetime(2017, 3, 4, 12, 0, 1));

    // The tree is only read.
    EXPECT_EQ(run.script->list("testcases").size(), 2u);
    EXPECT_EQ(run.script->list("commonSetup").size(), 1u);
}

TEST(TracepagerPageInfo, EmptyBatchRunStillGivesTotalsAndTimes) {
    TestSuite suite;
    suite.batchrun()->set_value("stoptime", rpc::make_datetime(2020, 1, 2, 3, 4, 5));
    suite.batchrun()->set_value("runtime", rpc::Duration(std::chrono::seconds(86405)));
    const PageInfo info = make_page_info(suite);
    EXPECT_TRUE(info.testscripts.empty());
    EXPECT_EQ(info.overall_result, "PASSED");
    EXPECT_EQ(info.total_pass, 0);
    EXPECT_EQ(info.total_fail, 0);
    EXPECT_EQ(info.runtime, "1 day, 0:00:05");
    EXPECT_EQ(info.end_time, rpc::make_datetime(2020, 1, 2, 3, 4, 5));
}

TEST(TracepagerPageInfo, EndTimeRoundsUpAPartSecondAndDateKeepsTheStopDay) {
    struct Case {
        rpc::DateTime stop;
        rpc::DateTime end;
        const char* date;
    } cases[] = {
        {rpc::make_datetime(2017, 3, 4, 12, 0, 0), rpc::make_datetime(2017, 3, 4, 12, 0, 0), "2017-03-04"},
        {rpc::make_datetime(2017, 3, 4, 12, 0, 0, 250000), rpc::make_datetime(2017, 3, 4, 12, 0, 1), "2017-03-04"},
        {rpc::make_datetime(2017, 3, 4, 23, 59, 59, 500000), rpc::make_datetime(2017, 3, 5, 0, 0, 0), "2017-03-04"},
        {rpc::make_datetime(2016, 12, 31, 23, 59, 59, 1), rpc::make_datetime(2017, 1, 1, 0, 0, 0), "2016-12-31"},
    };
    for (const Case& c : cases) {
        TestSuite suite;
        suite.batchrun()->set_value("stoptime", c.stop);
        const PageInfo info = make_page_info(suite);
        EXPECT_EQ(info.end_time, c.end) << rpc::plain(c.stop);
        EXPECT_EQ(info.date, c.date) << rpc::plain(c.stop);
    }
}

TEST(TracepagerPageInfo, MetadataListsSetVersionsInFixedOrder) {
    TestSuite suite;
    suite.batchrun()->set_value("stoptime", rpc::make_datetime(2020, 1, 1));
    auto* script = static_cast<TestScript*>(
        suite.batchrun()->add_testscript(std::make_unique<TestScript>("/nonexistent.log")));
    // Set in another order than listed; nil, "none" and "None" are left out.
    TrialVerdict* tc = script->add_testcase({{"tcid", "tc1"}});
    tc->initinfo()->set_args({{"tstversion", "NONE"}, {"fwversion", ""}, {"hwversion", "none"}, {"swversion", "None"}});
    // None of the four set: an empty map, still present.
    script->add_testcase({{"tcid", "tc2"}, {"name", "tc2"}});

    const PageInfo info = make_page_info(suite);
    const TestRecord& rec = info.testscripts[0].testcases[0];
    ASSERT_TRUE(rec.metadata.has_value());
    const std::vector<std::pair<std::string, rpc::Value>> expected{{"fwversion", ""}, {"tstwversion", "NONE"}};
    EXPECT_EQ(*rec.metadata, expected);
    EXPECT_EQ(rec.display_name, "tc1: ");  // no name: "" differs from the id

    const TestRecord& bare = info.testscripts[0].testcases[1];
    ASSERT_TRUE(bare.metadata.has_value());
    EXPECT_TRUE(bare.metadata->empty());
    EXPECT_EQ(bare.display_name, "tc2");
}

// ---- the verdict and totals ---------------------------------------------------

TEST(TracepagerVerdict, OverallResultFromTheFiveCountersOnly) {
    struct Case {
        rpc::Struct counters;
        const char* verdict;
    } cases[] = {
        {{}, "passed"},
        {{{"passed", 4}, {"passx", 3}, {"unknown", 2}, {"never_ran", 1}}, "passed"},
        {{{"skipped", 1}}, "skipped"},
        {{{"failed", 1}, {"skipped", 1}}, "failed"},
        {{{"blocked", 2}, {"failed", 1}}, "failed"},
        {{{"errored", 1}, {"failed", 3}}, "errored"},
        {{{"aborted", 1}, {"errored", 1}}, "aborted"},
        {{{"failed", "2"}}, "failed"},  // a counter sent as text
        {{{"failed", " 0 "}}, "passed"},
    };
    for (const Case& c : cases) {
        Summary s;
        s.set_args(c.counters);
        EXPECT_EQ(get_overall_result(s).str(), c.verdict) << rpc::literal(rpc::Value(c.counters));
    }
}

TEST(TracepagerVerdict, TotalsCountPassxAsPassAndNotSkipped) {
    TestSuite suite;
    suite.batchrun()->set_value("stoptime", rpc::make_datetime(2020, 1, 1));
    suite.summary()->set_args({{"passx", 2}, {"skipped", 3}, {"unknown", 4}, {"never_ran", 5}, {"blocked", "6"}});
    const PageInfo info = make_page_info(suite);
    EXPECT_EQ(info.total_pass, 2);
    EXPECT_EQ(info.total_fail, 6);
    EXPECT_EQ(info.overall_result, "BLOCKED");
}

// A counter that is not a whole number never reaches a summary, so the
// verdict can always be worked out.
TEST(TracepagerVerdict, CounterThatIsNotAWholeNumberNeverReachesTheVerdict) {
    for (const rpc::Value& bad : {rpc::Value("many"), rpc::Value(), rpc::Value("1.5")}) {
        Summary s;
        EXPECT_ANY_THROW(s.set_args({{"errored", bad}})) << rpc::literal(bad);
        EXPECT_NO_THROW(get_overall_result(s));
    }
}

// ---- log windows ---------------------------------------------------------------

TEST(TracepagerLogWindow, ReadsExactlyTheWindow) {
    TempDir dir;
    const std::string path = dir.file("x.log");
    // "é" and "€" are two and three bytes long.
    std::ofstream(path, std::ios::binary) << "ab\ncd\nef\n\xc3\xa9t\xe2\x82\xac\r\nx\ry\r\n";
    const std::int64_t n = static_cast<std::int64_t>(fs::file_size(path));
    struct Case {
        rpc::Value begin, size;
        const char* data;
        std::int64_t height;
    } cases[] = {
        {0, 0, "", 28},
        {0, 9, "ab\ncd\nef\n", 70},
        {3, 2, "cd", 28},
        {9, 6, "\xc3\xa9t\xe2\x82\xac", 28},          // multi-byte characters, whole
        {9, 8, "\xc3\xa9t\xe2\x82\xac\n", 42},        // CR LF counts as one LF
        {17, -1, "x\ny\n", 56},                        // negative size: to the end; lone CR
        {17, 1000, "x\ny\n", 56},                      // past the end: what the file holds
        {n, 5, "", 28},                                // begin at the end
        {n + 10, -1, "", 28},                          // begin past the end
        {"3", "2", "cd", 28},                          // bounds held as text
    };
    for (const Case& c : cases) {
        auto s = section_with_window(path, c.begin, c.size);
        const LogRecord rec = read_log_window(*s);
        EXPECT_EQ(rec.data, c.data) << rpc::plain(c.begin) << "+" << rpc::plain(c.size);
        EXPECT_EQ(rec.height, c.height) << rpc::plain(c.begin) << "+" << rpc::plain(c.size);
    }
}

TEST(TracepagerLogWindow, WindowOpenedAndClosedByTheSectionItself) {
    TempDir dir;
    const std::string path = dir.file("run.log");
    std::ofstream(path, std::ios::binary) << "before\n";
    TrialPart s("section");
    s.start_logfile(path);
    std::ofstream(path, std::ios::binary | std::ios::app) << "mine 1\nmine 2\n";
    s.stop_logfile();
    std::ofstream(path, std::ios::binary | std::ios::app) << "after\n";
    EXPECT_EQ(read_log_window(s).data, "mine 1\nmine 2\n");

    // A window never closed reads to the end of the file as it stands.
    TrialPart open("section");
    open.start_logfile(path);
    std::ofstream(path, std::ios::binary | std::ios::app) << "still going\n";
    EXPECT_EQ(read_log_window(open).data, "still going\n");
}

TEST(TracepagerLogWindow, UnreadableWindowsFailWithAClearError) {
    TempDir dir;
    const std::string path = dir.file("x.log");
    std::ofstream(path, std::ios::binary) << "ok\n\xff\xfe\n\xe2\x82\xac";
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Files that cannot be read: never waited on, never opened as a log.
    for (const std::string& p : {std::string(), dir.file("missing.log"), fifo, dir.path.string()}) {
        auto s = section_with_window(p, 0, -1);
        EXPECT_THROW(read_log_window(*s), rpc::OSError) << p;
    }
    // Bytes that are not UTF-8, also a character cut by the window's end.
    for (auto [begin, size] : {std::pair{0, -1}, std::pair{3, 2}, std::pair{6, 2}}) {
        auto s = section_with_window(path, begin, size);
        EXPECT_THROW(read_log_window(*s), UnicodeDecodeError) << begin << "+" << size;
    }
    // Bounds that are not whole numbers, or a window before the file's start.
    for (auto [begin, size] : {std::pair{rpc::Value("x"), rpc::Value(1)}, std::pair{rpc::Value(0), rpc::Value()},
                               std::pair{rpc::Value(-1), rpc::Value(2)}}) {
        auto s = section_with_window(path, begin, size);
        EXPECT_THROW(read_log_window(*s), rpc::ValueError) << rpc::plain(begin) << "+" << rpc::plain(size);
    }
    // An element without a log file has no path to open.
    Result no_log;
    EXPECT_THROW(read_log_window(no_log), rpc::OSError);
}

// A log path that is not text names no file, not even one called "None" in
// the working directory: the window fails as for an empty path.
TEST(TracepagerLogWindow, PathThatIsNotTextReadsNoFile) {
    TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path);
    for (const rpc::Value& path : {rpc::Value(), rpc::Value(5)}) {
        std::ofstream(rpc::plain(path)) << "not a log\n";
        auto s = section_with_window("", 0, -1);
        s->logfile()->set_value("filepath", path);
        try {
            read_log_window(*s);
            ADD_FAILURE() << rpc::plain(path) << " read";
        } catch (const rpc::OSError& e) {
            EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: ''");
        }
    }
    fs::current_path(before);
}

// ---- the whole call -------------------------------------------------------------

TEST(TracepagerGenerate, PageShowsTheRunWithEveryClientTextEscaped) {
    JobRun run;
    // Markup in names and in the log text must reach the page as text.
    run.tc1->initinfo()->set_args({{"name", "<b>Login</b> & \"quotes\""}});
    log_window(*run.setup->logfile(), run.log, "<script>alert('x')</script>\n");

    const std::string page = generate_html(run.suite);

    EXPECT_NE(page.find("config loaded"), std::string::npos);
    EXPECT_NE(page.find("wrong password"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;\n"), std::string::npos);
    EXPECT_NE(page.find("tc1: &lt;b&gt;Login&lt;/b&gt; &amp; &quot;quotes&quot;"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    for (const char* hidden : {"VERIFY TEXT", "STEP TEXT", "SUBTEST TEXT"})
        EXPECT_EQ(page.find(hidden), std::string::npos) << hidden;

    for (const char* shown : {">ABORTED<", ">3<", ">4<", ">2017-03-04<", ">1:02:05<", ">2017-03-04 12:00:01<",
                              "alpha.py", "task-1", "beta.py", "task-2", "swversion: 7.1",
                              "tstwversion: t9", "height: 42px"})
        EXPECT_NE(page.find(shown), std::string::npos) << shown;
    EXPECT_EQ(page.find("hwversion"), std::string::npos);  // set to "None"
    EXPECT_EQ(page.find("fwversion"), std::string::npos);  // never set
}

// Every result marker of the page, in page order: the item or section name,
// the marker's class and the word as stored.
TEST(TracepagerGenerate, ResultMarkersFollowThePageOrder) {
    JobRun run;
    run.script->list("testcases")[1]->element("result")->set_value("value", "never_ran");
    run.script->list("commonCleanup")[0]->element("result")->set_value("value", "Errored");
    const std::string page = generate_html(run.suite);
    const std::regex marker("<summary><span class=\"name\">([^<]*)</span> <span class=\"result ([^\"]*)\">([^<]*)</span>");
    std::vector<std::string> got;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), marker); it != std::sregex_iterator(); ++it)
        got.push_back((*it)[1].str() + " | " + (*it)[2].str() + " | " + (*it)[3].str());
    const std::vector<std::string> expected = {
        "commonSetup | passed | passed", "load_config | passed | passed", "tc1: Login | failed | failed",
        "setup | passed | passed",       "attempt | failed | failed",     "tc2 | other | never_ran",
        "commonCleanup | errored | Errored",
    };
    EXPECT_EQ(got, expected);
    EXPECT_NE(page.find("<td class=\"result aborted\" id=\"overall-result\">ABORTED</td>"), std::string::npos);
}

TEST(TracepagerGenerate, AnyFailureLeavesTheCallWithoutAPage) {
    {
        JobRun run;
        fs::remove(run.log);
        EXPECT_THROW(generate_html(run.suite), rpc::OSError);
    }
    {
        // Only a test suite has a batch run and a summary.
        JobRun run;
        EXPECT_THROW(generate_html(*run.script), rpc::AttributeError);
    }
}

TEST(TracepagerGenerate, TemplateIsFoundBesideTheLibraryAndErrorsAreClear) {
    EXPECT_TRUE(fs::is_regular_file(fs::path(templates_dir()) / TEMPLATE_NAME)) << templates_dir();

    TestSuite suite;
    suite.batchrun()->set_value("stoptime", rpc::make_datetime(2020, 1, 1));
    const PageInfo info = make_page_info(suite);
    TempDir dir;
    EXPECT_THROW(render_page(info, dir.path.string()), rpc::OSError);

    std::ofstream(dir.file(TEMPLATE_NAME)) << "{{#testscripts}}unclosed";
    EXPECT_THROW(render_page(info, dir.path.string()), TemplateError);

    std::ofstream(dir.file(TEMPLATE_NAME), std::ios::trunc) << "{{overall_result}} {{total_pass}}/{{total_fail}}";
    EXPECT_EQ(render_page(info, dir.path.string()), "PASSED 0/0");
}

// ---- long windows and reading in pieces -------------------------------------------

namespace {

// The window's text as the page shows a window read whole: CR LF and lone CR
// turned into LF.
std::string lf_only(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += bytes[i] == '\r' ? '\n' : bytes[i];
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    }
    return out;
}

std::int64_t lines_of(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

std::string left_out(std::int64_t n, const std::string& path) {
    return "[... " + std::to_string(n) + " bytes left out, see the whole log in " + path + " ...]\n";
}

}  // namespace

// A window longer than twice the bytes shown each side shows its first and
// last bytes with a line between; a cut never splits a character nor the
// CR LF of a line whose CR is left out, and the bytes left out are not read.
TEST(TracepagerLogWindow, LongWindowShowsItsFirstAndLastBytesAndTellsWhatIsLeftOut) {
    TempDir dir;
    const std::string path = dir.file("x.log");
    const std::string euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
    struct Case {
        std::string window;
        std::string head, tail;  // what is shown; head == window: shown whole
    } cases[] = {
        {"0123456789abcdefghij", "01234567", "cdefghij"},
        {"0123456789abcdef", "0123456789abcdef", ""},  // twice the bytes shown: whole
        {"0123456\n89abcdefghij", "0123456\n", "cdefghij"},                 // head ends a line
        {"012345" + euro + "ab\xff\xfe" + "cdefghij", "012345", "cdefghij"},  // cut in a character; bad bytes left out
        {"01234567\xff" + smile + "defgh", "01234567", "defgh"},              // the tail's first character cut
        {"0123456\r\n9abcdefg\r\nhijklmn", "0123456\r", "hijklmn"},           // CR LF at both cuts
        {"0123456\r9abcdefg\rhijklmn", "0123456\r", "\rhijklmn"},
    };
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "pre" << c.window << "post";
        auto s = section_with_window(path, 3, static_cast<std::int64_t>(c.window.size()));
        const LogRecord rec = read_log_window(*s, 8);
        std::string expected = lf_only(c.head);
        if (c.head != c.window) {
            const std::int64_t n = static_cast<std::int64_t>(c.window.size() - c.head.size() - c.tail.size());
            if (expected.back() != '\n') expected += '\n';
            expected += left_out(n, path) + lf_only(c.tail);
        }
        EXPECT_EQ(rec.data, expected) << rpc::literal(c.window);
        EXPECT_EQ(rec.height, (lines_of(expected) + 2) * LINE_HEIGHT) << rpc::literal(c.window);
    }

    // Bytes that are not UTF-8 where they are shown still fail.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "0123\xff" << std::string(20, 'x') << "\xc3";
    for (auto [begin, size] : {std::pair{0, 25}, std::pair{6, 20}}) {
        auto s = section_with_window(path, begin, size);
        EXPECT_THROW(read_log_window(*s, 8), UnicodeDecodeError) << begin << "+" << size;
    }
}

TEST(TracepagerLogWindow, ShowsFourMebibytesEachSideByDefault) {
    TempDir dir;
    const std::string path = dir.file("x.log");
    const std::int64_t shown = std::int64_t{4} << 20;
    std::string text(static_cast<std::size_t>(2 * shown + 100), 'm');
    text.replace(0, 5, "HEAD\n");
    text.replace(text.size() - 5, 5, "TAIL\n");
    std::ofstream(path, std::ios::binary) << text;
    auto s = section_with_window(path, 0, -1);
    const LogRecord rec = read_log_window(*s);
    const std::string line = "\n" + left_out(100, path);
    ASSERT_EQ(rec.data.size(), text.size() - 100 + line.size());
    EXPECT_EQ(rec.data.substr(0, 5), "HEAD\n");
    EXPECT_EQ(rec.data.substr(static_cast<std::size_t>(shown), line.size()), line);
    EXPECT_EQ(rec.data.substr(rec.data.size() - 5), "TAIL\n");
    EXPECT_EQ(rec.height, 6 * LINE_HEIGHT);
}

// The log is read in 64 KiB pieces: a character, a CR LF, or a bad byte on a
// piece boundary reads as it would in one piece, and the error names the
// byte's place in the window.
TEST(TracepagerLogWindow, PieceBoundariesChangeNothing) {
    TempDir dir;
    const std::string path = dir.file("x.log");
    constexpr std::size_t piece = 1 << 16;
    for (const std::string& across : {std::string("\xe2\x82\xac"), std::string("\xf0\x9f\x98\x80"), std::string("\r\n"),
                                      std::string("\r\r"), std::string("\r")}) {
        for (std::size_t before = 1; before < across.size() + 1; ++before) {
            const std::string text = std::string(piece - before, 'a') + across + "b\r" + std::string(piece, 'c');
            std::ofstream(path, std::ios::binary | std::ios::trunc) << "z" << text;
            auto s = section_with_window(path, 1, -1);
            const LogRecord rec = read_log_window(*s);
            EXPECT_EQ(rec.data, lf_only(text)) << rpc::literal(across) << " " << before;
            EXPECT_EQ(rec.height, (lines_of(lf_only(text)) + 2) * LINE_HEIGHT);
        }
    }
    struct Bad {
        std::string bytes;  // placed so that its second byte starts the second piece
        std::string message;
    } bad[] = {
        {"\xe2\x82(", "byte 0xe2 in position 65535: invalid continuation byte"},
        {"a\xff", "byte 0xff in position 65536: invalid start byte"},
    };
    for (const Bad& b : bad) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "z" << std::string(piece - 1, 'a') << b.bytes << "tail";
        auto s = section_with_window(path, 1, -1);
        try {
            read_log_window(*s);
            ADD_FAILURE() << b.message;
        } catch (const UnicodeDecodeError& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("window from byte 1"), std::string::npos) << e.what();
        }
    }
}

TEST(TracepagerGenerate, LongWindowOnThePageIsCutAndEscaped) {
    JobRun run;
    log_window(*run.setup->logfile(), run.log, "<first> " + std::string(300, 'x') + " & last\n");
    const std::string page = generate_html(run.suite, 10);
    const std::string box = "<pre class=\"log\" style=\"height: 70px\">&lt;first&gt; xx\n" + left_out(296, run.log) +
                            "xx &amp; last\n</pre>";
    EXPECT_NE(page.find(box), std::string::npos) << page;
    EXPECT_NE(page.find(">config loaded\n</pre>"), std::string::npos);  // short windows whole
}

// The page reaches the file in pieces of bounded size, whatever the windows
// hold; a log that changes between measuring and writing so that it can no
// longer be read leaves no file behind.
TEST(TracepagerGenerate, PageIsWrittenInBoundedPieces) {
    JobRun run;
    std::string big;
    while (big.size() < (std::size_t{9} << 20)) big += "log line \xe2\x82\xac <&>\r\n";
    log_window(*run.setup->logfile(), run.log, big);
    const PageWriter write = page_writer(run.suite);
    std::size_t total = 0, largest = 0;
    std::string start;
    write([&](std::string_view piece) {
        if (start.size() < 200000) start += piece;
        total += piece.size();
        largest = std::max(largest, piece.size());
    });
    EXPECT_GT(total, std::size_t{8} << 20);
    EXPECT_LE(largest, std::size_t{1} << 20);
    EXPECT_NE(start.find("log line \xe2\x82\xac &lt;&amp;&gt;\nlog line"), std::string::npos);

    const std::string page = run.dir.file("page.html");
    std::ofstream(run.log, std::ios::binary | std::ios::trunc) << std::string(100, 'x') << "\xff";
    EXPECT_THROW(write_report_file(page, write), UnicodeDecodeError);
    EXPECT_EQ(std::distance(fs::directory_iterator(run.dir.path), fs::directory_iterator()), 1);  // the log only
}
