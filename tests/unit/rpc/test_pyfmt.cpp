/*
 * Checks the functions that turn values into text, read numbers from text and build faults,
 * against the exact text Python gives for the same input. Most tests are a table of inputs and
 * expected results run through one function in a loop, so a new case is one more row. The expected
 * texts are compared byte for byte, non-ASCII characters being written as their UTF-8 bytes. No
 * test shares state with another, so they may run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rpc/errors.h"
#include "rpc/pyfmt.h"

using namespace rpc;

// The rows sit on both sides of the switch to an exponent: 1e15 is still written out and 1e16 is
// not, 0.0001 is and 1e-05 is not. A whole number keeps its ".0", and minus zero its sign.
TEST(FloatText, ShortestRoundTripInPythonNotation) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},          {100.0, "100.0"},       {1e-05, "1e-05"},
        {1e16, "1e+16"},       {1.0, "1.0"},           {0.25, "0.25"},
        {0.0001, "0.0001"},    {-2.5, "-2.5"},         {0.0, "0.0"},
        {-0.0, "-0.0"},        {1e15, "1000000000000000.0"},
        {123456789.125, "123456789.125"},              {1.5e300, "1.5e+300"},
        {2.5e-07, "2.5e-07"},  {1.0 / 3, "0.3333333333333333"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text) << c.text;
}

// Single quotes are the rule; double quotes are used only when the text holds a single quote and
// no double one. With both, single quotes stay and the inner ones are escaped. Escapes go by code
// point, not by byte: the two bytes c2 a0 are one character and give \xa0, while larger code
// points take four or eight hex digits.
TEST(QuotedText, QuoteChoiceAndEscapes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"tcid", "'tcid'"},
        {"it's", "\"it's\""},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"a\\b", "'a\\\\b'"},
        {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
        {"\x01\x7f", "'\\x01\\x7f'"},
        {"\xc2\xa0", "'\\xa0'"},                 // no-break space is a separator
        {"caf\xc3\xa9 \xe2\x82\xac", "'caf\xc3\xa9 \xe2\x82\xac'"},  // printable non-ASCII kept
        {"\xe2\x80\x8b", "'\\u200b'"},           // zero-width space: format character
        {"\xf3\xa0\x80\x81", "'\\U000e0001'"},   // language tag: format character
        {"\xe4\xb8\xad", "'\xe4\xb8\xad'"},
        {"", "''"},
        // the byte that decides anywhere in a longer text, the last one included
        {"abcdefgh'", "\"abcdefgh'\""},
        {"abcdefgh\"", "'abcdefgh\"'"},
        {"abcdefgh\x7f", "'abcdefgh\\x7f'"},
        {"abcde\\fgh", "'abcde\\\\fgh'"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

// The two forms differ here only for a text, a date-time or a duration standing alone. Inside an
// array or struct the plain form quotes its elements too, as 'a' shows.
TEST(TextForms, PlainAndLiteralOfEveryKind) {
    Struct d{{"module", "m1"}, {"line", 12}};
    const struct {
        Value v;
        const char* plain_text;
        const char* literal_text;
    } cases[] = {
        {Value(), "None", "None"},
        {Value(true), "True", "True"},
        {Value(false), "False", "False"},
        {Value(-42), "-42", "-42"},
        {Value(0.1), "0.1", "0.1"},
        {Value("it's"), "it's", "\"it's\""},
        {Value(d), "{'module': 'm1', 'line': 12}", "{'module': 'm1', 'line': 12}"},
        {Value(Array{1, "a", Value(), Array{}}), "[1, 'a', None, []]", "[1, 'a', None, []]"},
        {Value(make_datetime(2017, 3, 4, 5, 6, 7)), "2017-03-04 05:06:07",
         "datetime.datetime(2017, 3, 4, 5, 6, 7)"},
        {Value(make_datetime(2017, 3, 4, 5, 6, 7, 750000)), "2017-03-04 05:06:07.750000",
         "datetime.datetime(2017, 3, 4, 5, 6, 7, 750000)"},
        {Value(Duration(std::chrono::seconds(5))), "0:00:05", "datetime.timedelta(seconds=5)"},
        {Value(Binary{"a\x01"}), "b'a\\x01'", "b'a\\x01'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain(c.v), c.plain_text);
        EXPECT_EQ(literal(c.v), c.literal_text);
    }
}

TEST(TextForms, TupleAndList) {
    EXPECT_EQ(tuple_literal({}), "()");
    // The items come already quoted and are joined as they are. A tuple of one keeps its comma,
    // without which Python would read a mere parenthesis.
    EXPECT_EQ(tuple_literal({"'pid'"}), "('pid',)");
    EXPECT_EQ(tuple_literal({"'a'", "1"}), "('a', 1)");
    EXPECT_EQ(list_literal({}), "[]");
    EXPECT_EQ(list_literal({"'pid'", "'clienthost'"}), "['pid', 'clienthost']");
}

// A Duration counts microseconds, so 1500000 is 1.5 s. Days are rounded down and the rest is never
// negative: -49 hours is -3 days (-72 hours) plus 23 hours.
TEST(DurationText, HoursMinutesSecondsAndDays) {
    using namespace std::chrono;
    const struct {
        Duration d;
        const char* text;
    } cases[] = {
        {Duration(0), "0:00:00"},
        {duration_cast<Duration>(seconds(5)), "0:00:05"},
        {duration_cast<Duration>(hours(1) + minutes(2) + seconds(5)), "1:02:05"},
        {duration_cast<Duration>(hours(24) + seconds(5)), "1 day, 0:00:05"},
        {duration_cast<Duration>(hours(48)), "2 days, 0:00:00"},
        {Duration(1500000), "0:00:01.500000"},
        {Duration(250), "0:00:00.000250"},
        {duration_cast<Duration>(seconds(-1)), "-1 day, 23:59:59"},
        {duration_cast<Duration>(hours(-49)), "-3 days, 23:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

TEST(TemplateFill, NeverRescansInsertedText) {
    EXPECT_EQ(fill("Argument %s not provided", {"pid"}), "Argument pid not provided");
    // The inserted "%s" is passed over, so "b" goes to the template's own second placeholder.
    EXPECT_EQ(fill("%s and %s", {"%s", "b"}), "%s and b");
    EXPECT_EQ(fill("100%% of %s", {"x"}), "100% of x");
    // A placeholder without an argument stays as it is; a spare argument, as in the next case, is
    // ignored.
    EXPECT_EQ(fill("%s %s", {"only"}), "only %s");
    EXPECT_EQ(fill("no placeholder", {"x"}), "no placeholder");
    EXPECT_EQ(fill("trailing %", {}), "trailing %");
}

TEST(DateTimeText, StrftimePatterns) {
    const auto dt = make_datetime(2017, 3, 4, 5, 6, 7, 750000);
    EXPECT_EQ(format_datetime(dt, "%Y-%m-%dT%H:%M:%S"), "2017-03-04T05:06:07");
    EXPECT_EQ(format_datetime(dt, "%b-%d-%y %H:%M:%S"), "Mar-04-17 05:06:07");
    // Day of the year: 31 + 28 + 4 = 63, padded to three digits.
    EXPECT_EQ(format_datetime(dt, "%a %j"), "Sat 063");
    // Numeric patterns, and what strftime does at their edges: years below
    // 1000 unpadded, a text of 256 characters or more left empty.
    const std::string x251(251, 'x');
    // Around the length limit: 251 + 4 = 255 characters are kept, 252 + 4 = 256 give an empty
    // text, and 252 + 2 = 254 are kept again.
    const struct {
        DateTime at;
        std::string pattern, text;
    } cases[] = {
        {make_datetime(9999, 12, 31, 23, 59, 59, 999999), "%d/%m/%Y %H.%M.%S", "31/12/9999 23.59.59"},
        {make_datetime(1000, 1, 1), "%Y%m%d%H%M%S", "10000101000000"},
        {make_datetime(999, 1, 2), "%Y-%m-%d", "999-01-02"},
        {make_datetime(5, 1, 2), "%Y", "5"},
        {dt, "", ""},
        {dt, "100%% %Y%", "100% 2017%"},
        {dt, "%Y %y", "2017 17"},
        {dt, x251 + "%Y", x251 + "2017"},
        {dt, x251 + "x%Y", ""},
        {dt, x251 + "x%y", x251 + "x17"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_datetime(c.at, c.pattern.c_str()), c.text) << c.pattern;
}

TEST(CaseMapping, FullUnicode) {
    // The literal is split because a hex escape takes in every hex digit after it, and "e" is one.
    // The upper case is a letter longer, so mapping cannot be done in place.
    EXPECT_EQ(to_upper("stra\xc3\x9f" "e"), "STRASSE");
    EXPECT_EQ(to_upper("passed"), "PASSED");
    EXPECT_EQ(to_lower("PASSED"), "passed");
    EXPECT_EQ(to_lower("\xc3\x84RGER"), "\xc3\xa4rger");
}

TEST(StructOrder, KeepsInsertionOrderAndTellsNilFromAbsent) {
    Struct s{{"b", 1}, {"a", Value()}};
    // Setting a key that exists replaces its value where it stands, so "b" stays first and the
    // size ends at 3.
    s.set("b", 2);
    s["c"] = "x";
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s.items()[0].first, "b");
    EXPECT_EQ(s.get("b"), Value(2));
    EXPECT_TRUE(s.contains("a"));
    EXPECT_TRUE(s.get("a").is_nil());
    EXPECT_FALSE(s.contains("z"));
    // Unlike in Python, true and 1 are not equal, though true counts as integral.
    EXPECT_NE(Value(true), Value(1));
    EXPECT_TRUE(Value(true).is_integral());
    EXPECT_FALSE(Value(1).is_bool());
}

TEST(Faults, GenericFaultNamesTheErrorClass) {
    EXPECT_EQ(to_fault(TypeError("bad")).text(), "<class 'TypeError'>:bad");
    EXPECT_EQ(to_fault(TypeError("bad")).code(), 1);
    // The key error's message is quoted, as Python's str() does for a KeyError.
    EXPECT_EQ(to_fault(KeyError("msg")).text(), "<class 'KeyError'>:'msg'");
    // A Fault keeps its own code; the other errors here get 1.
    EXPECT_EQ(to_fault(Fault(108, "x")).code(), 108);
}

// Space around the number and one sign are accepted. The lowest value is written as a subtraction
// because its digits alone do not fit a long long.
TEST(IntText, PythonIntOfDecimalText) {
    const struct {
        const char* text;
        long long value;
    } ok[] = {{"0", 0}, {" 42 ", 42}, {"-7", -7}, {"+8", 8}, {"\t1200\n", 1200},
              {"9223372036854775807", 9223372036854775807LL}, {"-9223372036854775808", -9223372036854775807LL - 1}};
    for (const auto& c : ok) EXPECT_EQ(int_of_text(c.text), c.value) << c.text;
    for (const char* bad : {"", " ", "abc", "1.5", "+-3", "--3", "1 2", "0x10", "+"})
        EXPECT_THROW(int_of_text(bad), ValueError) << bad;
    // One above the largest value: well-formed but out of range, hence a different error from
    // malformed text.
    EXPECT_THROW(int_of_text("9223372036854775808"), OverflowError);
    try {
        int_of_text("99999999999999999999", "port out of range");
        // Reached only when nothing was thrown.
        FAIL();
    } catch (const OverflowError& e) {
        EXPECT_STREQ(e.what(), "port out of range");
    }
    try {
        int_of_text("z");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'z'");
    }
}
