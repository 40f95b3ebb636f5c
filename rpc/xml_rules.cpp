/*
 * Holds the grammar checks that name a fault in decoded XML text and the decoding of character
 * data. The checks take the text and a byte offset in it and answer with a message and the offset
 * it belongs to, an empty message meaning they have nothing to say; append_chars throws its fault
 * instead. markup_at cuts out one token at a time, and both structural_fault and markup_fault walk
 * the document with it, keeping the depth in a Nesting. read_declaration parses the XML
 * declaration, and declaration_fault then compares the encoding it names with the one the bytes
 * were read in.
 */
#include "rpc/xml_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "rpc/pyfmt.h"
#include "rpc/utf8.h"

namespace rpc::detail {

std::string where(std::string_view doc, std::size_t offset, std::size_t mark, bool bytes) {
    std::size_t line = 1, col = 0;
    offset = std::min(offset, doc.size());
    for (std::size_t i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(doc[i]);
        // A '\r' directly before '\n' neither ends a line nor adds a column, so that the pair
        // counts as one break, at its '\n'.
        if (c == '\n' || (c == '\r' && (i + 1 >= doc.size() || doc[i + 1] != '\n'))) {
            ++line;
            col = 0;
        } else if (c != '\r' && (bytes || (c & 0xC0) != 0x80)) {
            ++col;
        }
    }
    // The decoded text no longer holds the byte order mark, so its columns are added back, which
    // concerns the first line alone.
    if (line == 1) col += mark;
    return ": line " + std::to_string(line) + ", column " + std::to_string(col);
}

// The token that starts at t, where doc must have a '<', and the offset just past it; kNone when
// the document ends inside it. The longer openings are tested before "<!", which would match them
// too. Whatever else starts with "<!" is Other and gets no end, so a walker has to stop there.
Token markup_at(std::string_view doc, std::size_t t) {
    const std::string_view rest = doc.substr(t);
    // The search for the close starts behind the opening, so the two cannot share characters:
    // "<!-->" is still an open comment and "<?>" an open instruction.
    const auto past = [&](std::string_view close, std::size_t from) {
        const std::size_t e = doc.find(close, from);
        return e == kNone ? e : e + close.size();
    };
    if (starts_with(rest, "<!--")) return {Markup::Comment, past("-->", t + 4)};
    if (starts_with(rest, "<![CDATA[")) return {Markup::CData, past("]]>", t + 9)};
    if (starts_with(rest, "<?")) return {Markup::Instruction, past("?>", t + 2)};
    if (starts_with(rest, "<!")) return {Markup::Other, kNone};
    const bool closing = starts_with(rest, "</");
    for (std::size_t k = t + 1; k < doc.size(); ++k) {
        if (doc[k] == '"' || doc[k] == '\'') {
            // Jumps to the closing quote, since a '>' inside an attribute value does not end the
            // tag. A quote that never closes leaves the tag without an end.
            k = doc.find(doc[k], k + 1);
            if (k == kNone) break;
        } else if (doc[k] == '>') {
            return {closing ? Markup::EndTag : doc[k - 1] == '/' ? Markup::EmptyTag : Markup::StartTag, k + 1};
        }
    }
    return {closing ? Markup::EndTag : Markup::StartTag, kNone};
}

// Turns a failed pugixml parse, its status and offset, into a named fault. The tokens are walked
// from the start, so a structural fault that stands earlier wins over the one pugixml stopped at.
// An empty message with kNone means that the walk found no name for the failure.
XmlFault structural_fault(std::string_view doc, pugi::xml_parse_status status, std::size_t offset) {
    const XmlFault other{"", kNone};
    Nesting at;
    for (std::size_t i = 0; i < doc.size();) {
        if (doc[i] != '<') {
            const std::size_t next = std::min(doc.find('<', i), doc.size());
            if (at.depth == 0 && trim(doc.substr(i, next - i)).size()) return other;  // text beside the element
            i = next;
            continue;
        }
        const std::size_t t = i;
        // The walk has passed the place where the parser stopped without finding a fault of
        // structure.
        if (t > offset) return other;
        const Token tok = markup_at(doc, t);
        // This must precede the general test for an open token below: an open CDATA section is
        // placed at the end of the document, other open tokens at their '<'.
        if (tok.kind == Markup::CData && tok.end == kNone) return {"unclosed CDATA section", doc.size()};
        if (tok.kind == Markup::Other) return other;
        if (tok.kind == Markup::EndTag && at.depth == 0) return {"not well-formed (invalid token)", t + 1};
        if ((tok.kind == Markup::StartTag || tok.kind == Markup::EmptyTag) && at.depth == 0 && at.root_done)
            return {"junk after document element", t};
        if (tok.end == kNone) return {"unclosed token", t};
        // The parser stopped inside this token. The tests above have let it pass, so the status
        // alone decides.
        if (offset < tok.end)
            return status == pugi::status_end_element_mismatch ? XmlFault{"mismatched tag", offset} : other;
        at.pass(tok.kind);
        i = tok.end;
    }
    // A mismatch reported at the very end with elements still open is a missing end tag:
    // "<a><b></b>" gives "no element found" at offset 10.
    if (status == pugi::status_end_element_mismatch && offset >= doc.size() && at.depth > 0)
        return {"no element found", doc.size()};
    return other;
}

// Parses the declaration of a doc that starts with "<?xml"; end is the offset of its "?>". The
// order is fixed: version, then optionally encoding, then optionally standalone. On a fault the
// result carries just its offset. In <?xml version='1.0' encoding='utf-8'?> end is 36, and the
// encoding "utf-8" is found at 30. The value of version is not examined.
Declaration read_declaration(std::string_view doc, std::size_t end) {
    // At end and for bytes outside ASCII this gives -1, which equals no quote or '=', so the scans
    // below stop there without a bounds test of their own.
    const auto ascii = [&](std::size_t i) -> int {
        return i < end && static_cast<unsigned char>(doc[i]) < 0x80 ? doc[i] : -1;
    };
    const auto space = xml_space;
    const auto is = [&](std::size_t from, std::size_t to, std::string_view word) {
        return doc.substr(from, to - from) == word;
    };
    struct Pseudo {
        std::size_t name = kNone, name_end = 0, val = 0, val_end = 0;
    };
    // Reads one ` name = 'value'` from ptr. False: not well-formed at ptr.
    // True with no name: the declaration ends there (ptr left as it was).
    const auto pseudo = [&](std::size_t& ptr, Pseudo& a) {
        // Cleared first, because callers tell "no more attributes" by name being kNone; a name
        // left from the previous call would be taken for a new one.
        a = {};
        if (ptr == end) return true;
        // White space is required before each name, so version='1.0'encoding='utf-8' is a fault at
        // the 'e'.
        if (!space(ascii(ptr))) return false;
        std::size_t p = ptr;
        do ++p;
        while (space(ascii(p)));
        if (p == end) return true;
        a.name = p;
        for (;; ++p) {
            int c = ascii(p);
            if (c == '=') {
                a.name_end = p;
                break;
            }
            // On failure ptr is moved to the offending character, which the callers then report as
            // the place of the fault.
            if (c == -1) return ptr = p, false;
            if (space(c)) {
                a.name_end = p;
                do c = ascii(++p);
                while (space(c));
                if (c != '=') return ptr = p, false;
                break;
            }
        }
        if (p == a.name) return ptr = p, false;
        int c = ascii(++p);
        while (space(c)) c = ascii(++p);
        if (c != '"' && c != '\'') return ptr = p, false;
        const int quote = c;
        a.val = ++p;
        for (;; ++p) {
            c = ascii(p);
            if (c == quote) break;
            if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return ptr = p, false;
        }
        a.val_end = p;
        ptr = p + 1;
        return true;
    };
    const auto bad = [](std::size_t at) { return Declaration{at, {}, 0}; };
    std::size_t ptr = 5;  // past "<?xml"
    Pseudo a;
    if (!pseudo(ptr, a) || a.name == kNone) return bad(ptr);
    if (!is(a.name, a.name_end, "version")) return bad(a.name);
    if (!pseudo(ptr, a)) return bad(ptr);
    Declaration d;
    if (a.name == kNone) return d;
    if (is(a.name, a.name_end, "encoding")) {
        // An empty value fails here as well, since a.val is then the offset of the closing quote.
        if (!std::isalpha(ascii(a.val))) return bad(a.val);
        d.encoding = doc.substr(a.val, a.val_end - a.val);
        d.encoding_at = a.val;
        if (!pseudo(ptr, a)) return bad(ptr);
    }
    // Reached with whatever attribute is left: the one after encoding, or a second one that was
    // not encoding. Anything but standalone is refused at its name.
    if (a.name != kNone) {
        if (!is(a.name, a.name_end, "standalone")) return bad(a.name);
        if (!is(a.val, a.val_end, "yes") && !is(a.val, a.val_end, "no")) return bad(a.val);
        while (space(ascii(ptr))) ++ptr;
        // Only white space may follow standalone, so a fourth attribute is a fault.
        if (ptr != end) return bad(ptr);
    }
    return d;
}

// enc is the encoding the bytes were in fact read in. A document of single bytes may not name a
// form of UTF-16; a UTF-16 document may name "utf-16" or its own byte order, and is refused for
// the other order, UTF-8, ISO-8859-1 or US-ASCII. Other names raise no fault here.
XmlFault declaration_fault(std::string_view doc, std::size_t end, Encoding enc) {
    const Declaration d = read_declaration(doc, end);
    if (d.fault != kNone) return {"XML declaration not well-formed", d.fault};
    const XmlFault none{"", kNone};
    const std::string_view encoding = d.encoding;
    const std::size_t encoding_at = d.encoding_at;
    if (encoding.empty()) return none;
    const bool utf16 = equals_nocase(encoding, "utf-16");
    const bool utf16le = equals_nocase(encoding, "utf-16le"), utf16be = equals_nocase(encoding, "utf-16be");
    const bool wide = enc == Encoding::Utf16LE || enc == Encoding::Utf16BE;
    bool wrong = false;
    if (!wide)
        wrong = utf16 || utf16le || utf16be;
    else if (!utf16 && !(enc == Encoding::Utf16LE ? utf16le : utf16be))
        wrong = utf16le || utf16be || equals_nocase(encoding, "utf-8") || equals_nocase(encoding, "iso-8859-1") ||
                equals_nocase(encoding, "us-ascii");
    return wrong ? XmlFault{"encoding specified in XML declaration is incorrect", encoding_at} : none;
}

// Finds the first fault in instructions and comments. decided is the offset by which the fault is
// established: the fault itself for a bad token, the end of the instruction for a bad or misplaced
// declaration. It is kNone when there is no fault. With others false, just an instruction at the
// very start is checked.
MarkupFault markup_fault(std::string_view doc, Encoding enc, bool others) {
    const auto at_once = [](std::size_t at) { return MarkupFault{{"not well-formed (invalid token)", at}, at}; };
    // One instruction at t ending at e (kNone: the document ends inside it).
    const auto check = [&](std::size_t t, std::size_t e, bool root_done) -> MarkupFault {
        std::size_t k = t + 2;
        if (k >= doc.size() || !name_start(static_cast<unsigned char>(doc[k]))) return at_once(k);
        while (k < doc.size() && name_char(static_cast<unsigned char>(doc[k]))) ++k;
        const std::string_view target = doc.substr(t + 2, k - t - 2);
        // Any other casing of "xml" is refused just past the name: "<?XML ...?>" at offset 5.
        if (target != "xml" && equals_nocase(target, "xml")) return at_once(k);
        if (k == doc.size()) return {};
        if (!xml_space(doc[k]) && doc.substr(k, 2) != "?>") return at_once(k);
        if (e == kNone || target != "xml") return {};
        if (t != 0)
            return {{root_done ? "junk after document element" : "XML or text declaration not at start of entity", t}, e};
        // e lies past "?>", while declaration_fault wants the offset where "?>" starts.
        XmlFault f = declaration_fault(doc, e - 2, enc);
        return f.what.empty() ? MarkupFault{} : MarkupFault{std::move(f), e};
    };
    std::size_t from = 0;
    // The declaration every XML-RPC client library writes.
    constexpr std::string_view usual = "<?xml version='1.0'?>";
    if (starts_with(doc, usual)) {
        from = usual.size();
    } else if (starts_with(doc, "<?")) {
        const Token tok = markup_at(doc, 0);
        // An instruction without an end stops the check even without a fault, as there is no
        // offset to go on from.
        if (MarkupFault f = check(0, tok.end, false); f.decided != kNone || tok.end == kNone) return f;
        from = tok.end;
    }
    // Most documents have no other instruction: the markup is read only
    // when there may be one.
    if (!others) return {};
    Nesting at;
    for (std::size_t i = from; i < doc.size();) {
        if (doc[i] != '<') {
            i = std::min(doc.find('<', i), doc.size());
            continue;
        }
        const Token tok = markup_at(doc, i);
        if (tok.kind == Markup::Instruction)
            if (MarkupFault f = check(i, tok.end, at.root_done); f.decided != kNone) return f;
        // The first "--" in a comment must belong to its "-->". In "<!-- a -- b -->" it stands at
        // 7, and the fault is at 9, the character after it.
        if (tok.kind == Markup::Comment)
            if (const std::size_t k = doc.find("--", i + 4); k != kNone && k + 2 < doc.size() && doc[k + 2] != '>')
                return at_once(k + 2);
        if (tok.end == kNone || tok.kind == Markup::Other) return {};
        at.pass(tok.kind);
        i = tok.end;
    }
    return {};
}

// A quick scan for "<!" or "<?" that does not parse. True means there may be such markup, since
// the same characters inside a CDATA section count too. The '<' may stand just before from.
bool other_markup(std::string_view doc, std::size_t from) {
    for (std::size_t q = from; (q = find_any<'!', '?'>(doc, q)) < doc.size(); ++q)
        if (q > 0 && doc[q - 1] == '<') return true;
    return false;
}

// Appends raw to out with line breaks turned into '\n' and, with refs, references replaced. raw
// must point into the text that starts at base, as offsets of faults are computed from the two
// pointers. When it throws, out keeps what was appended before.
void append_chars(std::string& out, std::string_view raw, bool refs, const char* base,
                  std::size_t element) {
    const auto at = [&](std::size_t i) { return static_cast<std::size_t>(raw.data() - base) + i; };
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t stop = refs ? find_any<'\r', '&', ']'>(raw, i) : find_any<'\r'>(raw, i);
        out.append(raw.data() + i, stop - i);
        if (stop == raw.size()) return;
        i = stop;
        const char c = raw[i];
        if (c == '\r') {
            out += '\n';
            i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        if (c == ']') {  // "]]>" may not appear in text
            if (raw.substr(i, 3) == "]]>") throw XmlFault{"not well-formed (invalid token)", at(i + 2)};
            out += ']';
            ++i;
            continue;
        }
        // A reference: &#N; &#xH; or &name;
        const auto ch = [&](std::size_t k) { return k < raw.size() ? static_cast<unsigned char>(raw[k]) : 0; };
        // Past the end ch gives 0, which is no digit and no ';', so a reference cut off by the end
        // of raw is reported there.
        std::size_t k = i + 1;
        if (ch(k) == '#') {
            ++k;
            const bool hex = ch(k) == 'x';
            if (hex) ++k;
            const std::size_t first = k;
            std::uint32_t v = 0;
            for (; hex ? std::isxdigit(ch(k)) : std::isdigit(ch(k)); ++k) {
                const unsigned d = std::isdigit(ch(k)) ? ch(k) - '0' : (std::tolower(ch(k)) - 'a' + 10);
                // Capped one above the last code point, so that a long run of digits cannot wrap
                // round to a valid character. "&#x4A;" goes 4, then 4 * 16 + 10 = 74, 'J'.
                v = std::min<std::uint32_t>(v * (hex ? 16 : 10) + d, 0x110000);
            }
            // Also catches "&#;" and "&#X41;": only a small 'x' starts a hexadecimal number.
            if (k == first || ch(k) != ';') throw XmlFault{"not well-formed (invalid token)", at(k)};
            const char32_t cp = v;
            if (!xml_char(cp))
                throw XmlFault{"reference to invalid character number", at(i)};
            append_utf8(out, cp);
        } else {
            if (!name_start(ch(k))) throw XmlFault{"not well-formed (invalid token)", at(k)};
            while (name_char(ch(k))) ++k;
            if (ch(k) != ';') throw XmlFault{"not well-formed (invalid token)", at(k)};
            const std::string_view name = raw.substr(i + 1, k - i - 1);
            if (name == "lt") out += '<';
            else if (name == "gt") out += '>';
            else if (name == "amp") out += '&';
            else if (name == "quot") out += '"';
            else if (name == "apos") out += '\'';
            else throw XmlFault{"undefined entity", element == kNone ? at(i) : element};
        }
        i = k + 1;
    }
}

}  // namespace rpc::detail
