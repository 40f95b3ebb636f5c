// The test suite and the records it and the other containers hold: what
// their set_args keep, what they refuse, and how they are written.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "halq/log/log.h"
#include "lumoreport/exceptions/kitfaults.h"
#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/initinfo/id/id.h"
#include "lumoreport/initinfo/initinfo.h"
#include "lumoreport/kalvo/kalvo.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/testscriptinitinfo/script/script.h"
#include "lumoreport/testscriptinitinfo/testscriptlumohandler.h"
#include "lumoreport/testsuite/batchrun.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/plainseq.h"
#include "lumoreport/tsinitinfo/params/capbound.h"
#include "lumoreport/tsinitinfo/params/report/vigil.h"
#include "lumoreport/tsinitinfo/tsinitinfo.h"
#include "rpc/errors.h"
#include "tests/unit/halq/log_fixture.h"
#include "tests/unit/suite/xml_fixture.h"

using namespace halq::lumoreport;
using suitetest::FixedClock;
using suitetest::xml_of;

namespace {
// The name the captured lines must carry. It lies under halq.lumoreport, so records written to it
// reach the file handler that SetUp attaches to that parent.
const char* const kHandlerLogger = "halq.lumoreport.testscriptinitinfo.testscriptlumohandler";

// The error lines the test-script handler record writes, captured in a file.
class HandlerLog : public ::testing::Test {
protected:
    // Both loggers are reset before the handler goes on, so handlers and levels left by an earlier
    // test cannot add or hide lines. The tests below count lines exactly and depend on this.
    void SetUp() override {
        testutil::reset_loggers({"halq.lumoreport", kHandlerLogger});
        handler_ = std::make_shared<halq::log::TaskLogHandler>(dir_.file("server.log"));
        auto& top = halq::log::get_logger("halq.lumoreport");
        top.set_level(halq::log::DEBUG);
        // Keeps the captured records from travelling on to loggers above halq.lumoreport.
        top.set_propagate(false);
        top.add_handler(handler_);
    }
    // The loggers outlive the fixture while the handler writes into its temporary directory, so
    // they are reset before the members are destroyed.
    void TearDown() override { testutil::reset_loggers({"halq.lumoreport", kHandlerLogger}); }
    // Reads the file from its start at each call, so the counts are running totals over a test,
    // not the lines since the last look.
    std::vector<std::string> lines() const { return testutil::read_lines(dir_.file("server.log")); }

    // Declared before handler_ and so destroyed after it: the fixture lets go of the handler
    // before the directory goes.
    testutil::TempDir dir_;
    std::shared_ptr<halq::log::TaskLogHandler> handler_;
};
}  // namespace

