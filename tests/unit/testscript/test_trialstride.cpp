/*
 * Pins down how a TrialStride step is written as XML, how a request becomes a child step, and how
 * set_args updates an existing one. add_trialstride returns a pointer to the new step, which sits
 * in the parent's "trialstrides" list, so steps can be nested and the tests can go on working with
 * them. Where XML is compared as text, a FixedClock declared before the steps supplies their
 * times. A refused request has to throw and leave both the list and the fields as they were.
 */
#include <gtest/gtest.h>

#include "lumoreport/exceptions/kitfaults.h"
#include "lumoreport/infra.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/testscript/trialstride.h"
#include "rpc/errors.h"
#include "tests/unit/testscript/element_fixture.h"

using namespace halq::lumoreport;
using lumotest::indented;
using lumotest::xml_of;

namespace {
// The text of a step as its fields make it, children spliced in.
std::string step_text(const TrialStride& s, const std::string& head, const std::string& tail,
                      const std::string& children = "") {
    // The four child elements are rendered from the step itself, so this fixes their order and
    // indentation but not their content. head and tail arrive already indented by two spaces;
    // children must be indented by the caller as well and land just before the closing tag.
    return "<step>\n" + head + indented(xml_of(*s.xref()), 2) + indented(xml_of(*s.logfile()), 2) +
           indented(xml_of(*s.runinfo()), 2) + indented(xml_of(*s.result()), 2) + tail + children + "</step>\n";
}
}  // namespace

TEST(TrialStride, FreshStepChildOrder) {
    // The clock has to exist before the step, which takes its start time when it is constructed.
    lumotest::FixedClock clock;
    TrialStride s;
    EXPECT_EQ(s.get_tag(), "step");
    EXPECT_EQ(s.repr(), "TrialStride");
    // A step that was not stopped still writes a stoptime, equal to its starttime, but no runtime
    // element.
    EXPECT_EQ(xml_of(s),
              "<step>\n"
              "  <name>step</name>\n"
              "  <id>step1</id>\n"
              "  <index>0</index>\n"
              "  <description/>\n"
              "  <continue_>0</continue_>\n"
              "  <starttime>2017-03-04T05:06:07</starttime>\n"
              "  <xref>\n"
              "    <file/>\n"
              "    <line/>\n"
              "  </xref>\n"
              "  <logfile begin=\"0\" size=\"-1\"/>\n" +
                  indented(xml_of(*s.runinfo()), 2) +
                  "  <result mode=\"auto\"/>\n"
                  "  <stoptime>2017-03-04T05:06:07</stoptime>\n"
                  "  <extra>{}</extra>\n"
                  "</step>\n");
    // Any other tag argument names the step and keeps the tag.
    TrialStride checks("checks");
    EXPECT_EQ(checks.get_tag(), "step");
    EXPECT_EQ(checks.value("name"), rpc::Value("checks"));
}

TEST(TrialStride, NestedStepsSeveralLevelsDeep) {
    lumotest::FixedClock clock;
    TrialStride top;
    TrialStride* a = top.add_trialstride({{"id", "1"}, {"index", "1"}, {"name", "Login"}, {"continue_", true}});
    TrialStride* b = a->add_trialstride({{"id", "1.1"}, {"index", "1"}, {"name", "Type"}, {"continue_", false}});
    TrialStride* c = b->add_trialstride({{"id", "1.1.1"}, {"index", "1"}, {"name", "Key"}, {"continue_", false},
                                         {"result", rpc::Struct{{"value", "passed"}}}});
    // Moving the clock from :07 to :09 before stopping the innermost step gives it a runtime of
    // 0:00:02. The outer steps are not stopped, so their tail keeps :07 and has no runtime.
    clock.t = rpc::make_datetime(2017, 3, 4, 5, 6, 9);
    c->stop();

    // description repeats the name because none of these requests sends a description.
    const auto head = [](const char* name, const char* id, const char* cont) {
        return std::string("  <name>") + name + "</name>\n  <id>" + id + "</id>\n  <index>1</index>\n" +
               "  <description>" + name + "</description>\n  <continue_>" + cont + "</continue_>\n" +
               "  <starttime>2017-03-04T05:06:07</starttime>\n";
    };
    const std::string c_text = step_text(*c, head("Key", "1.1.1", "0"),
                                         "  <stoptime>2017-03-04T05:06:09</stoptime>\n"
                                         "  <runtime>0:00:02</runtime>\n"
                                         "  <extra>{}</extra>\n");
    const std::string tail = "  <stoptime>2017-03-04T05:06:07</stoptime>\n  <extra>{}</extra>\n";
    // Texts are built from the inside out, each one indented by two when it goes into the next, so
    // the innermost step sits four spaces deep in a_text.
    const std::string b_text = step_text(*b, head("Type", "1.1", "0"), tail, indented(c_text, 2));
    const std::string a_text = step_text(*a, head("Login", "1", "1"), tail, indented(b_text, 2));
    // step_text copies the result from the step, so a lost value would go unnoticed there; this
    // checks the literal text.
    EXPECT_NE(c_text.find("<result mode=\"auto\">passed</result>"), std::string::npos);
    EXPECT_EQ(xml_of(*a), a_text);
    EXPECT_NE(xml_of(top).find(indented(a_text, 2)), std::string::npos);

    // Lookups see direct children only.
    EXPECT_EQ(top.get_trialstride("1"), a);
    EXPECT_EQ(top.get_trialstride("1.1"), nullptr);
    EXPECT_EQ(a->get_trialstride("1.1"), b);
    EXPECT_EQ(b->get_trialstride("1.1.1"), c);
}

