/*
 * Pins down how TrialPart and SharedSubPart take keyword dictionaries, hold their children and
 * print themselves as XML. Arguments go in through set_args or the add calls, and the effects are
 * read back through value(), the list accessors and the full XML text. Two rules recur for both
 * types: a refused call changes nothing, and the order of child elements is fixed. Where times are
 * printed, a fixed clock must be created before the element.
 */
#include <gtest/gtest.h>

#include "lumoreport/exceptions/kitfaults.h"
#include "lumoreport/infra.h"
#include "lumoreport/initinfo/id/id.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/testscript/sharedsubpart.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscript/trialstride.h"
#include "rpc/errors.h"
#include "tests/unit/testscript/element_fixture.h"

using namespace halq::lumoreport;
using lumotest::indented;
using lumotest::xml_of;

TEST(TrialPart, SectionIdGivesTagNameAndTextForm) {
    // Only the exact spelling of a known section id becomes the tag. "Setup" with a capital falls
    // back to "section" and survives only as the name.
    const struct {
        rpc::Value id;
        const char *tag, *repr;
    } cases[] = {
        {"setup", "setup", "TrialPart(tag='setup', name='setup')"},
        {"cleanup", "cleanup", "TrialPart(tag='cleanup', name='cleanup')"},
        {"commonSetup", "commonSetup", "TrialPart(tag='commonSetup', name='commonSetup')"},
        {"commonModify", "commonModify", "TrialPart(tag='commonModify', name='commonModify')"},
        {"Setup", "section", "TrialPart(tag='section', name='Setup')"},
        {"s1", "section", "TrialPart(tag='section', name='s1')"},
        {"", "section", "TrialPart(tag='section', name='')"},
        {rpc::Value(), "section", "TrialPart(tag='section', name='')"},
    };
    for (const auto& c : cases) {
        TrialPart p(c.id);
        EXPECT_EQ(p.get_tag(), c.tag);
        // The stored value is compared with the id as given, so a nil id stays nil here although
        // the text form shows it as an empty name.
        EXPECT_EQ(p.value("name"), c.id);
        EXPECT_EQ(p.repr(), c.repr);
    }
    // Leaving the id out differs from passing nil: the name is then "section", not empty.
    TrialPart plain;
    EXPECT_EQ(plain.repr(), "TrialPart(tag='section', name='section')");
}

TEST(TrialPart, NameChangesOnlyOnAPlainSection) {
    TrialPart plain("s1"), setup("setup"), common("commonVerify");
    // The same arguments go to three parts. Only the one built from "s1" takes the new name; setup
    // and commonVerify keep the name that came from their id.
    for (TrialPart* p : {&plain, &setup, &common}) p->set_args({{"name", "Login"}, {"sectionid", "x"}});
    EXPECT_EQ(plain.value("name"), rpc::Value("Login"));
    EXPECT_EQ(setup.value("name"), rpc::Value("setup"));
    EXPECT_EQ(common.value("name"), rpc::Value("commonVerify"));
}

TEST(TrialPart, ChildOrderWithEveryKindOfChild) {
    lumotest::FixedClock clock;
    TrialPart p("commonSetup");
    p.set_args({{"description", "prepares"},
                {"xref", rpc::Struct{{"file", "/t/s.py"}, {"line", 3}}},
                {"checkpoint", rpc::Struct{{"name", "c1"}, {"result", "passed"}, {"clienthost", "h"}}},
                {"clienthost", "h"},
                {"module", "ignored"},
                {"path", "ignored"}});
    // A second checkpoint is appended to the first instead of replacing it, so the XML below shows
    // c1 and then c2.
    p.set_args({{"checkpoint", rpc::Struct{{"name", "c2"}, {"result", "failed"}}}});
    p.append("lumohandlers", std::make_unique<lumotest::Named>("lumohandler", "h1"));
    SharedSubPart* sub = p.add_sharedsubpart({{"name", "init"}});
    TrialStride* step = p.add_trialstride({{"id", "1"}, {"index", "1"}, {"name", "n"}, {"continue_", false}});
    // From 05:06:07 to 05:07:08 is 61 seconds, printed as 0:01:01.
    clock.t = rpc::make_datetime(2017, 3, 4, 5, 7, 8);
    p.stop();

    // The run information, subsection and step are rendered on their own and indented by two, so
    // this checks their place among the children and not their content. Handlers, subsections and
    // steps follow the stop time and runtime. The clienthost passed with c1 is accepted but does
    // not appear in its checkpoint element.
    EXPECT_EQ(xml_of(p),
              "<commonSetup>\n"
              "  <starttime>2017-03-04T05:06:07</starttime>\n"
              "  <name>commonSetup</name>\n"
              "  <description>prepares</description>\n"
              "  <xref>\n"
              "    <file>/t/s.py</file>\n"
              "    <line>3</line>\n"
              "  </xref>\n"
              "  <logfile begin=\"0\" size=\"-1\"/>\n" +
                  indented(xml_of(*p.runinfo()), 2) +
                  "  <checkpoint>\n"
                  "    <name>c1</name>\n"
                  "    <result>passed</result>\n"
                  "  </checkpoint>\n"
                  "  <checkpoint>\n"
                  "    <name>c2</name>\n"
                  "    <result>failed</result>\n"
                  "  </checkpoint>\n"
                  "  <result mode=\"auto\"/>\n"
                  "  <stoptime>2017-03-04T05:07:08</stoptime>\n"
                  "  <runtime>0:01:01</runtime>\n"
                  "  <lumohandler>\n"
                  "    <name>h1</name>\n"
                  "  </lumohandler>\n" +
                  indented(xml_of(*sub), 2) + indented(xml_of(*step), 2) + "</commonSetup>\n");
    // Top-level module and path are not stored; they come from extra and the cross reference.
    EXPECT_EQ(p.module(), "");
    EXPECT_EQ(p.path(), "/t/s.py");
    EXPECT_EQ(p.value("description"), rpc::Value("prepares"));
}

