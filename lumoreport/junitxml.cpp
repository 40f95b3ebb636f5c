/*
 * Turns suites of test cases into a JUnit XML document held in memory by pugixml. Cases are plain
 * values filled in beforehand; to_xml_string walks them once, adding nodes and counting totals as
 * it goes. Counts roll up from case to suite to root, so the totals attributes are written only
 * after the children. Text from the caller passes through xml_safe before it reaches a node.
 */
#include "lumoreport/junitxml.h"

#include <pugixml.hpp>

#include <cctype>
#include <cstdio>
#include <utility>

#include "lumoreport/toplevel/xmltext.h"
#include "rpc/errors.h"

namespace halq::lumoreport::junit {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Judges a decoded code point, not a byte. Surrogates must be refused here because the decoding in
// xml_safe lets their three-byte form through.
bool xml_char(char32_t cp) {
    if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    return cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

// Gives 1.5 as "1.500000". A number too long for the buffer is cut at 63 characters rather than
// written past its end.
std::string seconds_text(double s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", s);
    return buf;
}

// The result serves as both the element name and the type attribute; a null pointer means the case
// gets no outcome element.
const char* outcome_tag(TestCase::Outcome o) {
    switch (o) {
        case TestCase::Outcome::Failure: return "failure";
        case TestCase::Outcome::Error: return "error";
        case TestCase::Outcome::Skipped: return "skipped";
        case TestCase::Outcome::None: break;
    }
    return nullptr;
}

struct Totals {
    std::size_t tests = 0, failures = 0, errors = 0, skipped = 0;
    double time = 0;
    // A case without an outcome counts in tests only, so passes are what remains after the other
    // three counts.
    void add(const TestCase& c) {
        ++tests;
        time += c.elapsed_sec();
        if (c.outcome() == TestCase::Outcome::Failure) ++failures;
        if (c.outcome() == TestCase::Outcome::Error) ++errors;
        if (c.outcome() == TestCase::Outcome::Skipped) ++skipped;
    }
    // Adds a finished suite to the root's totals; the root's time is therefore the sum of the case
    // times, not the elapsed time of the run.
    void add(const Totals& t) {
        tests += t.tests, failures += t.failures, errors += t.errors, skipped += t.skipped;
        time += t.time;
    }
    // The root <testsuites> carries no skipped count: the JUnit schemas that
    // CI tools validate against allow it on <testsuite> only.
    enum class Level { Root, Suite };
    // The node is a light pugixml handle, so passing it by value still changes the document.
    void write(pugi::xml_node n, Level level) const {
        n.append_attribute("tests").set_value(std::to_string(tests).c_str());
        n.append_attribute("failures").set_value(std::to_string(failures).c_str());
        n.append_attribute("errors").set_value(std::to_string(errors).c_str());
        if (level == Level::Suite) n.append_attribute("skipped").set_value(std::to_string(skipped).c_str());
        n.append_attribute("time").set_value(seconds_text(time).c_str());
    }
};

void set_attr(pugi::xml_node n, const char* name, std::string_view value) {
    // pugixml escapes markup such as & and < on output, so only forbidden characters are handled
    // here. As xml_safe also replaces NUL bytes, c_str() does not cut the text short.
    n.append_attribute(name).set_value(xml_safe(value).c_str());
}

// The element is added even for an empty text, so each case has its system-out and system-err.
void add_text_child(pugi::xml_node parent, const char* tag, std::string_view text) {
    pugi::xml_node c = parent.append_child(tag);
    if (!text.empty()) c.text().set(xml_safe(text).c_str());
}

}  // namespace

TestCase::TestCase(std::string name, std::optional<std::string> classname, double elapsed_sec,
                   std::string stdout_text, std::string stderr_text)
    : name_(std::move(name)),
      classname_(std::move(classname)),
      elapsed_sec_(elapsed_sec),
      stdout_(std::move(stdout_text)),
      stderr_(std::move(stderr_text)) {}

// Replaces outcome, message and output together, so nothing of an earlier outcome is left over.
void TestCase::set_outcome(Outcome o, std::string message, std::string output) {
    outcome_ = o;
    message_ = std::move(message);
    output_ = std::move(output);
}

void TestCase::add_failure_info(std::string message, std::string output) {
    set_outcome(Outcome::Failure, std::move(message), std::move(output));
}
void TestCase::add_error_info(std::string message, std::string output) {
    set_outcome(Outcome::Error, std::move(message), std::move(output));
}
void TestCase::add_skipped_info(std::string message, std::string output) {
    set_outcome(Outcome::Skipped, std::move(message), std::move(output));
}

std::string xml_safe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the sequence length; 0 marks a stray continuation byte or
        // an impossible lead.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // Keeps the lead byte's payload bits, to which the loop adds six per continuation byte.
        // For C3 A9 that is 3, then 3 * 64 + 0x29 = 0xE9.
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // The length test comes before any continuation byte is read, so a sequence cut off at the
        // end of the text is not read past it.
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms are malformed too.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000))) ok = false;
        if (ok && xml_char(cp)) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            // A well-formed but forbidden character is skipped whole and gives one replacement: EF
            // BF BF becomes one U+FFFD. After a malformed one only a single byte is skipped, so
            // decoding can resume at the next; the overlong C0 80 gives two.
            i += ok ? len : 1;
        }
    }
    return out;
}

std::string to_xml_string(const std::vector<TestSuite>& suites, std::string_view encoding) {
    std::string enc;
    // Hyphens and underscores are dropped and letters raised, so "utf-8" and "UTF_8" both compare
    // as UTF8. The check precedes all building.
    for (char c : encoding)
        if (c != '-' && c != '_') enc.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (enc != "UTF8") throw rpc::ValueError("unsupported encoding for the JUnit report: " + std::string(encoding));

    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("testsuites");
    Totals all;
    for (const TestSuite& s : suites) {
        pugi::xml_node sn = root.append_child("testsuite");
        set_attr(sn, "name", s.name);
        Totals t;
        for (const TestCase& c : s.cases) {
            t.add(c);
            pugi::xml_node cn = sn.append_child("testcase");
            set_attr(cn, "name", c.name());
            // An absent classname leaves the attribute out, whereas an empty one is written as an
            // empty attribute.
            if (c.classname()) set_attr(cn, "classname", *c.classname());
            cn.append_attribute("time").set_value(seconds_text(c.elapsed_sec()).c_str());
            if (const char* tag = outcome_tag(c.outcome())) {
                pugi::xml_node on = cn.append_child(tag);
                set_attr(on, "type", tag);
                set_attr(on, "message", c.message());
                if (!c.output().empty()) on.text().set(xml_safe(c.output()).c_str());
            }
            add_text_child(cn, "system-out", c.stdout_text());
            add_text_child(cn, "system-err", c.stderr_text());
        }
        t.write(sn, Totals::Level::Suite);
        all.add(t);
    }
    all.write(root, Totals::Level::Root);

    std::string text = pretty_xml(doc);
    // Everything before the first line break is replaced by the fixed declaration; substr keeps
    // the break itself. This relies on pretty_xml putting its own declaration alone on the first
    // line.
    const std::size_t eol = text.find('\n');
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + text.substr(eol);
}

}  // namespace halq::lumoreport::junit
