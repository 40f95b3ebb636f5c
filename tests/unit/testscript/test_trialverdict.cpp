/*
 * Exercises testcases (TrialVerdict) and subtests (SubTrialVerdict), which share the base
 * BaseTrialVerdict: XML order, request handling, script naming, log windows and lookups. A
 * testcase collects sections, subtests and handlers in named lists, and lookups return the first
 * match or null. Adding a child and linking it with set_parent are separate steps, and several
 * tests depend on which comes first. Refused requests must leave fields and lists unchanged, which
 * is checked by comparing the state before and after.
 */
#include <gtest/gtest.h>

#include "lumoreport/exceptions/kitfaults.h"
#include "lumoreport/infra.h"
#include "lumoreport/initinfo/id/id.h"
#include "lumoreport/initinfo/initinfo.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/testscript/subtrialverdict.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/testscriptinitinfo/script/script.h"
#include "lumoreport/testscriptinitinfo/testscriptinitinfo.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"
#include "tests/unit/testscript/element_fixture.h"

using namespace halq::lumoreport;
using lumotest::indented;
using lumotest::Named;
using lumotest::xml_of;

namespace {
// Works for a script and for a testcase alike, since both keep a script record under their
// initinfo. The linking test uses it to see which record received a name.
std::string script_name(const LumoReportElement& script_holder) {
    return rpc::plain(script_holder.element("initinfo")->element("script")->value("name"));
}
}  // namespace

TEST(TrialVerdict, FreshTestcaseAndSubtestChildOrder) {
    lumotest::FixedClock clock;
    TrialVerdict tc("12");
    SubTrialVerdict st("s7");
    EXPECT_EQ(tc.repr(), "Testcase(id=12)");
    EXPECT_EQ(st.repr(), "SubTest(id=s7)");
    EXPECT_EQ(tc.initinfo()->id()->value("idtypechoice"), rpc::Value("tc"));
    EXPECT_EQ(tc.initinfo()->id()->value("idtypevalue"), rpc::Value("12"));
    EXPECT_EQ(st.initinfo()->id()->value("idtypechoice"), rpc::Value("subtc"));
    EXPECT_EQ(st.initinfo()->id()->value("idtypevalue"), rpc::Value("s7"));
    // The extras stay nil until the first set_kalvoextra call; even an empty call turns them into
    // an empty struct, as a later test shows.
    EXPECT_TRUE(tc.value("kalvoextra").is_nil());
    // The casts give both pointers the common base type, which the braced list needs in order to
    // have one element type. Apart from the tag, both kinds must produce the same layout when
    // fresh.
    for (const BaseTrialVerdict* e : {static_cast<const BaseTrialVerdict*>(&tc),
                                      static_cast<const BaseTrialVerdict*>(&st)}) {
        const std::string tag = e->get_tag();
        EXPECT_EQ(xml_of(*e), "<" + tag + ">\n  <starttime>2017-03-04T05:06:07</starttime>\n" +
                                  indented(xml_of(*e->initinfo()), 2) + indented(xml_of(*e->runinfo()), 2) +
                                  "  <result mode=\"auto\"/>\n"
                                  "  <stoptime>2017-03-04T05:06:07</stoptime>\n</" +
                                  tag + ">\n");
    }
    // The loop takes the initinfo text from the element itself, so the id is checked here as a
    // literal.
    EXPECT_NE(xml_of(tc).find("<id name=\"12\">"), std::string::npos);
}

