#include "lumoreport/toplevel/xmltext.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace halq::lumoreport {

namespace {

// Line and column in the compact serialisation of the tree (no declaration,
// no indentation), for the text of a character error.
struct Position {
    long line = 1;
    long column = 0;
    void advance(std::string_view s) {
        for (char c : s) {
            if (c == '\n') {
                ++line;
                column = 0;
            } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                ++column;
            }
        }
    }
};

// The code point starting at s[i] and its length in bytes; a malformed
// sequence reads as U+FFFF, which XML does not allow either.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b0 < 0x80) return b0;
    char32_t cp;
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
    else return 0xFFFF;
    if (i + len > s.size()) {
        len = 1;
        return 0xFFFF;
    }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

bool xml_char(char32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Appends s with &, <, > and " escaped, checking every character against the
// XML 1.0 range as it goes; pos follows along. In text, CR LF and CR become LF
// as a parser would normalise them.
void escape_into(std::string& out, std::string_view s, bool text, Position& pos) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len;
        const char32_t cp = decode(s, i, len);
        if (!xml_char(cp))
            throw ExpatError("not well-formed (invalid token): line " + std::to_string(pos.line) + ", column " +
                             std::to_string(pos.column));
        pos.advance(s.substr(i, len));
        const char c = s[i];
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\r':
                if (text) {
                    out += '\n';
                    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
                } else {
                    out += c;
                }
                break;
            default: out.append(s.substr(i, len));
        }
        i += len;
    }
}

void write_element(std::string& out, const pugi::xml_node& n, int level, Position& pos) {
    const std::string indent(static_cast<std::size_t>(level) * 2, ' ');
    // Attributes sorted by name (character code order).
    std::vector<pugi::xml_attribute> attrs;
    for (auto a = n.first_attribute(); a; a = a.next_attribute()) attrs.push_back(a);
    std::stable_sort(attrs.begin(), attrs.end(), [](const pugi::xml_attribute& a, const pugi::xml_attribute& b) {
        return std::strcmp(a.name(), b.name()) < 0;
    });

    out += indent;
    out += '<';
    out += n.name();
    pos.advance("<");
    pos.advance(n.name());
    for (const auto& a : attrs) {
        out += ' ';
        out += a.name();
        out += "=\"";
        pos.advance(" ");
        pos.advance(a.name());
        pos.advance("=\"");
        escape_into(out, a.value(), false, pos);
        out += '"';
        pos.advance("\"");
    }
    pos.advance(">");

    std::string text;
    std::vector<pugi::xml_node> kids;
    for (auto c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
        else if (c.type() == pugi::node_element) kids.push_back(c);
    }
    if (text.empty() && kids.empty()) {
        out += "/>\n";
        return;
    }
    out += '>';
    if (kids.empty()) {
        escape_into(out, text, true, pos);
    } else {
        out += '\n';
        if (!text.empty()) {
            out += indent + "  ";
            escape_into(out, text, true, pos);
            out += '\n';
        }
        for (const auto& k : kids) write_element(out, k, level + 1, pos);
        out += indent;
    }
    out += "</";
    out += n.name();
    out += ">\n";
    pos.advance("</");
    pos.advance(n.name());
    pos.advance(">");
}

}  // namespace

std::string pretty_xml(const pugi::xml_node& root) {
    std::string out = "<?xml version=\"1.0\" ?>\n";
    Position pos;
    pugi::xml_node el = root;
    if (root.type() == pugi::node_document) {
        el = root.first_child();
        while (el && el.type() != pugi::node_element) el = el.next_sibling();
    }
    if (el) write_element(out, el, 0, pos);
    return out;
}

}  // namespace halq::lumoreport
