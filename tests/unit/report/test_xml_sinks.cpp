// The two forms of an element's XML: the text written straight from the
// elements (TextSink) must be byte for byte what pretty_xml prints of the tree
// the same elements build (DomSink), for every form of element and value.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "lumoreport/infra.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/runinfo/ownfield.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/testsuite/inboxfile.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/toplevel/plainseq.h"
#include "lumoreport/toplevel/xmltext.h"
#include "rpc/errors.h"

using namespace halq::lumoreport;

namespace {

using Writes = std::function<void(XmlSink&)>;

// pretty_xml of the tree that writes builds.
std::string via_dom(const Writes& writes) {
    pugi::xml_document doc;
    DomSink sink(doc);
    writes(sink);
    return pretty_xml(doc);
}

// The text written straight away; with a flush after every element as well,
// which must give the same text in pieces.
std::string via_text(const Writes& writes) {
    std::string whole;
    TextSink sink(whole);
    writes(sink);
    sink.finish();
    std::string piece, joined;
    TextSink pieces(piece, [&](std::string& p) { joined += p; p.clear(); }, 1);
    writes(pieces);
    pieces.finish();
    EXPECT_EQ(joined, whole) << "written in pieces";
    return whole;
}

Writes element(const LumoReportElement& e) {
    return [&e](XmlSink& out) {
        out.open("r");
        e.generate(out);
        out.close();
    };
}

ElementPtr generic(const char* tag) {
    auto e = std::make_unique<LumoReportElement>();
    e->set_value("tag", tag);
    return e;
}

const rpc::DateTime kWhen = rpc::make_datetime(2017, 3, 4, 5, 6, 7, 250000);

// One element of every form, each kind of value and every class with a form
// of its own, under a generic element.
ElementPtr every_form() {
    auto top = generic("top");
    top->set_attr("zeta", "z & \"q\" <a> é");
    top->set_attr("alpha", 5);
    top->set_attr("mid", rpc::Value());
    top->set_value("text", "a & b <c> \"d\" é ü 日本 🙂");
    top->set_value("empty", "");
    top->set_value("nothing", rpc::Value());
    top->set_value("yes", true);
    top->set_value("no", false);
    top->set_value("count", -42);
    top->set_value("ratio", 0.5);
    top->set_value("when", kWhen);
    top->set_value("took", rpc::Duration(std::chrono::seconds(93784) + std::chrono::microseconds(5)));
    top->set_value("lines", "l1\r\nl2\rl3\n\tend");
    top->set_value("cut", std::string("before\0after", 12));
    top->set_value("items", rpc::Array{"x & y", 1, rpc::Value(), true, kWhen, ""});
    top->set_value("map", rpc::Struct{{"k", 1}});
    top->set_element("nil_element", nullptr);

    // A date pattern of its own, and fields named by a list of the element's
    // own: class defaults among them.
    LumoReportElement* own = top->set_element("own", generic("own"));
    own->set_value("date_format", "%d/%m/%Y %H");
    own->set_value("when", kWhen);
    own->set_own_children({"when", "NO_VALUE", "date_format", "tag"});

    LumoReportElement* kids = top->set_element("kids", generic("kids"));
    kids->append("all", std::make_unique<LogFile>(rpc::Struct{{"filepath", "/var/log/a&b.log"}, {"begin", 7}}));
    kids->append("all", std::make_unique<LogFile>());
    auto result = std::make_unique<Result>();
    result->set_args({{"value", "passed <x>"}, {"mode", "manual"}});
    kids->append("all", std::move(result));
    auto inbox = std::make_unique<InboxFile>();
    inbox->set_value("location", "/in & out");
    kids->append("all", std::move(inbox));
    kids->append("all", std::make_unique<InboxFile>());
    auto seq = std::make_unique<PlainSeq>("host");
    seq->extend({"h1", 2, rpc::Value(), "", "h&5"});
    kids->append("all", std::move(seq));
    kids->append("all", std::make_unique<OwnField>(rpc::Struct{{"attrs", rpc::Struct{{"name", "k\"1"}}}, {"value", 3}}));
    kids->append("all", std::make_unique<ErrorType>(rpc::Struct{{"cause", "device"}}));
    auto summary = std::make_unique<Summary>();
    summary->count("passed");
    summary->count("failed");
    kids->append("all", std::move(summary));
    kids->append("all", nullptr);
    kids->set_value("after_list", "still here");

    // Lists of elements holding lists of elements.
    LumoReportElement* nest = top->set_element("nest", generic("nest"));
    for (int i = 0; i < 3; ++i) {
        LumoReportElement* row = nest->append("row", generic("row"));
        row->set_attr("i", i);
        for (int j = 0; j < i; ++j) row->append("cell", generic("cell"))->set_value("v", j);
        row->set_value("empty_list", rpc::Array{});
    }

    // An element with a form of its own holding a generic one, which holds
    // elements in turn: each is written in its place.
    auto error = std::make_unique<ErrorType>(rpc::Struct{});
    LumoReportElement* inner = error->set_element("logfile", generic("inner"));
    inner->set_value("a", 1);
    inner->append("deeper", generic("deeper"))->set_value("b", 2);
    inner->set_value("c", 3);
    top->set_element("error", std::move(error));
    top->set_value("last", "end");
    return top;
}

}  // namespace