TEST(TrialPart, ExtraAndDescription) {
    TrialPart p("s1");
    EXPECT_EQ(p.description(), "");
    // The description is stored inside extra, which is why replacing extra in the next call
    // removes it.
    p.set_args({{"description", "first"}});
    p.set_args({{"extra", rpc::Struct{{"module", "m1"}}}});  // replaces: the description is gone
    EXPECT_EQ(p.description(), "");
    EXPECT_EQ(p.module(), "m1");
    // With both keys in one call the description is put into the new extra, so neither is lost.
    p.set_args({{"extra", rpc::Struct{{"module", "m2"}}}, {"description", "kept"}});
    EXPECT_EQ(p.description(), "kept");
    EXPECT_EQ(p.module(), "m2");
    // A nil description is stored as an empty string and leaves the other keys of extra alone.
    p.set_args({{"description", rpc::Value()}});
    EXPECT_EQ(p.value("extra"), rpc::Value(rpc::Struct{{"module", "m2"}, {"description", ""}}));
    // extra is a dictionary or refused: a later description always has a place.
    EXPECT_THROW(p.set_args({{"extra", rpc::Value()}}), TypeMismatchError);
    p.set_args({{"description", "x"}});
    EXPECT_EQ(p.description(), "x");
    EXPECT_EQ(p.module(), "m2");
}

TEST(TrialPart, SetArgsIsAllOrNothing) {
    TrialPart p("s1");
    // Each row joins a valid rename to one bad entry: a result without a value, a nil xref, a
    // fractional log offset, an integer pause, a runinfo dictionary with an error key, an integer
    // description. Three rows also carry a valid checkpoint, which must not be added either.
    const rpc::Struct refused[] = {
        {{"name", "renamed"}, {"result", rpc::Struct{{"mode", "override"}}}},
        {{"name", "renamed"}, {"checkpoint", rpc::Struct{{"name", "c"}}}, {"xref", rpc::Value()}},
        {{"name", "renamed"}, {"checkpoint", rpc::Struct{{"name", "c"}}}, {"logfile", rpc::Struct{{"begin", 1.5}}}},
        {{"name", "renamed"}, {"checkpoint", rpc::Struct{{"name", "c"}}}, {"pause", 3}},
        {{"name", "renamed"}, {"runinfo", rpc::Struct{{"error", "e"}}}},
        {{"name", "renamed"}, {"description", 5}},
    };
    // The same part is used for all rows, so anything left over from one refused call would also
    // show in the checks of the next.
    for (const auto& kw : refused) {
        EXPECT_ANY_THROW(p.set_args(kw));
        EXPECT_EQ(p.value("name"), rpc::Value("s1"));
        EXPECT_TRUE(p.list("checkpoints").empty());
    }
    // Keys meant for the lists are checked and otherwise have no effect.
    p.set_args({{"lumohandlers", rpc::Struct{}}, {"pause", "p"}, {"sharedsubparts", rpc::Struct{}}});
    EXPECT_TRUE(p.list("lumohandlers").empty());
    EXPECT_TRUE(p.value("pause").is_nil());
    // Mode and value together are accepted, in contrast to the first refused row, which gave only
    // the mode.
    p.set_args({{"result", rpc::Struct{{"mode", "override"}, {"value", "failed"}}}});
    EXPECT_EQ(p.result()->mode(), "override");
}

