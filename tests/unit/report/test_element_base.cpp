/*
 * Checks how report elements turn into XML and how they record times, log windows and logging
 * modes. The element tests fill a small test class with fields, run a start and stop pair or
 * render it, and compare the stored values or the text. Rendering has two steps: elements add
 * their nodes to a pugi document, and pretty_xml turns such a document into text, refusing
 * forbidden characters and nesting that is too deep. The document tests build pugi nodes by hand
 * and so exercise the second step alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "lumoreport/template_element.h"
#include "lumoreport/toplevel/lumoreportelement.h"
#include "lumoreport/toplevel/plainseq.h"
#include "lumoreport/toplevel/xmltext.h"
#include "lumoreport/utils/utils.h"
#include "rpc/errors.h"
#include "tests/unit/testscript/element_fixture.h"

using namespace halq::lumoreport;
using lumotest::FixedClock;
using lumotest::TempFile;
using lumotest::xml_of;

namespace {

// A plain element whose fields the tests set freely.
class Rec : public LumoReportElement {
public:
    LUMO_ELEMENT(Rec, "tests.rec")
    explicit Rec(const char* tag = nullptr) {
        // Without a tag no field is set at all, so a bare element has an empty field table and is
        // written as notag.
        if (tag) set_value("tag", tag);
    }
};

class Rec2 : public Rec {
public:
    // Repeated for the subclass so that it reports its own name and kind instead of those of Rec.
    LUMO_ELEMENT(Rec2, "tests.rec")
};

}  // namespace

TEST(GenericWriter, WritesFieldsInOrderAndSkipsNil) {
    // The tag is stored as a field, but it names the element and is not written as a child.
    Rec e("testcase");
    // The 750000 microseconds are expected to be missing from the text.
    e.set_value("starttime", rpc::make_datetime(2017, 3, 4, 5, 6, 7, 750000));
    e.set_value("name", "tc1");
    e.set_element("result", std::make_unique<Rec>("result"));
    // An empty list leaves no trace, and neither does the nil below it, but an empty string is a
    // value and gives an empty element.
    e.set("sections", ElementList{});
    e.set_value("skipped", rpc::Value());
    e.set_value("empty", "");
    // As a child element false is written as 0, the same as the number zero.
    e.set_value("flag", false);
    e.set_value("zero", 0);
    e.set_value("ratio", 0.1);
    // Floats follow Python's text form: 100.0 keeps its decimal part and the tiny value below uses
    // an exponent.
    e.set_value("hundred", 100.0);
    e.set_value("tiny", 1e-05);
    // Written as Python prints a dict. Strings get single quotes unless they hold an apostrophe,
    // as in it's; that one switches to double quotes, which are then escaped for XML.
    e.set_value("extra", rpc::Struct{{"module", "m1"}, {"line", 12}, {"q", "it's"}});
    // 3725 seconds are one hour (3600), two minutes (120) and five seconds, hence 1:02:05.
    e.set_value("runtime", rpc::Duration(std::chrono::seconds(3725)));
    EXPECT_EQ(xml_of(e),
              "<testcase>\n"
              "  <starttime>2017-03-04T05:06:07</starttime>\n"
              "  <name>tc1</name>\n"
              "  <result/>\n"
              "  <empty/>\n"
              "  <flag>0</flag>\n"
              "  <zero>0</zero>\n"
              "  <ratio>0.1</ratio>\n"
              "  <hundred>100.0</hundred>\n"
              "  <tiny>1e-05</tiny>\n"
              "  <extra>{'module': 'm1', 'line': 12, 'q': &quot;it's&quot;}</extra>\n"
              "  <runtime>1:02:05</runtime>\n"
              "</testcase>\n");
}

// Tables filled with the same names share their order; each keeps its own
// order and values where they part, whichever was filled first.
TEST(FieldTable, OrdersSharedAndPartedKeepTheirOwn) {
    Rec a, b, c;
    for (Rec* e : {&a, &b, &c}) e->set_value("x", 1);
    a.set_value("y", "a");
    // Here b parts from the other two at its second field, while a and c still agree on x and y.
    b.set_value("z", "b");
    b.set_value("y", "b");
    c.set_value("y", "c");
    a.set_value("x", 2);  // replaced in place
    // Until now a and c had the same names in the same order. Adding z to c must not give a that
    // field, which the find_field check at the end confirms.
    c.set_value("z", "c");
    using Names = std::vector<std::string>;
    EXPECT_EQ(a.field_names(), (Names{"x", "y"}));
    EXPECT_EQ(b.field_names(), (Names{"x", "z", "y"}));
    EXPECT_EQ(c.field_names(), (Names{"x", "y", "z"}));
    EXPECT_EQ(a.value("x"), rpc::Value(2));
    EXPECT_EQ(c.value("x"), rpc::Value(1));
    EXPECT_EQ(b.value("y"), rpc::Value("b"));
    EXPECT_EQ(c.value("y"), rpc::Value("c"));
    EXPECT_EQ(c.value("z"), rpc::Value("c"));
    EXPECT_EQ(a.find_field("z"), nullptr);
}

TEST(GenericWriter, ExcludedNamesAttributesAndChildrenLists) {
    Rec e("x");
    // This field and _parent are stored like the others but must not reach the XML.
    e.set_value("_isstarted", true);
    e.set_value("_parent", "p");
    e.set_attr("begin", 1200);
    // An attribute writes true as True, unlike a child element, where a flag becomes a digit.
    e.set_attr("flag", true);
    e.set_value("a", 1);
    e.set_value("b", 2);
    EXPECT_EQ(xml_of(e), "<x begin=\"1200\" flag=\"True\">\n  <a>1</a>\n  <b>2</b>\n</x>\n");

    // The list decides which children are written: a is dropped, and tag, otherwise left out, is
    // written because it is asked for by name.
    e.set_own_children({"b", "tag"});
    EXPECT_EQ(xml_of(e), "<x begin=\"1200\" flag=\"True\">\n  <b>2</b>\n  <tag>x</tag>\n</x>\n");

    // A listed name without a field is an error, not a silent gap in the output.
    e.set_own_children({"missing"});
    EXPECT_THROW(xml_of(e), rpc::AttributeError);

    Rec none;
    EXPECT_EQ(xml_of(none), "<notag/>\n");
    pugi::xml_document doc;
    auto root = doc.append_child("r");
    EXPECT_THROW(e.generate_simple_elt_dom(root, "nope"), rpc::AttributeError);
    // Asked for by name, a nil field still gives its element, whereas the generic writer passes
    // over nil fields.
    none.set_value("n", rpc::Value());
    EXPECT_EQ(std::string(none.generate_simple_elt_dom(root, "n").name()), "n");
}

TEST(StartStop, TimesCutToWholeSecondsAndRunTime) {
    FixedClock clock;
    Rec e;
    e.set_value("starttime", rpc::Value());
    e.set_value("stoptime", rpc::Value());
    e.set_value("runtime", rpc::Value());
    // The start loses its part of a second, the stop keeps it, and the run time is the whole
    // seconds between the two. Row one, 12:00:00 to 12:00:05.2, gives 5, where the uncut start
    // would leave 4.45. Row two gives 1 although only 2 ms passed.
    const struct {
        rpc::DateTime start, stop;
        long runtime_s;
    } cases[] = {
        {rpc::make_datetime(2017, 1, 1, 12, 0, 0, 750000), rpc::make_datetime(2017, 1, 1, 12, 0, 5, 200000), 5},
        {rpc::make_datetime(2017, 1, 1, 12, 0, 0, 999000), rpc::make_datetime(2017, 1, 1, 12, 0, 1, 1000), 1},
    };
    // One element serves both rows, so the second start and stop must replace the times left by
    // the first.
    for (const auto& c : cases) {
        clock.t = c.start;
        e.start();
        EXPECT_EQ(e.value("starttime").as_datetime(), whole_second(c.start));
        clock.t = c.stop;
        e.stop();
        EXPECT_EQ(e.value("stoptime").as_datetime(), c.stop);
        EXPECT_EQ(e.value("runtime").as_duration(), std::chrono::seconds(c.runtime_s));
        EXPECT_TRUE(e.isstarted());
        EXPECT_TRUE(e.isstopped());
    }
    // Without the time fields only the flags change.
    Rec bare;
    bare.start();
    bare.stop();
    EXPECT_TRUE(bare.isstarted() && bare.isstopped());
    EXPECT_TRUE(bare.field_names().empty());
    // A start time that is not a date-time fails the run time, and the stop
    // changes nothing.
    Rec never;
    never.set_value("starttime", "");
    never.set_value("stoptime", rpc::Value());
    never.set_value("runtime", rpc::Value());
    // The run time has to be worked out before the stop time or the flag is stored, or the checks
    // below would find a half-stopped element.
    EXPECT_THROW(never.stop(), rpc::TypeError);
    EXPECT_TRUE(never.value("stoptime").is_nil());
    EXPECT_FALSE(never.isstopped());
}

TEST(LogWindow, BeginAndSizeArithmetic) {
    TempFile f;
    // The window begins at the file's size at the start, 1200, and its size is the growth until
    // the stop: 1500 - 1200 = 300.
    f.append(1200);
    Rec holder;
    auto* lf = holder.set_element("logfile", std::make_unique<Rec>("logfile"));
    lf->set_value("attrs", rpc::Struct{{"begin", 0}, {"size", -1}});
    lf->set_value("filepath", "");
    holder.start_logfile(f.path);
    EXPECT_EQ(lf->get_attrs()->get("begin"), rpc::Value(1200));
    f.append(300);
    holder.stop_logfile();
    EXPECT_EQ(lf->get_attrs()->get("size"), rpc::Value(300));
    EXPECT_EQ(holder.get_logfilepath(), f.path);

    // A missing file begins at 0. At the stop it still cannot be measured, which gives -1 - 0 =
    // -1.
    holder.start_logfile("/nonexistent/lumo.log");
    EXPECT_EQ(lf->get_attrs()->get("begin"), rpc::Value(0));
    holder.stop_logfile();
    EXPECT_EQ(lf->get_attrs()->get("size"), rpc::Value(-1));

    // An unmeasurable file at the stop counts as -1 minus begin.
    lf->set_attr("begin", "1200");
    // The start is text here and must be read as a number: -1 - 1200 = -1201. The path is still
    // the missing file from above.
    holder.stop_logfile();
    EXPECT_EQ(lf->get_attrs()->get("size"), rpc::Value(-1201));

    // A directory or FIFO is never measured or opened.
    holder.start_logfile("/tmp");
    EXPECT_EQ(lf->get_attrs()->get("begin"), rpc::Value(0));
    // The size function itself throws for a directory, while start_logfile above takes the same
    // path without an error.
    EXPECT_THROW(get_file_size("/tmp"), rpc::OSError);

    // Closing never fails: a start that is not a whole number leaves the
    // window unmeasured.
    for (rpc::Value begin : {rpc::Value("abc"), rpc::Value(), rpc::Value(-5)}) {
        // The path is still /tmp, which counts as -1, so plain arithmetic would turn a start of -5
        // into -1 + 5 = 4. A negative start must therefore be handled like one that is no number.
        lf->set_attr("begin", begin);
        holder.stop_logfile();
        EXPECT_EQ(lf->get_attrs()->get("size"), rpc::Value(-1));
    }

    // The log file of the init information, and none at all.
    Rec viaInit;
    auto* ii = viaInit.set_element("initinfo", std::make_unique<Rec>());
    // The init information exists but has no log file yet, so the lookup must give null here. Once
    // the child is added, the same call finds it.
    EXPECT_EQ(viaInit.get_logfile(), nullptr);
    auto* lf2 = ii->set_element("logfile", std::make_unique<Rec>());
    EXPECT_EQ(viaInit.get_logfile(), lf2);
    Rec nothing;
    // With no logfile element to fill, both calls must pass without an error and leave the path
    // empty.
    nothing.start_logfile(f.path);
    nothing.stop_logfile();
    EXPECT_EQ(nothing.get_logfilepath(), "");
}

TEST(LoggingModeWalk, NearestAncestorDecides) {
    Rec script, testcase, subtest;
    testcase.set_parent(&script);
    subtest.set_parent(&testcase);
    // No element in the chain has a mode set, so the default applies.
    EXPECT_EQ(subtest.get_logging_mode(), LoggingMode::SingleFile);
    script.set_logging(LoggingMode::FilePerTestcase);
    EXPECT_EQ(subtest.get_logging_mode(), LoggingMode::FilePerTestcase);
    // This equals the default, so an element must tell a mode that was set from none at all.
    // Otherwise the walk would go on to the script and find FilePerTestcase.
    testcase.set_logging(LoggingMode::SingleFile);
    EXPECT_EQ(subtest.get_logging_mode(), LoggingMode::SingleFile);
    // Cut off from its ancestors and without a mode of its own, the element is back at the
    // default.
    subtest.set_parent(nullptr);
    EXPECT_EQ(subtest.get_parent(), nullptr);
    EXPECT_EQ(subtest.get_logging_mode(), LoggingMode::SingleFile);
}

TEST(TextForms, BareClassNameAndExactKind) {
    Rec2 r;
    EXPECT_EQ(r.repr(), "Rec2");
    EXPECT_EQ(r.ctx_name(), "Rec2");
    // The kind includes the module, in the form Python prints a class, while the two names above
    // are bare.
    EXPECT_EQ(r.kind().kind_text(), "<class 'tests.rec.Rec2'>");
    EXPECT_TRUE(is_exactly<Rec2>(&r));
    // Rec is a base of Rec2, so a test that accepts derived classes would say yes here; the class
    // has to match exactly.
    EXPECT_FALSE(is_exactly<Rec>(&r));
    EXPECT_THROW(r.set_args({}), rpc::AttributeError);
}

TEST(PlainSeqList, RepeatedElementsWithoutWrapper) {
    // The struct argument must leave no mark on the length or the output.
    PlainSeq hosts("host", rpc::Struct{{"ignored", 1}});
    PlainSeq other("host");
    hosts.append("host1");
    hosts.extend({});
    // Repeated values are kept in the order given, and the empty string added next is an item too,
    // so the length is 4 and the last one is written as an empty element.
    hosts.extend({"host2", "host1"});
    hosts.append("");
    EXPECT_EQ(hosts.length(), 4u);
    EXPECT_EQ(other.length(), 0u);
    EXPECT_EQ(xml_of(hosts), "<host>host1</host>\n<host>host2</host>\n<host>host1</host>\n<host/>\n");
    // A sequence without items writes nothing, not even an empty element.
    EXPECT_EQ(xml_of(other), "");
}

TEST(Template, SampleClassWritesOneEmptyElement) {
    // The test sets no tag, so the element name comes from the class itself.
    template_::SampleClass s;
    EXPECT_EQ(xml_of(s), "<sometag/>\n");
    EXPECT_TRUE(s.some_method().is_nil());
    EXPECT_EQ(s.repr(), "SampleClass");
}

TEST(DocumentText, PrettyPrintRules) {
    pugi::xml_document doc;
    auto root = doc.append_child("lumoreport");
    // The attributes are added out of order. The output sorts them by character code, which puts
    // the capital of Zed first, and xmlns before the longer names that begin with it.
    root.append_attribute("xmlns:xsi").set_value("x");
    root.append_attribute("xmlns").set_value("a");
    root.append_attribute("xmlns:schemaLocation").set_value("a.xsd");
    root.append_attribute("Zed").set_value("q\"<>&'");
    auto s = root.append_child("suite");
    s.append_child("e");
    // Empty text must look the same as no text: e and t both come out as self-closed elements.
    s.append_child("t").text().set("");
    // The text already holds something that looks like an escape. Its ampersand is escaped again,
    // so a reader gets back the very characters that were set.
    s.append_child("amp").text().set("&lt; a<b>c \"q\" 'x'");
    // A CRLF pair and a lone CR each become a single line feed.
    s.append_child("crlf").text().set("l1\r\nl2\rl3\nl4");
    EXPECT_EQ(pretty_xml(doc),
              "<?xml version=\"1.0\" ?>\n"
              "<lumoreport Zed=\"q&quot;&lt;&gt;&amp;'\" xmlns=\"a\" xmlns:schemaLocation=\"a.xsd\" xmlns:xsi=\"x\">\n"
              "  <suite>\n"
              "    <e/>\n"
              "    <t/>\n"
              "    <amp>&amp;lt; a&lt;b&gt;c &quot;q&quot; 'x'</amp>\n"
              "    <crlf>l1\nl2\nl3\nl4</crlf>\n"
              "  </suite>\n"
              "</lumoreport>\n");

    auto bad = s.append_child("bad");
    // Here a control character is refused, whereas the JUnit writer replaces it. The literal is
    // split so that b is not read as another hex digit.
    bad.text().set("a\x01" "b");
    try {
        pretty_xml(doc);
        FAIL() << "control character accepted";
    } catch (const ExpatError& e) {
        EXPECT_NE(std::string(e.what()).find("not well-formed (invalid token)"), std::string::npos);
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(rpc::to_fault(e).text().rfind("<class 'xml.parsers.expat.ExpatError'>:", 0), 0u);
    }
}

// A refused character is reported at its line and column in the compact
// text (no declaration, no indentation, values as given), counted in
// characters, wherever it sits: attribute or text, after escapes, multi-byte
// characters or line breaks, or in a text split over several nodes.
TEST(DocumentText, RefusedCharacterPosition) {
    // Columns count from 0. In the first case the tag text up to the quote fills columns 0 to 5,
    // the two-byte é is one character at 6, and the refused one is at 7. In the second, three
    // columns of opening tag and three unescaped characters give 6.
    struct Case {
        const char* what;
        void (*build)(pugi::xml_node root);
        const char* where;
    };
    const Case cases[] = {
        {"in an attribute after a multi-byte character",
         [](pugi::xml_node r) { r.append_attribute("k").set_value("\xC3\xA9\x01"); }, "line 1, column 7"},
        {"in text after escaped characters",
         [](pugi::xml_node r) { r.text().set("&<\"\x1F"); }, "line 1, column 6"},
        {"on a later line of the document",
         [](pugi::xml_node r) {
             r.append_child("a").text().set("x\ny");
             r.append_child("b").append_attribute("z").set_value("\x02");
         },
         "line 2, column 11"},
        {"a malformed byte sequence",
         [](pugi::xml_node r) { r.append_child("a").text().set("ok\xFF"); }, "line 1, column 8"},
        {"in the second text node of an element",
         [](pugi::xml_node r) {
             r.append_child(pugi::node_pcdata).set_value("ab");
             r.append_child("k");
             // Column 6 means that the text pieces are joined ahead of the child: the opening tag
             // takes 0 to 2, then a, b and c take 3 to 5, and k is not counted.
             r.append_child(pugi::node_pcdata).set_value("c\x0B");
         },
         "line 1, column 6"},
    };
    for (const Case& c : cases) {
        pugi::xml_document doc;
        c.build(doc.append_child("r"));
        try {
            pretty_xml(doc);
            // Records the failure and goes on with the next row, where FAIL would leave the test.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ExpatError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("not well-formed (invalid token): ") + c.where) << c.what;
        }
    }
}

// A chain of elements far deeper than any report: written in document order
// and freed without a call per level (one per level would exhaust the stack).
TEST(DeepTrees, WrittenInOrderAndFreed) {
    constexpr int kLevels = 100000;
    auto top = std::make_unique<Rec>("level");
    Rec* at = top.get();
    for (int i = 0; i < kLevels; ++i) {
        at->set_value("head", i);
        at->set_element("one", std::make_unique<Rec>("one"));
        // The list owns the new element, so the pointer is only borrowed for the next round. The
        // tail is set after it, so the writer must come back to a level once everything below has
        // been written.
        Rec* next = static_cast<Rec*>(at->append("below", std::make_unique<Rec>("level")));
        at->set_value("tail", "t");
        at = next;
    }
    pugi::xml_document doc;
    top->generate_dom(doc.append_child("root"));

    // Every level: head, its element, the level below, then its tail.
    int levels = 0;
    // Walks down with a loop, since a recursive check would need a call per level as well.
    for (pugi::xml_node n = doc.child("root").child("level"); n; n = n.child("level")) {
        std::string names;
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) names += std::string(c.name()) + " ";
        // The innermost element was given only its tag, so it has no children.
        const char* want = levels == kLevels ? "" : "head one level tail ";
        ASSERT_EQ(names, want) << "level " << levels;
        ++levels;
    }
    // One level was added per pass, plus the top one.
    EXPECT_EQ(levels, kLevels + 1);
    top.reset();  // frees the chain

    // The document text refuses what it cannot indent within bounds.
    EXPECT_THROW(pretty_xml(doc), rpc::RecursionError);
}

TEST(DocumentText, NestingIsBoundedByTheDocumentDepth) {
    // The limit itself must pass, and a single level more must fail.
    for (const std::size_t depth : {kMaxDocumentDepth, kMaxDocumentDepth + 1}) {
        pugi::xml_document doc;
        pugi::xml_node n = doc;
        // Each new node becomes the parent of the next, which gives one chain of exactly depth
        // elements.
        for (std::size_t i = 0; i < depth; ++i) n = n.append_child("a");
        if (depth > kMaxDocumentDepth) {
            try {
                pretty_xml(doc);
                FAIL() << "depth " << depth << " written";
            } catch (const rpc::RecursionError& e) {
                EXPECT_EQ(rpc::to_fault(e).text(), "<class 'RecursionError'>:document nested deeper than " +
                                                       std::to_string(kMaxDocumentDepth) + " levels");
            }
            continue;
        }
        const std::string text = pretty_xml(doc);
        // Two spaces for each of the depth - 1 elements above it: a chain of 3 would put the
        // innermost one behind four spaces.
        const std::string deepest = std::string((depth - 1) * 2, ' ') + "<a/>\n";
        // The line break in front fixes the left edge; without it a deeper indentation would match
        // as well.
        EXPECT_NE(text.find("\n" + deepest), std::string::npos);
        EXPECT_EQ(text.substr(text.size() - 5), "</a>\n");
    }
}