// One record takes the four refusals in a row, so the test also shows that a refusal leaves the
// record usable and the earlier type in place.
TEST_F(HandlerLog, RefusedTypeIsLoggedAndRaisedAsFault104) {
    TestScriptLumoHandler h;
    EXPECT_EQ(xml_of(h), "<lumohandler>\n  <name/>\n  <type>testcase</type>\n  <criteria/>\n</lumohandler>\n");

    // Near misses of the two accepted words: a capital, a plural, empty text and nil. The second
    // column is the text the log line shows for the value, which for nil is None.
    const struct {
        rpc::Value type;
        const char* shown;
    } refused[] = {{"Section", "Section"}, {"testcases", "testcases"}, {"", ""}, {rpc::Value(), "None"}};
    for (const auto& c : refused) {
        try {
            // The name and criteria are valid on purpose. Unlike most set_args in these tests,
            // this one keeps them although the call raises, which the document after the loop
            // shows.
            h.set_args({{"name", "on_fail"}, {"criteria", "fail"}, {"type", c.type}});
            ADD_FAILURE() << "accepted " << c.shown;
        } catch (const InvalidOptionError& e) {
            EXPECT_EQ(e.faultCode(), 104);
            EXPECT_EQ(e.faultString(), "Invalid option for a certain field/element");
        }
    }
    // name and criteria of the refused calls are stored; the type is kept.
    EXPECT_EQ(xml_of(h),
              "<lumohandler>\n  <name>on_fail</name>\n  <type>testcase</type>\n  <criteria>fail</criteria>\n"
              "</lumohandler>\n");
    const auto log = lines();
    // An assertion that ends the test, because the loop below uses the line's index in refused as
    // well: a fifth line would read past the end of that array.
    ASSERT_EQ(log.size(), 4u);
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_NE(log[i].find(" - " + std::string(kHandlerLogger) + " - ERROR - "), std::string::npos) << log[i];
        // Line i belongs to refused[i], since each refused call writes one line and the calls ran
        // in table order.
        EXPECT_EQ(testutil::message_of(log[i]),
                  "type of lumohandler in a testscript should be testcase or section. " +
                      std::string(refused[i].shown) + " is not a valid value");
    }

    // The accepted type, and a wrong kind of value, which fails the check first.
    h.set_args({{"type", "section"}, {"clienthost", "h"}, {"pid", "2"}});
    EXPECT_EQ(h.value("type"), rpc::Value("section"));
    // The integer 5 raises TypeMismatchError and not fault 104, and it writes no error line, so
    // the count stays at four.
    EXPECT_THROW(h.set_args({{"type", 5}}), TypeMismatchError);
    EXPECT_EQ(lines().size(), 4u);

    // The constructor makes the same test.
    EXPECT_THROW(TestScriptLumoHandler({{"type", "suite"}}), InvalidOptionError);
    // The fifth line comes from the constructor, which logs its refusal just as set_args does.
    EXPECT_EQ(lines().size(), 5u);
    TestScriptLumoHandler made({{"type", "section"}, {"criteria", "error"}});
    EXPECT_EQ(xml_of(made), "<lumohandler>\n  <name/>\n  <type>section</type>\n  <criteria>error</criteria>\n</lumohandler>\n");
}

// Pins which parts exist from the start: initinfo, batchrun, summary and kalvo are there, while
// clean and the infrastructure handlers are null until something adds them.
TEST(SuiteContainer, FreshSuiteAndItsDocumentOrder) {
    FixedClock clock;
    TestSuite suite;
    EXPECT_FALSE(suite.initinfo()->value("name").truthy());
    EXPECT_FALSE(suite.batchrun()->isstarted());
    EXPECT_EQ(suite.clean(), nullptr);
    EXPECT_EQ(suite.summary()->total(), 0);
    EXPECT_EQ(suite.get_infrahandler("setupHandler", "any"), nullptr);
    EXPECT_EQ(suite.get_infrahandler("pretestHandler", "any"), nullptr);
    // Children in the suite's order; nil and empty fields write nothing.
    std::vector<std::string> tags;
    pugi::xml_document doc;
    // The suite writes itself as one root element into the document, so first_child is the suite
    // and its children are the parts in written order. The list is compared whole, so an extra
    // part fails the test as much as a missing one.
    suite.generate_dom(doc);
    for (auto c : doc.first_child().children()) tags.push_back(c.name());
    EXPECT_EQ(tags, (std::vector<std::string>{"initinfo", "batchrun", "summary", "kalvo"}));
}

