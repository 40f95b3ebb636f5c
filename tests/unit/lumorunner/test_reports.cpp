// Summaries, run reports and report files of the server, driven in-process
// through the server object's operations.
#include <gtest/gtest.h>

#include "tests/unit/halq/log_fixture.h"
#include "tests/unit/support/runner_fixture.h"
#include "tests/unit/support/small_stack.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>

#include "halq/results/results.h"
#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscript/trialstride.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/utils/utils.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

using namespace halq::lumoreport;
using rpc::Array;
using rpc::Struct;
using rpc::Value;

namespace {

using testutil::read_file;

// Fixture that plays a single client, pid 1 on host h, against the server object r. The helpers
// send start and stop requests in pairs. A start makes the new element the client's context and
// the matching stop hands the context back to the parent, so their order decides which element
// later requests reach. The nesting is suite, batch run, test script, testcase, section, step.
struct Reports : lumotest::RunnerFixture {
    const char* prefix() const override { return "lumo_reports_"; }


    // Builds a request that carries the identity of client h/1. The given members are set after
    // the two identity members, so one named pid or clienthost would take their place.
    static Struct req(Struct more = {}) {
        Struct s{{"clienthost", "h"}, {"pid", "1"}};
        for (const auto& [k, v] : more) s.set(k, v);
        return s;
    }
    // Wraps a result the way the stop requests carry it: "passed" becomes {"result": {"value":
    // "passed"}}.
    static Struct res(const char* value) { return Struct{{"result", Struct{{"value", value}}}}; }
    // The element that is open for client h/1 at this moment. It changes with the starts and
    // stops, so take it right after the request whose element is wanted.
    LumoReportElement* cur() { return r->_get_current_context("h", "1"); }

