#include "lumoreport/toplevel/xmltext.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace halq::lumoreport {

namespace {

// Position in the compact serialisation, for the error text.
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

// Checks the text against the XML 1.0 character range; raises at the first
// character outside it.
void check_chars(std::string_view s, Position& pos) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = 1;
        char32_t cp = b0;
        if (b0 >= 0x80) {
            if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
            else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
            else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
            else len = 0;
            if (len == 0 || i + len > s.size()) cp = 0xFFFF;
            else
                for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        const bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                        (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!ok) {
            pos.advance(s.substr(0, i));
            throw ExpatError("not well-formed (invalid token): line " + std::to_string(pos.line) + ", column " +
                             std::to_string(pos.column));
        }
        i += len ? len : 1;
    }
}

void escape_into(std::string& out, std::string_view s, bool text) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\r':
                if (text) {
                    // Line ends are normalised as a parser would: CR LF and CR become LF.
                    out += '\n';
                    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
                } else {
                    out += c;
                }
                break;
            default: out += c;
        }
    }
}

// Compact length bookkeeping for error positions: the start tag as a plain
// serialiser would write it.
std::string compact_start(const pugi::xml_node& n) {
    std::string s = "<";
    s += n.name();
    for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
        s += ' ';
        s += a.name();
        s += "=\"";
        s += a.value();
        s += '"';
    }
    return s + ">";
}

void write_element(std::string& out, const pugi::xml_node& n, int level, Position& pos) {
    const std::string indent(static_cast<std::size_t>(level) * 2, ' ');
    // Attributes sorted by name (character code order).
    std::vector<pugi::xml_attribute> attrs;
    for (auto a = n.first_attribute(); a; a = a.next_attribute()) attrs.push_back(a);
    std::stable_sort(attrs.begin(), attrs.end(), [](const pugi::xml_attribute& a, const pugi::xml_attribute& b) {
        return std::strcmp(a.name(), b.name()) < 0;
    });
    Position start_pos = pos;
    for (const auto& a : attrs) {
        Position p = start_pos;
        p.advance(std::string("<") + n.name() + " " + a.name() + "=\"");
        check_chars(a.value(), p);
    }
    pos.advance(compact_start(n));

    out += indent;
    out += '<';
    out += n.name();
    for (const auto& a : attrs) {
        out += ' ';
        out += a.name();
        out += "=\"";
        escape_into(out, a.value(), false);
        out += '"';
    }

    std::string text;
    std::vector<pugi::xml_node> kids;
    for (auto c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
        else if (c.type() == pugi::node_element) kids.push_back(c);
    }
    if (!text.empty()) {
        Position p = pos;
        check_chars(text, p);
        pos.advance(text);
    }
    if (text.empty() && kids.empty()) {
        out += "/>\n";
        return;
    }
    out += '>';
    if (kids.empty()) {
        escape_into(out, text, true);
    } else {
        out += '\n';
        if (!text.empty()) {
            out += indent + "  ";
            escape_into(out, text, true);
            out += '\n';
        }
        for (const auto& k : kids) write_element(out, k, level + 1, pos);
        out += indent;
    }
    out += "</";
    out += n.name();
    out += ">\n";
    pos.advance(std::string("</") + n.name() + ">");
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
