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

// The first element child at or after c; null when none is left.
pugi::xml_node element_from(pugi::xml_node c) {
    while (c && c.type() != pugi::node_element) c = c.next_sibling();
    return c;
}

void write_indent(std::string& out, std::size_t level) { out.append(level * 2, ' '); }

void write_close(std::string& out, const pugi::xml_node& n, Position& pos) {
    out += "</";
    out += n.name();
    out += ">\n";
    pos.advance("</");
    pos.advance(n.name());
    pos.advance(">");
}

// Writes the start of element n at level: its start tag and its text. Answers
// true when n has element children, which the caller writes next, each at
// level + 1, before it closes n; otherwise n is written whole.
bool write_start(std::string& out, const pugi::xml_node& n, std::size_t level, Position& pos) {
    if (level >= kMaxDocumentDepth)
        throw rpc::RecursionError("document nested deeper than " + std::to_string(kMaxDocumentDepth) + " levels");
    // Attributes sorted by name (character code order).
    std::vector<pugi::xml_attribute> attrs;
    for (auto a = n.first_attribute(); a; a = a.next_attribute()) attrs.push_back(a);
    std::stable_sort(attrs.begin(), attrs.end(), [](const pugi::xml_attribute& a, const pugi::xml_attribute& b) {
        return std::strcmp(a.name(), b.name()) < 0;
    });

    write_indent(out, level);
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
    for (auto c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
    const bool has_kids = element_from(n.first_child());
    if (text.empty() && !has_kids) {
        out += "/>\n";
        return false;
    }
    out += '>';
    if (!has_kids) {
        escape_into(out, text, true, pos);
        write_close(out, n, pos);
        return false;
    }
    out += '\n';
    if (!text.empty()) {
        write_indent(out, level + 1);
        escape_into(out, text, true, pos);
        out += '\n';
    }
    return true;
}

// Writes element root and everything below it, depth first, from a list of
// open elements rather than one call per level.
void write_tree(std::string& out, const pugi::xml_node& root, Position& pos) {
    struct Open {
        pugi::xml_node node;
        pugi::xml_node next;  // next element child to write
    };
    std::vector<Open> open;
    if (write_start(out, root, 0, pos)) open.push_back({root, element_from(root.first_child())});
    while (!open.empty()) {
        const std::size_t level = open.size();
        Open& top = open.back();
        if (!top.next) {
            write_indent(out, level - 1);
            write_close(out, top.node, pos);
            open.pop_back();
            continue;
        }
        const pugi::xml_node kid = top.next;
        top.next = element_from(kid.next_sibling());
        if (write_start(out, kid, level, pos)) open.push_back({kid, element_from(kid.first_child())});
    }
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
    if (el) write_tree(out, el, pos);
    return out;
}

}  // namespace halq::lumoreport