    // The test suite with its batch run open; init information sent first
    // goes to the suite.
    void open_suite(Struct initinfo = {}) {
        r->start_testsuite(req({{"jobname", "job"}, {"submitter", "me"}, {"archivefile", "a.zip"}}));
        if (!initinfo.empty()) r->set_initinfo(req(initinfo));
        // The batch run stays open. A test that needs the suite itself as context has to stop the
        // batch run first.
        r->start_batchrun(req());
    }
    // Starts a script on the fixture's log and returns it. The cast is unchecked and relies on the
    // start having made the script the current context.
    TestScript* open_script(const char* taskid) {
        r->start_testscript(req({{"logfilepath", log}, {"taskid", taskid}}));
        return static_cast<TestScript*>(cur());
    }
    // Opens and closes a testcase at once, so the script is the context again afterwards. With no
    // file given, the xref still goes out, holding an empty path.
    void testcase(const char* tcid, const char* result, const char* file = "") {
        r->start_testcase(req({{"tcid", tcid}, {"logfilepath", log}, {"xref", Struct{{"file", file}}}}));
        r->stop_testcase(req(res(result)));
    }
    // A section with two steps, the first holding a child step.
    void section_with_steps(const char* name) {
        r->start_trialpart(req({{"sectionid", name}, {"logfilepath", log}}));
        r->start_trialstride(req({{"id", "a"}, {"index", "1"}, {"name", "a"}, {"logfilepath", log}, {"continue_", false}}));
        r->start_trialstride(req({{"id", "a1"}, {"index", "1.1"}, {"name", "a1"}, {"logfilepath", log}, {"continue_", false}}));
        // Stops close the innermost step first: a1 ends as passed, then its parent a as failed.
        // Swapping the two would swap the results the report tests expect.
        r->stop_trialstride(req(res("passed")));
        r->stop_trialstride(req(res("failed")));
        r->start_trialstride(req({{"id", "b"}, {"index", "2"}, {"name", "b"}, {"logfilepath", log}, {"continue_", false}}));
        r->stop_trialstride(req(res("passed")));
        // Step b is closed by now, so the diagnostic and the comment land on the section and not
        // on a step.
        r->set_runinfo(req({{"diag", "d1"}}));
        r->set_runinfo(req({{"comment", "c1"}}));
        r->stop_trialpart(req(res("failed")));
    }
};

// Shorthands for reading nested replies. Both return a reference into the value passed in, so a
// reply used beyond one expression has to be kept: either copy the struct, as in "const Struct
// reply = S(...)", or hold the Value in a variable.
const Struct& S(const Value& v) { return v.as_struct(); }
const Array& A(const Value& v) { return v.as_array(); }

// ---- results-summary document and report files ----------------------------------

TEST_F(Reports, ResultsSummaryDocumentOfAFinishedJob) {
    // A fixed clock makes start and stop time equal, so the runtime is 0:00:00 and the whole
    // document can be compared as text.
    set_clock([] { return rpc::make_datetime(2016, 3, 1, 10, 15, 7); });
    r->start_testsuite(req({{"jobname", "job"}, {"submitter", "me"}, {"archivefile", "a.zip"}}));
    r->set_initinfo(req({{"image", "img & co"}, {"testbed", "tb1"}, {"host", "alpha"}}));
    // A second host is added to the first instead of replacing it, which gives two host elements
    // in the document.
    r->set_initinfo(req({{"host", "beta"}}));
    r->start_batchrun(req());
    open_script("t1");
    testcase("tc1", "passed");
    testcase("tc2", "failed");
    r->stop_testscript(req());
    r->stop_batchrun(req());
    r->stop_testsuite(req());
    // One passed and one failed testcase give a total of 2 and a success rate of 1 / 2 = 50.0. The
    // ampersand of the image is escaped, and the release, which was not set, becomes an empty
    // element.
    EXPECT_EQ(r->generate_resultssummary().as_string(),
              "<?xml version=\"1.0\" ?>\n"
              "<jobSummary archiveFilename=\"a.zip\" halqTreePath=\"\">\n"
              "  <jobName>job</jobName>\n"
              "  <image>img &amp; co</image>\n"
              "  <aborted>0</aborted>\n"
              "  <passed>1</passed>\n"
              "  <passx>0</passx>\n"
              "  <failed>1</failed>\n"
              "  <blocked>0</blocked>\n"
              "  <skipped>0</skipped>\n"
              "  <errored>0</errored>\n"
              "  <unknown>0</unknown>\n"
              "  <never_ran>0</never_ran>\n"
              "  <total>2</total>\n"
              "  <success_rate>50.0</success_rate>\n"
              "  <starttime>2016-03-01T10:15:07</starttime>\n"
              "  <stoptime>2016-03-01T10:15:07</stoptime>\n"
              "  <runtime>0:00:00</runtime>\n"
              "  <testbed>tb1</testbed>\n"
              "  <release/>\n"
              "  <submitter>me</submitter>\n"
              "  <debugProfile>0</debugProfile>\n"
              "  <host>alpha</host>\n"
              "  <host>beta</host>\n"
              "</jobSummary>\n");
}

// The summary can be asked for with no suite open. Texts and times come out as empty elements
// then, while debugProfile still shows 0.
TEST_F(Reports, ResultsSummaryBeforeAnyEventAndWithUnwritableValues) {
    const std::string text = r->generate_resultssummary().as_string();
    EXPECT_NE(text.find("<jobSummary archiveFilename=\"\" halqTreePath=\"\">\n  <jobName/>\n  <image/>\n"),
              std::string::npos);
    EXPECT_NE(text.find("  <starttime/>\n  <stoptime/>\n  <runtime/>\n"), std::string::npos);
    // With no host known there is still one host element, an empty one.
    EXPECT_NE(text.find("  <debugProfile>0</debugProfile>\n  <host/>\n</jobSummary>\n"), std::string::npos);
    // A job name that is not text cannot be written; a control character
    // cannot stand in an XML document.
    open_suite({{"name", 5}});
    EXPECT_THROW(r->generate_resultssummary(), rpc::TypeError);
    // Stopping the batch run makes the suite the context again, so the next name reaches the suite
    // and replaces the number 5.
    r->stop_batchrun(req());
    r->set_initinfo(req({{"name", "bad \x01"}}));
    EXPECT_THROW(r->generate_resultssummary(), rpc::PyError);
}

TEST_F(Reports, XmlReportsAreWrittenWholeIntoTheLogDirectory) {
    open_suite();
    // A link at a report's place is replaced, never written through.
    const std::string outside = dir + "/outside.txt";
    std::ofstream(outside) << "keep";
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/ResultsSummary.xml").c_str()), 0);

    // The call answers nil; its outcome is in the two files. They are compared with freshly
    // generated texts, which works because nothing changes the suite between the calls.
    EXPECT_TRUE(r->generate_xml_reports(req({{"kalvo", Struct{{"x", 1}}}})).is_nil());
    EXPECT_EQ(read_file(dir + "/ResultsDetails.xml"), r->generate_resultsdetails(1).as_string());
    EXPECT_EQ(read_file(dir + "/ResultsSummary.xml"), r->generate_resultssummary().as_string());
    // The link's target keeps its content and the name no longer is a link, so the new file took
    // over the directory entry instead of being opened through the link.
    EXPECT_EQ(read_file(outside), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir + "/ResultsSummary.xml"));
    // Readable like any file the server creates, and no temporary file is left.
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/ResultsDetails.xml").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IRUSR, 0u);
    int files = 0;
    // Temporary files are recognised by a leading dot in their name. directory_iterator skips the
    // entries "." and "..", so a count of 0 can be reached.
    for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.path().filename().string()[0] == '.';
    EXPECT_EQ(files, 0);
}

TEST_F(Reports, XmlReportsFailuresLeaveFilesAsTheyWere) {
    // The request needs pid and clienthost as texts; nothing is written otherwise.
    EXPECT_THROW(r->generate_xml_reports(Struct{{"pid", "1"}}), rpc::PyError);
    // A number is not accepted as pid, even though its digits would match a registered client.
    EXPECT_THROW(r->generate_xml_reports(Struct{{"pid", 1}, {"clienthost", "h"}}), rpc::PyError);
    EXPECT_FALSE(std::filesystem::exists(dir + "/ResultsDetails.xml"));
    // An unregistered caller is not looked up.
    EXPECT_NO_THROW(r->generate_xml_reports(Struct{{"pid", "99"}, {"clienthost", "x"}}));

    // A log directory that is gone fails with the file's name.
    LumoRunner gone(dir + "/sub", "server.log");
    // The directory is removed after the server object was built on it, so the failure comes from
    // writing the report and not from setting up the server.
    std::filesystem::remove_all(dir + "/sub");
    try {
        gone.generate_xml_reports(req());
        FAIL() << "no error";
    } catch (const rpc::OSError& e) {
        // The message is compared in full because it must name the report itself, not a temporary
        // file. Errno 2 is ENOENT, raised here by the absent directory.
        EXPECT_EQ(std::string(e.what()),
                  "[Errno 2] No such file or directory: '" + dir + "/sub/ResultsDetails.xml'");
    }

    // A summary that cannot be built leaves the new details beside the old summary.
    std::ofstream(dir + "/ResultsSummary.xml") << "old";
    // An image that is a number leaves the details writable but makes the summary fail with a
    // TypeError.
    open_suite({{"image", 3}});
    // The details are written before the summary is built. A failure in between therefore leaves
    // two files of different age, which the next two checks pin down.
    EXPECT_THROW(r->generate_xml_reports(req()), rpc::TypeError);
    EXPECT_EQ(read_file(dir + "/ResultsDetails.xml"), r->generate_resultsdetails(1).as_string());
    EXPECT_EQ(read_file(dir + "/ResultsSummary.xml"), "old");
}