TEST(XmlSinks, EveryFormOfElementGivesTheTextOfItsTree) {
    const ElementPtr top = every_form();
    const std::string text = via_text(element(*top));
    EXPECT_EQ(text, via_dom(element(*top)));
    // What each part looks like (the comparison above holds them all).
    for (const char* part : {
             "<top alpha=\"5\" mid=\"None\" zeta=\"z &amp; &quot;q&quot; &lt;a&gt; é\">\n",
             "<text>a &amp; b &lt;c&gt; &quot;d&quot; é ü 日本 🙂</text>",
             "<empty/>", "<yes>1</yes>", "<no>0</no>", "<when>2017-03-04T05:06:07</when>",
             "<took>1 day, 2:03:04.000005</took>", "<lines>l1\nl2\nl3\n\tend</lines>", "<cut>before</cut>",
             "<items>x &amp; y</items>\n    <items>1</items>\n    <items/>\n    <items>1</items>",
             "<own>\n      <when>04/03/2017 05</when>\n      <NO_VALUE>NA</NO_VALUE>",
             "<logfile begin=\"7\" size=\"-1\">a&amp;b.log</logfile>", "<result mode=\"manual\">passed &lt;x&gt;</result>",
             "<inboxFile>/in &amp; out</inboxFile>", "<host>h&amp;5</host>", "<ownField name=\"k&quot;1\">3</ownField>",
             "<summary>\n", "<after_list>still here</after_list>",
             "<error>\n      <inner>\n        <a>1</a>\n        <deeper>\n          <b>2</b>\n        </deeper>\n"
             "        <c>3</c>\n      </inner>\n    </error>\n    <last>end</last>\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_EQ(text.find("nothing"), std::string::npos);
    EXPECT_EQ(text.find("nil_element"), std::string::npos);
}

TEST(XmlSinks, TheWholeDocumentGivesTheTextOfItsTree) {
    LumoReport report;
    const std::string text = via_text([&](XmlSink& out) { report.write_document(out); });
    EXPECT_EQ(text, pretty_xml(*report.generate_dom()));
    // The namespace attributes come sorted by name.
    EXPECT_NE(text.find("<lumoreport xmlns=\""), std::string::npos);
    EXPECT_LT(text.find(" xmlns:schemaLocation="), text.find(" xmlns:xsi="));
}

// What elements never do but a sink takes: text before children, an empty or
// replaced text, attributes out of order and twice, an empty document.
TEST(XmlSinks, SinkCallsGiveTheTextOfTheirTree) {
    const struct {
        const char* what;
        Writes writes;
    } cases[] = {
        {"nothing", [](XmlSink&) {}},
        {"text before children",
         [](XmlSink& o) {
             o.open("a");
             o.text("t & u");
             o.open("b");
             o.close();
             o.open("c");
             o.text("x");
             o.close();
             o.close();
         }},
        {"empty text before children",
         [](XmlSink& o) {
             o.open("a");
             o.text("");
             o.open("b");
             o.close();
             o.close();
         }},
        {"empty and replaced texts",
         [](XmlSink& o) {
             o.open("a");
             o.open("b");
             o.text("");
             o.close();
             o.open("c");
             o.text("first, longer");
             o.text("second");
             o.close();
             o.open("d");
             o.text("gone");
             o.text("");
             o.close();
             o.close();
         }},
        {"attributes out of order, twice, on an empty element",
         [](XmlSink& o) {
             o.open("a");
             o.attribute("b", "2");
             o.attribute("a=", "x");
             o.attribute("b", "1");
             o.attribute("", "e");
             o.attribute("a", "1 < 2");
             o.open("k");
             o.attribute("z", "");
             o.attribute("y", "é");
             o.close();
             o.close();
         }},
        {"attributes out of order before text",
         [](XmlSink& o) {
             o.open("a");
             o.attribute("z", "1");
             o.attribute("m", "2");
             o.text("t");
             o.close();
         }},
    };
    for (const auto& c : cases) EXPECT_EQ(via_text(c.writes), via_dom(c.writes)) << c.what;
}

// Nesting down to the deepest level the text form takes, and one below it.
TEST(XmlSinks, DeepTreesUpToTheLimitAndPast) {
    for (const std::size_t depth : {kMaxDocumentDepth - 1, kMaxDocumentDepth}) {
        const ElementPtr top = generic("level");
        LumoReportElement* at = top.get();
        for (std::size_t i = 2; i < depth; ++i) at = at->set_element("next", generic("level"));
        at->set_value("leaf", "x");
        const Writes writes = element(*top);  // under "r": depth levels in all
        if (depth < kMaxDocumentDepth) {
            EXPECT_EQ(via_text(writes), via_dom(writes));
        } else {
            EXPECT_THROW(via_text(writes), rpc::RecursionError);
            EXPECT_THROW(via_dom(writes), rpc::RecursionError);
        }
    }
}

TEST(XmlSinks, CharactersXmlCannotHoldAreRefused) {
    const struct {
        const char* bad;
        int column;  // of the refused character, in "<r><top><ok>fine</ok><bad>..."
    } cases[] = {{"bad \x01 char", 30}, {"bad \xff byte", 30}, {"\xef\xbf\xbe", 26}};
    for (const auto& [bad, column] : cases) {
        const ElementPtr top = generic("top");
        top->set_value("ok", "fine");
        top->set_value("bad", bad);
        EXPECT_THROW(via_text(element(*top)), ExpatError) << bad;
        // The tree's text says where.
        try {
            via_dom(element(*top));
            ADD_FAILURE() << "no error";
        } catch (const ExpatError& e) {
            EXPECT_EQ(std::string(e.what()), "not well-formed (invalid token): line 1, column " + std::to_string(column));
        }
        const ElementPtr attr = generic("top");
        attr->set_attr("a", bad);
        EXPECT_THROW(via_text(element(*attr)), ExpatError);
        EXPECT_THROW(via_dom(element(*attr)), ExpatError);
    }
}
