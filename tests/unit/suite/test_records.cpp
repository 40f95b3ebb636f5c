// The small records of the suite, run information, init information,
// results-database and simulated-device families: their written form, their
// argument checks and their few behaviours.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "lumoreport/clean.h"
#include "lumoreport/exceptions/kitfaults.h"
#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/handlers.h"
#include "lumoreport/initinfo/examinee.h"
#include "lumoreport/initinfo/id/idkalvo.h"
#include "lumoreport/initinfo/interface.h"
#include "lumoreport/kalvo/kalvoattributes.h"
#include "lumoreport/kalvo/kalvopost.h"
#include "lumoreport/runinfo/abort.h"
#include "lumoreport/runinfo/device.h"
#include "lumoreport/runinfo/ownfield.h"
#include "lumoreport/simvu/dsimvu/launchspec.h"
#include "lumoreport/simvu/simvuinitinfo.h"
#include "lumoreport/simvu/simvulive.h"
#include "lumoreport/testscript/scripthalt.h"
#include "lumoreport/testscriptinitinfo/script/repoinfo.h"
#include "lumoreport/testsuite/batchrun.h"
#include "lumoreport/testsuite/inboxfile.h"
#include "lumoreport/testsuite/suitehalt.h"
#include "lumoreport/tsinitinfo/halqtree/halqpackage.h"
#include "lumoreport/tsinitinfo/params/capbound.h"
#include "lumoreport/tsinitinfo/params/report/vigil.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"
#include "tests/unit/suite/xml_fixture.h"

using namespace halq::lumoreport;
using suitetest::FixedClock;
using suitetest::xml_of;

namespace {
using Factory = std::function<ElementPtr()>;
// Captures the arguments by copy and builds nothing yet. A table can therefore be filled early and
// the record made later, under whatever clock is in place by then; each call gives a new record
// owned by the caller.
template <class T, class... A>
Factory make(A... args) {
    return [=] { return ElementPtr(std::make_unique<T>(args...)); };
}
// The fixed clock's first time as it is written, without its fraction: the clock stands at
// 05:06:07.25 until a test moves it.
const char* const T0 = "2017-03-04T05:06:07";
// A time child as a fresh record writes it, for instance at("starttime") for the start time.
std::string at(const char* tag) { return std::string("<") + tag + ">" + T0 + "</" + tag + ">"; }
}  // namespace