// A text XML cannot hold reaches the results details: both the text and the
// file are refused with the place of the character in the document, and the
// file written before stays as it was, with no temporary file beside it.
TEST_F(Reports, DetailsWithACharacterXmlCannotHoldAreRefusedWithItsPlace) {
    open_suite();
    // The suite has to be the context for the later set_initinfo to give it the bad name.
    r->stop_batchrun(req());
    // Writes a good pair of files first, so there is content that the refused request must leave
    // alone.
    r->generate_xml_reports(req());
    const std::string before = read_file(dir + "/ResultsDetails.xml");
    r->set_initinfo(req({{"name", "bad \x01"}}));
    // Turns the outcome of a call into one text, class name and message, or "no error". That lets
    // the two refusals be compared with each other as strings.
    const auto message = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const rpc::PyError& e) {
            return e.class_name() + ": " + e.what();
        }
        return std::string("no error");
    };
    const std::string text = message([&] { r->generate_resultsdetails(1); });
    // rfind with position 0 tests for a prefix. The column is left open because it depends on
    // everything that stands before the bad character in the document.
    EXPECT_TRUE(text.rfind("ExpatError: not well-formed (invalid token): line 1, column ", 0) == 0) << text;
    // Equal texts show that the file request reports the same line and column as the text request.
    EXPECT_EQ(message([&] { r->generate_xml_reports(req()); }), text);
    EXPECT_EQ(read_file(dir + "/ResultsDetails.xml"), before);
    for (const auto& e : std::filesystem::directory_iterator(dir)) EXPECT_NE(e.path().filename().string()[0], '.');
}

// Takes the client through three contexts: none, which gives nil; a test script, which is refused;
// and the suite, which gives a page. Each refused call is followed by a look at the file.
TEST_F(Reports, HtmlLogsNeedTheSuiteAsContextAndWriteOnePage) {
    const std::string page = dir + "/page.html";
    // Nothing open: nil, no file.
    EXPECT_TRUE(r->generate_html_logs(req({{"file", page}})).is_nil());
    EXPECT_FALSE(std::filesystem::exists(page));

    open_suite();
    open_script("t1");
    r->start_testcase(req({{"tcid", "tc1"}, {"logfilepath", log}}));
    r->start_trialpart(req({{"sectionid", "s1"}, {"logfilepath", log}}));
    r->stop_trialpart(req(res("passed")));
    r->stop_testcase(req(res("passed")));
    // A test script as context: the renderer refuses it and the file stays.
    std::ofstream(page) << "before";
    // Any exception type will do here; what counts is that the call fails and the file keeps its
    // text.
    EXPECT_ANY_THROW(r->generate_html_logs(req({{"file", page}})));
    EXPECT_EQ(read_file(page), "before");

    r->stop_testscript(req());
    // Closing the script and then the batch run leaves the suite as context, which the page needs.
    r->stop_batchrun(req());
    EXPECT_TRUE(r->generate_html_logs(req({{"file", page}})).is_nil());
    const std::string html = read_file(page);
    EXPECT_NE(html.find("<html"), std::string::npos);
    EXPECT_NE(html.find("tc1"), std::string::npos);

    EXPECT_THROW(r->generate_html_logs(req()), rpc::PyError);                          // no file
    EXPECT_THROW(r->generate_html_logs(req({{"file", dir + "/no/such/p.html"}})), rpc::OSError);
}

// A long window reaches the page as its first and last 4 MiB with the line
// that tells what is left out. The windows are read before the file is begun:
// a log that cannot be read fails the call before a file that cannot be
// written does, as when the page was made whole first.
TEST_F(Reports, HtmlLogsOfALongWindowShowItsEnds) {
    const std::string page = dir + "/page.html";
    open_suite();
    open_script("t1");
    r->start_testcase(req({{"tcid", "tc1"}, {"logfilepath", log}}));
    r->start_trialpart(req({{"sectionid", "s1"}, {"logfilepath", log}}));
    // Two fillers of 5 MiB each make a window of about 10 MiB, more than the 8 MiB that are shown.
    // MIDDLE stands 5 MiB from either end and so falls outside both 4 MiB parts. The lower-case
    // filler cannot be mistaken for one of the marker words.
    const std::string filler(std::size_t{5} << 20, 'm');
    // Appended while the section is open, so the text lies between the log positions taken at its
    // start and its stop. Written after the stop, it would not belong to the section's window.
    std::ofstream(log, std::ios::app | std::ios::binary) << "FIRST\n" << filler << "\nMIDDLE\n" << filler << "\nLAST\n";
    r->stop_trialpart(req(res("passed")));
    r->stop_testcase(req(res("passed")));
    r->stop_testscript(req());
    r->stop_batchrun(req());

    EXPECT_TRUE(r->generate_html_logs(req({{"file", page}})).is_nil());
    const std::string html = read_file(page);
    // 8 MiB of log plus the markup stay below 9 MiB. Showing the window whole, or its two ends
    // twice, would exceed the limit.
    EXPECT_LT(html.size(), std::size_t{9} << 20);
    // The markers are searched together with what surrounds them: FIRST right after a tag and LAST
    // right before the closing one. This shows that the cut keeps the outer edges of the window
    // exact.
    for (const std::string& shown : {std::string(">FIRST\n"), std::string("\nLAST\n</pre>"),
                                     " bytes left out, see the whole log in " + log + " ...]\n"})
        EXPECT_NE(html.find(shown), std::string::npos) << shown;
    EXPECT_EQ(html.find("MIDDLE"), std::string::npos);

    // A byte that is not UTF-8 where the window begins.
    const std::size_t at = read_file(log).find("FIRST\n");
    ASSERT_NE(at, std::string::npos);
    // Opening for both reading and writing keeps the content, so one byte is overwritten in place.
    // The file keeps its length and the recorded window still fits.
    std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    // The byte 0xff does not occur in valid UTF-8, so decoding fails at the window's first
    // character.
    f.put('\xff');
    f.close();
    try {
        // Two things are wrong in this call, the log and the target path. The UnicodeDecodeError
        // shows that the log is read before the target is opened; the other order would give an
        // OSError.
        r->generate_html_logs(req({{"file", dir + "/no/such/p.html"}}));
        ADD_FAILURE() << "no error";
    } catch (const rpc::PyError& e) {
        EXPECT_EQ(e.class_name(), "UnicodeDecodeError") << e.what();
    }
}