TEST(TrialStride, AddTrialStrideCopiesWhatWasSent) {
    TrialStride holder;
    TrialStride* s = holder.add_trialstride(
        {{"id", "3"}, {"index", "3"}, {"name", "Check"}, {"continue_", true}, {"clienthost", "h"}, {"pid", "1"},
         {"logfilepath", "/tmp/x"}});
    EXPECT_EQ(s->value("name"), rpc::Value("Check"));
    EXPECT_EQ(s->value("description"), rpc::Value("Check"));
    EXPECT_EQ(s->value("index"), rpc::Value("3"));
    EXPECT_EQ(s->value("continue_"), rpc::Value(true));
    EXPECT_EQ(holder.get_trialstride("3"), s);
    // clienthost is accepted in the request but does not become a field of the step.
    EXPECT_FALSE(s->has_field("clienthost"));

    // Optional keys not sent keep the new step's defaults instead of failing.
    TrialStride* bare = holder.add_trialstride({{"index", "4"}});
    EXPECT_EQ(bare->value("id"), rpc::Value("step1"));
    EXPECT_EQ(bare->value("name"), rpc::Value("step"));
    EXPECT_EQ(bare->value("continue_"), rpc::Value(false));

    // Two children with one id: the first added is found.
    holder.add_trialstride({{"id", "3"}, {"index", "5"}, {"name", "Again"}, {"continue_", false}});
    EXPECT_EQ(holder.get_trialstride("3"), s);
    EXPECT_EQ(holder.get_trialstride("nope"), nullptr);
    ASSERT_EQ(holder.list("trialstrides").size(), 3u);

    // Refused requests append nothing.
    EXPECT_THROW(holder.add_trialstride({{"id", "9"}}), MissingArgError);
    // The index must be text, so the integer 9 is refused; continue_ must be a real boolean, so 1
    // is refused in the next check.
    EXPECT_THROW(holder.add_trialstride({{"index", 9}}), TypeMismatchError);
    EXPECT_THROW(holder.add_trialstride({{"index", "9"}, {"continue_", 1}}), TypeMismatchError);
    EXPECT_THROW(holder.add_trialstride({{"index", "9"}, {"result", rpc::Struct{{"mode", "auto"}}}}),
                 MissingArgError);
    EXPECT_EQ(holder.list("trialstrides").size(), 3u);
}

TEST(TrialStride, SetArgsIsAllOrNothing) {
    TrialStride s;
    // set_args stores the description as a key of extra, beside the module sent in the same call.
    s.set_args({{"id", "7"}, {"extra", rpc::Struct{{"module", "m1"}}}, {"description", "x"}});
    EXPECT_EQ(s.value("extra"), rpc::Value(rpc::Struct{{"module", "m1"}, {"description", "x"}}));
    EXPECT_EQ(s.value("description"), rpc::Value(""));  // the field itself is untouched

    // Five of the six rows pair a valid new id with a bad value, so an update applied key by key
    // would leave "8" behind. The remaining row makes the id itself the bad value.
    const rpc::Struct refused[] = {
        {{"id", "8"}, {"result", rpc::Struct{{"mode", "override"}}}},          // result without value
        {{"id", "8"}, {"xref", rpc::Struct{{"file", "f.py"}, {"line", "x"}}}},  // bad xref line
        {{"id", "8"}, {"xref", rpc::Value()}},                                  // nil struct
        {{"id", "8"}, {"runinfo", rpc::Struct{{"pause", "soon"}}}},             // bad run information
        {{"id", rpc::Struct{{"a", 1}}}},                                       // id as a struct
        {{"id", "8"}, {"extra", rpc::Value()}, {"description", "d"}},          // description into nil
    };
    for (const auto& kw : refused) {
        EXPECT_ANY_THROW(s.set_args(kw));
        EXPECT_EQ(s.value("id"), rpc::Value("7"));
        EXPECT_EQ(s.value("extra"), rpc::Value(rpc::Struct{{"module", "m1"}, {"description", "x"}}));
        EXPECT_EQ(s.xref()->value("file"), rpc::Value(""));
    }

    // A nil description ends up in extra as empty text, and a result sent without a mode keeps
    // "auto".
    s.set_args({{"result", rpc::Struct{{"value", "passed"}}}, {"description", rpc::Value()},
                {"xref", rpc::Struct{{"file", "t.py"}, {"line", 4}}}});
    EXPECT_EQ(s.result()->mode(), "auto");
    EXPECT_EQ(s.result()->value_text(), "passed");
    EXPECT_EQ(s.value("extra").as_struct().get("description"), rpc::Value(""));
    EXPECT_EQ(s.xref()->value("file"), rpc::Value("t.py"));
    // extra is replaced whole.
    s.set_args({{"extra", rpc::Struct{{"k", 1}}}});
    // Neither module nor description survives from the earlier calls.
    EXPECT_EQ(s.value("extra"), rpc::Value(rpc::Struct{{"k", 1}}));
}
