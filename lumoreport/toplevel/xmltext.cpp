#include "lumoreport/toplevel/xmltext.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "rpc/utf8.h"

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

// The writer's first pass keeps no position: it only notes that a character
// was refused, and the document is then written again with the position
// followed, for the text of the error.
struct NoPosition {
    void advance(std::string_view) {}
};
struct Refused {};

// The direct writer keeps no position either; it raises the error without one.
struct Unplaced {
    void advance(std::string_view) {}
};

// The code point starting at s[i] and its length in bytes; a malformed
// sequence reads as U+FFFF, which XML does not allow either.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    char32_t cp;
    len = rpc::decode_utf8(s, i, cp);
    if (len != 0) return cp;
    len = 1;
    return 0xFFFF;
}

// Bytes that are copied as they are: printable ASCII other than the escaped
// four. Every other byte is looked at one character at a time.
struct PlainBytes {
    bool plain[256] = {};
    constexpr PlainBytes() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '&' && c != '<' && c != '>' && c != '"';
    }
};
constexpr PlainBytes kPlain;

[[noreturn]] void refuse(const Position& pos) {
    throw ExpatError("not well-formed (invalid token): line " + std::to_string(pos.line) + ", column " +
                     std::to_string(pos.column));
}
[[noreturn]] void refuse(const NoPosition&) { throw Refused{}; }
[[noreturn]] void refuse(const Unplaced&) { throw ExpatError("not well-formed (invalid token)"); }

// Appends s with &, <, > and " escaped, checking every character against the
// XML 1.0 range as it goes; pos follows along. In text, CR LF and CR become LF
// as a parser would normalise them.
template <class Pos>
void escape_into(std::string& out, std::string_view s, bool text, Pos& pos) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t run = i;
        while (run < s.size() && kPlain.plain[static_cast<unsigned char>(s[run])]) ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            pos.advance(s.substr(i, run - i));
            i = run;
            if (i == s.size()) break;
        }
        std::size_t len;
        const char32_t cp = decode(s, i, len);
        if (!rpc::xml_char(cp)) refuse(pos);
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

void check_depth(std::size_t level) {
    if (level >= kMaxDocumentDepth)
        throw rpc::RecursionError("document nested deeper than " + std::to_string(kMaxDocumentDepth) + " levels");
}

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" ?>\n";

template <class Pos>
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    // Writes element root and everything below it, depth first, from a list
    // of open elements rather than one call per level.
    void write_tree(const pugi::xml_node& root) {
        struct Open {
            pugi::xml_node node;
            pugi::xml_node next;  // next element child to write
        };
        std::vector<Open> open;
        if (write_start(root, 0)) open.push_back({root, element_from(root.first_child())});
        while (!open.empty()) {
            const std::size_t level = open.size();
            Open& top = open.back();
            if (!top.next) {
                write_indent(out_, level - 1);
                write_close(top.node);
                open.pop_back();
                continue;
            }
            const pugi::xml_node kid = top.next;
            top.next = element_from(kid.next_sibling());
            if (write_start(kid, level)) open.push_back({kid, element_from(kid.first_child())});
        }
    }

private:
    void write_close(const pugi::xml_node& n) {
        const char* name = n.name();
        out_ += "</";
        out_ += name;
        out_ += ">\n";
        pos_.advance("</");
        pos_.advance(name);
        pos_.advance(">");
    }

    // The element's text: its text children joined.
    std::string_view text_of(const pugi::xml_node& n) {
        std::string_view first;
        bool joined = false;
        for (auto c = n.first_child(); c; c = c.next_sibling()) {
            const auto type = c.type();
            if (type != pugi::node_pcdata && type != pugi::node_cdata) continue;
            const std::string_view v = c.value();
            if (!joined && first.empty()) {
                first = v;
                continue;
            }
            if (!joined) {
                text_.assign(first);
                joined = true;
            }
            text_.append(v);
        }
        return joined ? std::string_view(text_) : first;
    }

    // Writes the start of element n at level: its start tag and its text.
    // Answers true when n has element children, which the caller writes next,
    // each at level + 1, before it closes n; otherwise n is written whole.
    bool write_start(const pugi::xml_node& n, std::size_t level) {
        check_depth(level);
        // Attributes sorted by name (character code order); usually they
        // come sorted already.
        attrs_.clear();
        bool sorted = true;
        for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
            if (sorted && !attrs_.empty() && std::strcmp(attrs_.back().name(), a.name()) > 0) sorted = false;
            attrs_.push_back(a);
        }
        if (!sorted)
            std::stable_sort(attrs_.begin(), attrs_.end(), [](const pugi::xml_attribute& a, const pugi::xml_attribute& b) {
                return std::strcmp(a.name(), b.name()) < 0;
            });

        const char* name = n.name();
        write_indent(out_, level);
        out_ += '<';
        out_ += name;
        pos_.advance("<");
        pos_.advance(name);
        for (const auto& a : attrs_) {
            out_ += ' ';
            out_ += a.name();
            out_ += "=\"";
            pos_.advance(" ");
            pos_.advance(a.name());
            pos_.advance("=\"");
            escape_into(out_, a.value(), false, pos_);
            out_ += '"';
            pos_.advance("\"");
        }
        pos_.advance(">");

        const std::string_view text = text_of(n);
        const bool has_kids = element_from(n.first_child());
        if (text.empty() && !has_kids) {
            out_ += "/>\n";
            return false;
        }
        out_ += '>';
        if (!has_kids) {
            escape_into(out_, text, true, pos_);
            write_close(n);
            return false;
        }
        out_ += '\n';
        if (!text.empty()) {
            write_indent(out_, level + 1);
            escape_into(out_, text, true, pos_);
            out_ += '\n';
        }
        return true;
    }

    std::string& out_;
    Pos pos_;
    std::vector<pugi::xml_attribute> attrs_;  // of the element being written
    std::string text_;                        // joined text of the element being written
};