// A report file takes the place of a regular file, a link or nothing; a FIFO
// or socket there is refused and stays as it was (a device would too).
TEST_F(Reports, ReportFilesNeverReplaceSpecialFiles) {
    open_suite();
    r->stop_batchrun(req());
    const std::string fifo = dir + "/fifo", sock = dir + "/sock";
    // A plain open of a FIFO for writing waits until a reader appears, so the kind of file has to
    // be checked before such an open or the call would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a short fixed array, so the copy is bounded. The test directory's path has to
    // fit into it for the socket to appear under the name held in sock.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    // Binding creates the socket's entry in the file system; no listen or connection is needed for
    // this test.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Gives the file type bits, or 0 when nothing is there. lstat does not follow links, so a link
    // put in the file's place would show as a link.
    auto kind = [](const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
    };
    for (const std::string& target : {fifo, sock}) {
        const auto before = kind(target);
        try {
            r->generate_html_logs(req({{"file", target}}));
            FAIL() << target << " replaced";
        } catch (const rpc::OSError& e) {
            // The error is checked in its fault form, which puts the class name in front of the
            // message.
            EXPECT_EQ(rpc::to_fault(e).text(), "<class 'OSError'>:Not a regular file: '" + target + "'");
        }
        EXPECT_EQ(kind(target), before) << target;
    }
    ::close(fd);
    // The report files of the log directory: the first one refused stops the request.
    ASSERT_EQ(::mkfifo((dir + "/ResultsDetails.xml").c_str(), 0600), 0);
    EXPECT_THROW(r->generate_xml_reports(req()), rpc::OSError);
    EXPECT_EQ(kind(dir + "/ResultsDetails.xml"), static_cast<unsigned>(S_IFIFO));
    // The details come first, so their refusal ends the request before the summary is begun and no
    // summary file appears.
    EXPECT_FALSE(std::filesystem::exists(dir + "/ResultsSummary.xml"));
    // A regular file and a new name are written.
    std::ofstream(dir + "/old.html") << "old";
    for (const std::string& target : {dir + "/old.html", dir + "/new.html"}) {
        EXPECT_TRUE(r->generate_html_logs(req({{"file", target}})).is_nil());
        EXPECT_NE(read_file(target).find("<html"), std::string::npos);
    }
}

// ---- summary counters ----------------------------------------------------------

TEST_F(Reports, SummaryCountersFollowTheCallersContext) {
    // A fresh counter supplies the expected reply with its members at zero, so the test need not
    // list them.
    const Struct zero = halq::results::ResultCounter().to_dict();
    // Nothing open anywhere.
    EXPECT_EQ(S(r->get_summary(req())), zero);
    // Without counters the two calls differ: get_summary answers with zeros, get_summary_detail
    // with nil.
    EXPECT_TRUE(r->get_summary_detail(req()).is_nil());

    open_suite();
    TestScript* script = open_script("t1");
    testcase("tc1", "passed");
    testcase("tc2", "failed");
    Struct counted = zero;
    counted.set("passed", 1);
    counted.set("failed", 1);
    EXPECT_EQ(S(r->get_summary(req())), counted);
    EXPECT_EQ(S(r->get_summary_detail(req())), counted);
    // A child client that opened nothing sees its parent's context.
    r->register_client("h", "2", "h", "1");
    EXPECT_EQ(S(r->get_summary(Struct{{"clienthost", "h"}, {"pid", "2"}})), counted);

    // Contexts without counters.
    r->start_testcase(req({{"tcid", "tc3"}, {"logfilepath", log}}));
    EXPECT_EQ(S(r->get_summary(req())), zero);
    EXPECT_TRUE(r->get_summary_detail(req()).is_nil());
    // tc3 ends without a result and adds to no counter: the suite further down still shows one
    // passed and one failed.
    r->stop_testcase(req());
    r->stop_testscript(req());
    EXPECT_EQ(S(r->get_summary(req())), zero);  // the batch run
    r->stop_batchrun(req());
    EXPECT_EQ(S(r->get_summary_detail(req())), counted);  // the suite
    (void)script;

    // A complete identity that is not registered gives UnknownClientError, while a request that
    // lacks clienthost fails earlier, as a malformed one.
    EXPECT_THROW(r->get_summary(Struct{{"clienthost", "x"}, {"pid", "9"}}), UnknownClientError);
    EXPECT_THROW(r->get_summary_detail(Struct{{"pid", "1"}}), rpc::PyError);
}