// Records that have times take both start and stop at construction. With the clock held still the
// two are equal, which is why the expected runtime is 0:00:00.
TEST(FreshRecords, WriteTheirDocumentedForm) {
    FixedClock clock;
    // The image child shared by the three simulated-device records in the table, already indented
    // for one level of nesting.
    const std::string empty_image = "  <image>\n    <name/>\n    <directory/>\n  </image>\n";
    const struct {
        const char* name;
        Factory make;
        std::string xml;
    } cases[] = {
        {"Abort", make<Abort>(), "<abort>\n  " + at("starttime") + "\n  <condition/>\n  <abortfile/>\n</abort>\n"},
        {"Device", make<Device>(),
         "<device>\n  " + at("starttime") +
             "\n  <subcmd/>\n  <name/>\n  <libref/>\n  <transmit/>\n  <logfile begin=\"0\" size=\"-1\"/>\n  " +
             at("stoptime") + "\n</device>\n"},
        {"CapBound", make<CapBound>(), "<max>\n  <errors>10</errors>\n  <jobs>-1</jobs>\n</max>\n"},
        {"HalqPackage", make<HalqPackage>(), "<package/>\n"},
        {"RepoInfo", make<RepoInfo>(), "<repoinfo>\n  <root/>\n  <repository/>\n</repoinfo>\n"},
        {"KalvoPost", make<KalvoPost>(), "<post>\n  <status/>\n  <cmd/>\n</post>\n"},
        {"IdKalvo", make<IdKalvo>(), "<kalvo/>\n"},
        {"Examinee", make<Examinee>(), "<examinee>\n  <value/>\n</examinee>\n"},
        {"Interface", make<Interface>(), "<interface>\n  <value/>\n</interface>\n"},
        {"InboxFile", make<InboxFile>(), "<inboxFile/>\n"},
        {"SuiteHalt", make<SuiteHalt>(), "<abort>\n  <time/>\n  <type/>\n</abort>\n"},
        {"ScriptHalt", make<ScriptHalt>(), "<abort>\n  " + at("time") + "\n  <abortfile/>\n</abort>\n"},
        {"OwnField", make<OwnField>(), "<ownField name=\"\"/>\n"},
        {"KalvoAttribute", make<KalvoAttribute>(), "<attribute name=\"\"/>\n"},
        {"Vigil", make<Vigil>(), "<vigil/>\n"},
        {"SimvuInitInfo", make<SimvuInitInfo>(),
         "<initinfo>\n" + empty_image +
             "  <appid/>\n  <options/>\n  <host/>\n  <path/>\n  <timeout/>\n  <logfile begin=\"0\" size=\"-1\"/>\n"
             "</initinfo>\n"},
        {"SimvuLive", make<SimvuLive>(),
         "<simvulive>\n" + empty_image + "  <appid/>\n  <options/>\n  <timeout/>\n  <device/>\n</simvulive>\n"},
        {"LaunchSpec", make<LaunchSpec>(), "<launchspec>\n" + empty_image + "  <options/>\n  <timeout/>\n</launchspec>\n"},
        {"LumoHandler", make<LumoHandler>(),
         "<lumohandler>\n  " + at("starttime") + "\n  <name/>\n  <condition/>\n  " + at("stoptime") +
             "\n  <runtime>0:00:00</runtime>\n</lumohandler>\n"},
        {"InfraHandlerSection", make<InfraHandlerSection>(),
         "<infrahandler>\n  <name>noname</name>\n  " + at("starttime") +
             "\n  <initinfo>\n    <logfile begin=\"0\" size=\"-1\"/>\n  </initinfo>\n  <runinfo/>\n  " +
             at("stoptime") + "\n  <runtime>0:00:00</runtime>\n</infrahandler>\n"},
        {"Clean", make<Clean>(),
         "<clean>\n  " + at("starttime") +
             "\n  <initinfo>\n    <script>\n      <name/>\n      <path/>\n      <version/>\n    </script>\n"
             "    <pargs/>\n  </initinfo>\n  <runinfo/>\n  <result mode=\"auto\"/>\n  " +
             at("stoptime") + "\n  <runtime>0:00:00</runtime>\n</clean>\n"},
        {"BatchRun", make<BatchRun>(),
         "<batchrun>\n  " + at("starttime") + "\n  <runinfo/>\n  <result mode=\"auto\"/>\n  " + at("stoptime") +
             "\n  <runtime>0:00:00</runtime>\n</batchrun>\n"},
    };
    // The record is made here, after the clock is fixed, and the temporary pointer keeps it alive
    // until its text has been taken.
    for (const auto& c : cases) EXPECT_EQ(xml_of(*c.make()), c.xml) << c.name;
}

// A checked set_args that meets a wrong type raises TypeMismatchError and
// changes nothing, even when another name of the same call was valid.
TEST(CheckedSetArgs, WrongTypeChangesNothing) {
    // Most rows pair a valid name with a wrong type, so a set_args that stores as it checks would
    // be caught. Limits and versions must be text, so 20 and 1.5 are refused; the vigil fields
    // must be booleans, so 1 is refused.
    const struct {
        const char* name;
        Factory make;
        rpc::Struct kw;
    } cases[] = {
        {"LumoHandler", make<LumoHandler>(), {{"name", "h1"}, {"condition", 3}}},
        {"CleanInit", make<CleanInit>(), {{"script", "clean.py"}, {"pargs", 7}}},
        {"CapBound int errors", make<CapBound>(), {{"errors", 20}}},
        {"CapBound int jobs", make<CapBound>(), {{"errors", "20"}, {"jobs", 4}}},
        {"HalqPackage", make<HalqPackage>(), {{"name", "p"}, {"version", 1.5}}},
        {"RepoInfo", make<RepoInfo>(), {{"root", rpc::Array{}}, {"repository", "r"}}},
        {"KalvoPost", make<KalvoPost>(), {{"status", "ok"}, {"error", 1}}},
        {"IdKalvo", make<IdKalvo>(), {{"case", 12}, {"config", "c"}}},
        {"SuiteHalt", make<SuiteHalt>(), {{"time", "now"}, {"type", 15}}},
        {"OwnField", make<OwnField>(), {{"name", "n"}, {"value", 5}}},
        {"KalvoAttribute", make<KalvoAttribute>(), {{"name", "n"}, {"value", true}}},
        {"Vigil", make<Vigil>(), {{"alignment", true}, {"traceback", 1}}},
    };
    // Must stand before the loop, where the factories run, so the times in the records are the
    // fixed ones.
    FixedClock clock;
    for (const auto& c : cases) {
        ElementPtr e = c.make();
        // Taken after construction and before the call, so the comparison covers defaults such as
        // errors 10 and not just the names in the row.
        const std::string before = xml_of(*e);
        EXPECT_THROW(e->set_args(c.kw), TypeMismatchError) << c.name;
        EXPECT_EQ(xml_of(*e), before) << c.name;
    }
}