TEST(SuiteContainer, AbortAndMailAttachments) {
    TestSuite suite;
    // The first call makes the abort record and two attachments. The call after it passes only
    // part of this, to show what is merged and what is replaced.
    suite.set_args({{"abort", rpc::Struct{{"time", "12:00"}, {"type", "15"}, {"clienthost", "h"}, {"pid", "1"}}},
                    {"clienthost", "h"},
                    {"pid", "1"},
                    {"inboxFiles", rpc::Array{"/aMail/Attachment/", "/b.log"}},
                    {"archivefile", "/job.zip"}});
    // Abort is merged field by field: type turns from 15 to 9 while time stays 12:00. Attachments
    // are appended, so /c.txt becomes the third one.
    suite.set_args({{"inboxFiles", rpc::Array{"/c.txt"}}, {"abort", rpc::Struct{{"type", "9"}}}});
    EXPECT_EQ(suite.value("archivefile"), rpc::Value("/job.zip"));
    pugi::xml_document doc;
    suite.generate_dom(doc);
    const std::string text = pretty_xml(doc);
    // Searching for one unbroken piece of text fixes the order too: abort comes directly before
    // the attachments, and those stand in the order they were given.
    EXPECT_NE(text.find("  <abort>\n    <time>12:00</time>\n    <type>9</type>\n  </abort>\n"
                        "  <inboxFile>/aMail/Attachment/</inboxFile>\n  <inboxFile>/b.log</inboxFile>\n"
                        "  <inboxFile>/c.txt</inboxFile>\n"),
              std::string::npos)
        << text;

    // A bad value anywhere changes nothing.
    const std::string before = xml_of(suite);
    // The valid archivefile travels with the bad value so that a partial store would show. A wrong
    // type inside the abort struct raises TypeMismatchError; a value that is not a struct or array
    // where one is needed raises rpc::TypeError, as in the next two calls.
    EXPECT_THROW(suite.set_args({{"archivefile", "/x"}, {"abort", rpc::Struct{{"type", 3}}}}), TypeMismatchError);
    EXPECT_THROW(suite.set_args({{"archivefile", "/x"}, {"inboxFiles", "/one.txt"}}), rpc::TypeError);
    EXPECT_THROW(suite.set_args({{"abort", "now"}}), rpc::TypeError);
    EXPECT_EQ(xml_of(suite), before);
    // Read from the field itself, so the check holds whether or not the written document shows the
    // archive file.
    EXPECT_EQ(suite.value("archivefile"), rpc::Value("/job.zip"));
}

TEST(SuiteInitInformation, SampleJobRequestAndFrameworkPackages) {
    SuiteInitInfo ii;
    // The params struct is flat, but its names end up at different depths: cli in params itself,
    // errors in max, reason and type in report, and vigil in the record of that name inside
    // report.
    ii.set_args({{"clienthost", "h"},
                 {"pid", "1"},
                 {"host", "aHost"},
                 {"params", rpc::Struct{{"cli", "aCli"},
                                        {"errors", "10"},
                                        {"reason", "aReason"},
                                        {"type", "aReportType"},
                                        {"vigil", rpc::Struct{{"alignment", true}, {"traceback", false}}}}}});
    // These names come after host was set, yet they are written before it: the place of a child
    // does not depend on the order of the calls.
    ii.set_args({{"name", "job1"}, {"jobid", "j-1"}, {"submitter", "me"}});
    // A package is given as a pair of name and version, and a list may hold several of them.
    ii.halq()->set_args({{"path", "/aPath/"}, {"version", "5.3.0"},
                         {"packages", rpc::Array{rpc::Array{"aPackage", "1.0"}}}, {"clienthost", "h"}});
    // Adds to the list rather than replacing it: one package from set_args and two from here give
    // the three package elements below. The nil in the next call adds none.
    ii.halq()->add_packages(rpc::Array{rpc::Array{"Wirelet", "1.1"}, rpc::Array{"lumotest", "1.2"}});
    ii.halq()->add_packages(rpc::Value());
    // Assigning directly takes an integer, which replaces the text "10" and is written as 20. The
    // same field given as the integer 5 through set_args is refused further down.
    ii.params()->max()->set_value("errors", 20);  // as the limits switch assigns it
    ii.params()->report()->vigil()->set_value("traceback", true);
    EXPECT_EQ(xml_of(ii),
              "<initinfo>\n"
              "  <name>job1</name>\n  <jobid>j-1</jobid>\n  <submitter>me</submitter>\n"
              "  <host>aHost</host>\n"
              "  <halq>\n    <path>/aPath/</path>\n    <version>5.3.0</version>\n"
              "    <package>\n      <name>aPackage</name>\n      <version>1.0</version>\n    </package>\n"
              "    <package>\n      <name>Wirelet</name>\n      <version>1.1</version>\n    </package>\n"
              "    <package>\n      <name>lumotest</name>\n      <version>1.2</version>\n    </package>\n"
              "  </halq>\n"
              "  <params>\n    <cli>aCli</cli>\n    <rerun>0</rerun>\n    <uniquetid>0</uniquetid>\n"
              "    <max>\n      <errors>20</errors>\n      <jobs>-1</jobs>\n    </max>\n"
              "    <report>\n      <sort>0</sort>\n      <outofrange>0</outofrange>\n"
              "      <uniquesuites>0</uniquesuites>\n"
              "      <count_common_result_summary>1</count_common_result_summary>\n"
              "      <vigil>\n        <alignment>1</alignment>\n        <traceback>1</traceback>\n      </vigil>\n"
              "      <type>aReportType</type>\n      <reason>aReason</reason>\n"
              "    </report>\n  </params>\n"
              "</initinfo>\n");

    // Bad packages or parameters are refused before anything is added.
    const std::string before = xml_of(ii);
    // The first pair is good and the second lacks its version, so the unchanged document shows
    // that the whole list is checked before the first package is added.
    EXPECT_THROW(ii.halq()->add_packages(rpc::Array{rpc::Array{"ok", "1"}, rpc::Array{"short"}}), rpc::TypeError);
    EXPECT_THROW(ii.halq()->add_packages(rpc::Struct{{"a", "1"}}), rpc::TypeError);
    // A pair of the right length with an integer as its version is a wrong field type, hence the
    // other exception.
    EXPECT_THROW(ii.halq()->add_packages(rpc::Array{rpc::Array{"n", 2}}), TypeMismatchError);
    // The bad integer sits two records below the suite's init information. Neither image, at the
    // top, nor cli, one level down, may be kept when it is refused.
    EXPECT_THROW(ii.set_args({{"image", "img"}, {"params", rpc::Struct{{"cli", "c2"}, {"errors", 5}}}}),
                 TypeMismatchError);
    EXPECT_THROW(ii.set_args({{"params", rpc::Struct{{"vigil", rpc::Struct{{"alignment", "yes"}}}}}}),
                 TypeMismatchError);
    EXPECT_THROW(ii.set_args({{"params", "cli"}}), rpc::TypeError);
    EXPECT_EQ(xml_of(ii), before);
}