// ---- per-test records and rerun information --------------------------------------

TEST_F(Reports, SummaryTestListsEveryTestInContainerOrder) {
    // The argument names no client, so the reply covers the whole suite whatever context is open.
    // With no suite it holds an empty order list.
    EXPECT_EQ(S(r->get_summary_test(Value())), (Struct{{"order", Array{}}}));
    open_suite();
    open_script("t1");
    testcase("tc1", "passed", "x/tc1.py");
    // The cleanup runs before the setup and between the testcases, to show that the records follow
    // the containers and not the time of the run.
    r->start_commoncleanup(req({{"logfilepath", log}}));
    r->stop_commoncleanup(req(res("passed")));
    // An empty name is not the same as none. tc1, sent without a name, is listed under its id,
    // whereas this one is listed as "testcase".
    r->start_testcase(req({{"tcid", "tc2"}, {"logfilepath", log}, {"name", ""}}));
    r->start_subtest(req({{"subtcid", "sa"}, {"logfilepath", log}}));
    r->stop_subtest(req(res("passed")));
    section_with_steps("s2");
    r->start_trialpart(req({{"sectionid", "s1"}, {"logfilepath", log}}));
    r->stop_trialpart(req(res("passed")));
    r->stop_testcase(req(res("failed")));
    r->start_commonsetup(req({{"logfilepath", log}, {"name", "cs"}}));
    r->start_sharedsubpart(req({{"name", "sub1"}}));
    r->stop_sharedsubpart(req(res("passed")));
    r->stop_commonsetup(req(res("passed")));
    // The first section started later than the second: sections come by start time.
    auto* tc2 = static_cast<TestScript*>(cur())->get_testcase("tc2");
    // The list keeps the order of opening, so index 0 is s2. Its new start time puts it behind s1
    // in the reply.
    tc2->list("sections")[0]->set_value("starttime", rpc::make_datetime(2030, 1, 1));

    const Struct reply = S(r->get_summary_test(Value(1)));
    EXPECT_EQ(A(reply.get("order")), (Array{"t1"}));
    const Array& recs = A(reply.get("t1"));
    ASSERT_EQ(recs.size(), 5u);
    std::vector<std::string> names;
    for (const auto& rec : recs) names.push_back(rpc::plain(S(rec).get("name")));
    // Subtests follow their testcase. The subtest's name joins the testcase's name and its own id
    // with a dot, so the empty name plus "sa" gives ".sa". The name "cs" sent for the common setup
    // does not show up.
    EXPECT_EQ(names, (std::vector<std::string>{"commonSetup", "tc1", "testcase", ".sa", "commonCleanup"}));

    // A common section: uid is the name, its shared subsections are its sections.
    EXPECT_EQ(S(recs[0]).get("uid"), "commonSetup");
    EXPECT_EQ(S(recs[0]).get("sections"), (Array{Struct{{"name", "sub1"}, {"result", "passed"}, {"steps", Array{}}}}));
    // Comparing the whole struct also rules out further members. Description and module were not
    // sent and come back as empty texts, not as nil.
    EXPECT_EQ(S(recs[1]), (Struct{{"uid", "tc1"}, {"name", "tc1"}, {"description", ""}, {"path", "x/tc1.py"},
                                  {"module", ""}, {"result", "passed"}, {"sections", Array{}}}));
    const Array& secs = A(S(recs[2]).get("sections"));
    ASSERT_EQ(secs.size(), 2u);
    EXPECT_EQ(S(secs[0]).get("name"), "s1");
    // A step without children has an empty list here, while the script and diagnostics reports use
    // an empty struct. Results keep their lower case in this reply.
    const Struct leaf{{"index", "1.1"}, {"name", "a1"}, {"result", "passed"}, {"steps", Array{}}};
    EXPECT_EQ(S(secs[1]).get("steps"),
              (Array{Struct{{"index", "1"}, {"name", "a"}, {"result", "failed"}, {"steps", Array{leaf}}},
                     Struct{{"index", "2"}, {"name", "b"}, {"result", "passed"}, {"steps", Array{}}}}));
    EXPECT_EQ(S(recs[3]).get("uid"), "sa");
}

// Covers one script with most containers filled and one with none. Results come back in upper
// case, and a container that did not run is an empty struct, or an empty list for the testcases.
TEST_F(Reports, RerunInformationPerTaskId) {
    open_suite();
    open_script("t1");
    r->start_commonsetup(req({{"logfilepath", log}}));
    r->stop_commonsetup(req(res("passed")));
    r->start_commonverify(req({{"logfilepath", log}}));
    r->stop_commonverify(req(res("passx")));
    // An empty path is passed over when the script's path is looked for, so testscript below comes
    // from tc2, the first test that has one.
    testcase("tc1", "failed", "");
    testcase("tc2", "passed", "a/b/run.job");
    r->stop_testscript(req());
    open_script("t2");
    r->stop_testscript(req());
    const Struct reply = S(r->get_rerun_info(Value()));
    EXPECT_EQ(A(reply.get("order")), (Array{"t1", "t2"}));
    // The common verify section is listed as the first of the testcases, not as a member of its
    // own.
    EXPECT_EQ(S(reply.get("t1")),
              (Struct{{"commonSetup", Struct{{"name", "common_setup"}, {"result", "PASSED"}}},
                      {"testcases", Array{Struct{{"name", "commonVerify"}, {"result", "PASSX"}},
                                          Struct{{"name", "tc1"}, {"result", "FAILED"}},
                                          Struct{{"name", "tc2"}, {"result", "PASSED"}}}},
                      {"commonCleanup", Struct{}},
                      {"testscript", "a/b/run.job"}}));
    // A script with no tests has no path to offer, so its testscript is nil and not an empty text.
    EXPECT_EQ(S(reply.get("t2")), (Struct{{"commonSetup", Struct{}},
                                          {"testcases", Array{}},
                                          {"commonCleanup", Struct{}},
                                          {"testscript", Value()}}));
}