// The same three rules are tried on several records: a name that is present is stored, nil takes
// the child out, and names the record does not know, such as clienthost, are passed over without
// an error.
TEST(CheckedSetArgs, PresentNamesStoredNilRemovesOthersIgnored) {
    CapBound max;
    // Only errors is given, so jobs keeps its default of -1.
    max.set_args({{"errors", "20"}, {"clienthost", "h"}, {"pid", "1"}});
    EXPECT_EQ(xml_of(max), "<max>\n  <errors>20</errors>\n  <jobs>-1</jobs>\n</max>\n");
    // Nil removes the element itself. It neither brings back the default of 10 nor leaves an empty
    // errors element.
    max.set_args({{"errors", rpc::Value()}});
    EXPECT_EQ(xml_of(max), "<max>\n  <jobs>-1</jobs>\n</max>\n");

    KalvoPost post;
    // A fresh post has no error child. It appears once given, after status and cmd, and keeps that
    // place when those two are filled later.
    post.set_args({{"error", "import failed"}});
    EXPECT_EQ(xml_of(post), "<post>\n  <status/>\n  <cmd/>\n  <error>import failed</error>\n</post>\n");
    post.set_args({{"status", "fail"}, {"cmd", "post it"}});
    EXPECT_EQ(xml_of(post), "<post>\n  <status>fail</status>\n  <cmd>post it</cmd>\n  <error>import failed</error>\n</post>\n");
    // Nil takes error out again, which brings the record back to its two usual children.
    post.set_args({{"error", rpc::Value()}});
    EXPECT_EQ(xml_of(post), "<post>\n  <status>fail</status>\n  <cmd>post it</cmd>\n</post>\n");

    IdKalvo ids;
    // This record starts without children, so the case that was not given is not written, not even
    // as an empty element.
    ids.set_args({{"config", "cfg9"}});
    EXPECT_EQ(xml_of(ids), "<kalvo>\n  <config>cfg9</config>\n</kalvo>\n");

    RepoInfo repo;
    // The default empty root is removed by nil, while a root that is simply not given would stay
    // as an empty element.
    repo.set_args({{"root", rpc::Value()}, {"repository", "suites/a"}});
    EXPECT_EQ(xml_of(repo), "<repoinfo>\n  <repository>suites/a</repository>\n</repoinfo>\n");

    SuiteHalt halt;
    // Type is given first and time second, yet time is written first: the children were placed at
    // construction and later calls just fill them.
    halt.set_args({{"type", "15"}});
    halt.set_args({{"time", "12:00"}});
    EXPECT_EQ(xml_of(halt), "<abort>\n  <time>12:00</time>\n  <type>15</type>\n</abort>\n");
    // Removing one field and passing two unknown names in the same call leaves type as it was.
    halt.set_args({{"time", rpc::Value()}, {"clienthost", "h"}, {"pid", "1"}});
    EXPECT_EQ(xml_of(halt), "<abort>\n  <type>15</type>\n</abort>\n");

    LumoHandler h;
    h.set_args({{"name", rpc::Value()}, {"condition", "fail"}, {"clienthost", "h"}});
    EXPECT_EQ(h.value("condition"), rpc::Value("fail"));
    // The search text has no closing bracket, so it would find both a filled and an empty name
    // element.
    EXPECT_EQ(xml_of(h).find("<name"), std::string::npos);
}

