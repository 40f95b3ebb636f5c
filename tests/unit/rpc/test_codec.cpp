/*
 * Pins the XML-RPC codec to what Python's server and client do, down to fault texts and error
 * positions. Parsing tests wrap a value in a full call, read it, and compare either the value or
 * the text that to_fault makes of the exception. Two routes lead through the parser, a quick
 * reader for plain documents and a general one, and several tests check that the choice between
 * them cannot be noticed. DocumentReader tests then look at what is kept between documents, also
 * after errors and failed allocations. The writing tests compare bytes, and the last ones send
 * written documents back through the parser.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "rpc/codec.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"
#include "tests/unit/support/failing_new.h"

using namespace rpc;

namespace {

std::string call_with(const std::string& value_xml) {
    return "<?xml version='1.0'?>\n<methodCall>\n<methodName>m</methodName>\n<params>\n<param>\n" +
           value_xml + "</param>\n</params>\n</methodCall>\n";
}

// Reads a document holding a single value. The size check does not stop the function when it
// fails, so an empty list returns nil instead of calling front on nothing.
Value parse_one(const std::string& value_xml) {
    MethodCall c = parse_method_call(call_with(value_xml));
    EXPECT_EQ(c.method, "m");
    EXPECT_EQ(c.params.size(), 1u);
    return c.params.empty() ? Value() : c.params.front();
}

// The fault text a parse error reaches a client as.
std::string parse_error(const std::string& body, const CodecLimits& limits = {}) {
    // Turns the exception into fault text so that a whole error can be compared as one string. A
    // document that parses gives "(no error)", which no expected fault matches.
    try {
        parse_method_call(body, limits);
    } catch (const std::exception& e) {
        return to_fault(e).text();
    }
    return "(no error)";
}

}  // namespace

TEST(CodecParse, EveryValueTypePythonSends) {
    Struct nested{{"b", Value(2)}, {"a", Value(nullptr)}};
    // Besides one row for each type, the rows hold the edges of reading. White space around an
    // integer is ignored but kept in a string, a value without a type element is a string, and CR
    // LF arrives as a single line feed. The lowest i8 comes from numeric_limits because its digits
    // without the sign do not fit a long long literal. Binary data is given with its length since
    // it contains a zero byte.
    const struct {
        const char* xml;
        Value want;
    } cases[] = {
        {"<value><int>42</int></value>", Value(42)},
        {"<value><i4>-7</i4></value>", Value(-7)},
        {"<value><i8>9223372036854775807</i8></value>", Value(9223372036854775807LL)},
        {"<value><biginteger>-12</biginteger></value>", Value(-12)},
        {"<value><i8>-9223372036854775808</i8></value>",
         Value(std::numeric_limits<long long>::min())},
        {"<value><int> +5 </int></value>", Value(5)},
        {"<value><boolean>1</boolean></value>", Value(true)},
        {"<value><boolean>0</boolean></value>", Value(false)},
        {"<value><string>a &lt;b&gt; &amp; c</string></value>", Value("a <b> & c")},
        {"<value><string>  </string></value>", Value("  ")},
        {"<value><string/></value>", Value("")},
        {"<value>bare text</value>", Value("bare text")},
        {"<value> </value>", Value(" ")},
        {"<value></value>", Value("")},
        {"<value><string>caf\xc3\xa9 \xe4\xb8\xad</string></value>", Value("caf\xc3\xa9 \xe4\xb8\xad")},
        {"<value><string>a\r\nb</string></value>", Value("a\nb")},
        {"<value><string><![CDATA[<x>]]>y</string></value>", Value("<x>y")},
        {"<value><double>1.5</double></value>", Value(1.5)},
        {"<value><double>1e-05</double></value>", Value(1e-05)},
        {"<value><double>-inf</double></value>", Value(-std::numeric_limits<double>::infinity())},
        {"<value><dateTime.iso8601>20240102T03:04:05</dateTime.iso8601></value>",
         Value(make_datetime(2024, 1, 2, 3, 4, 5))},
        {"<value><dateTime.iso8601>2024-01-02T03:04:05</dateTime.iso8601></value>",
         Value(make_datetime(2024, 1, 2, 3, 4, 5))},
        {"<value><base64>\nAAEC/w==\n</base64></value>", Value(Binary{std::string("\0\1\2\xff", 4)})},
        {"<value><base64>\n</base64></value>", Value(Binary{})},
        {"<value><nil/></value>", Value()},
        {"<value><ex:nil/></value>", Value()},
        {"<value><array><data>\n<value><int>1</int></value>\n<value>x</value>\n</data></array></value>",
         Value(Array{Value(1), Value("x")})},
        {"<value><array><data>\n</data></array></value>", Value(Array{})},
        {"<value><struct>\n<member>\n<name>b</name>\n<value><int>2</int></value>\n</member>\n"
         "<member>\n<name>a</name>\n<value><nil/></value></member>\n</struct></value>",
         Value(nested)},
        {"<value><struct>\n</struct></value>", Value(Struct{})},
    };
    for (const auto& c : cases) {
        const Value got = parse_one(c.xml);
        // The literal form of the value read is added because the XML alone would not show what
        // went wrong.
        EXPECT_EQ(got, c.want) << c.xml << " -> " << literal(got);
    }
}

TEST(CodecParse, StructKeepsOrderAndTellsNilFromAbsent) {
    const Value v = parse_one(
        "<value><struct><member><name>z</name><value><nil/></value></member>"
        "<member><name>a</name><value><boolean>1</boolean></value></member></struct></value>");
    // The members are sent as z, then a, so a struct that sorted its names would fail the checks
    // on items.
    const Struct& s = v.as_struct();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s.items()[0].first, "z");
    EXPECT_EQ(s.items()[1].first, "a");
    EXPECT_TRUE(s.contains("z"));
    // Asking get alone is not enough to tell a nil member from a missing one here, hence the
    // contains checks beside it: z is present and nil, q is not present.
    EXPECT_TRUE(s.get("z").is_nil());
    EXPECT_FALSE(s.contains("q"));
    EXPECT_TRUE(s.get("a").is_bool());
}

TEST(CodecParse, CallWithoutParamsAndMethodName) {
    // The method name is enough for a call. A missing params element gives an empty list, while a
    // document with neither, such as an empty methodCall, is refused in the next test.
    MethodCall c = parse_method_call("<methodCall><methodName>system.listMethods</methodName></methodCall>");
    EXPECT_EQ(c.method, "system.listMethods");
    EXPECT_TRUE(c.params.empty());
}

TEST(CodecParse, ErrorsReachClientsAsPythonShowsThem) {
    CodecLimits small;
    // Low enough for the row of 200 spaces to exceed it. That row expects the size message, not
    // the "no element found" that an empty document gives.
    small.max_body = 100;
    // Faults from several layers share this table: the XML parser, the unmarshaller and the
    // conversion of single values. Some rows decide which of two errors wins, as with version
    // '1,0' and the unknown name klingon, where the comma at column 16 is reported. Positions in
    // the base64 row count characters: the two accented letters after "a" are 1 and 2, though they
    // take four bytes. The nine base64 characters are one more than two groups of four.
    const struct {
        std::string body;
        std::string fault;
        // Only the last row uses the small limit; the others run with the defaults.
        CodecLimits limits;
    } cases[] = {
        {"garbage", "<class 'xml.parsers.expat.ExpatError'>:syntax error: line 1, column 0", {}},
        {"", "<class 'xml.parsers.expat.ExpatError'>:no element found: line 1, column 0", {}},
        {"<methodCall>\n<methodName>m</methodName>\n<params>", "<class 'xml.parsers.expat.ExpatError'>:", {}},
        {call_with("<value><foo>1</foo></value>"),
         "<class 'xmlrpc.client.ResponseError'>:ResponseError(\"unknown tag 'foo'\")", {}},
        {call_with("<value><int>z</int></value>"),
         "<class 'ValueError'>:invalid literal for int() with base 10: 'z'", {}},
        {call_with("<value><int></int></value>"),
         "<class 'ValueError'>:invalid literal for int() with base 10: ''", {}},
        {call_with("<value><i8>99999999999999999999</i8></value>"),
         "<class 'OverflowError'>:int exceeds XML-RPC limits", {}},
        {call_with("<value><double>z</double></value>"),
         "<class 'ValueError'>:could not convert string to float: 'z'", {}},
        {call_with("<value><boolean>2</boolean></value>"), "<class 'TypeError'>:bad boolean value", {}},
        {call_with("<value><dateTime.iso8601>20241302T00:00:00</dateTime.iso8601></value>"),
         "<class 'ValueError'>:time data '20241302T00:00:00' does not match format '%Y%m%dT%H:%M:%S'", {}},
        {call_with("<value><base64>QUJDnREVG</base64></value>"),
         "<class 'binascii.Error'>:Invalid base64-encoded string: number of data characters (9) cannot be 1 more "
         "than a multiple of 4", {}},
        {call_with("<value><base64>AB=C</base64></value>"), "<class 'binascii.Error'>:Incorrect padding", {}},
        {call_with("<value><base64>a\xc3\xa9\xc3\xa9</base64></value>"),
         "<class 'UnicodeEncodeError'>:'ascii' codec can't encode characters in position 1-2: ordinal not in range(128)", {}},
        {call_with("<value><struct><member><name>a</name></member></struct></value>"),
         "<class 'IndexError'>:list index out of range", {}},
        {call_with("<value><struct><member><value><int>1</int></value><name>a</name></member></struct></value>"),
         "<class 'TypeError'>:dictionary key must be string", {}},
        {call_with("<value><ex:foo/></value>"), "<class 'xmlrpc.client.ResponseError'>:ResponseError(\"unknown tag 'foo'\")", {}},
        {call_with("<value><bigint>1</bigint></value>"),
         "<class 'xmlrpc.client.ResponseError'>:ResponseError(\"unknown tag 'bigint'\")", {}},
        // Encoding names Python's codec registry does not know or will not
        // read one byte a character.
        {"<?xml version='1.0' encoding='Klingon'?><methodCall/>", "<class 'LookupError'>:unknown encoding: Klingon", {}},
        {"<?xml version='1.0' encoding='latin.1'?><methodCall/>", "<class 'LookupError'>:unknown encoding: latin.1", {}},
        {"<?xml version='1.0' encoding='UTF-7'?><methodCall/>", "<class 'ValueError'>:multi-byte encodings are not supported", {}},
        {"<?xml version='1.0' encoding='shift_jis'?><methodCall/>", "<class 'ValueError'>:multi-byte encodings are not supported", {}},
        {"<?xml version='1.0' encoding='rot13'?><methodCall/>",
         "<class 'LookupError'>:'rot13' is not a text encoding; use codecs.decode() to handle arbitrary codecs", {}},
        {"<?xml version='1.0' encoding='cp500'?><methodCall/>",
         "<class 'xml.parsers.expat.ExpatError'>:unknown encoding: line 1, column 30", {}},
        {"<?xml version='1,0' encoding='klingon'?><methodCall/>",
         "<class 'xml.parsers.expat.ExpatError'>:XML declaration not well-formed: line 1, column 16", {}},
        {"<methodResponse/>", "<class 'xmlrpc.client.ResponseError'>:ResponseError()", {}},
        {"<methodCall/>", "<class 'xmlrpc.client.ResponseError'>:ResponseError()", {}},
        {"<methodCall><params/></methodCall>", "<class 'Exception'>:method \"None\" is not supported", {}},
        {"<methodCall><foo/></methodCall>", "<class 'xmlrpc.client.ResponseError'>:ResponseError()", {}},
        {std::string(200, ' '), "<class 'xmlrpc.client.ResponseError'>:ResponseError('document of 200 bytes exceeds the limit of 100 bytes')", small},
    };
    for (const auto& c : cases) {
        const std::string got = parse_error(c.body, c.limits);
        // Only the start of the text is compared, as long as the expected fault. This lets the
        // unfinished document name just its exception class. A result that is too short still
        // fails, because substr then returns all of it.
        EXPECT_EQ(got.substr(0, c.fault.size()), c.fault) << c.body;
    }
}

// What XML 1.0 cannot carry is refused while parsing, with the text, line
// and column Python's server (expat) gives; columns count characters.
TEST(CodecParse, TextXmlCannotCarryIsRefusedAsExpatDoes) {
    const std::string invalid = "<class 'xml.parsers.expat.ExpatError'>:not well-formed (invalid token): ";
    // A bad reference is reported at its ampersand, whereas a bad raw character is reported at its
    // own place.
    const std::string reference = "<class 'xml.parsers.expat.ExpatError'>:reference to invalid character number: ";
    auto str = [](const std::string& text) { return call_with("<value><string>" + text + "</string></value>\n"); };
    // Columns count characters, not bytes: "caf", an accented letter, a Chinese character and an
    // emoji are six characters in twelve bytes, so the control character after them is at 15 + 6 =
    // 21. CR LF and a lone CR each start one new line. A byte order mark takes one column in a
    // UTF-8 document, but three when a single-byte encoding is declared: the byte expected at
    // column 42 without the mark is reported at 45.
    const struct {
        std::string body;
        std::string fault;
    } cases[] = {
        {str("\x1b[31m"), invalid + "line 6, column 15"},
        {str("a\x01"), invalid + "line 6, column 16"},
        {str("&#1;"), reference + "line 6, column 15"},
        {str("&#x1b;"), reference + "line 6, column 15"},
        {str("&#xD800;"), reference + "line 6, column 15"},
        {str("&#x110000;"), reference + "line 6, column 15"},
        {str("\xef\xbf\xbe"), invalid + "line 6, column 15"},
        {str("\xef\xbf\xbf"), invalid + "line 6, column 15"},
        {str("\xed\xa0\x80"), invalid + "line 6, column 15"},
        {str("\xff"), invalid + "line 6, column 15"},
        {str("\xc0\x80"), invalid + "line 6, column 15"},
        {str("caf\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x01"), invalid + "line 6, column 21"},
        {str("\xc3\xa9&#1;"), reference + "line 6, column 16"},
        {str("a\r\nb\x01"), invalid + "line 7, column 1"},
        {str("a\rb\x01"), invalid + "line 7, column 1"},
        {str("<!-- \x01 -->"), invalid + "line 6, column 20"},
        {"\xef\xbb\xbf<a>\x01</a>", invalid + "line 1, column 4"},
        {"<methodCall a='&#1;'/>", reference + "line 1, column 15"},
        {"<?xml version='1.0'?>\n<methodCall a='&#1;'/>", reference + "line 2, column 15"},
        {"<?xml version='1.0' encoding='iso-8859-1'?><a>\xe9\x01</a>", invalid + "line 1, column 47"},
        {std::string("<\0a\0>\0\x01\0", 8), invalid + "line 1, column 3"},
        {"<a>x</a>\n\x01", invalid + "line 2, column 0"},
        {"<a>\xc3", "<class 'xml.parsers.expat.ExpatError'>:partial character: line 1, column 3"},
        // Entities and trailing content, as expat reads them.
        {str("&foo;"), "<class 'xml.parsers.expat.ExpatError'>:undefined entity: line 6, column 15"},
        {str("a & b"), invalid + "line 6, column 18"},
        {str("&#1"), invalid + "line 6, column 18"},
        {str("]]>"), invalid + "line 6, column 17"},
        {"<a/>x", "<class 'xml.parsers.expat.ExpatError'>:junk after document element: line 1, column 4"},
        {"<a/><b/>", "<class 'xml.parsers.expat.ExpatError'>:junk after document element: line 1, column 4"},
        // Broken structure, in expat's words and places.
        {"<a><b>\n</a>", "<class 'xml.parsers.expat.ExpatError'>:mismatched tag: line 2, column 2"},
        {"<a>\xc3\xa9<b x='>'/></c>", "<class 'xml.parsers.expat.ExpatError'>:mismatched tag: line 1, column 16"},
        {"<a/>\n</b>", invalid + "line 2, column 1"},
        {"<methodCall>\n<methodName>m</methodName>\n<params>", "<class 'xml.parsers.expat.ExpatError'>:no element found: line 3, column 8"},
        {call_with("<value>1</value>").substr(0, 60), "<class 'xml.parsers.expat.ExpatError'>:unclosed token: line 3, column 13"},
        {"<a>\n<b c='1", "<class 'xml.parsers.expat.ExpatError'>:unclosed token: line 2, column 0"},
        {"<a><!-- <b> -->  </a", "<class 'xml.parsers.expat.ExpatError'>:unclosed token: line 1, column 17"},
        {"<a><![CDATA[x", "<class 'xml.parsers.expat.ExpatError'>:unclosed CDATA section: line 1, column 13"},
        {"<a></a><!-- c --><b></c>", "<class 'xml.parsers.expat.ExpatError'>:junk after document element: line 1, column 17"},
        // Markup the general parser reads past.
        {"<a x='<'/>", invalid + "line 1, column 6"},
        {"<a x='&#1;' y='<'/>", invalid + "line 1, column 15"},
        {"<a x='&#1' y='<'/>", invalid + "line 1, column 9"},
        {"<a x='1' y='2' x='3'/>", "<class 'xml.parsers.expat.ExpatError'>:duplicate attribute: line 1, column 15"},
        {"<a x='1' x='&#1;'/>", "<class 'xml.parsers.expat.ExpatError'>:duplicate attribute: line 1, column 9"},
        {"<a><!-- a -- b --></a>", invalid + "line 1, column 12"},
        {"<a><!-- a ---></a>", invalid + "line 1, column 12"},
        {"<a><!-- \x01 -- --></a>", invalid + "line 1, column 8"},
        {"<a><!-- -- \x01 --></a>", invalid + "line 1, column 10"},
        // Encodings of single bytes: a byte that is no character there.
        {"<?xml version='1.0' encoding='cp1252'?><a>\x93\x81</a>", invalid + "line 1, column 43"},
        {"\xef\xbb\xbf<?xml version='1.0' encoding='cp1252'?><a>\x81</a>", invalid + "line 1, column 45"},
        {"<?xml version='1.0' encoding='utf8'?><a>\xc3\xa9</a>", invalid + "line 1, column 40"},
        // An error the reader meets first wins, as in Python.
        {call_with("<value><int>x</int></value>") + "\x01", "<class 'ValueError'>:invalid literal for int() with base 10: 'x'"},
    };
    // Whole texts are compared here, unlike in the table of the test above, because the line and
    // column are the point of these rows.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.body), c.fault) << literal(Value(c.body));
    // Plain text is checked many bytes at once: a bad byte is found at every
    // place in such a run, after tabs, line breaks and DEL.
    for (const char* bad : {"\x01", "\x1f", "\xff"})
        for (std::size_t k = 0; k < 40; ++k)
            EXPECT_EQ(parse_error("<a>\t\n" + std::string(k, k % 7 ? 'x' : '\x7f') + bad + "</a>"),
                      invalid + "line 2, column " + std::to_string(k))
                << k;
    // What XML can carry reads unchanged: tab, line breaks, references to
    // allowed characters, U+FFFD, U+10FFFF, CDATA and comments.
    EXPECT_EQ(parse_one("<value><string>\t&#9;&#x10FFFF;\xef\xbf\xbd<![CDATA[&#1;]]><!-- &#1; --></string></value>"),
              Value("\t\t\xf4\x8f\xbf\xbf\xef\xbf\xbd&#1;"));
    // The five names XML defines itself need no declaration, and numbers may be decimal or
    // hexadecimal: 65 is A and hexadecimal 42 is B.
    EXPECT_EQ(parse_one("<value><string>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;</string></value>"), Value("<>&\"'AB"));
    // Text is scanned for references and line breaks many bytes at once:
    // at every place in such a run, and not beyond the text's own end.
    for (std::size_t k = 0; k < 40; ++k) {
        // The length of the run moves the special characters behind it through 40 starting places,
        // so a scan that works in blocks meets them at different offsets within a block.
        const std::string run(k, 'x');
        // Three things must be noticed after the run: a reference, a CR LF pair that becomes one
        // line feed, and a lone closing bracket that stays as it is.
        EXPECT_EQ(parse_one("<value><string>" + run + "&amp;\r\n]y</string></value>"), Value(run + "&\n]y")) << k;
        // Inside the CDATA section the ampersand is plain text, not the start of a reference. The
        // CR is the last character of the text, so it has to become a line feed without looking at
        // a character after it.
        EXPECT_EQ(parse_one("<value><string>" + run + "<![CDATA[&]]>y\r</string></value>"), Value(run + "&y\n")) << k;
    }
}

// An encoding named in the XML declaration is read as Python's parser reads
// it: one byte a character through the table of Python's codec.
TEST(CodecParse, DeclaredEncodingsOfSingleBytesAreDecoded) {
    // Returns a copy of the value, since the call it belongs to is a temporary that ends with the
    // statement. A document without parameters throws from at instead of reading past the end.
    const auto text = [](const std::string& name, const std::string& bytes) {
        return parse_method_call("<?xml version='1.0' encoding='" + name + "'?><methodCall><methodName>m</methodName>"
                                 "<params><param><value>" + bytes + "</value></param></params></methodCall>")
            .params.at(0);
    };
    // The same byte has different meanings by name: 0x80 is the euro sign in windows-1252, a
    // control character in latin-1 and an accented capital A in mac-roman. The names are also
    // spelled in several ways, with capitals, hyphens, underscores or a dot, and each has to lead
    // to its table.
    const struct {
        std::string name, bytes, want;
    } cases[] = {
        {"windows-1252", "\x93x\x94 \x80", "\xe2\x80\x9cx\xe2\x80\x9d \xe2\x82\xac"},
        {"CP1252", "caf\xe9", "caf\xc3\xa9"},
        {"latin-1", "\x80\xe9", "\xc2\x80\xc3\xa9"},
        {"ISO-8859-1", "\xe9", "\xc3\xa9"},
        {"koi8-r", "\xc1\xc2\xd7", "\xd0\xb0\xd0\xb1\xd0\xb2"},
        {"iso8859_15", "\xa4", "\xe2\x82\xac"},
        {"cp437", "\x7f\xe6", "\x7f\xc2\xb5"},  // where ICU's table differs from Python's
        {"mac-roman", "\x80", "\xc3\x84"},
        {"ansi_x3.4_1986", "x", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(c.name, c.bytes), Value(c.want)) << c.name;
    // After a byte order mark the name holds too.
    EXPECT_EQ(parse_method_call("\xef\xbb\xbf<?xml version='1.0' encoding='cp1252'?><methodCall><methodName>\x93"
                                "</methodName></methodCall>")
                  .method,
              "\xe2\x80\x9c");
}

// The XML declaration is read by the grammar, as expat reads it: white
// space around '=' and either quote; a declaration that is not well-formed
// names no encoding (its fault comes, at expat's place). Each document holds
// "\xe9", which reads as é only where the declaration's encoding counts.
TEST(CodecParse, DeclarationReadByTheGrammar) {
    // This is the UTF-8 form of the byte 0xe9 as latin-1 and cp1252 read it, so getting it back
    // proves that the declared encoding was applied.
    const std::string e_acute = "\xc3\xa9";
    const std::string bad = "<class 'xml.parsers.expat.ExpatError'>:XML declaration not well-formed: line 1, column ";
    const std::string invalid = "<class 'xml.parsers.expat.ExpatError'>:not well-formed (invalid token): line 1, column ";
    // The columns point at the first thing the grammar does not allow. In the row with mixed
    // quotes that is the double quote at 39, and with 'YES' it is the Y at 51. An encoding placed
    // before version, or after standalone, is refused where it starts. The last row is a
    // processing instruction and not a declaration, so its encoding is ignored: the instruction
    // takes 37 characters and the tags and name before the byte 63, which gives column 100.
    const struct {
        std::string declaration;
        std::string want;  // the value read, or the fault
    } cases[] = {
        {"<?xml version='1.0' encoding = 'latin-1'?>", e_acute},
        {"<?xml version='1.0' encoding\n=\r\n'latin-1'\n?>", e_acute},
        {"<?xml\tversion\r=\n'1.0'\tencoding\r\n=\t'cp1252'?>", e_acute},
        {"<?xml version=\"1.0\" encoding = \"latin-1\" standalone = 'yes' ?>", e_acute},
        {"<?xml version='1.0' encoding = 'klingon'?>", "<class 'LookupError'>:unknown encoding: klingon"},
        {"<?xml version='1.0' encoding = 'latin-1\"?>", bad + "39"},
        {"<?xml encoding='latin-1' version='1.0'?>", bad + "6"},
        {"<?xml version='1.0' standalone='yes' encoding='latin-1'?>", bad + "37"},
        {"<?xml version='1.0' encoding='latin-1' standalone='YES'?>", bad + "51"},
        {"<?xml version='1.0' foo='x' encoding='latin-1'?>", bad + "20"},
        {"<?xml version='1.0' ENCODING='latin-1'?>", bad + "20"},
        {"<?xml version='1.0' encoding 'latin-1'?>", bad + "29"},
        {"\xef\xbb\xbf<?xml version='1,0' encoding='latin-1'?>", bad + "17"},
        {"<?xml-stylesheet encoding='latin-1'?>", invalid + "100"},
    };
    for (const auto& c : cases) {
        const std::string body = c.declaration + "<methodCall><methodName>echo</methodName><params><param><value>\xe9"
                                                 "</value></param></params></methodCall>";
        // Holds either the text read or the fault, so that one comparison serves both kinds of
        // row.
        std::string got;
        try {
            got = parse_method_call(body).params.at(0).as_string();
        } catch (const std::exception& e) {
            got = to_fault(e).text();
        }
        EXPECT_EQ(got, c.want) << c.declaration;
    }
}

// Odd but well-formed documents read as Python's unmarshaller reads them.
TEST(CodecParse, StackMachineAsPythonReads) {
    // The reader keeps a stack and does not check that elements are nested sensibly. A name and a
    // value from two different members therefore pair up, two data elements fill one array, and
    // two integers in one value become two parameters. A repeated member name takes its last
    // value. For base64, characters outside the alphabet are skipped, and data after complete
    // padding is dropped.
    const struct {
        std::string body;
        Value params;
    } cases[] = {
        {call_with("<value><struct><member><name>a</name><value>1</value></member><member><name>b</name>"
                   "<value>2</value></member><member><name>a</name><value>3</value></member></struct></value>"),
         Value(Array{Value(Struct{{"a", Value("3")}, {"b", Value("2")}})})},
        {call_with("<value><struct><member><name>a</name></member><member><value>1</value></member></struct></value>"),
         Value(Array{Value(Struct{{"a", Value("1")}})})},
        {call_with("<value><array><data><value>1</value></data><data><value>2</value></data></array></value>"),
         Value(Array{Value(Array{Value("1"), Value("2")})})},
        {call_with("<value><int>1</int><int>2</int></value>"), Value(Array{Value(1), Value(2)})},
        {call_with("<value><base64>AA==AA==</base64></value>"), Value(Array{Value(Binary{std::string(1, '\0')})})},
        {call_with("<value><base64>!!!!</base64></value>"), Value(Array{Value(Binary{})})},
        {"<foo><methodName>m</methodName><params><value>x</value></params><bar/></foo>", Value(Array{Value("x")})},
    };
    // The parameters are wrapped in a Value so that they compare with the expected array in one
    // step.
    for (const auto& c : cases) EXPECT_EQ(Value(parse_method_call(c.body).params), c.params) << c.body;
    // A prefix of any length is dropped up to its last colon.
    for (std::size_t n = 0; n < 20; ++n) {
        // Gives prefixes of 2 to 21 characters with the colon, so the name after the colon starts
        // at a different offset in each round.
        const std::string p = "p" + std::string(n, 'q') + ":";
        EXPECT_EQ(parse_one("<value><" + p + "nil/></value>"), Value()) << n;
        EXPECT_EQ(parse_one("<value><" + p + "dateTime.iso8601>20240102T03:04:05</" + p + "dateTime.iso8601></value>"),
                  Value(make_datetime(2024, 1, 2, 3, 4, 5)))
            << n;
        // With a second colon, the tag reported is foo and not x:foo, which shows that the last
        // colon decides.
        EXPECT_EQ(parse_error(call_with("<value><" + p + "x:foo/></value>")),
                  "<class 'xmlrpc.client.ResponseError'>:ResponseError(\"unknown tag 'foo'\")")
            << n;
    }
}

// Many distinct member names read in one pass (the figure is in bench/).
TEST(CodecParse, LargeStructKeepsOrderAndLastValue) {
    std::string members;
    // The 2000 members use only 1500 names, so k0 to k499 come twice: first with 0 to 499, then
    // with 1500 to 1999.
    for (int i = 0; i < 2000; ++i)
        members += "<member><name>k" + std::to_string(i % 1500) + "</name><value><int>" + std::to_string(i) +
                   "</int></value></member>";
    const Struct s = parse_one("<value><struct>" + members + "</struct></value>").as_struct();
    ASSERT_EQ(s.size(), 1500u);
    // A repeated name keeps the place where it first appeared and takes the later value: k0 is
    // still first but now holds 1500. From k500 on, names were sent once and keep their first
    // number.
    EXPECT_EQ(s.items()[0].first, "k0");
    EXPECT_EQ(s.get("k0"), Value(1500));
    EXPECT_EQ(s.get("k499"), Value(1999));
    EXPECT_EQ(s.get("k500"), Value(500));
    EXPECT_EQ(s.items()[1499].first, "k1499");
}

// Plain documents are read without the general XML parser: every document
// reads to the same call, or fails with the same text, either way. The table
// holds documents on both sides of what counts as plain.
// Attribute names a peer chose are told apart by a keyed hash: many read,
// and one given twice among them is found where it stands.
TEST(CodecParse, ManyAttributeNamesAndOneRepeated) {
    std::string attrs;
    // All names differ, so the document is valid and its only cost is checking each name against
    // the others.
    for (int i = 0; i < 3000; ++i) attrs += " a" + std::to_string(i) + "='1'";
    const std::string tail = "><methodName>m</methodName></methodCall>";
    EXPECT_EQ(parse_method_call("<methodCall" + attrs + tail).method, "m");
    // The name a1234 is already in the list, so the copy at the end is the duplicate that must be
    // reported.
    const std::string twice = "<methodCall" + attrs + " a1234='2'" + tail;
    // The search string starts with a space, so one is added to reach the name. The document is a
    // single line, which makes the offset in the string equal to the column counted from 0.
    EXPECT_EQ(parse_error(twice), "<class 'xml.parsers.expat.ExpatError'>:duplicate attribute: line 1, column " +
                                      std::to_string(twice.find(" a1234='2'") + 1));
}

TEST(CodecParse, QuickReaderAgreesWithTheGeneralParser) {
    // Gives one string for a success and for a failure, so the two ways of reading can be compared
    // without knowing the right result. The test proves agreement only; what the documents should
    // read as is fixed by the other tests.
    const auto outcome = [](const std::string& body, bool general) {
        CodecLimits limits;
        // Low enough for the body with four nested arrays to reach the limit while staying short.
        limits.max_depth = 4;
        // When set, the quick reader is left out even for a plain document, which gives the
        // reference result.
        limits.general_parser_only = general;
        try {
            const MethodCall c = parse_method_call(body, limits);
            return c.method + " " + literal(Value(c.params));
        } catch (const std::exception& e) {
            return to_fault(e).text();
        }
    };
    const std::string decl = "<?xml version='1.0'?>\n";
    // A change to what the quick reader accepts needs a row here on each side of the new border,
    // since a document it reads differently from the general parser would otherwise go unnoticed.
    const std::string bodies[] = {
        // white space: kept alone in an element, dropped beside elements
        call_with("<value> </value>"),
        call_with("<value><string>\r\n\t </string></value>"),
        call_with("<value><int>5<x/> </int></value>"),
        call_with("<value><string>a<x/> </string></value>"),
        call_with("<value><string> <x/>b</string></value>"),
        call_with("<value><int> <x/>5</int></value>"),
        call_with("<value><int>5<x></x>\n</int></value>"),
        call_with("<value>\n<string>a</string>\n</value>"),
        "\n \r\n" + decl + "<methodCall><methodName>m</methodName></methodCall>",
        decl + "\n<methodCall><methodName> m </methodName></methodCall>\n\n",
        // references, line breaks, "]]>" in text
        call_with("<value><string>a &amp; &lt;b&gt; &#65;&#x42; &quot;&apos;</string></value>"),
        call_with("<value><string>a\r\nb\rc</string></value>"),
        call_with("<value><string>&bogus;</string></value>"),
        call_with("<value><string>&#0;</string></value>"),
        call_with("<value><string>a ]]> b</string></value>"),
        call_with("<value><string>a > b</string></value>"),
        // self-closing tags, prefixes, unknown tags, the stack machine
        call_with("<value><nil/></value><value><ex:nil/></value><value><p:q:string>x</p:q:string></value>"),
        call_with("<value><string/></value><value/>"),
        call_with("<value><foo>1</foo></value>"),
        call_with("<value><struct><member><name>a</name><value><i4>1</i4></value></member>"
                  "<member><name>a</name><value><boolean>1</boolean></value></member></struct></value>"),
        call_with("<value><array><data><value><array><data><value><array><data><value><array><data>"
                  "</data></array></value></data></array></value></data></array></value></data></array></value>"),
        "<methodCall><params/></methodCall>",
        // not plain: attributes, spaces in tags, comments, instructions, sections, types
        call_with("<value a='1'><string>x</string></value>"),
        call_with("<value ><string>x</string ></value>"),
        call_with("<value><!-- c --><string>x</string></value>"),
        call_with("<value><?pi x?><string>x</string></value>"),
        call_with("<value><string><![CDATA[a<b]]></string></value>"),
        "<!DOCTYPE methodCall>" + call_with("<value>x</value>"),
        "<?xml?><methodCall><methodName>m</methodName></methodCall>",
        " <?xml version='1.0'?><methodCall><methodName>m</methodName></methodCall>",
        "<?xml version='1.0'<methodCall><methodName>m</methodName></methodCall>",
        // not well-formed
        call_with("<value><string>x</strin></value>"),
        call_with("<value><string>x</string>"),
        "<methodCall><methodName>m</methodName></methodCall><methodCall/>",
        "<methodCall><methodName>m</methodName></methodCall>junk",
        "text<methodCall><methodName>m</methodName></methodCall>",
        "<methodCall><methodName>m</methodName></methodCall></x>",
        "<methodCall><methodName>m</methodName><a/</methodCall>",
        "<methodCall><methodName>m</methodName><1a/></methodCall>",
        "<methodCall><methodName>m</methodName><</methodCall>",
        "<methodCall><methodName>m</methodName></methodCall><",
        decl,
        "",
        "<m\xc3\xa9thodCall/>",
    };
    // The quick route is the first argument and the general one the second, so a failure prints
    // them in that order.
    for (const auto& body : bodies) EXPECT_EQ(outcome(body, false), outcome(body, true)) << body;
}

// One reader serves many documents: a failed one leaves nothing behind.
TEST(CodecParse, ReaderReusedAcrossDocuments) {
    DocumentReader reader;
    const std::string good = write_method_call("m", {Value(Struct{{"a", Value(1)}}), Value("x")});
    // Repeating the round means that the failures also come after a successful reading, when the
    // reader holds buffers and state from it.
    for (int i = 0; i < 3; ++i) {
        // The two failures stop at different depths: one within the text of a string, the other
        // with an array still open and a value already read into it. Either would show up in the
        // next call if its remains were not cleared.
        EXPECT_THROW(reader.method_call(call_with("<value><string>\x01</string></value>")), ExpatError);
        EXPECT_THROW(reader.method_call(call_with("<value><array><data><value>1</value>")), ExpatError);
        const MethodCall c = reader.method_call(good);
        EXPECT_EQ(c.method, "m");
        EXPECT_EQ(Value(c.params), Value(Array{Value(Struct{{"a", Value(1)}}), Value("x")}));
    }
}

// A large document leaves no large buffers in the reader; small ones leave
// theirs for the next document.
TEST(CodecParse, LargeDocumentLeavesNoLargeBuffersBehind) {
    DocumentReader reader;
    const std::string small = write_method_call("m", {Value(Struct{{"a", Value(1)}}), Value("x")});
    // The first reading sets the size of the buffers a small document needs; kept is the reference
    // for the rest of the test.
    reader.method_call(small);
    const std::size_t kept = reader.retained_bytes();
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, std::size_t{64} << 10);
    reader.method_call(small);
    // Reading the same document again must neither enlarge the buffers nor give them up.
    EXPECT_EQ(reader.retained_bytes(), kept);
    Array many(300000, Value(1));
    // The rows make different buffers grow: the text of one string, or the list of values. One
    // value of the list takes 28 bytes, so the third document is cut after about 75,000 of the
    // 300,000 and fails while its buffers are already large.
    const std::string bodies[] = {
        write_method_call("m", {Value(std::string(3 << 20, 'x'))}),  // one large text
        write_method_call("m", {Value(many)}),                          // many values
        write_method_call("m", {Value(many)}).substr(0, 2 << 20),       // cut off: fails
        "<!-- c -->" + write_method_call("m", {Value(many)}),            // through the general parser
    };
    // A reader that has read nothing is the measure for having given everything back, which avoids
    // assuming that this is zero.
    const std::size_t none = DocumentReader().retained_bytes();
    for (const auto& body : bodies) {
        // The cut document is meant to fail, and what matters is the memory held afterwards, on
        // success and on failure alike. Exceptions of other types are not caught and fail the
        // test.
        try {
            reader.method_call(body);
        } catch (const ExpatError&) {
        }
        EXPECT_EQ(reader.retained_bytes(), none) << body.size();
        // After giving its buffers back the reader must work as before and settle at the same size
        // as at the start.
        reader.method_call(small);
        EXPECT_EQ(reader.retained_bytes(), kept);
    }
}

// An allocation that fails while a document is read, wherever it falls
// (decoding, pugixml's tree, the values), ends the reading with
// std::bad_alloc, which the transport answers 503; it never reads as a fault
// of the document, nor as part of its values. Only the quick reader's
// failures are made good: the general parser reads the document again. The
// reader then reads the next documents whole, in its buffers (a large one's
// given back).
TEST(CodecParse, AFailedAllocationEndsTheReadingAndTheReaderGoesOn) {
    // A comment after the declaration sends a document to pugixml's tree.
    const auto commented = [](std::string body) { return body.insert(body.find("?>") + 2, "<!-- c -->"); };
    // Mixes a struct, an array, a text and a double so that different kinds of value are being
    // built when an allocation fails.
    const std::string plain = write_method_call("m", {Value(Struct{{"a", Value(1)}, {"b", Value(Array{"x", 2.5})}})});
    const struct {
        std::string body;
        bool quick;
    } cases[] = {
        {plain, true},
        {commented(plain), false},
        {commented(write_method_call("m", {Value(std::string(3 << 19, 'x'))})), false},  // a large one
    };
    // One reader is used for all rows and all failures, so damage left by one of them shows in a
    // later reading.
    DocumentReader reader;
    const auto call_text = [&](const std::string& body) {
        const MethodCall c = reader.method_call(body);
        return c.method + literal(Value(c.params));
    };
    for (const auto& [body, quick] : cases) {
        SCOPED_TRACE(body.substr(0, 40));
        // The order matters: the tested document is read first and the plain one second, so that
        // kept on the next line is the size after a plain document, the state each round below
        // must return to.
        const std::string whole = call_text(body), after = call_text(plain);
        const std::size_t kept = reader.retained_bytes();
        // The number n selects the allocation that fails. The value returned at the end says
        // whether the reading got as far as that allocation.
        lumotest::each_failing_allocation([&](long n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
            // Declared outside the inner function because the result is examined after the
            // allocations work again.
            MethodCall call;
            const auto failed = lumotest::with_failing_allocation(n, [&] { call = reader.method_call(body); });
            // A reading that did not end with bad_alloc must have given the complete call. This
            // holds when the failure was never reached, and also when the general parser read the
            // document after the quick reader had failed.
            if (!failed.bad_alloc) {
                EXPECT_EQ(call.method + literal(Value(call.params)), whole);
            }
            // Only a plain document may carry on after a failure, since it has a second way to be
            // read. For the others the failure must come out.
            EXPECT_TRUE(quick || failed.ended_the_operation());
            EXPECT_EQ(call_text(plain), after);
            // The same size as before shows that a failed reading neither keeps extra buffers nor
            // loses the usual ones.
            EXPECT_EQ(reader.retained_bytes(), kept);
            return failed.reached;
        });
    }
}

TEST(CodecParse, NestingDeeperThanTheLimitIsRefused) {
    CodecLimits limits;
    limits.max_depth = 3;
    // Builds n levels of values: n - 1 arrays around one integer. With a limit of 3, two arrays
    // around the integer still pass and a third is refused, so the innermost value counts as a
    // level too.
    auto nest = [](int n) {
        std::string v = "<value><int>1</int></value>";
        for (int i = 1; i < n; ++i) v = "<value><array><data>" + v + "</data></array></value>";
        return v;
    };
    EXPECT_NO_THROW(parse_method_call(call_with(nest(3)), limits));
    EXPECT_EQ(parse_error(call_with(nest(4)), limits),
              "<class 'xmlrpc.client.ResponseError'>:ResponseError('value nesting deeper than 3 levels')");
    // Far deeper than the default limit: refused, no crash.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<value><array><data>";
    // The arrays are not closed yet, so the document is both too deep and malformed. The XML error
    // is the one reported.
    EXPECT_NE(parse_error(call_with(deep)).find("ExpatError"), std::string::npos);
    for (int i = 0; i < 100000; ++i) deep += "</data></array></value>";
    // With the closing tags added the document is well-formed, and the depth becomes the error. No
    // limits are passed, so the 64 in the message is the default.
    EXPECT_NE(parse_error(call_with(deep)).find("nesting deeper than 64"), std::string::npos);
}

TEST(CodecWrite, ValuesAsPythonWritesThem) {
    // The integer rows lie on both sides of the 32-bit range: 2147483647 is the largest value
    // written as int, so 2147483648 becomes i8, and the same holds one below the lowest. A nil has
    // no line break after it, unlike the other values, which shows again where it stands in an
    // array or a struct. Times lose their microseconds and pad the year to four digits. Quotes are
    // left alone, since only the ampersand and angle brackets are escaped.
    const struct {
        Value v;
        const char* xml;
    } cases[] = {
        {Value(1), "<value><int>1</int></value>\n"},
        {Value(-2147483648LL), "<value><int>-2147483648</int></value>\n"},
        {Value(2147483648LL), "<value><i8>2147483648</i8></value>\n"},
        {Value(-2147483649LL), "<value><i8>-2147483649</i8></value>\n"},
        {Value(true), "<value><boolean>1</boolean></value>\n"},
        {Value(false), "<value><boolean>0</boolean></value>\n"},
        {Value(0.1), "<value><double>0.1</double></value>\n"},
        {Value(1e16), "<value><double>1e+16</double></value>\n"},
        {Value("x<&>'\""), "<value><string>x&lt;&amp;&gt;'\"</string></value>\n"},
        {Value("t\tn\nr\r"), "<value><string>t\tn\nr\r</string></value>\n"},
        {Value(), "<value><nil/></value>"},
        {Value(make_datetime(2024, 1, 2, 3, 4, 5, 600)),
         "<value><dateTime.iso8601>20240102T03:04:05</dateTime.iso8601></value>\n"},
        {Value(make_datetime(5, 1, 2)),
         "<value><dateTime.iso8601>00050102T00:00:00</dateTime.iso8601></value>\n"},
        {Value(Binary{}), "<value><base64>\n</base64></value>\n"},
        {Value(Binary{std::string("\0\1\2\xff", 4)}), "<value><base64>\nAAEC/w==\n</base64></value>\n"},
        {Value(Array{}), "<value><array><data>\n</data></array></value>\n"},
        {Value(Array{Value(1), Value()}),
         "<value><array><data>\n<value><int>1</int></value>\n<value><nil/></value></data></array></value>\n"},
        {Value(Struct{{"b", Value(nullptr)}, {"a&", Value("x")}}),
         "<value><struct>\n<member>\n<name>b</name>\n<value><nil/></value></member>\n"
         "<member>\n<name>a&amp;</name>\n<value><string>x</string></value>\n</member>\n</struct></value>\n"},
    };
    for (const auto& c : cases) {
        // A new string for each row, because append_value adds to what is already there.
        std::string out;
        append_value(out, c.v);
        EXPECT_EQ(out, c.xml) << literal(c.v);
    }
}

TEST(CodecWrite, Base64LinesOf76AsEncodebytes) {
    std::string bytes;
    // The length is given because the text starts with a zero byte, which would otherwise end it
    // at once. Sixty pairs make 120 bytes.
    for (int i = 0; i < 60; ++i) bytes += std::string("\0\1", 2);
    std::string out;
    append_value(out, Value(Binary{bytes}));
    // A full line of 76 characters holds 57 bytes, so the 120 bytes fall into 57, 57 and 6, and
    // the last line has 8 characters. The second line begins with a 1 byte because 57 is odd.
    EXPECT_EQ(out,
              "<value><base64>\n"
              "AAEAAQABAAEAAQABAAEAAQABAAEAAQABAAEAAQABAAEAAQABAAEAAQABAAEAAQABAAEAAQABAAEA\n"
              "AQABAAEAAQABAAEAAQABAAEAAQABAAEAAQABAAEAAQABAAEAAQABAAEAAQABAAEAAQABAAEAAQAB\n"
              "AAEAAQAB\n"
              "</base64></value>\n");
}

TEST(CodecWrite, WholeDocumentsByteForByte) {
    // Here the line breaks around the value matter as well, since append_value is tested alone
    // above: the value brings its own last break, and the param tag follows directly.
    EXPECT_EQ(write_response(Value(Struct{{"a", Value(1)}})),
              "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value><struct>\n<member>\n"
              "<name>a</name>\n<value><int>1</int></value>\n</member>\n</struct></value>\n</param>\n"
              "</params>\n</methodResponse>\n");
    // A fault is a struct with the code first and the text second, placed directly in the fault
    // element without params. Its text is escaped like any other string.
    EXPECT_EQ(write_fault(3, "bad <x>"),
              "<?xml version='1.0'?>\n<methodResponse>\n<fault>\n<value><struct>\n<member>\n"
              "<name>faultCode</name>\n<value><int>3</int></value>\n</member>\n<member>\n"
              "<name>faultString</name>\n<value><string>bad &lt;x&gt;</string></value>\n</member>\n"
              "</struct></value>\n</fault>\n</methodResponse>\n");
    // Every parameter gets a param element of its own, in the order given.
    EXPECT_EQ(write_method_call("echo", {Value(1), Value("s")}),
              "<?xml version='1.0'?>\n<methodCall>\n<methodName>echo</methodName>\n<params>\n<param>\n"
              "<value><int>1</int></value>\n</param>\n<param>\n<value><string>s</string></value>\n"
              "</param>\n</params>\n</methodCall>\n");
}

TEST(CodecWrite, WhatXmlCannotCarryIsRefusedClearly) {
    // Text is checked wherever it is written, so the name of a struct member is refused like a
    // value. The offset for invalid UTF-8 counts bytes from 0: in "ok" followed by 0xff it is 2.
    const struct {
        Value v;
        std::string error;
    } cases[] = {
        {Value(Duration(5)), "<class 'TypeError'>:cannot marshal <class 'datetime.timedelta'> objects"},
        {Value(std::string("a\x01")),
         "<class 'ValueError'>:cannot marshal text holding the character \\x01, which XML 1.0 cannot carry"},
        {Value("\xef\xbf\xbe"),
         "<class 'ValueError'>:cannot marshal text holding the character \\ufffe, which XML 1.0 cannot carry"},
        {Value("ok\xff"), "<class 'ValueError'>:cannot marshal text that is not valid UTF-8 (byte 0xff at offset 2)"},
        {Value(Struct{{"k\x02", Value(1)}}),
         "<class 'ValueError'>:cannot marshal text holding the character \\x02, which XML 1.0 cannot carry"},
    };
    for (const auto& c : cases) {
        try {
            write_response(c.v);
            // Reached only if nothing was thrown. It records the failure without leaving the
            // function, so the remaining rows still run.
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const std::exception& e) {
            EXPECT_EQ(to_fault(e).text(), c.error);
        }
    }
    // A fault text never fails: what XML cannot carry is escaped.
    const std::string f = write_fault(1, std::string("a\x01\xff") + "b");
    // The letter b is joined on as a separate string above because directly after \xff it would be
    // read as another hexadecimal digit. Here the bad bytes appear as visible escapes, where the
    // same text as a value would be refused.
    EXPECT_NE(f.find("<string>a\\x01\\xffb</string>"), std::string::npos);
}

TEST(CodecRoundTrip, WrittenValuesReadBackUnchanged) {
    // Chosen to cross the special cases of writing: 1 shifted by 40 needs i8, 200 bytes of binary
    // data fill several base64 lines, and an empty array sits inside another. The time has no
    // microseconds because the written form would drop them.
    const Value v(Array{
        Value(Struct{{"clienthost", Value("h\xc3\xa9")}, {"pid", Value("12")}, {"n", Value()}}),
        Value(-5), Value(1LL << 40), Value(false), Value(2.5), Value(make_datetime(1999, 12, 31, 23, 59, 59)),
        Value(Binary{std::string(200, '\xab')}), Value(Array{Value(Array{})})});
    // The same values travel both ways, once as the single value of a response and once as the
    // parameters of a call, because the two documents are written and read by different functions.
    EXPECT_EQ(parse_response(write_response(v)), v);
    const MethodCall c = parse_method_call(write_method_call("start_testcase", v.as_array()));
    EXPECT_EQ(c.method, "start_testcase");
    EXPECT_EQ(Value(c.params), v);
}

TEST(CodecResponse, FaultIsThrownWithCodeAndText) {
    try {
        // The fault does not come back as a value, so a caller that does not catch Fault cannot
        // take it for a result.
        parse_response(write_fault(17, "no such thing"));
        // Ends the test if parse_response returns. An exception of another type is not caught
        // below and also counts as a failure.
        FAIL() << "no fault thrown";
    } catch (const Fault& f) {
        EXPECT_EQ(f.code(), 17);
        EXPECT_EQ(f.text(), "no such thing");
    }
}