TEST(TrialVerdict, FilledTestcaseChildOrder) {
    lumotest::FixedClock clock;
    TrialVerdict tc("12", {{"name", "login"}, {"extra", rpc::Struct{{"module", "m"}}}});
    tc.set_kalvoextra({{"build", "abc"}});
    // The handlers are appended in a different order from the one expected in the XML, with "post"
    // first and "pre" last. The position of each list must therefore come from the element and not
    // from the order of the calls.
    tc.append("posttestcasehandlers", std::make_unique<Named>("posttestcaseHandler", "post"));
    tc.append("trialverdicthandlers", std::make_unique<Named>("trialverdictHandler", "tv"));
    tc.append("lumohandlers", std::make_unique<Named>("lumohandler", "lh"));
    tc.append("pretestcasehandlers", std::make_unique<Named>("pretestcaseHandler", "pre"));
    // Within one list the order of adding does count: cleanup is added before setup and is written
    // before it.
    TrialPart* cleanup = tc.add_trialpart({{"sectionid", "cleanup"}});
    TrialPart* setup = tc.add_trialpart({{"sectionid", "setup"}});
    SubTrialVerdict* sub = tc.add_subtest({{"subtcid", "s7"}});
    // Three seconds pass between creation at :07 and the stop at :10, which gives the runtime
    // 0:00:03. The subtest was created earlier and is not stopped, so its own XML keeps :07 and
    // has no runtime.
    clock.t = rpc::make_datetime(2017, 3, 4, 5, 6, 10);
    tc.stop();
    const auto named = [](const char* tag, const char* name) {
        return std::string("  <") + tag + ">\n    <name>" + name + "</name>\n  </" + tag + ">\n";
    };
    // Pre handlers come before the start time. Sections, subtests, the result and the trialverdict
    // handlers stand between the run information and the stop time; post handlers and lumohandlers
    // close the element.
    EXPECT_EQ(xml_of(tc), "<testcase>\n" + named("pretestcaseHandler", "pre") +
                              "  <starttime>2017-03-04T05:06:07</starttime>\n" +
                              indented(xml_of(*tc.initinfo()), 2) + indented(xml_of(*tc.runinfo()), 2) +
                              indented(xml_of(*cleanup), 2) + indented(xml_of(*setup), 2) +
                              indented(xml_of(*sub), 2) + "  <result mode=\"auto\"/>\n" +
                              named("trialverdictHandler", "tv") +
                              "  <stoptime>2017-03-04T05:06:10</stoptime>\n"
                              "  <runtime>0:00:03</runtime>\n" +
                              named("posttestcaseHandler", "post") + named("lumohandler", "lh") + "</testcase>\n");

    // The same holders on a subtest; the testcase's own lists do not exist there.
    SubTrialVerdict& st = *sub;
    st.append("lumohandlers", std::make_unique<Named>("lumohandler", "lh"));
    st.append("trialverdicthandlers", std::make_unique<Named>("trialverdictHandler", "tv1"));
    st.append("trialverdicthandlers", std::make_unique<Named>("trialverdictHandler", "tv2"));
    TrialPart* s1 = st.add_trialpart({{"sectionid", "s1"}, {"name", "Login"}});
    // The two trialverdict handlers keep their order of adding, and the lumohandler follows the
    // stop time as it does on a testcase.
    EXPECT_EQ(xml_of(st), "<subtest>\n  <starttime>2017-03-04T05:06:07</starttime>\n" +
                              indented(xml_of(*st.initinfo()), 2) + indented(xml_of(*st.runinfo()), 2) +
                              indented(xml_of(*s1), 2) + "  <result mode=\"auto\"/>\n" +
                              named("trialverdictHandler", "tv1") + named("trialverdictHandler", "tv2") +
                              "  <stoptime>2017-03-04T05:06:07</stoptime>\n" + named("lumohandler", "lh") +
                              "</subtest>\n");
}

TEST(TrialVerdict, PropertiesReadTheInitInformation) {
    TrialVerdict tc("12", {{"name", "login"}, {"description", "d"}, {"module", "ignored"},
                           {"xref", rpc::Struct{{"file", "/t/a.py"}, {"line", 3}}}});
    // name, description and path are read through the testcase although the request values are
    // kept in its init information; path comes from the file in xref. A top-level module key has
    // no effect, so module stays empty.
    EXPECT_EQ(tc.value("name"), rpc::Value("login"));
    EXPECT_EQ(tc.value("description"), rpc::Value("d"));
    EXPECT_EQ(tc.value("path"), rpc::Value("/t/a.py"));
    EXPECT_EQ(tc.value("module"), rpc::Value(""));
    // A later set_args must show through the same property, so the value may not be frozen at
    // construction.
    tc.set_args({{"name", "renamed"}});
    EXPECT_EQ(tc.value("name"), rpc::Value("renamed"));
}