TEST(NamedValueRecords, NameFromAttrsOnlyInConstructorAndTextForms) {
    // The constructor takes the name from an attrs map only, and only its name.
    OwnField top({{"name", "ignored"}, {"value", "v1"}});
    // The value was taken but the name beside it was not: the attribute is written empty.
    EXPECT_EQ(xml_of(top), "<ownField name=\"\">v1</ownField>\n");
    OwnField from_attrs({{"attrs", rpc::Struct{{"name", "speed"}, {"unit", "kmh"}}}, {"value", "88"}});
    // From the attrs map the unit is dropped; no second attribute appears.
    EXPECT_EQ(xml_of(from_attrs), "<ownField name=\"speed\">88</ownField>\n");

    // set_args changes one side at a time; nil value reads "None".
    KalvoAttribute a;
    // Unlike the constructor, set_args does take name at the top level.
    a.set_args({{"name", "rack"}, {"value", "r7"}, {"clienthost", "h"}, {"pid", "9"}});
    EXPECT_EQ(xml_of(a), "<attribute name=\"rack\">r7</attribute>\n");
    a.set_args({{"value", "r8"}});
    EXPECT_EQ(xml_of(a), "<attribute name=\"rack\">r8</attribute>\n");
    // A nil value does not remove anything here. It becomes the text None, and the name is kept.
    a.set_args({{"value", rpc::Value()}});
    EXPECT_EQ(xml_of(a), "<attribute name=\"rack\">None</attribute>\n");

    // Same name and value: the same element but for its tag.
    OwnField o;
    KalvoAttribute k;
    // The casts give both pointers one common type, without which the braced list could not be
    // deduced. The call then goes through the virtual set_args of each record.
    for (LumoReportElement* e : {static_cast<LumoReportElement*>(&o), static_cast<LumoReportElement*>(&k)})
        e->set_args({{"name", "n"}, {"value", "v"}});
    EXPECT_EQ(xml_of(o), "<ownField name=\"n\">v</ownField>\n");
    EXPECT_EQ(xml_of(k), "<attribute name=\"n\">v</attribute>\n");
}

// The constructor and set_args refuse in different ways: the constructor raises fault 104 and
// takes no nil, while set_args raises TypeMismatchError for a wrong type and accepts nil.
TEST(VigilParameter, WrittenAsOneAndZeroAndRefusesNonBooleans) {
    // A name that is not given has no child, so absent differs from false, which is written as 0
    // in the next record.
    Vigil only_alignment({{"alignment", true}});
    EXPECT_EQ(xml_of(only_alignment), "<vigil>\n  <alignment>1</alignment>\n</vigil>\n");
    Vigil both({{"alignment", false}, {"traceback", true}});
    EXPECT_EQ(xml_of(both), "<vigil>\n  <alignment>0</alignment>\n  <traceback>1</traceback>\n</vigil>\n");

    // Values that would pass a loose truth test are still refused: the number 1, the text true and
    // nil. In the last row the good alignment does not save the call from the number 0.
    const rpc::Struct refused[] = {
        {{"alignment", 1}}, {{"alignment", "true"}}, {{"alignment", rpc::Value()}},
        {{"alignment", true}, {"traceback", 0}},
    };
    for (const auto& kw : refused) {
        try {
            Vigil v(kw);
            // Adds a failure without throwing, so the handler below does not swallow it and the
            // other rows still run.
            ADD_FAILURE() << "accepted " << rpc::literal(rpc::Value(kw));
        } catch (const InvalidOptionError& e) {
            EXPECT_EQ(e.faultCode(), 104);
            EXPECT_EQ(e.faultString(), "Invalid option for a certain field/element");
        }
    }

    // set_args lets nil through (the child disappears) and checks the type.
    both.set_args({{"alignment", rpc::Value()}});
    EXPECT_EQ(xml_of(both), "<vigil>\n  <traceback>1</traceback>\n</vigil>\n");
    // The switches assign the fields directly.
    both.set_value("traceback", true);
    // The second assignment replaces the first, so one traceback element is written and it reads
    // 0.
    both.set_value("traceback", false);
    EXPECT_EQ(xml_of(both), "<vigil>\n  <traceback>0</traceback>\n</vigil>\n");
}

// The two records look alike but differ in what they count as no value, and the rows with 0 and
// false show it.
TEST(ValueRecords, ExamineeTestsTruthInterfaceTestsNil) {
    // Each row gives the value and then the text expected from each record. For 0, Examinee finds
    // it not true and writes an empty value, while Interface finds it not nil and writes 0. The
    // boolean true is written as 1 by both.
    const struct {
        rpc::Value given;
        const char* examinee;
        const char* interface;
    } cases[] = {
        {"dut-7", "dut-7", "dut-7"}, {"", "", ""}, {0, "", "0"}, {false, "", "0"}, {true, "1", "1"},
        {rpc::Value(), "", ""},
    };
    // Builds the expected element. Empty text must give the short form of the value element,
    // because that is how an empty child is written.
    auto form = [](const char* tag, const std::string& v) {
        const std::string t(tag);
        return v.empty() ? "<" + t + ">\n  <value/>\n</" + t + ">\n"
                         : "<" + t + ">\n  <value>" + v + "</value>\n</" + t + ">\n";
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xml_of(Examinee(c.given)), form("examinee", c.examinee)) << rpc::literal(c.given);
        EXPECT_EQ(xml_of(Interface(c.given)), form("interface", c.interface)) << rpc::literal(c.given);
    }
}

