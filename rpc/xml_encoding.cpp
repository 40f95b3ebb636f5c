#include "rpc/xml_encoding.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

#include "rpc/pyfmt.h"
#include "rpc/utf8.h"
#include "rpc/xml_rules.h"

namespace rpc::detail {

namespace {

// The encoding a document's bytes are read in.
struct Declared {
    Encoding enc = Encoding::Utf8;
    std::size_t bom = 0;                 // length of the byte order mark
    std::size_t mark_columns = 0;        // columns the mark counts as
    const std::uint16_t* table = nullptr;  // Table: byte to character (pycodecs.h)
    // An encoding name refused: by expat ("unknown encoding" at `at`,
    // expat_refuses) or by Python (its error). The document is read as UTF-8
    // meanwhile, so that a fault of the declaration itself comes first.
    std::shared_ptr<const CodecLookupError> refused;
    bool expat_refuses = false;
    std::size_t at = 0;
    // A UTF-16 document naming such an encoding: its bytes past the
    // declaration are read one a character, and the first that is none is
    // refused: its byte offset (kNone: not so).
    std::size_t switched = kNone;
};

// The encoding name in the XML declaration at the start of b (its ASCII
// characters), read by the grammar as expat reads it (read_declaration):
// the name and its offset; an empty name when there is none, or when the
// declaration is not well-formed (expat then reads on in the encoding it
// started with, and the declaration's fault is reported once decoded).
std::pair<std::string_view, std::size_t> declared_name(std::string_view b) {
    if (!starts_with(b, "<?xml")) return {};
    const std::size_t end = b.find("?>");
    if (end == kNone) return {};
    const Declaration d = read_declaration(b, end);
    if (d.fault != kNone) return {};
    return {d.encoding, d.encoding_at};
}

// The ASCII characters of a UTF-16 document's XML declaration, as bytes.
std::string narrow_declaration(std::string_view b, bool big) {
    std::string out;
    for (std::size_t i = 0; i + 1 < b.size() && out.size() < 4096; i += 2) {
        const unsigned char lo = b[big ? i + 1 : i], hi = b[big ? i : i + 1];
        if (hi != 0 || lo == 0 || lo >= 0x80) break;
        out += static_cast<char>(lo);
        if (out.ends_with("?>")) break;
    }
    return out;
}

// The encoding of a document and the length of its byte order mark: a mark,
// the first character '<' in UTF-16, and the name in the XML declaration;
// UTF-8 otherwise. As expat reads it: four-byte forms are not among them,
// and a name other than those expat knows goes to Python's codec registry.
Declared detect_encoding(std::string_view b) {
    using namespace std::string_view_literals;
    Declared d;
    if (b.size() < 2 || b[0] != '<' || b[1] == '\0') {  // not the usual start: a mark, or wide
        if (starts_with(b, "\xEF\xBB\xBF"sv)) d.bom = 3;
        else if (starts_with(b, "\xFE\xFF"sv)) d.bom = 2, d.enc = Encoding::Utf16BE;
        else if (starts_with(b, "\xFF\xFE"sv)) d.bom = 2, d.enc = Encoding::Utf16LE;
        else if (starts_with(b, "<\0"sv)) d.enc = Encoding::Utf16LE;
        else if (starts_with(b, "\0<"sv)) d.enc = Encoding::Utf16BE;
    }
    d.mark_columns = d.bom ? 1 : 0;
    const bool wide = d.enc != Encoding::Utf8;
    std::string narrow;
    if (wide) narrow = narrow_declaration(b.substr(d.bom), d.enc == Encoding::Utf16BE);
    const auto [name, at] = declared_name(wide ? std::string_view(narrow) : b.substr(d.bom));
    if (name.empty()) return d;
    for (const std::string_view n : {"utf-8", "utf-16", "utf-16le", "utf-16be"})
        if (equals_nocase(name, n)) return d;
    if (wide && (equals_nocase(name, "iso-8859-1") || equals_nocase(name, "us-ascii")))
        return d;  // the declaration's fault
    // From the end of the declaration on, expat reads the bytes in the
    // encoding named; where it finds a fault, it counts the bytes before
    // it, the mark's too, as characters of that encoding.
    d.at = at;
    if (equals_nocase(name, "iso-8859-1")) d.enc = Encoding::Latin1;
    else if (equals_nocase(name, "us-ascii")) d.enc = Encoding::Ascii;
    else if (!(d.table = python_table(name, d.refused, d.expat_refuses))) return d;
    else if (!wide) d.enc = Encoding::Table;
    else {  // UTF-16 read as single bytes: the first byte that is no character
        std::size_t i = d.bom + 2 * narrow.size();
        while (i < b.size() && d.table[static_cast<unsigned char>(b[i])] != kNoChar &&
               xml_char(static_cast<char32_t>(d.table[static_cast<unsigned char>(b[i])])))
            ++i;
        d.switched = i;
    }
    if (!wide) d.mark_columns = d.bom;
    return d;
}

// The first byte at or after i that is not printable ASCII, tab or a line
// break (body.size(): none). Sixteen bytes at a time where the processor
// has the instructions.
std::size_t skip_plain(std::string_view body, std::size_t i) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20), tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'),
                  cr = _mm_set1_epi8('\r');
    for (; i + 16 <= body.size(); i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(body.data() + i));
        // Signed, bytes of 0x80 and above are below 0x20 too.
        const __m128i odd = _mm_cmplt_epi8(x, space);
        const __m128i breaks = _mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_or_si128(_mm_cmpeq_epi8(x, lf), _mm_cmpeq_epi8(x, cr)));
        if (_mm_movemask_epi8(_mm_andnot_si128(breaks, odd))) break;
    }