// Checks the order of the written children and that a refusal inside a nested list or struct
// reaches back to the plain fields of the same call.
TEST(ResultsDatabaseSettings, PostAndAttributesInOrder) {
    Kalvo k;
    // Written order differs from the order given here: bgPost comes before post, and true is
    // written as 1. An attribute's name becomes an XML attribute and its value the element's text.
    k.set_args({{"dnsname", "db1"},
                {"post", rpc::Struct{{"status", "ok"}, {"cmd", "upload"}}},
                {"bgPost", true},
                {"attributes", rpc::Array{rpc::Struct{{"name", "rack"}, {"value", "r7"}},
                                          rpc::Struct{{"name", "lab"}, {"value", "b2"}}}}});
    EXPECT_EQ(xml_of(k),
              "<kalvo>\n  <dnsname>db1</dnsname>\n  <bgPost>1</bgPost>\n"
              "  <post>\n    <status>ok</status>\n    <cmd>upload</cmd>\n  </post>\n"
              "  <attribute name=\"rack\">r7</attribute>\n  <attribute name=\"lab\">b2</attribute>\n</kalvo>\n");
    const std::string before = xml_of(k);
    // The first attribute is valid and the second has an integer value, so neither the new dnsname
    // nor attribute x may be left behind.
    EXPECT_THROW(k.set_args({{"dnsname", "db2"},
                             {"attributes", rpc::Array{rpc::Struct{{"name", "x"}, {"value", "1"}},
                                                       rpc::Struct{{"name", "y"}, {"value", 2}}}}}),
                 TypeMismatchError);
    // Text in the form name=value is not split; an entry that is not a struct is refused.
    EXPECT_THROW(k.set_args({{"dnsname", "db2"}, {"attributes", rpc::Array{"rack=r7"}}}), rpc::TypeError);
    EXPECT_THROW(k.set_args({{"dnsname", "db2"}, {"post", rpc::Struct{{"status", 1}}}}), TypeMismatchError);
    EXPECT_EQ(xml_of(k), before);
}