// The reply uses task ids as member names next to its own member "order". A script with that id
// would overwrite the list, so both calls fail with a ValueError.
TEST_F(Reports, TaskIdsThatCannotNameAMemberAreRefused) {
    open_suite();
    open_script("order");
    EXPECT_THROW(r->get_rerun_info(Value()), rpc::ValueError);
    EXPECT_THROW(r->get_summary_test(Value()), rpc::ValueError);
}

// ---- script and diagnostics reports -------------------------------------------------

TEST_F(Reports, ScriptReportOfTheBatchRun) {
    open_suite();
    // A batch run without scripts gives an empty list, which a caller can tell from the nil of a
    // wrong context.
    EXPECT_EQ(S(r->generate_script_report(req())), (Struct{{"batchrun", Array{}}}));
    open_script("t1");
    EXPECT_TRUE(r->generate_script_report(req()).is_nil());  // a test script is no batch run
    // The common setup is sent without a path, so the script's name has to come from the testcase
    // that follows.
    r->start_commonsetup(req({{"logfilepath", log}}));
    r->start_sharedsubpart(req({{"name", "sub1"}}));
    r->stop_sharedsubpart(req(res("passed")));
    r->stop_commonsetup(req(res("passed")));
    r->start_testcase(req({{"tcid", "tc1"}, {"logfilepath", log}, {"xref", Struct{{"file", "a/b/run_ports.job"}}}}));
    section_with_steps("s1");
    r->stop_testcase(req(res("failed")));
    r->stop_testscript(req());

    const Struct rep = S(r->generate_script_report(req()));
    const Struct& script = S(A(rep.get("batchrun"))[0]);
    EXPECT_EQ(script.get("name"), "run_ports");
    const Array& tests = A(script.get("testcases"));
    ASSERT_EQ(tests.size(), 2u);
    const Struct& cs = S(tests[0]);
    EXPECT_EQ(cs.get("name"), "commonSetup");
    EXPECT_EQ(cs.get("result"), "PASSED");
    // This report gives the base name of the log, while the diagnostics report gives the full
    // path.
    EXPECT_EQ(cs.get("logfile"), "job.log");
    const Struct& sub = S(A(cs.get("sections"))[0]);
    EXPECT_EQ(sub.get("name"), "sub1");
    EXPECT_EQ(sub.get("steps"), Array{});
    EXPECT_TRUE(sub.contains("begin") && sub.contains("size"));

    const Struct& tc = S(tests[1]);
    EXPECT_EQ(tc.get("result"), "FAILED");
    EXPECT_EQ(tc.get("logfile"), "job.log");
    // The log holds 10 bytes when the script opens and nothing is written to it here, so the
    // testcase begins at 10 and has size 0.
    EXPECT_EQ(tc.get("begin"), 10);
    EXPECT_EQ(tc.get("size"), 0);
    const Struct& sec = S(A(tc.get("sections"))[0]);
    EXPECT_EQ(sec.get("steps"),
              (Array{Struct{{"name", "a"}, {"result", "FAILED"},
                            {"steps", Array{Struct{{"name", "a1"}, {"result", "PASSED"}, {"steps", Struct{}}}}}},
                     Struct{{"name", "b"}, {"result", "PASSED"}, {"steps", Struct{}}}}));
}