template <class Pos>
std::string write_document(const pugi::xml_node& root) {
    std::string out(kDeclaration);
    pugi::xml_node el = root;
    if (root.type() == pugi::node_document) {
        el = root.first_child();
        while (el && el.type() != pugi::node_element) el = el.next_sibling();
    }
    if (el) Writer<Pos>(out).write_tree(el);
    return out;
}

}  // namespace

std::string pretty_xml(const pugi::xml_node& root) {
    try {
        return write_document<NoPosition>(root);
    } catch (const Refused&) {
        return write_document<Position>(root);  // raises the error with its position
    }
}

// ---- TextSink ----------------------------------------------------------------------

TextSink::TextSink(std::string& out, std::function<void(std::string&)> flush, std::size_t flush_at)
    : out_(out), flush_(std::move(flush)), flush_at_(flush_at) {
    out_ += kDeclaration;
}

void TextSink::open(const char* tag) {
    check_depth(depth_);
    if (depth_ > 0) begin_children();
    if (depth_ == levels_.size()) levels_.emplace_back();
    Level& l = levels_[depth_++];
    l.name.assign(tag);
    l.text_at = std::string::npos;
    l.tag_open = true;
    l.has_kids = false;
    write_indent(out_, depth_ - 1);
    out_ += '<';
    out_ += l.name;
    attrs_.clear();
    sorted_ = true;
}

void TextSink::attribute(const char* name, const char* value) {
    Level& l = levels_[depth_ - 1];
    if (!l.tag_open) throw std::logic_error("an attribute after the text or children of <" + l.name + ">");
    const std::string_view n(name);
    if (sorted_ && !attrs_.empty()) {
        const auto& [at, len] = attrs_.back();
        if (std::string_view(out_).substr(at + 1, len) > n) sorted_ = false;
    }
    attrs_.emplace_back(out_.size(), n.size());
    out_ += ' ';
    out_ += n;
    out_ += "=\"";
    Unplaced pos;
    escape_into(out_, value, false, pos);
    out_ += '"';
}

void TextSink::end_attributes() {
    levels_[depth_ - 1].tag_open = false;
    if (sorted_) return;
    // Out of order: the attributes are written again, stably sorted by name.
    const std::size_t begin = attrs_.front().first;
    scratch_.assign(out_, begin);
    // Each attribute's text and its name.
    std::vector<std::pair<std::string_view, std::string_view>> parts;
    parts.reserve(attrs_.size());
    for (std::size_t i = 0; i < attrs_.size(); ++i) {
        const auto [at, len] = attrs_[i];
        const std::size_t end = i + 1 < attrs_.size() ? attrs_[i + 1].first : out_.size();
        const std::string_view part = std::string_view(scratch_).substr(at - begin, end - at);
        parts.emplace_back(part, part.substr(1, len));
    }
    std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    out_.resize(begin);
    for (const auto& part : parts) out_ += part.first;
    sorted_ = true;
}

void TextSink::text(const char* text) {
    Level& l = levels_[depth_ - 1];
    if (l.has_kids) throw std::logic_error("text after the children of <" + l.name + ">");
    if (l.tag_open) end_attributes();
    if (l.text_at == std::string::npos) {
        out_ += '>';
        l.text_at = out_.size();
    } else {
        out_.resize(l.text_at);
    }
    Unplaced pos;
    escape_into(out_, text, true, pos);
}

void TextSink::begin_children() {
    Level& l = levels_[depth_ - 1];
    if (l.has_kids) return;
    l.has_kids = true;
    if (l.tag_open) end_attributes();
    if (l.text_at == std::string::npos) {
        out_ += ">\n";
        return;
    }
    // The text was written as if the element had none: it moves to a line of
    // its own.
    if (out_.size() == l.text_at) {
        out_ += '\n';
        return;
    }
    scratch_.assign(out_, l.text_at);
    out_.resize(l.text_at);
    out_ += '\n';
    write_indent(out_, depth_);
    out_ += scratch_;
    out_ += '\n';
}

void TextSink::close() {
    Level& l = levels_[depth_ - 1];
    if (l.has_kids) {
        write_indent(out_, depth_ - 1);
        out_ += "</";
        out_ += l.name;
        out_ += ">\n";
    } else if (l.text_at != std::string::npos && out_.size() > l.text_at) {
        out_ += "</";
        out_ += l.name;
        out_ += ">\n";
    } else {
        if (l.tag_open) end_attributes();
        if (l.text_at != std::string::npos) out_.resize(l.text_at - 1);  // an empty text: no '>'
        out_ += "/>\n";
    }
    --depth_;
    if (flush_ && out_.size() >= flush_at_) flush_(out_);
}

void TextSink::finish() {
    if (depth_ != 0) throw std::logic_error("document text ended with <" + levels_[depth_ - 1].name + "> open");
    if (flush_ && !out_.empty()) flush_(out_);
}

}  // namespace halq::lumoreport