TEST(RunInformation, AbortAndOwnFieldRecords) {
    // Holds the time still, so that the start time the abort record takes can be compared as text.
    FixedClock clock;
    RunInfo ri;
    // The sender's host and process id come with the call but leave no trace in the document, so
    // the element stays empty.
    ri.set_args({{"clienthost", "h"}, {"pid", "1"}});
    EXPECT_EQ(xml_of(ri), "<runinfo/>\n");
    ri.set_args({{"comment", "c1"},
                 {"abort", rpc::Struct{{"condition", "fail"}, {"abortfile", "/a"}, {"clienthost", "h"}}},
                 {"ownField", rpc::Struct{{"name", "speed"}, {"value", "88"}}}});
    // A call carries one own field, and a second call adds another instead of replacing the first:
    // speed and lane are both written, in the order of the calls.
    ri.set_args({{"ownField", rpc::Struct{{"name", "lane"}, {"value", "2"}}}});
    EXPECT_EQ(xml_of(ri),
              "<runinfo>\n  <comment>c1</comment>\n"
              "  <abort>\n    <starttime>2017-03-04T05:06:07</starttime>\n    <condition>fail</condition>\n"
              "    <abortfile>/a</abortfile>\n  </abort>\n"
              "  <ownField name=\"speed\">88</ownField>\n  <ownField name=\"lane\">2</ownField>\n</runinfo>\n");
    // A bad own field stops the whole call before the comment is kept.
    const std::string before = xml_of(ri);
    // Nested records are checked before the plain fields are stored. With any other order, comment
    // would read c2 after the exception.
    EXPECT_THROW(ri.set_args({{"comment", "c2"}, {"ownField", rpc::Struct{{"name", "n"}, {"value", 3}}}}),
                 TypeMismatchError);
    EXPECT_THROW(ri.set_args({{"comment", "c2"}, {"abort", "now"}}), rpc::TypeError);
    // So does a pause record whose fields are refused.
    EXPECT_THROW(ri.set_args({{"comment", "c2"}, {"diag", "d2"}, {"pause", rpc::Struct{{"condition", 5}}}}),
                 TypeMismatchError);
    EXPECT_EQ(xml_of(ri), before);
}

TEST(InitInformation, ExamineeInterfaceAndDatabaseIds) {
    InitInfo ii;
    // Plain text is enough here; each value is wrapped in a record of its own and written as a
    // value child.
    ii.set_args({{"examinee", "dut-7"}, {"interface", "eth0"}, {"clienthost", "h"}});
    const std::string xml = xml_of(ii);
    EXPECT_NE(xml.find("  <examinee>\n    <value>dut-7</value>\n  </examinee>\n"
                       "  <interface>\n    <value>eth0</value>\n  </interface>\n"),
              std::string::npos)
        << xml;

    // The id keeps the database's ids in its kalvo child once given.
    Id id;
    // A fresh id writes no kalvo child at all, not even an empty one.
    EXPECT_EQ(xml_of(id).find("kalvo"), std::string::npos);
    id.set_args({{"kalvo", rpc::Struct{{"case", "c-12"}}}});
    // The second struct is merged into the child that the first one made, so case c-12 is still
    // there beside config g-3.
    id.set_args({{"kalvo", rpc::Struct{{"config", "g-3"}}}});
    EXPECT_NE(xml_of(id).find("  <kalvo>\n    <case>c-12</case>\n    <config>g-3</config>\n  </kalvo>\n"),
              std::string::npos)
        << xml_of(id);

    Script s;
    // Giving repoinfo adds that child after version. Path and version were not given and stay as
    // empty elements.
    s.set_args({{"name", "s.py"}, {"repoinfo", rpc::Struct{{"root", ":pserver:cvs"}, {"repository", "suites/s"}}}});
    EXPECT_EQ(xml_of(s),
              "<script>\n  <name>s.py</name>\n  <path/>\n  <version/>\n"
              "  <repoinfo>\n    <root>:pserver:cvs</root>\n    <repository>suites/s</repository>\n  </repoinfo>\n"
              "</script>\n");
    EXPECT_THROW(s.set_args({{"repoinfo", "cvs"}}), rpc::TypeError);
}