TEST(TrialVerdict, SetArgsIsAllOrNothing) {
    TrialVerdict tc("12", {{"name", "first"}});
    // Sets up the state that each refused request below has to leave alone.
    tc.set_args({{"result", rpc::Struct{{"mode", "override"}, {"value", "failed"}}},
                 {"extra", rpc::Struct{{"a", 1}}},
                 {"comment", "c1"}});
    // Comparing the whole run information as text catches a change in any field it writes, without
    // listing the fields here.
    const std::string runinfo_before = xml_of(*tc.runinfo());
    // Each row puts a valid new name in front of the bad value, and most add a valid comment too.
    // An update that stopped halfway would leave "second" as the name.
    const rpc::Struct refused[] = {
        {{"name", "second"}, {"comment", "c2"}, {"result", rpc::Struct{{"mode", "auto"}}}},  // no value
        {{"name", "second"}, {"comment", "c2"}, {"result", rpc::Value()}},                   // nil result
        {{"name", "second"}, {"comment", 3}},                                                  // rule
        {{"name", "second"}, {"comment", "c2"}, {"xref", rpc::Struct{{"line", "x"}}}},         // nested xref
        {{"name", "second"}, {"comment", "c2"}, {"pause", rpc::Struct{{"pausefile", 1}}}},    // nested pause
        {{"name", "second"}, {"comment", "c2"}, {"unpause", 2.5}},
    };
    for (const auto& kw : refused) {
        EXPECT_ANY_THROW(tc.set_args(kw));
        EXPECT_EQ(tc.value("name"), rpc::Value("first"));
        EXPECT_EQ(xml_of(*tc.runinfo()), runinfo_before);
        EXPECT_EQ(tc.result()->value_text(), "failed");
        EXPECT_EQ(tc.value("extra"), rpc::Value(rpc::Struct{{"a", 1}}));
    }
    // The loop accepts any exception; these two checks pin the type for a wrong value type and for
    // a missing result value.
    EXPECT_THROW(tc.set_args({{"comment", 3}}), TypeMismatchError);
    EXPECT_THROW(tc.set_args({{"result", rpc::Struct{{"mode", "auto"}}}}), MissingArgError);
    // Top-level mode and value are not a result; unpause takes a number or a text.
    tc.set_args({{"mode", "auto"}, {"value", "passed"}, {"unpause", 1}});
    tc.set_args({{"unpause", "1"}});
    // The "auto" sent at the top level did not reach the result, which still has the mode set at
    // the start.
    EXPECT_EQ(tc.result()->mode(), "override");
    tc.set_args({{"comment", "c3"}});
    // A request without extra leaves it alone, while one that carries extra replaces it: {"a": 1}
    // becomes {"b": 2} and is not merged.
    EXPECT_EQ(tc.value("extra"), rpc::Value(rpc::Struct{{"a", 1}}));
    tc.set_args({{"extra", rpc::Struct{{"b", 2}}}});
    EXPECT_EQ(tc.value("extra"), rpc::Value(rpc::Struct{{"b", 2}}));
    // A refused constructor request builds nothing.
    EXPECT_THROW(TrialVerdict("13", {{"name", 4}}), TypeMismatchError);
}

TEST(TrialVerdict, ScriptNameBeforeAndAfterLinking) {
    TestScript script("/tmp/none.log");
    // Unlinked at creation: the script that adds the testcase takes the name.
    TrialVerdict* tc = script.add_testcase({{"tcid", "12"}, {"scriptname", "login.py"}});
    // No set_parent call has been made yet, so the name must have been passed on by add_testcase.
    EXPECT_EQ(script_name(script), "login.py");
    // Likewise a subtest names its testcase's script record.
    SubTrialVerdict* st = tc->add_subtest({{"subtcid", "s7"}, {"scriptname", "sub.py"}});
    EXPECT_EQ(script_name(*tc), "sub.py");
    // Once linked, set_args names the parent's record directly.
    tc->set_parent(&script);
    // Adding did not link the objects. From here on set_args can reach the parent's record by
    // itself, and the names go one level up: the testcase renames the script's record, the subtest
    // the testcase's.
    st->set_parent(tc);
    tc->set_args({{"scriptname", "again.py"}});
    st->set_args({{"scriptname", "sub2.py"}});
    EXPECT_EQ(script_name(script), "again.py");
    EXPECT_EQ(script_name(*tc), "sub2.py");
    // A standalone record keeps the name until it is linked.
    TrialVerdict lone("99", {{"scriptname", "late.py"}});
    TestScript other("/tmp/none.log");
    // The parent has to be set first, since apply_pending_scriptname writes the kept name into the
    // parent's script record.
    lone.set_parent(&other);
    lone.apply_pending_scriptname();
    EXPECT_EQ(script_name(other), "late.py");
    // A parent without a script record refuses before anything changes.
    Named odd("x", "y");
    lone.set_parent(&odd);
    EXPECT_THROW(lone.set_args({{"scriptname", "n"}, {"name", "changed"}}), rpc::AttributeError);
    // This testcase was created without a name, so an empty name shows that the valid key in the
    // refused request was not applied.
    EXPECT_EQ(lone.value("name"), rpc::Value(""));
}