TEST(TrialPart, SharedSubsectionsAddFindAndClose) {
    TrialPart p("commonCleanup");
    EXPECT_EQ(p.get_sharedsubpart("init"), nullptr);
    // A part without subsections counts as closed.
    EXPECT_TRUE(p.is_last_sharedsubpart_closed());
    // The name is required, id must be a dictionary and a result must be complete. A subsection
    // that fails on any of these is not left in the list.
    EXPECT_THROW(p.add_sharedsubpart({{"variance", "v"}}), MissingArgError);
    EXPECT_THROW(p.add_sharedsubpart({{"name", "x"}, {"id", "notastruct"}}), TypeMismatchError);
    EXPECT_THROW(p.add_sharedsubpart({{"name", "x"}, {"result", rpc::Struct{}}}), MissingArgError);
    EXPECT_TRUE(p.list("sharedsubparts").empty());

    // The id dictionary has no name, so the id takes it from the name argument while keeping its
    // own variance.
    SharedSubPart* a = p.add_sharedsubpart({{"name", "init"}, {"id", rpc::Struct{{"variance", "v1"}}}});
    EXPECT_EQ(a->repr(), "SubSection(id='init', name='init')");
    EXPECT_EQ(a->id()->value("variance"), rpc::Value("v1"));
    // A second subsection with the same name is allowed; the lookup still returns the first.
    SharedSubPart* b = p.add_sharedsubpart({{"name", "init"}});
    EXPECT_EQ(p.get_sharedsubpart("init"), a);
    EXPECT_FALSE(p.is_last_sharedsubpart_closed());
    // Only the most recently added subsection decides. Stopping a changes nothing while b is open.
    a->stop();
    EXPECT_FALSE(p.is_last_sharedsubpart_closed());
    b->stop();
    EXPECT_TRUE(p.is_last_sharedsubpart_closed());
    // A later rename leaves the id, which is what the lookup compares.
    a->set_args({{"name", "other"}});
    EXPECT_EQ(a->repr(), "SubSection(id='init', name='other')");
    EXPECT_EQ(p.get_sharedsubpart("init"), a);
}

TEST(SharedSubPart, FreshAndFilledChildOrder) {
    lumotest::FixedClock clock;
    SharedSubPart fresh;
    EXPECT_EQ(fresh.get_tag(), "subSection");
    // The constructor argument is the tag itself here, whereas TrialPart derives its tag from a
    // section id.
    EXPECT_EQ(SharedSubPart("x").get_tag(), "x");
    EXPECT_EQ(fresh.value("runtime"), rpc::Value(rpc::Duration(0)));

    SharedSubPart s;
    // The id is named separately because the name key of set_args changes only the name and not
    // the id.
    s.id()->set_name("init");
    s.set_args({{"name", "init"},
                {"description", ""},
                {"comment", "hello"},
                {"clienthost", "h"},
                {"pid", "1"},
                {"result", rpc::Struct{{"value", "passed"}, {"mode", "override"}}},
                {"extra", rpc::Struct{{"module", "m1"}}},
                {"xref", rpc::Struct{{"file", "/t/c.py"}}}});
    TrialStride* step = s.add_trialstride({{"id", "1"}, {"index", "1"}, {"name", "n"}, {"continue_", true}});
    EXPECT_EQ(s.get_trialstride("1"), step);
    EXPECT_EQ(s.module(), "m1");
    EXPECT_EQ(s.path(), "/t/c.py");
    // stop() is not called, yet stop time and runtime are printed: the stop time equals the start
    // and the runtime is zero. The empty description and the missing line number become empty
    // elements. Unlike in TrialPart, the description has its own value outside extra, and extra is
    // printed last in dictionary text form.
    EXPECT_EQ(xml_of(s),
              "<subSection>\n"
              "  <starttime>2017-03-04T05:06:07</starttime>\n"
              "  <xref>\n"
              "    <file>/t/c.py</file>\n"
              "    <line/>\n"
              "  </xref>\n" +
                  indented(xml_of(*s.id()), 2) +
                  "  <name>init</name>\n"
                  "  <description/>\n"
                  "  <logfile begin=\"0\" size=\"-1\"/>\n" +
                  indented(xml_of(*s.runinfo()), 2) +
                  "  <result mode=\"override\">passed</result>\n"
                  "  <stoptime>2017-03-04T05:06:07</stoptime>\n"
                  "  <runtime>0:00:00</runtime>\n" +
                  indented(xml_of(*step), 2) +
                  "  <extra>{'module': 'm1'}</extra>\n"
                  "</subSection>\n");
    // The whole request reached the run information.
    EXPECT_NE(xml_of(*s.runinfo()).find("hello"), std::string::npos);
}

TEST(SharedSubPart, SetArgsIsAllOrNothing) {
    SharedSubPart s;
    s.set_args({{"name", "a"}});
    // The comment key belongs to the run information, so these rows show that a bad result,
    // unpause, id or pause holds back that nested object as well as the name.
    const rpc::Struct refused[] = {
        {{"name", "b"}, {"comment", "c"}, {"result", rpc::Struct{{"mode", "auto"}}}},
        {{"name", "b"}, {"comment", "c"}, {"unpause", 1.5}},
        {{"name", "b"}, {"comment", "c"}, {"id", rpc::Value()}},
        {{"name", "b"}, {"comment", "c"}, {"pause", rpc::Struct{{"condition", 4}}}},
        {{"name", 7}},
    };
    for (const auto& kw : refused) {
        EXPECT_ANY_THROW(s.set_args(kw));
        EXPECT_EQ(s.value("name"), rpc::Value("a"));
        // An untouched RunInfo serves as the reference: equal XML means the refused comment did
        // not get through.
        EXPECT_EQ(xml_of(*s.runinfo()), xml_of(RunInfo()));
    }
    // Integers and strings are both accepted for unpause, unlike the 1.5 above. An exception here
    // would fail the test, so no further check is needed.
    s.set_args({{"unpause", 1}});
    s.set_args({{"unpause", "1"}});
}