#endif
    static constexpr auto plain = [] {
        std::array<bool, 256> t{};
        for (int c = 0x20; c < 0x80; ++c) t[c] = true;
        t['\t'] = t['\n'] = t['\r'] = true;
        return t;
    }();
    while (i < body.size() && plain[static_cast<unsigned char>(body[i])]) ++i;
    return i;
}

}  // namespace

Cut decode_document(std::string_view body, std::string& out) {
    out.clear();
    const Declared declared = detect_encoding(body);
    const Encoding enc = declared.enc;
    body.remove_prefix(declared.bom);
    Cut cut;
    cut.mark_columns = declared.mark_columns;
    cut.enc = enc;
    cut.refused = declared.refused;
    cut.expat_refuses = declared.expat_refuses;
    cut.name_at = declared.at;
    cut.switched = declared.switched;
    auto bad = [&](bool partial) {
        if (cut.at == kNone) cut.at = out.size(), cut.partial = partial;
        out += '?';
    };
    if (enc == Encoding::Utf8 || enc == Encoding::Ascii) {
        // In US-ASCII every byte from 0x80 is a character of its own that
        // the encoding has not.
        const bool ascii = enc == Encoding::Ascii;
        out.reserve(body.size() + 1 + kPadding);
        std::size_t i = 0, run = 0;
        while (i < body.size()) {
            i = skip_plain(body, i);
            if (i == body.size()) break;
            const auto c = static_cast<unsigned char>(body[i]);
            char32_t cp = 0;
            const std::size_t n = ascii && c >= 0x80 ? 0 : decode_utf8(body, i, cp);
            if (n && xml_char(cp)) {
                i += n;
                continue;
            }
            out.append(body.data() + run, i - run);
            std::size_t k = i + 1;  // a valid start of a sequence the body cuts off?
            while (n == 0 && k < body.size() && (static_cast<unsigned char>(body[k]) & 0xC0) == 0x80) ++k;
            const std::size_t need = ascii ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
            bad(n == 0 && need && k == body.size() && k - i < need);
            run = i += n ? n : 1;
        }
        out.append(body.data() + run, i - run);
        return cut;
    }
    out.reserve(body.size() + 1 + kPadding);
    const std::size_t unit = enc == Encoding::Latin1 || enc == Encoding::Table ? 1 : 2;
    const bool big = enc == Encoding::Utf16BE;
    auto read_unit = [&](std::size_t i) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < unit; ++k) {
            const auto b = static_cast<std::uint32_t>(static_cast<unsigned char>(body[i + k]));
            v |= big ? b << (8 * (unit - 1 - k)) : b << (8 * k);
        }
        return v;
    };
    for (std::size_t i = 0; i < body.size();) {
        if (i + unit > body.size()) {
            bad(true);
            break;
        }
        char32_t cp = read_unit(i);
        std::size_t n = unit;
        if (enc == Encoding::Table) {
            if (declared.table[cp] == kNoChar) {
                bad(false);
                ++i;
                continue;
            }
            cp = static_cast<char32_t>(declared.table[cp]);
        }
        if (unit == 2 && cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 4 > body.size()) {
                bad(true);
                break;
            }
            const char32_t lo = read_unit(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00), n = 4;
        }
        if (!xml_char(cp))
            bad(false);
        else
            append_utf8(out, cp);
        i += n;
    }
    return cut;
}

}  // namespace rpc::detail