// The whole report: items in walk order (common setup, testcases, common
// cleanup; common verify and subtests left out), each window from its own log
// file, steps as lists with an empty struct for a leaf step.
TEST_F(Reports, WholeScriptReport) {
    // Appends n dots to the log. The temporary stream is destroyed at the end of the statement,
    // which flushes it, so the next request already sees the new file size.
    auto grow = [this](std::size_t n) { std::ofstream(log, std::ios::app) << std::string(n, '.'); };
    const Struct step{{"id", "a"}, {"index", "1"}, {"name", "a"}, {"logfilepath", log}, {"continue_", false}};
    open_suite();
    open_script("t1");
    r->start_commonsetup(req({{"logfilepath", log}}));   // begin 10
    grow(1);
    r->start_sharedsubpart(req({{"name", "sub1"}}));      // begin 11
    grow(2);
    r->start_trialstride(req(step));
    r->stop_trialstride(req(res("failed")));
    r->stop_sharedsubpart(req(res("passed")));            // size 2
    // The mixed case is deliberate input: the report shows PASSED whatever the spelling. The size
    // is 13 - 10 = 3, of which the subsection covers the last 2 bytes.
    r->stop_commonsetup(req(res("Passed")));              // size 3
    r->start_commonverify(req({{"logfilepath", log}}));
    r->stop_commonverify(req());
    r->start_testcase(req({{"tcid", "tc1"}, {"logfilepath", log}, {"xref", Struct{{"file", "a/b/run_ports.job"}}}}));
    grow(4);                                               // testcase begins at 13
    // The testcase began at 10 + 1 + 2 = 13 and the log has grown by 4 since, so the section
    // begins at 17.
    r->start_trialpart(req({{"sectionid", "setup"}, {"logfilepath", log}}));  // begin 17
    r->start_trialstride(req(step));
    Struct inner = step;
    inner.set("id", "a1");
    inner.set("name", "a1");
    r->start_trialstride(req(inner));
    r->stop_trialstride(req(res("passed")));
    r->stop_trialstride(req(res("skipped")));
    grow(5);
    r->stop_trialpart(req(res("passed")));                // size 5
    r->start_subtest(req({{"subtcid", "st"}, {"logfilepath", log}}));
    r->stop_subtest(req(res("failed")));
    // Begins where the section before it ended, 17 + 5 = 22. The subtest in between wrote nothing
    // and so does not move the position.
    r->start_trialpart(req({{"sectionid", "body"}, {"logfilepath", log}}));  // begin 22, no steps
    r->stop_trialpart(req());
    // The size is 22 - 13 = 9: the 4 bytes before the first section and the 5 bytes inside it.
    r->stop_testcase(req(res("failed")));                 // size 9
    r->start_commoncleanup(req({{"logfilepath", log}}));
    r->stop_commoncleanup(req());
    r->stop_testscript(req());

    // Adds the three window members to an expected item. The struct is taken by value, so each
    // call completes its own copy.
    const auto window = [](Struct s, std::int64_t begin, std::int64_t size) {
        s.set("logfile", "job.log");
        s.set("begin", begin);
        s.set("size", size);
        return Value(s);
    };
    // A leaf step has an empty struct as its steps, whereas the section "body", which has no steps
    // at all, has an empty list. The expected value below needs both forms.
    const Value leaf = Struct{};
    const Value expected = Struct{{"batchrun", Array{Struct{
        {"name", "run_ports"},
        {"testcases",
         Array{window({{"name", "commonSetup"}, {"result", "PASSED"},
                       {"sections", Array{window({{"name", "sub1"}, {"result", "PASSED"},
                                                  {"steps", Array{Struct{{"name", "a"}, {"result", "FAILED"}, {"steps", leaf}}}}},
                                                 11, 2)}}},
                      10, 3),
               window({{"name", "tc1"}, {"result", "FAILED"},
                       {"sections",
                        Array{window({{"name", "setup"}, {"result", "PASSED"},
                                      {"steps", Array{Struct{{"name", "a"}, {"result", "SKIPPED"},
                                                             {"steps", Array{Struct{{"name", "a1"}, {"result", "PASSED"},
                                                                                    {"steps", leaf}}}}}}}},
                                     17, 5),
                              window({{"name", "body"}, {"result", ""}, {"steps", Array{}}}, 22, 0)}}},
                      13, 9),
               window({{"name", "commonCleanup"}, {"result", ""}, {"sections", Array{}}}, 22, 0)}},
    }}}};
    EXPECT_EQ(r->generate_script_report(req()), expected);
}

// The script name taken from a test's path: base name, last extension cut.
TEST_F(Reports, ScriptNameFromTheFirstTestPath) {
    // Leading dots do not start an extension, so ".profile" and "..x" stay whole, and of
    // "archive.tar.gz" just ".gz" is cut. "dir/" ends in a slash, so its base name is empty, and
    // so is the script's name.
    const struct {
        const char* path;
        const char* name;
    } cases[] = {{"a/b/run_ports.job", "run_ports"}, {"a/archive.tar.gz", "archive.tar"}, {"a/.profile", ".profile"},
                 {"plain", "plain"},                 {"dir/", ""},                        {"..x", "..x"}};
    open_suite();
    for (const auto& c : cases) {
        // The same task id is used for each round. The batch run still keeps one script per start,
        // in order, so results can be matched to the cases by index.
        open_script("t");
        testcase("tc", "passed", c.path);
        r->stop_testscript(req());
    }
    // The reply is held in a variable because the references taken below point into it.
    const Value rep = r->generate_script_report(req());
    const Array& scripts = A(S(rep).get("batchrun"));
    ASSERT_EQ(scripts.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(S(scripts[i]).get("name"), cases[i].name);
    }
}