TEST(TrialVerdict, LogWindowByLoggingMode) {
    lumotest::TempFile f;
    // The file already holds 1000 bytes before the testcase starts, so a begin of 1000 can be told
    // apart from a default of 0.
    f.append(1000);
    {
        TestScript script(f.path, LoggingMode::SingleFile);
        TrialVerdict* tc = script.add_testcase({{"tcid", "1"}});
        // The start position is taken before the testcase is linked to its script; the next block
        // does these two steps the other way round.
        tc->start_logfile(f.path);
        tc->set_parent(&script);
        f.append(500);
        tc->stop_logfile();
        // begin is the file size at the start, and size is the growth until the stop: 1500 - 1000
        // = 500.
        EXPECT_EQ(tc->initinfo()->logfile()->get_attrs()->get("begin"), rpc::Value(1000));
        EXPECT_EQ(tc->initinfo()->logfile()->get_attrs()->get("size"), rpc::Value(500));
        EXPECT_EQ(tc->get_logfilepath(), f.path);
    }
    {
        // The file now holds 1500 bytes and grows by 10, yet begin must be 0 and size -1: with a
        // file per testcase the window is not measured from the shared file's length.
        TestScript script(f.path, LoggingMode::FilePerTestcase);
        TrialVerdict* tc = script.add_testcase({{"tcid", "1"}});
        tc->set_parent(&script);
        tc->start_logfile(f.path);
        f.append(10);
        tc->stop_logfile();
        EXPECT_EQ(tc->initinfo()->logfile()->get_attrs()->get("begin"), rpc::Value(0));
        EXPECT_EQ(tc->initinfo()->logfile()->get_attrs()->get("size"), rpc::Value(-1));
        EXPECT_EQ(tc->get_logfilepath(), f.path);
    }
    {
        // A log file that cannot be measured: begin 0, size -1 minus begin.
        SubTrialVerdict st("s1");
        st.start_logfile("/nonexistent/dir/x.log");
        st.stop_logfile();
        EXPECT_EQ(st.initinfo()->logfile()->get_attrs()->get("begin"), rpc::Value(0));
        EXPECT_EQ(st.initinfo()->logfile()->get_attrs()->get("size"), rpc::Value(-1));
        // The path is kept even when the file cannot be measured.
        EXPECT_EQ(st.get_logfilepath(), "/nonexistent/dir/x.log");
    }
}

TEST(TrialVerdict, KalvoExtrasAreUpperCased) {
    TrialVerdict tc("12");
    tc.set_kalvoextra({});
    EXPECT_EQ(tc.value("kalvoextra"), rpc::Value(rpc::Struct{}));
    tc.set_kalvoextra({{"build", "abc"}});
    // Values are upper-cased but keys are not, so "build" and "Build" remain two entries and "X"
    // replaces the earlier "ABC". The letter ß grows into "SS", so the conversion cannot work byte
    // by byte or keep the length.
    tc.set_kalvoextra({{"build", "x"}, {"owner", "me"}, {"Build", "straße"}});
    EXPECT_EQ(tc.value("kalvoextra"), rpc::Value(rpc::Struct{{"build", "X"}, {"owner", "ME"}, {"Build", "STRASSE"}}));
    // A value without an upper-case form stores nothing of its call.
    EXPECT_THROW(tc.set_kalvoextra({{"late", "y"}, {"n", 5}}), rpc::AttributeError);
    // Nil has no upper-case form either and is refused like the number.
    EXPECT_THROW(tc.set_kalvoextra({{"late", rpc::Value()}}), rpc::AttributeError);
    // "late" came first in the refused call and had a valid value, so all values must be converted
    // before the first one is stored.
    EXPECT_FALSE(tc.value("kalvoextra").as_struct().contains("late"));
    // The extras are readable as a field but are not written into the testcase's XML.
    EXPECT_EQ(xml_of(tc).find("STRASSE"), std::string::npos);
}

