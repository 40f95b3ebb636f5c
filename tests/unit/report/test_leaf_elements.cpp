/*
 * Builds report elements directly, gives them arguments and compares their stored values and
 * generated XML with literal expectations. Each element is written under a throwaway root whose
 * wrapper is then stripped, so an expectation shows that element alone. Tests that depend on time
 * install a fixed clock first and move it by hand between calls. The document root is checked for
 * the trees it hands out over several generations, and the result counter for its sums, rate and
 * combined verdicts.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "halq/results/results.h"
#include "lumoreport/exceptions/kitfaults.h"
#include "lumoreport/infra.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/tsinitinfo/tsinitinfo.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/toplevel/xmltext.h"
#include "lumoreport/utils/utils.h"

using namespace halq::lumoreport;

namespace {

// Writes e under a root named r, then cuts the fixed head, the five characters of the closing r
// line with its newline, and two columns of indent from each line. Output that does not start with
// that head gives an empty string.
std::string xml_of(const LumoReportElement& e) {
    pugi::xml_document doc;
    auto root = doc.append_child("r");
    e.generate_dom(root);
    std::string out = pretty_xml(doc);
    const std::string head = "<?xml version=\"1.0\" ?>\n<r>\n";
    if (out.rfind(head, 0) != 0) return "";
    out = out.substr(head.size(), out.size() - head.size() - 5);
    std::string dedented;
    for (std::size_t pos = 0; pos < out.size();) {
        auto nl = out.find('\n', pos);
        dedented += out.substr(pos + 2, nl - pos - 2) + "\n";
        pos = nl + 1;
    }
    return dedented;
}

// The installed function reads t through this, so assigning t moves the time for later calls, and
// the object must stay in place while installed. The destructor installs an empty function so that
// no call reaches a dead object.
struct FixedClock {
    rpc::DateTime t = rpc::make_datetime(2017, 3, 4, 5, 6, 7, 250000);
    FixedClock() { set_clock([this] { return t; }); }
    ~FixedClock() { set_clock({}); }
};

}  // namespace

TEST(LeafElements, XmlOfEveryLeaf) {
    FixedClock clock;
    LogFile plain;
    // Only the last part of the path becomes the text: case1.log.
    LogFile named(rpc::Struct{{"filepath", "/var/log/job/case1.log"}, {"begin", "120"}});
    XRef xref;
    XRef xref42;
    xref42.set_args({{"file", ""}, {"line", 42}});
    // The argument "other" does not show in the XML; "result", given later, does.
    Checkpoint cp(rpc::Struct{{"name", "cp1"}, {"other", 1}});
    cp.set_args({{"result", "passed"}});
    ErrorType err(rpc::Struct{{"cause", "device"}});
    Image img;
    // Start and stop both come from the fixed clock, so the runtime is zero; the quarter second is
    // not written.
    Pause pause(rpc::Struct{{"condition", "c"}, {"pausefile", "/p"}});
    const struct {
        const LumoReportElement* e;
        const char* xml;
    } cases[] = {
        {&plain, "<logfile begin=\"0\" size=\"-1\"/>\n"},
        {&named, "<logfile begin=\"120\" size=\"-1\">case1.log</logfile>\n"},
        {&xref, "<xref>\n  <file/>\n  <line/>\n</xref>\n"},
        {&xref42, "<xref>\n  <file/>\n  <line>42</line>\n</xref>\n"},
        {&cp, "<checkpoint>\n  <name>cp1</name>\n  <result>passed</result>\n</checkpoint>\n"},
        {&err, "<error>\n  <info begin=\"0\" size=\"-1\"/>\n</error>\n"},
        {&img, "<image>\n  <name/>\n  <directory/>\n</image>\n"},
        {&pause,
         "<pause>\n  <starttime>2017-03-04T05:06:07</starttime>\n  <condition>c</condition>\n"
         "  <pausefile>/p</pausefile>\n  <stoptime>2017-03-04T05:06:07</stoptime>\n  <runtime>0:00:00</runtime>\n"
         "</pause>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_of(*c.e), c.xml) << c.e->repr();
}

TEST(LeafElements, SetArgsChecksBeforeStoring) {
    // A fraction for begin: the constructor checks and constructs nothing.
    EXPECT_THROW(LogFile(rpc::Struct{{"begin", 1.5}}), TypeMismatchError);

    XRef x;
    EXPECT_THROW(x.set_args({{"line", "12"}}), TypeMismatchError);
    // Zero for line is stored as an empty string, while a text is refused even when it reads as a
    // number.
    x.set_args({{"file", ""}, {"line", 0}});
    EXPECT_EQ(x.value("file"), rpc::Value(""));
    EXPECT_EQ(x.value("line"), rpc::Value(""));

    ErrorType e;
    EXPECT_THROW(e.set_args({{"directory", "/d"}}), MissingArgError);
    EXPECT_THROW(e.set_args({{"cause", "fatal"}}), StrInvalidOptionError);
    // The first failing call carried directory, so its absence here shows that nothing is stored
    // before cause is checked.
    EXPECT_FALSE(e.has_field("directory"));
    e.set_args({{"cause", "device"}, {"directory", "/d"}});
    EXPECT_EQ(e.value("cause"), rpc::Value("device"));
    EXPECT_EQ(xml_of(e), "<error>\n  <info begin=\"0\" size=\"-1\"/>\n</error>\n");

    Image i;
    EXPECT_THROW(i.set_args({{"directory", "/d"}}), MissingArgError);
    // A mandatory name sent as nil passes and is stored as nil.
    i.set_args({{"name", rpc::Value()}});
    EXPECT_TRUE(i.value("name").is_nil());
}

TEST(LeafElements, PauseStartsOnceAndLogFileModeNeverFails) {
    FixedClock clock;
    Pause p;
    // The first set_args fixes the start at 05:07:00, dropping the 0.9 seconds; the second, at
    // 05:08:00, replaces the condition but not the start.
    clock.t = rpc::make_datetime(2017, 3, 4, 5, 7, 0, 900000);
    p.set_args({{"condition", "a"}});
    clock.t = rpc::make_datetime(2017, 3, 4, 5, 8, 0);
    p.set_args({{"condition", "b"}});
    EXPECT_EQ(p.value("starttime").as_datetime(), rpc::make_datetime(2017, 3, 4, 5, 7, 0));
    EXPECT_EQ(p.value("condition"), rpc::Value("b"));
    // Not stopped yet: the construction stop time lies before the start time.
    EXPECT_LT(p.value("stoptime").as_datetime(), p.value("starttime").as_datetime());
    // Stops at 05:08:00, 60 seconds after the start.
    p.stop();
    EXPECT_EQ(p.value("runtime").as_duration(), std::chrono::seconds(60));

    LogFile lf;
    EXPECT_EQ(lf.get_logging_mode(), LoggingMode::SingleFile);
}

TEST(DocumentRoot, NamespaceAttributesAndOneSuite) {
    setenv("LUMOREPORT_NS_HOST", "reports.example", 1);
    LumoReport root;
    // Unset before any tree is generated, so the expected host must have been read by the end of
    // construction.
    unsetenv("LUMOREPORT_NS_HOST");
    EXPECT_EQ(root.get_dom(), nullptr);
    auto first = root.generate_dom();
    const std::string text = pretty_xml(*first);
    // Compares up to and including the second newline: the declaration and the root's opening tag.
    EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
              "<?xml version=\"1.0\" ?>\n"
              "<lumoreport xmlns=\"http://reports.example/xml/schema/lumoreport\" "
              "xmlns:schemaLocation=\"http://reports.example/xml/schema/lumoreport.xsd\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n");
    int suites = 0, children = 0;
    for (auto c : first->document_element().children()) {
        ++children;
        if (std::string(c.name()) == "testsuite") ++suites;
    }
    EXPECT_EQ(children, 1);
    EXPECT_EQ(suites, 1);
    // A new tree each time, of equal content; a replaced suite shows only in the next.
    auto second = root.generate_dom();
    EXPECT_NE(first, second);
    EXPECT_EQ(pretty_xml(*second), text);
    EXPECT_EQ(root.get_dom(), second);
    auto fresh = std::make_unique<TestSuite>();
    fresh->initinfo()->set_args({{"name", "job2"}});
    root.replace_testsuite(std::move(fresh));
    EXPECT_EQ(pretty_xml(*first), text);
    // The tree generated here dies with this statement, so get_dom() gives null below although
    // second is still held: the root refers only to the newest tree.
    EXPECT_NE(pretty_xml(*root.generate_dom()), text);
    // The root keeps no tree alive by itself: one its caller let go is freed.
    EXPECT_EQ(root.get_dom(), nullptr);
    EXPECT_EQ(root.repr(), "LumoReport");
}

TEST(ResultCounterValues, CountsRatesAndVerdicts) {
    halq::results::ResultCounter c;
    EXPECT_EQ(c.total(), 0);
    // With nothing counted the rate is 0.0, not a division by zero.
    EXPECT_EQ(c.success_rate(), 0.0);
    for (const auto& [k, v] : c.to_dict()) EXPECT_EQ(v, rpc::Value(0)) << k;
    c.passed = 3;
    c.failed = 1;
    EXPECT_EQ(c.total(), 4);
    // Three passed of four is 75.0, a percentage.
    EXPECT_EQ(*c["success_rate"], rpc::Value(75.0));
    EXPECT_EQ(*c["passed"], rpc::Value(3));
    EXPECT_EQ(c.to_dict().get("failed"), rpc::Value(1));
    using namespace halq::results;
    // Adding verdicts keeps the worse one, so a single failure or error outweighs passes and
    // skips.
    EXPECT_EQ(Passed + Failed, Failed);
    EXPECT_EQ(Passed + Skipped + Errored, Errored);
    EXPECT_EQ((Passed + Passed).str(), "passed");
}