TEST(AbortRecord, FirstSetArgsStartsItLaterOnesKeepTheTime) {
    FixedClock clock;
    Abort a;
    EXPECT_FALSE(a.isstarted());
    // The field holds the full time with its fraction; seconds are cut to whole ones in the
    // written form.
    EXPECT_EQ(a.value("starttime").as_datetime(), clock.t);  // construction time, fraction kept

    // Moves the clock to 06:00:01.9 so that the time of the first set_args can be told from the
    // construction time.
    clock.t = rpc::make_datetime(2017, 3, 4, 6, 0, 1, 900000);
    a.set_args({{"condition", "fail"}, {"abortfile", "/tmp/abort"}, {"clienthost", "h"}, {"pid", "3"}});
    EXPECT_TRUE(a.isstarted());
    // An hour on, so a second start would show as 07:00:00. The expected text has 06:00:01
    // instead, which also shows that the .9 is cut off and not rounded up.
    clock.t = rpc::make_datetime(2017, 3, 4, 7, 0, 0);
    a.set_args({{"abortfile", "/tmp/abort2"}});
    EXPECT_EQ(xml_of(a),
              "<abort>\n  <starttime>2017-03-04T06:00:01</starttime>\n  <condition>fail</condition>\n"
              "  <abortfile>/tmp/abort2</abortfile>\n</abort>\n");
    // Nil removes the condition after the start just as it does in the other records.
    a.set_args({{"condition", rpc::Value()}});
    EXPECT_EQ(xml_of(a).find("condition"), std::string::npos);
}

TEST(DeviceRecord, NotesBetweenLogfileAndStopAndWholeSecondRuntime) {
    FixedClock clock;
    Device d;
    // The note is set before the stop and is no child of a fresh device; it is written between the
    // log file and the stop time.
    d.set_value("crash", "core dumped");
    // From 05:06:07.25 to 05:06:09.1 is 1.85 seconds, yet the runtime must be 0:00:02: it is
    // reckoned from the whole seconds, 9 less 7.
    clock.t = rpc::make_datetime(2017, 3, 4, 5, 6, 9, 100000);
    d.stop();
    EXPECT_EQ(xml_of(d),
              "<device>\n  <starttime>2017-03-04T05:06:07</starttime>\n  <subcmd/>\n  <name/>\n  <libref/>\n"
              "  <transmit/>\n  <logfile begin=\"0\" size=\"-1\"/>\n  <crash>core dumped</crash>\n"
              "  <stoptime>2017-03-04T05:06:09</stoptime>\n  <runtime>0:00:02</runtime>\n</device>\n");
    // The log file element is held in the field named receive, so nil there takes it out of the
    // document.
    d.set_value("receive", rpc::Value());
    EXPECT_EQ(xml_of(d).find("logfile"), std::string::npos);
}

