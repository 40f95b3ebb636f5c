// The JUnit report: the XML writer, the files generate_xunit writes from a
// job built in-process, and the HTML summary block.
#include <gtest/gtest.h>

#include "tests/unit/halq/log_fixture.h"
#include "tests/unit/support/runner_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "lumoreport/junitxml.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/lumorunner/xunit.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/testsuite/batchrun.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/toplevel/xmltext.h"
#include "lumoreport/utils/utils.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

using namespace halq::lumoreport;

namespace {

using testutil::read_file;

// Steps on by one character after a hit, so overlapping hits count too. Callers end a tag with a
// space, which keeps the longer "testsuites" out of a count of "testsuite ".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---- writer ---------------------------------------------------------------

TEST(JunitWriter, OutcomesBecomeOneElementEachAndAreCounted) {
    // The arguments are the name, class name, seconds, standard output and standard error. An
    // absent class name leaves the attribute out of the element, while "cls" below puts it in
    // front of the name.
    junit::TestCase failed("a", std::nullopt, 1.5, "out", "err");
    failed.add_failure_info("Test failed", " see <log>");
    junit::TestCase errored("b", std::string("cls"), 0.25, "", "");
    errored.add_error_info("Test errored", "o");
    junit::TestCase skipped("c", std::nullopt, 0, "", "");
    skipped.add_skipped_info("Test skipped", "o");
    junit::TestCase plain("d", std::nullopt, 0, "", "");
    // The second suite has no cases; it must still be written, with zero counts, rather than
    // dropped.
    const std::string xml = junit::to_xml_string({junit::TestSuite("s1", {failed, errored, skipped, plain}),
                                                  junit::TestSuite("empty", {})});
    EXPECT_EQ(xml.substr(0, xml.find('\n')), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    // The root adds up both suites: 1.5 + 0.25 + 0 + 0 seconds gives 1.750000, always with six
    // decimals, and the skipped and plain cases count among the four tests.
    EXPECT_NE(xml.find("<testsuites errors=\"1\" failures=\"1\" tests=\"4\" time=\"1.750000\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase name=\"a\" time=\"1.500000\">"), std::string::npos);
    // The text becomes element content, so its angle brackets must be escaped, and its leading
    // space has to survive.
    EXPECT_NE(xml.find("<failure message=\"Test failed\" type=\"failure\"> see &lt;log&gt;</failure>"),
              std::string::npos);
    EXPECT_NE(xml.find("<testcase classname=\"cls\" name=\"b\" time=\"0.250000\">"), std::string::npos);
    EXPECT_EQ(count(xml, "<error "), 1);
    EXPECT_EQ(count(xml, "<skipped "), 1);
    EXPECT_NE(xml.find("<testsuite errors=\"0\" failures=\"0\" name=\"empty\" skipped=\"0\" tests=\"0\""),
              std::string::npos);
    EXPECT_NE(xml.find("<system-out>out</system-out>"), std::string::npos);
}

TEST(JunitWriter, AnyTextGivesAWellFormedDocument) {
    // A control character that XML cannot hold becomes U+FFFD, the bytes EF BF BD in UTF-8, while
    // a tab is allowed and stays. The literal is split because b is a hex digit and would
    // otherwise be read as part of the escape.
    EXPECT_EQ(junit::xml_safe("a\x01" "b\tc"), "a\xEF\xBF\xBD" "b\tc");
    EXPECT_EQ(junit::xml_safe("\xC3\xA9\xFF"), "\xC3\xA9\xEF\xBF\xBD");   // é kept, stray byte replaced
    // This is not valid UTF-8, so its two bytes are replaced one by one. The three bytes on the
    // next line decode to a single forbidden character and give one replacement.
    EXPECT_EQ(junit::xml_safe("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");    // overlong '/'
    EXPECT_EQ(junit::xml_safe("\xEF\xBF\xBE"), "\xEF\xBF\xBD");            // U+FFFE
    // The bad characters sit in the case name, the message and the suite name, which all end up as
    // attribute values, so cleaning the element text alone would not be enough.
    junit::TestCase c("bad\x02name", std::nullopt, 0, "", "");
    c.add_failure_info("m\x1b", "o");
    EXPECT_NO_THROW(junit::to_xml_string({junit::TestSuite("s\x03", {c})}));
    // The encoding name is checked even when there is no suite to write.
    EXPECT_THROW(junit::to_xml_string({}, "latin-1"), rpc::ValueError);
    EXPECT_NO_THROW(junit::to_xml_string({}, "utf8"));
}

// ---- generate_xunit ----------------------------------------------------------

struct Xunit : lumotest::RunnerFixture {
    const char* prefix() const override { return "lumo_xunit_"; }

    // Builds a request from the client fields plus the caller's own. Passing nothing gives the
    // bare request that start_batchrun and stop_testscript get here.
    static rpc::Struct req(rpc::Struct more = {}) {
        rpc::Struct s{{"clienthost", "h"}, {"pid", "1"}};
        for (const auto& [k, v] : more) s.set(k, v);
        return s;
    }
    // Goes into a request's extra field. The last dotted part of the module is what can name a
    // suite in the report.
    static rpc::Struct module(const char* m) { return rpc::Struct{{"module", m}}; }

    // The batch run is opened inside the suite, and scripts then go into the batch run. The tests
    // leave both open when they call generate_xunit.
    void open_suite() {
        r->start_testsuite(req({{"jobname", "nightly"}, {"submitter", "me"}, {"archivefile", "a.zip"}}));
        r->start_batchrun(req());
    }
    void open_script(const char* taskid) { r->start_testscript(req({{"logfilepath", log}, {"taskid", taskid}})); }
    // Runs one case from start to stop inside the open script. A nil extra leaves the key out of
    // the request altogether, which gives an item with no module.
    void testcase(const char* id, const char* res, rpc::Value extra = rpc::Value()) {
        rpc::Struct kw{{"tcid", id}, {"logfilepath", log}};
        if (!extra.is_nil()) kw.set("extra", extra);
        r->start_testcase(req(kw));
        r->stop_testcase(req({{"result", result(res)}}));
    }
    std::string xunit() { return read_file(dir + "/xunit.xml"); }
    std::string html() { return read_file(dir + "/report.html"); }
    // Returns the first address only, up to the next tag, with XML escapes such as &amp; left as
    // they are. The fallback text tells a file without an address from one whose address is empty.
    std::string outputs_of(const std::string& xml) {
        std::smatch m;
        std::regex_search(xml, m, std::regex("view the log: ([^<]*)<"));
        return m.size() > 1 ? m[1].str() : "<none>";
    }
};

TEST_F(Xunit, SuitesCasesAndOutcomesFollowTheRun) {
    open_suite();
    open_script("T1");
    // The setup and the testcases come from different packages, but both modules end in alpha, and
    // that shared part gives the suite name 001_alpha.
    r->start_commonsetup(req({{"logfilepath", log}, {"extra", module("one.alpha")}}));
    r->stop_commonsetup(req({{"result", result("passed")}}));
    // Result words map exactly, letter case included.
    const std::pair<const char*, const char*> words[] = {
        {"failed", "failure"}, {"errored", "error"}, {"aborted", "error"}, {"skipped", "skipped"},
        {"blocked", "skipped"}, {"passed", ""},      {"passx", ""},       {"Failed", ""}};
    // Numbers the ids tc1 to tc8 in table order, so the entry at index 7, changed further down, is
    // tc8.
    int n = 0;
    for (const auto& [word, _] : words) {
        const std::string id = "tc" + std::to_string(++n);
        testcase(id.c_str(), word, module("two.alpha"));
    }
    r->stop_testscript(req());
    // Results are stored lower-cased; a word in another case only comes from
    // the tree itself.
    r->_lumoreport->testsuite()->batchrun()->testscripts()[0]->list("testcases")[7]->element("result")->set_value(
        "value", "Failed");
    // Second script: no module anywhere, one item without a module.
    open_script("T2");
    // With no module in the whole script, the suite is named after the task id, as 002_T2.
    testcase("x1", "failed");
    r->stop_testscript(req());
    // Third script: two different modules.
    open_script("T3");
    // The last parts, one and two, disagree, so the task id is used here as well.
    testcase("y1", "passed", module("a.one"));
    testcase("y2", "passed", module("b.two"));
    r->stop_testscript(req());
    // Fourth script: no items at all.
    open_script("T4");
    r->stop_testscript(req());

    EXPECT_TRUE(r->generate_xunit(rpc::Value()).is_nil());
    const std::string xml = xunit();
    // The three digits are the script's position in the run. T4 must appear although it has no
    // items.
    for (const char* suite : {"name=\"001_alpha\"", "name=\"002_T2\"", "name=\"003_T3\"", "name=\"004_T4\""})
        EXPECT_NE(xml.find(suite), std::string::npos) << suite << "\n" << xml;
    // Inside a suite the common setup counts as item 001, which makes tc1 number 002. The count
    // starts again at 001 in the next script.
    EXPECT_NE(xml.find("<testcase name=\"001_commonSetup\""), std::string::npos);
    EXPECT_NE(xml.find("<testcase name=\"002_tc1\""), std::string::npos);
    EXPECT_NE(xml.find("<testcase name=\"001_x1\""), std::string::npos);
    EXPECT_EQ(count(xml, "<failure "), 2);  // tc1 and x1; "Failed" is no failure
    // Two, because errored and aborted share the error element, just as skipped and blocked share
    // the skipped one. The message keeps the run's own word, as in "Test aborted".
    EXPECT_EQ(count(xml, "<error "), 2);
    EXPECT_EQ(count(xml, "<skipped "), 2);
    EXPECT_NE(xml.find("<error message=\"Test aborted\" type=\"error\">"), std::string::npos);
    // One placeholder per item: nine in T1 (the setup and eight testcases), one in T2, two in T3
    // and none in T4.
    EXPECT_EQ(count(xml, "# FIXME: fill this with the STDOUT of the test run"), 12);
    // Without a lorvan_url every output ends with the empty address.
    EXPECT_EQ(outputs_of(xml), "");
    // One debug line per item without a module: x1 only.
    EXPECT_EQ(count(read_file(dir + "/server.log"), "No testcase module declared for section Testcase(id=x1)."), 1);
    // A struct without lorvan_url gives the same files.
    const std::string first_html = html();
    r->generate_xunit(rpc::Struct{});
    EXPECT_EQ(html(), first_html);
}

// The whole file: suites in script order, cases in item order (common setup,
// testcases, common cleanup), no class name, outcomes and times exact. The
// root's attributes are those of the root line below.
TEST_F(Xunit, WholeDocumentOfAJob) {
    rpc::DateTime clock = rpc::make_datetime(2021, 6, 1, 10, 0, 0);
    // The lambda reads the variable by reference, so time stands still until later() moves it, and
    // the times in the file can be compared exactly.
    set_clock([&clock] { return clock; });
    auto later = [&clock](int ms) { clock.t += std::chrono::milliseconds(ms); };
    open_suite();
    open_script("T1");
    r->start_commonsetup(req({{"logfilepath", log}, {"extra", module("one.alpha")}}));
    later(500);
    r->stop_commonsetup(req({{"result", result("passed")}}));
    // This case starts at 10:00:00.500 and stops at 10:00:02.750. The expected 2.250000 needs the
    // half second of the start to be counted; a start cut to the whole second would give 2.750000.
    r->start_testcase(req({{"tcid", "tc1"}, {"logfilepath", log}, {"extra", module("two.alpha")}}));
    later(2250);
    r->stop_testcase(req({{"result", result("failed")}}));
    testcase("tc2", "blocked", module("two.alpha"));
    // The cleanup declares no module, yet the suite must still be named alpha from the items that
    // do.
    r->start_commoncleanup(req({{"logfilepath", log}}));
    r->stop_commoncleanup(req({{"result", result("errored")}}));
    r->stop_testscript(req());
    open_script("T2");
    testcase("x1", "passed");
    r->stop_testscript(req());

    r->generate_xunit(rpc::Struct{{"lorvan_url", "http://v/resultsviewer.faces?j=9"}});
    // One case: its line, the outcome line when it has one, the two outputs.
    auto item = [](const std::string& name, const char* time, const std::string& outcome = "") {
        std::string text = "    <testcase name=\"" + name + "\" time=\"" + time + "\">\n";
        // A passed item has no outcome line, so its two outputs directly follow the opening line.
        if (!outcome.empty()) text += "      " + outcome + "\n";
        return text +
               "      <system-out># FIXME: fill this with the STDOUT of the test run</system-out>\n"
               "      <system-err># FIXME: fill this with the STDERR of the test run</system-err>\n"
               "    </testcase>\n";
    };
    // The element and type carry the mapped kind while the message keeps the original word: a
    // blocked case is a skipped element saying "Test blocked". T1 is fixed in the address, so this
    // fits cases of the first script only.
    auto see = [](const char* tag, const char* type, const char* word, const char* tc) {
        return std::string("<") + tag + " message=\"Test " + word + "\" type=\"" + type +
               "\"> Please see the lorvan link to view the log: http://v/Vuelog.jsp?j=9&amp;t=T1&amp;tc=" + tc +
               "&amp;top=tc</" + tag + ">";
    };
    // The root sums the suites: 4 + 1 tests and 0.5 + 2.25 = 2.75 seconds. Unlike the suite lines,
    // it has no skipped attribute.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        // the root line
        "<testsuites errors=\"1\" failures=\"1\" tests=\"5\" time=\"2.750000\">\n"
        "  <testsuite errors=\"1\" failures=\"1\" name=\"001_alpha\" skipped=\"1\" tests=\"4\" time=\"2.750000\">\n" +
        item("001_commonSetup", "0.500000") + item("002_tc1", "2.250000", see("failure", "failure", "failed", "tc1")) +
        item("003_tc2", "0.000000", see("skipped", "skipped", "blocked", "tc2")) +
        item("004_commonCleanup", "0.000000", see("error", "error", "errored", "commonCleanup")) +
        "  </testsuite>\n"
        "  <testsuite errors=\"0\" failures=\"0\" name=\"002_T2\" skipped=\"0\" tests=\"1\" time=\"0.000000\">\n" +
        item("001_x1", "0.000000") +
        "  </testsuite>\n"
        "</testsuites>\n";
    EXPECT_EQ(xunit(), expected);
}

TEST_F(Xunit, LogViewerAddressPerCase) {
    open_suite();
    open_script("T1");
    testcase("tc1", "failed");
    r->stop_testscript(req());
    struct Row {
        rpc::Value url;
        std::string output;
    };
    // Addresses starting with lower-case http or https gain the script and case parameters, and
    // resultsviewer.faces is swapped for Vuelog.jsp where it occurs; the second row has no such
    // page and is only extended. The other addresses come through as given, and nil is written as
    // None.
    const Row rows[] = {
        {"http://v/resultsviewer.faces?job=7", "http://v/Vuelog.jsp?job=7&amp;t=T1&amp;tc=tc1&amp;top=tc"},
        {"https://v/x", "https://v/x&amp;t=T1&amp;tc=tc1&amp;top=tc"},
        {"HTTP://v/resultsviewer.faces", "HTTP://v/resultsviewer.faces"},
        {"ftp://v/resultsviewer.faces", "ftp://v/resultsviewer.faces"},
        {"", ""},
        {rpc::Value(), "None"},
    };
    for (const Row& row : rows) {
        // The same job is reported once per row, so each call has to replace the file left by the
        // one before.
        r->generate_xunit(rpc::Struct{{"lorvan_url", row.url}});
        EXPECT_EQ(outputs_of(xunit()), row.output) << rpc::plain(row.url);
    }
}

TEST_F(Xunit, EmptyRunStillWritesBothFiles) {
    open_suite();
    // The batch run is open here but holds no script.
    r->generate_xunit(rpc::Value());
    const std::string xml = xunit();
    EXPECT_EQ(count(xml, "<testsuite "), 0);
    EXPECT_NE(xml.find("<testsuites "), std::string::npos);
    const std::string block = html();
    EXPECT_NE(block.find("                nightly (P: 0, Px: 0, \n"), std::string::npos) << block;
    // With no results there is no total to divide by, and the rate must come out as zero.
    EXPECT_NE(block.find("<b>Success Rate</b>: 0.00%"), std::string::npos);
}

TEST_F(Xunit, RefusedRequestsWriteNothing) {
    open_suite();
    // The first call has a wrong type inside the struct, and the second is not a struct at all.
    // Both must be refused before either file is created.
    EXPECT_THROW(r->generate_xunit(rpc::Struct{{"lorvan_url", 5}}), rpc::PyError);
    EXPECT_THROW(r->generate_xunit(rpc::Value(3)), rpc::TypeError);
    EXPECT_FALSE(std::filesystem::exists(dir + "/xunit.xml"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/report.html"));
    // A log directory that takes no file: an error, and no stray temporary file.
    if (::geteuid() != 0) {
        ::chmod(dir.c_str(), 0500);
        // Mode 0500 lets the directory be listed but take no new entry. Root is not held back by
        // these bits, hence the condition around this check.
        EXPECT_THROW(r->generate_xunit(rpc::Value()), rpc::OSError);
        ::chmod(dir.c_str(), 0700);
    }
    // Looks for the name anywhere in an entry, so a leftover with something added before or after
    // it is found too.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find("xunit.xml"), std::string::npos) << e.path();
}

// ---- summary block -----------------------------------------------------------

TEST(SummaryBlock, TwentyFourLinesWithEveryValueInPlace) {
    Summary s;
    // These are 22 results, of which passed and passx count as success: 7 / 22 gives the 31.82%
    // below.
    s.passed = 6, s.passx = 1, s.failed = 1, s.skipped = 2, s.blocked = 3, s.errored = 4, s.aborted = 5;
    // The braces in the title must come out unchanged instead of being filled in like a
    // placeholder. The false flag asks for a plain title, so the nil address does not show.
    const std::string block = summary_block(rpc::Value(), false, "job {passed}", s, "http://icons/jenkins/reports.png");
    const std::string expected =
        "<style type='text/css'>\n"
        "    div#main-panel-content>table table{min-width:580px;}\n"
        "    div#main-panel-content>table table tbody td.tdFirst{width:141px;}\n"
        "    div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}\n"
        "</style>\n"
        "<table class='tblReport'>\n"
        "    <tbody>\n"
        "        <tr>\n"
        "            <td class='tdFirst'>\n"
        "                <img style=\"width: 48px; height: 48px;\n"
        "                           \"src=\n"
        "                           \"http://icons/jenkins/reports.png\"\n"
        "                />\n"
        "            </td>\n"
        "            <td>\n"
        "                job {passed} (P: 6, Px: 1, \n"
        "                         F: 1,\n"
        "                         S: 2, B: 3,\n"
        "                         E: 4, A: 5)\n"
        "                <br /><b>Success Rate</b>: 31.82%\n"
        "            </td>\n"
        "        </tr>\n"
        "    </tbody>\n"
        "</table>";
    // An exact comparison, which also fixes that no line break follows the closing table tag.
    EXPECT_EQ(block, expected);
}

TEST(SummaryBlock, TitleLinksAreQuotedAndEscaped) {
    Summary s;
    struct Row {
        rpc::Value link;
        std::string title;
    };
    // Escaping keeps a quote in the address from ending the attribute. A javascript or data scheme
    // is replaced by "#", even after a leading space or in mixed case, whereas ftp is kept. A nil
    // address becomes None and an empty one stays empty.
    const Row rows[] = {
        {"http://v/job?a=1&b=2", "<a href=\"http://v/job?a=1&amp;b=2\">a &lt;b&gt;</a>"},
        {"", "<a href=\"\">a &lt;b&gt;</a>"},
        {rpc::Value(), "<a href=\"None\">a &lt;b&gt;</a>"},
        {"x\" onmouseover=\"alert(1)", "<a href=\"x&quot; onmouseover=&quot;alert(1)\">a &lt;b&gt;</a>"},
        {" JavaScript:alert(1)", "<a href=\"#\">a &lt;b&gt;</a>"},
        {"data:text/html,x", "<a href=\"#\">a &lt;b&gt;</a>"},
        {"ftp://v/x", "<a href=\"ftp://v/x\">a &lt;b&gt;</a>"},
    };
    for (const Row& row : rows) {
        const std::string block = summary_block(row.link, true, "a <b>", s, "http://i/jenkins/reports.png");
        // The indentation before the title and the counts after it are part of the search, so
        // stray text on either side of the link would fail.
        EXPECT_NE(block.find("                " + row.title + " (P: 0,"), std::string::npos)
            << rpc::plain(row.link) << "\n" << block;
    }
}

}  // namespace