TEST_F(Reports, DiagnosticsReportOfTheSuite) {
    open_suite({{"testbed", "tb"}, {"params", Struct{{"cli", "-x 1"}}}});
    open_script("t1");
    // The empty path is passed over here too, so name and path of the script come from the
    // testcase.
    r->start_commonsetup(req({{"logfilepath", log}, {"xref", Struct{{"file", ""}}}}));
    r->start_sharedsubpart(req({{"name", "sub1"}}));
    r->set_runinfo(req({{"pause", Struct{{"condition", "c1"}, {"pausefile", "/p1"}}}}));
    // The pause record outlives the unpause: the subsection still lists it in the report.
    r->set_runinfo(req({{"unpause", 1}}));
    r->set_runinfo(req({{"error", Struct{{"cause", "device"}}}}));
    r->stop_sharedsubpart(req(res("passed")));
    r->stop_commonsetup(req(res("passed")));
    // The white space around the description, line breaks included, is stripped in the report; the
    // space between the two words stays.
    r->start_testcase(req({{"tcid", "tc_link"}, {"logfilepath", log}, {"description", " \n two words\r\n "},
                           {"xref", Struct{{"file", "a/b/run_ports.job"}}}}));
    section_with_steps("s1");
    r->stop_testcase(req(res("failed")));
    r->stop_testscript(req());
    // The report needs the suite as context; with the batch run still open the request would not
    // reach it.
    r->stop_batchrun(req());

    const Struct rep = S(r->generate_diagnostics_report(req()));
    // The cli entry of params becomes the plain text of params. Release and image were not sent
    // and are nil, unlike the empty elements of the XML summary.
    EXPECT_EQ(S(rep.get("suite")), (Struct{{"name", "job"}, {"params", "-x 1"}, {"testbed", "tb"},
                                           {"release", Value()}, {"image", Value()}}));
    const Struct& script = S(A(rep.get("batchrun"))[0]);
    EXPECT_EQ(script.get("name"), "run_ports");
    EXPECT_EQ(script.get("path"), "a/b/run_ports.job");
    EXPECT_EQ(script.get("logfile"), log);
    const Array& cases = A(script.get("testcases"));
    ASSERT_EQ(cases.size(), 2u);

    const Struct& cs = S(cases[0]);
    EXPECT_EQ(cs.size(), 7u);  // no versions and no id on a common section
    EXPECT_EQ(cs.get("tag"), "commonSetup");
    const Struct& sub = S(A(cs.get("sections"))[0]);
    EXPECT_EQ(sub.get("pauses"), (Array{Struct{{"condition", "c1"}, {"pausefile", "/p1"}}}));
    ASSERT_EQ(A(sub.get("errors")).size(), 1u);
    EXPECT_EQ(S(A(sub.get("errors"))[0]).get("cause"), "device");

    const Struct& tc = S(cases[1]);
    EXPECT_EQ(tc.get("id"), "tc_link");
    EXPECT_EQ(tc.get("tag"), "testcase");
    EXPECT_EQ(tc.get("description"), "two words");
    EXPECT_EQ(tc.get("swversion"), Value());
    const std::string start = tc.get("starttime").as_string();
    // An ISO time has 19 characters, as in 2016-03-01T10:15:07. A fraction of a second adds a dot
    // and six digits, which makes 26; it is left out when the microseconds are 0. The real clock
    // runs here, so either length can occur.
    EXPECT_EQ(start.size() == 19 || start.size() == 26, true) << start;
    const Struct& sec = S(A(tc.get("sections"))[0]);
    // The texts sent after the steps had closed are found on the section, as lists with one entry
    // each.
    EXPECT_EQ(sec.get("diags"), (Array{"d1"}));
    EXPECT_EQ(sec.get("comments"), (Array{"c1"}));
    EXPECT_EQ(sec.get("pauses"), Array{});
    const Struct& a = S(A(sec.get("steps"))[0]);
    EXPECT_EQ(a.get("result"), "FAILED");
    EXPECT_EQ(S(A(a.get("steps"))[0]).get("steps"), Struct{});
}

// Asking in the wrong context is an invalid operation whose effect depends on the server's mode:
// an error with code 111 at first, nil once the mode is lenient.
TEST_F(Reports, DiagnosticsReportElsewhereGoesToThePolicy) {
    open_suite();
    open_script("t1");
    try {
        r->generate_diagnostics_report(req());
        FAIL() << "no fault";
    } catch (const InvalidOperationError& e) {
        EXPECT_EQ(e.code(), 111);
        EXPECT_NE(std::string(e.what()).find("In process 1 on h: INVALID_OPERATION. Cannot ' generate "
                                             "diagnostics report ' in "),
                  std::string::npos)
            << e.what();
    }
    r->set_mode(req({{"mode", "lenient"}}));
    EXPECT_TRUE(r->generate_diagnostics_report(req()).is_nil());
    // Lenient mode covers operations out of place, not unknown callers, so this still throws.
    EXPECT_THROW(r->generate_diagnostics_report(Struct{{"clienthost", "x"}, {"pid", "9"}}), UnknownClientError);
}

// Steps nested far deeper than requests may open them (the tree built
// directly): every walk of the reports ends with an error instead of
// exhausting the stack, and the log view (which lists no steps) is written.
TEST_F(Reports, DeeplyNestedStepsFailCleanly) {
    open_suite();
    open_script("t1");
    r->start_testcase(req({{"tcid", "tc1"}, {"logfilepath", log}}));
    r->start_trialpart(req({{"sectionid", "s1"}, {"logfilepath", log}}));
    // The open section is the root of the chain. Each round hangs one step below the previous one,
    // 30000 levels deep, without a request being sent.
    LumoReportElement* holder = cur();
    for (int i = 0; i < 30000; ++i) {
        TrialStride* step = strides::add(*holder, {{"id", "x"}, {"index", "1"}, {"name", "x"}, {"continue_", false}});
        // The parent link is set by hand, so that the chain can also be followed upwards.
        step->set_parent(holder);
        holder = step;
    }
    r->stop_trialpart(req(res("passed")));
    r->stop_testcase(req(res("passed")));
    r->stop_testscript(req());

    const struct {
        const char* what;
        std::function<Value()> call;
    } walks[] = {
        {"script report", [&] { return r->generate_script_report(req()); }},
        {"summary test", [&] { return r->get_summary_test(Value()); }},
        {"rerun info", [&] { return r->get_rerun_info(Value()); }},
        {"details", [&] { return r->generate_resultsdetails(1); }},
        {"diagnostics", [&] {
             // The script report needs the open batch run and this one needs the suite, so the
             // diagnostics entry has to stay last in the table.
             r->stop_batchrun(req());
             return r->generate_diagnostics_report(req());
         }},
    };
    // A small stack makes a walk without a depth limit overflow early, so the checks do not depend
    // on how large the normal stack is.
    lumotest::on_small_stack([&] {
        for (const auto& w : walks) EXPECT_THROW(w.call(), rpc::RecursionError) << w.what;
        // Works at this point because the diagnostics entry has closed the batch run and left the
        // suite as context. Run before the loop, the call would find the batch run open.
        EXPECT_TRUE(r->generate_html_logs(req({{"file", dir + "/page.html"}})).is_nil());
    });
}

}  // namespace