TEST(HandlerElements, DefaultsTextFormAndTimes) {
    // Nil and empty text both fall back to the default name noname, and a nil tag falls back to
    // infrahandler. A name or tag that is given is kept.
    const struct {
        rpc::Value tag, name;
        const char* repr;
    } cases[] = {
        {rpc::Value(), rpc::Value(), "InfraHandlerSection(tag='infrahandler', name='noname')"},
        {"setupHandler", "", "InfraHandlerSection(tag='setupHandler', name='noname')"},
        {"pretestHandler", rpc::Value(), "InfraHandlerSection(tag='pretestHandler', name='noname')"},
        {"reportHandler", "mail", "InfraHandlerSection(tag='reportHandler', name='mail')"},
    };
    for (const auto& c : cases) EXPECT_EQ(InfraHandlerSection(c.tag, c.name).repr(), c.repr);
    // An empty tag counts as no tag, so the default is used.
    EXPECT_EQ(LumoHandler("").get_tag(), "lumohandler");
    EXPECT_EQ(LumoHandler().repr(), "LumoHandler");

    // Started, never stopped: the construction's stop time and runtime stay.
    FixedClock clock;
    // Built at 05:06:07.25, and this becomes the stop time that must survive the start below.
    InfraHandlerSection s("postrunHandler", "collect");
    clock.t = rpc::make_datetime(2017, 3, 4, 5, 7, 0, 500000);
    s.start();
    // The start at 05:07:00.5 is stored without its fraction, whereas the stop time from
    // construction still has its quarter of a second.
    EXPECT_EQ(s.value("starttime").as_datetime(), rpc::make_datetime(2017, 3, 4, 5, 7, 0));
    EXPECT_EQ(s.value("stoptime").as_datetime(), rpc::make_datetime(2017, 3, 4, 5, 6, 7, 250000));
    clock.t = rpc::make_datetime(2017, 3, 4, 5, 7, 4, 100000);
    s.stop();
    // Counted from the stored start 05:07:00 to 05:07:04.1, with the tenth dropped. The runtime
    // from construction is replaced at this point.
    EXPECT_EQ(s.value("runtime").as_duration(), std::chrono::seconds(4));
}

namespace {
// A script stand-in that records what set_args received.
class ScriptProbe : public LumoReportElement {
public:
    LUMO_ELEMENT(ScriptProbe, "tests.suite")
    explicit ScriptProbe(const char* tag = "testscript") { set_value("tag", tag); }
    // Keeps the arguments instead of applying them, so a test can tell a call that was never made
    // from one with nothing in it.
    void set_args(const rpc::Struct& kw) override { calls.push_back(kw); }
    std::vector<rpc::Struct> calls;
};
}  // namespace

TEST(BatchRunScripts, TaskIdOnlyWhenGivenAndLastScriptDecides) {
    BatchRun br;
    // With no script there is nothing left open, so the answer is true.
    EXPECT_TRUE(br.is_last_testscript_closed());
    // The run takes ownership and hands back a plain pointer to the stored script. The casts hold
    // because every script added here is a ScriptProbe, and the pointers serve as long as br
    // lives.
    auto* a = static_cast<ScriptProbe*>(br.add_testscript(std::make_unique<ScriptProbe>()));
    // A nil task id is treated like none at all: set_args is not called, rather than called with a
    // nil.
    auto* b = static_cast<ScriptProbe*>(br.add_testscript(std::make_unique<ScriptProbe>(), rpc::Value()));
    auto* c = static_cast<ScriptProbe*>(br.add_testscript(std::make_unique<ScriptProbe>(), "task-3"));
    EXPECT_TRUE(a->calls.empty());
    EXPECT_TRUE(b->calls.empty());
    // Ends the test if the call is absent, since the next line reads the first entry.
    ASSERT_EQ(c->calls.size(), 1u);
    EXPECT_EQ(c->calls[0], (rpc::Struct{{"taskid", "task-3"}}));
    EXPECT_EQ(br.testscripts().size(), 3u);

    // The first script is closed but the answer stays false, because the third one is the last
    // added and is still open.
    a->stop();
    EXPECT_FALSE(br.is_last_testscript_closed());
    // The second script was never stopped, and still the answer is true: the state of earlier
    // scripts does not count.
    c->stop();
    EXPECT_TRUE(br.is_last_testscript_closed());
}

TEST(CleanInitInfo, ScriptTextReplacesTheRecord) {
    // The constructor does not take the script name given to it; the full empty script record is
    // written instead.
    CleanInit ii({{"script", "ignored.py"}});
    EXPECT_EQ(xml_of(ii), "<initinfo>\n  <script>\n    <name/>\n    <path/>\n    <version/>\n  </script>\n  <pargs/>\n</initinfo>\n");
    // A call without script or pargs must leave the script record as it is, not replace it with
    // empty text.
    ii.set_args({{"clienthost", "h"}, {"pid", "1"}});
    // The record with name, path and version gives way to an element that holds just the text.
    ii.set_args({{"script", "clean.py"}, {"pargs", "-f all"}});
    EXPECT_EQ(xml_of(ii), "<initinfo>\n  <script>clean.py</script>\n  <pargs>-f all</pargs>\n</initinfo>\n");
    // Nil removes both children, whether they came from the constructor or from set_args, and
    // leaves an empty element.
    ii.set_args({{"script", rpc::Value()}, {"pargs", rpc::Value()}});
    EXPECT_EQ(xml_of(ii), "<initinfo/>\n");
}