TEST(TrialVerdict, SectionsSubtestsAndHandlerLookups) {
    TrialVerdict tc("12");
    EXPECT_EQ(tc.get_trialpart("x"), nullptr);
    // With no sections at all, the last one counts as closed.
    EXPECT_TRUE(tc.is_last_trialpart_closed());
    TrialPart* x1 = tc.add_trialpart({{"sectionid", "x"}});
    tc.add_trialpart({{"sectionid", "y"}});
    TrialPart* x2 = tc.add_trialpart({{"sectionid", "x"}});
    // Two sections share the id "x"; the lookup returns the one added first and is case-sensitive.
    EXPECT_EQ(tc.get_trialpart("x"), x1);
    EXPECT_EQ(tc.get_trialpart("X"), nullptr);
    EXPECT_FALSE(tc.is_last_trialpart_closed());
    x1->stop();
    // Only the section added last decides: stopping x1 changes nothing, stopping x2 does.
    EXPECT_FALSE(tc.is_last_trialpart_closed());
    x2->stop();
    EXPECT_TRUE(tc.is_last_trialpart_closed());
    TrialPart* login = tc.add_trialpart({{"sectionid", "s1"}, {"name", "Login"}});
    // A section that was given a name is found by that name and no longer by its sectionid; those
    // above were sent without a name and answer to the id.
    EXPECT_EQ(tc.get_trialpart("Login"), login);
    EXPECT_EQ(tc.get_trialpart("s1"), nullptr);
    // Four sections exist at this point, and the three refused requests must not add a fifth.
    const std::size_t n = tc.list("sections").size();
    EXPECT_THROW(tc.add_trialpart({{"name", "n"}}), MissingArgError);
    EXPECT_THROW(tc.add_trialpart({{"sectionid", "s"}, {"xref", "f"}}), TypeMismatchError);
    EXPECT_THROW(tc.add_trialpart({{"sectionid", "s"}, {"result", rpc::Struct{}}}), MissingArgError);
    EXPECT_EQ(tc.list("sections").size(), n);

    EXPECT_EQ(tc.get_subtest("s7"), nullptr);
    EXPECT_TRUE(tc.is_last_subtest_closed());
    SubTrialVerdict* a = tc.add_subtest({{"subtcid", "s7"}, {"name", "first"}, {"clienthost", "h"}});
    SubTrialVerdict* b = tc.add_subtest({{"subtcid", "s7"}});
    EXPECT_EQ(tc.get_subtest("s7"), a);
    EXPECT_EQ(a->value("name"), rpc::Value("first"));
    // add_subtest leaves the parent unset; linking is up to the caller.
    EXPECT_EQ(a->get_parent(), nullptr);
    a->stop();
    // The first subtest is stopped but the later one is still open, so the answer follows b, as it
    // does for sections.
    EXPECT_FALSE(tc.is_last_subtest_closed());
    b->stop();
    EXPECT_TRUE(tc.is_last_subtest_closed());
    EXPECT_THROW(tc.add_subtest({{"name", "x"}}), MissingArgError);
    EXPECT_THROW(tc.add_subtest({{"subtcid", "s8"}, {"variance", 1}}), TypeMismatchError);
    EXPECT_THROW(tc.add_subtest({{"subtcid", "s8"}, {"comment", 1}}), TypeMismatchError);
    EXPECT_EQ(tc.list("subtests").size(), 2u);

    // append_as returns the added handler as a pointer that can be compared later. All handlers
    // share the name "h", so the lookup has to tell the lists apart by tag and return the first
    // match, tv1, where a list holds two.
    auto* pre = tc.append_as("pretestcasehandlers", std::make_unique<Named>("pretestcaseHandler", "h"));
    auto* tv1 = tc.append_as("trialverdicthandlers", std::make_unique<Named>("trialverdictHandler", "h"));
    tc.append("trialverdicthandlers", std::make_unique<Named>("trialverdictHandler", "h"));
    auto* post = tc.append_as("posttestcasehandlers", std::make_unique<Named>("posttestcaseHandler", "h"));
    // Tags must match exactly: the two spellings that differ only in case find nothing, and
    // neither does a tag this element has no list for.
    const struct {
        const char* tag;
        LumoReportElement* found;
    } cases[] = {{"pretestcaseHandler", pre},  {"trialverdictHandler", tv1}, {"posttestcaseHandler", post},
                 {"setupHandler", nullptr},    {"TrialVerdictHandler", nullptr}, {"pretestcasehandler", nullptr}};
    for (const auto& c : cases) EXPECT_EQ(tc.get_infrahandler(c.tag, "h"), c.found) << c.tag;
    EXPECT_EQ(tc.get_infrahandler("trialverdictHandler", "other"), nullptr);

    // A subtest knows only its trialverdictHandler list.
    a->append("trialverdicthandlers", std::make_unique<Named>("trialverdictHandler", "h"));
    EXPECT_NE(a->get_infrahandler("trialverdictHandler", "h"), nullptr);
    EXPECT_EQ(a->get_infrahandler("pretestcaseHandler", "h"), nullptr);
}
