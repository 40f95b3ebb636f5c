#include "rpc/codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pugixml.hpp>
#include <unicode/ucnv.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rpc/pyfmt.h"
#include "rpc/utf8.h"

namespace rpc {

std::string ResponseError::text() const {
    const std::string w = what();
    return w.empty() ? "ResponseError()" : "ResponseError(" + quote(w) + ")";
}

namespace {

constexpr std::string_view kHeader = "<?xml version='1.0'?>\n";

// ---------------------------------------------------------------- writing

std::string hex_escape(char32_t cp) {
    char buf[16];
    if (cp <= 0xFF)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    else if (cp <= 0xFFFF)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
    return buf;
}

// Appends text with &, < and > escaped (as Python's xmlrpc escape does).
// strict: characters XML 1.0 cannot carry raise ValueError; otherwise they
// are written as Python-style escapes.
void append_escaped(std::string& out, std::string_view s, bool strict) {
    std::size_t i = 0, run = 0;
    auto flush = [&] {
        out.append(s.data() + run, i - run);
    };
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80) {
            const char* rep = nullptr;
            if (c == '&') rep = "&amp;";
            else if (c == '<') rep = "&lt;";
            else if (c == '>') rep = "&gt;";
            if (rep) {
                flush();
                out += rep;
                run = ++i;
            } else {
                ++i;
            }
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = decode_utf8(s, i, cp);
        if (n == 0) {
            if (strict)
                throw ValueError("cannot marshal text that is not valid UTF-8 (byte 0x" +
                                 hex_escape(c).substr(2) + " at offset " + std::to_string(i) + ")");
            flush();
            out += hex_escape(c);
            run = ++i;
            continue;
        }
        if (!xml_char(cp)) {
            if (strict)
                throw ValueError("cannot marshal text holding the character " + hex_escape(cp) +
                                 ", which XML 1.0 cannot carry");
            flush();
            out += hex_escape(cp);
            run = i += n;
            continue;
        }
        i += n;
    }
    flush();
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// base64.encodebytes: lines of 76 characters, each ended by a newline.
void append_base64(std::string& out, std::string_view bytes) {
    std::size_t line = 0;
    auto put = [&](char ch) {
        out += ch;
        if (++line == 76) {
            out += '\n';
            line = 0;
        }
    };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                                (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                                std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        put(kB64[(v >> 18) & 63]);
        put(kB64[(v >> 12) & 63]);
        put(kB64[(v >> 6) & 63]);
        put(kB64[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest) {
        std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) v |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        put(kB64[(v >> 18) & 63]);
        put(kB64[(v >> 12) & 63]);
        put(rest == 2 ? kB64[(v >> 6) & 63] : '=');
        put('=');
    }
    if (line) out += '\n';
}

void append_datetime(std::string& out, const DateTime& dt) {
    using namespace std::chrono;
    const auto day = floor<days>(dt.t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(dt.t - day)};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    out += buf;
}

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    const bool small = v >= std::numeric_limits<std::int32_t>::min() &&
                       v <= std::numeric_limits<std::int32_t>::max();
    out += small ? "<value><int>" : "<value><i8>";
    out.append(buf, r.ptr);
    out += small ? "</int></value>\n" : "</i8></value>\n";
}

void append_value_impl(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Kind::Nil: out += "<value><nil/></value>"; return;  // no newline, as Python
        case Kind::Bool:
            out += v.as_bool() ? "<value><boolean>1</boolean></value>\n"
                               : "<value><boolean>0</boolean></value>\n";
            return;
        case Kind::Int: append_int(out, v.as_int()); return;
        case Kind::Double:
            out += "<value><double>";
            out += format_float(v.as_double());
            out += "</double></value>\n";
            return;
        case Kind::String:
            out += "<value><string>";
            append_escaped(out, v.as_string(), true);
            out += "</string></value>\n";
            return;
        case Kind::DateTime:
            out += "<value><dateTime.iso8601>";
            append_datetime(out, v.as_datetime());
            out += "</dateTime.iso8601></value>\n";
            return;
        case Kind::Binary:
            out += "<value><base64>\n";
            append_base64(out, v.as_binary().bytes);
            out += "</base64></value>\n";
            return;
        case Kind::Array:
            out += "<value><array><data>\n";
            for (const auto& item : v.as_array()) append_value_impl(out, item);
            out += "</data></array></value>\n";
            return;
        case Kind::Struct:
            out += "<value><struct>\n";
            for (const auto& [key, item] : v.as_struct()) {
                out += "<member>\n<name>";
                append_escaped(out, key, true);
                out += "</name>\n";
                append_value_impl(out, item);
                out += "</member>\n";
            }
            out += "</struct></value>\n";
            return;
        case Kind::Duration:
            throw TypeError("cannot marshal <class 'datetime.timedelta'> objects");
    }
}

// ---------------------------------------------------------------- reading
//
// A document is read the way Python's server reads it: the bytes are decoded
// and checked character by character (what XML 1.0 cannot carry ends the
// document there), the tree is walked in document order, and the elements
// drive the same stack machine as xmlrpc.client's Unmarshaller, so that odd
// but well-formed documents give the same values or the same errors.

constexpr std::size_t kNone = std::string_view::npos;

// Zero bytes the reader's buffer holds past the document.
constexpr std::size_t kPadding = 16;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// White space as XML has it.
bool xml_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// " line L, column C" of a byte offset in the decoded document, as expat
// counts: lines from 1, columns from 0 in characters, CR LF and a lone CR
// each one line break; a byte order mark counts as `mark` columns of line 1
// (one, or its bytes when a declared encoding of single bytes reads it).
// With `bytes`, doc is not decoded: each byte is a column.
std::string where(std::string_view doc, std::size_t offset, std::size_t mark, bool bytes = false) {
    std::size_t line = 1, col = 0;
    offset = std::min(offset, doc.size());
    for (std::size_t i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(doc[i]);
        if (c == '\n' || (c == '\r' && (i + 1 >= doc.size() || doc[i + 1] != '\n'))) {
            ++line;
            col = 0;
        } else if (c != '\r' && (bytes || (c & 0xC0) != 0x80)) {
            ++col;
        }
    }
    if (line == 1) col += mark;
    return ": line " + std::to_string(line) + ", column " + std::to_string(col);
}

// Table: one byte a character, through the table of an encoding named in
// the XML declaration that expat does not know itself.
enum class Encoding { Utf8, Latin1, Ascii, Utf16LE, Utf16BE, Table };

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// s equals lower, in any case.
bool equals_nocase(std::string_view s, std::string_view lower) {
    return s.size() == lower.size() && std::equal(s.begin(), s.end(), lower.begin(), [](char c, char l) {
               return std::tolower(static_cast<unsigned char>(c)) == l;
           });
}

// Python's error of a given class, for what its codec registry says of an
// encoding name.
class CodecLookupError : public PyError {
public:
    CodecLookupError(std::string cls, const std::string& text) : PyError(text), cls_(std::move(cls)) {}
    std::string class_path() const override { return cls_; }
    std::string class_name() const override { return cls_; }

private:
    std::string cls_;
};

// What Python's XML parser makes of an encoding name expat does not know:
// it asks the codec registry to decode the 256 byte values.
enum class PyEncodingKind { Table, MultiByte, NotText, Failing };
struct ByteChange {
    std::uint8_t byte;
    std::int32_t cp;  // -1: the byte is no character
};
struct PyEncoding {
    const char* name;                       // normalized as Python normalizes names
    bool alias;                             // an alias, not only a codec module's name
    PyEncodingKind kind;
    const char* icu = nullptr;              // Table: the ICU converter of its table...
    std::span<const ByteChange> changes{};  // ...and the bytes where Python's differs
    const char* error_class = nullptr;      // Failing: what the codec raises
    const char* error_text = nullptr;
};
#include "rpc/pyencodings.inc"

// A byte of ASCII that expat's markup gives a meaning to: an encoding must
// keep it where it is.
bool markup_byte(std::int32_t c) {
    if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
    return c < 0x7F && std::string_view("$@\\^`{}~").find(static_cast<char>(c)) == kNone;
}

// The encoding a document's bytes are read in.
struct Declared {
    Encoding enc = Encoding::Utf8;
    std::size_t bom = 0;                 // length of the byte order mark
    std::size_t mark_columns = 0;        // columns the mark counts as
    std::array<std::int32_t, 256> table;  // Table: byte to character, -1 none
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

// The table of an encoding expat does not know, as Python's parser gives it
// to expat; false (with `refused` set) when Python or expat refuses it.
bool python_table(std::string_view name, Declared& d) {
    // Python's normalization: lower case, runs of other characters than
    // letters, digits and '.' made one '_', none at either end.
    std::string key;
    bool punct = false;
    for (const char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.') {
            if (punct && !key.empty()) key += '_';
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            punct = false;
        } else {
            punct = true;
        }
    }
    const auto find = [](std::string_view k) -> const PyEncoding* {
        const auto it = std::lower_bound(std::begin(kPyEncodings), std::end(kPyEncodings), k,
                                         [](const PyEncoding& e, std::string_view x) { return e.name < x; });
        return it != std::end(kPyEncodings) && it->name == k ? &*it : nullptr;
    };
    // A name with a dot is an alias, or else an alias with '_' for its dots.
    const PyEncoding* e = find(key);
    if (!e && key.find('.') != kNone) {
        std::replace(key.begin(), key.end(), '.', '_');
        e = find(key);
        if (e && !e->alias) e = nullptr;
    }
    const std::string given(name);
    const auto refuse = [&](const char* cls, const std::string& text) {
        d.refused = std::make_shared<CodecLookupError>(cls, text);
        return false;
    };
    if (!e) return refuse("LookupError", "unknown encoding: " + given);
    switch (e->kind) {
        case PyEncodingKind::MultiByte: return refuse("ValueError", "multi-byte encodings are not supported");
        case PyEncodingKind::NotText:
            return refuse("LookupError", "'" + given + "' is not a text encoding; use codecs.decode() to handle arbitrary codecs");
        case PyEncodingKind::Failing: return refuse(e->error_class, e->error_text);
        case PyEncodingKind::Table: break;
    }
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(e->icu, &status), ucnv_close);
    if (U_FAILURE(status)) return refuse("LookupError", "unknown encoding: " + given);
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        const char* src = &byte;
        UChar out[4];
        UChar* dst = out;
        UErrorCode err = U_ZERO_ERROR;
        ucnv_reset(conv.get());
        ucnv_toUnicode(conv.get(), &dst, out + 4, &src, src + 1, nullptr, true, &err);
        d.table[b] = U_FAILURE(err) || dst - out != 1 ? -1 : out[0];
    }
    for (const ByteChange& c : e->changes) d.table[c.byte] = c.cp;
    // expat takes a table only where the bytes of markup stand for
    // themselves and every character is in the Basic Multilingual Plane.
    for (int b = 0; b < 256; ++b) {
        const std::int32_t c = d.table[b];
        if ((b < 0x80 && markup_byte(b) && c != b) || (c >= 0 && c < 0x80 && markup_byte(c) && c != b) || c > 0xFFFF) {
            d.expat_refuses = true;
            return false;
        }
    }
    return true;
}

// The encoding name in the XML declaration at the start of b (its ASCII
// characters): the name and its offset; an empty name when there is none,
// or it is not a name (the declaration's fault then).
std::pair<std::string_view, std::size_t> declared_name(std::string_view b) {
    if (!starts_with(b, "<?xml")) return {};
    // encoding='name' (any case, either quote) anywhere in the declaration;
    // a declaration that is not well-formed is refused once decoded.
    const std::string_view decl = b.substr(0, std::min(b.find("?>"), b.size()));
    constexpr std::string_view key = "encoding=";
    for (std::size_t eq = decl.find('='); eq != kNone; eq = decl.find('=', eq + 1)) {
        const std::size_t at = eq + 1 - key.size();
        if (eq + 1 < key.size() || eq + 1 == decl.size() || !equals_nocase(decl.substr(at, key.size()), key))
            continue;
        const std::string_view value = decl.substr(at + key.size());
        const std::size_t close = value.find(value[0], 1);
        if ((value[0] != '\'' && value[0] != '"') || close == kNone) continue;
        const std::string_view name = value.substr(1, close - 1);
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
            }))
            return {};
        return {name, at + key.size() + 1};
    }
    return {};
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
    else if (!python_table(name, d)) return d;
    else if (!wide) d.enc = Encoding::Table;
    else {  // UTF-16 read as single bytes: the first byte that is no character
        std::size_t i = d.bom + 2 * narrow.size();
        while (i < b.size() && d.table[static_cast<unsigned char>(b[i])] >= 0 &&
               xml_char(static_cast<char32_t>(d.table[static_cast<unsigned char>(b[i])])))
            ++i;
        d.switched = i;
    }
    if (!wide) d.mark_columns = d.bom;
    return d;
}

// The first character of a document that XML 1.0 cannot carry: its offset
// in the decoded text (kNone: none); `partial` when it is a character the
// end of the body cuts off.
struct Cut {
    std::size_t at = kNone;
    bool partial = false;
    std::size_t mark_columns = 0;  // the byte order mark's columns, if any
    Encoding enc = Encoding::Utf8;
    // The encoding name refused (see Declared), and where it stands.
    std::shared_ptr<const CodecLookupError> refused;
    bool expat_refuses = false;
    std::size_t name_at = 0;
    std::size_t switched = kNone;  // see Declared
};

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

// Decodes body into out as UTF-8. Each character XML cannot carry is written
// as '?' (the reader stops where the first one is); the first is returned.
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
            if (declared.table[cp] < 0) {  // no character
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

// Thrown where the document breaks an XML rule; becomes ExpatError with the
// position once the reader knows the document text.
struct XmlFault {
    std::string what;
    std::size_t offset;
};

// One markup token of a decoded document, from the '<' it starts at: its
// kind and where it ends (one past; kNone when the document ends inside it).
enum class Markup { Comment, CData, Instruction, Other, StartTag, EndTag, EmptyTag };
struct Token {
    Markup kind;
    std::size_t end;
};

Token markup_at(std::string_view doc, std::size_t t) {
    const std::string_view rest = doc.substr(t);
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
            k = doc.find(doc[k], k + 1);
            if (k == kNone) break;
        } else if (doc[k] == '>') {
            return {closing ? Markup::EndTag : doc[k - 1] == '/' ? Markup::EmptyTag : Markup::StartTag, k + 1};
        }
    }
    return {closing ? Markup::EndTag : Markup::StartTag, kNone};
}

// Where a walk of the tokens stands: how deep in elements, and whether the
// document element has ended.
struct Nesting {
    int depth = 0;
    bool root_done = false;
    void pass(Markup kind) {
        depth += kind == Markup::StartTag ? 1 : kind == Markup::EndTag ? -1 : 0;
        root_done = root_done || (depth <= 0 && kind >= Markup::StartTag);
    }
};

// The fault expat gives for the common structural errors pugixml finds
// (status, at offset of doc): a document cut off inside its element or inside
// a token, a mismatched or stray end tag, a second element. The tokens before
// the error are well-formed. Empty `what` when it is none of these.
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
        if (t > offset) return other;
        const Token tok = markup_at(doc, t);
        if (tok.kind == Markup::CData && tok.end == kNone) return {"unclosed CDATA section", doc.size()};
        if (tok.kind == Markup::Other) return other;
        if (tok.kind == Markup::EndTag && at.depth == 0) return {"not well-formed (invalid token)", t + 1};
        if ((tok.kind == Markup::StartTag || tok.kind == Markup::EmptyTag) && at.depth == 0 && at.root_done)
            return {"junk after document element", t};
        if (tok.end == kNone) return {"unclosed token", t};
        if (offset < tok.end)
            return status == pugi::status_end_element_mismatch ? XmlFault{"mismatched tag", offset} : other;
        at.pass(tok.kind);
        i = tok.end;
    }
    if (status == pugi::status_end_element_mismatch && offset >= doc.size() && at.depth > 0)
        return {"no element found", doc.size()};
    return other;
}

// Out of line, so that the paths every well-formed request takes stay lean.
[[noreturn, gnu::cold, gnu::noinline]] void cut_fault(std::size_t at) { throw XmlFault{"", at}; }
[[noreturn, gnu::cold, gnu::noinline]] void unknown_tag(std::string_view name) {
    throw ResponseError("unknown tag " + quote(std::string(name)));
}
[[noreturn, gnu::cold, gnu::noinline]] void too_deep(int max_depth) {
    throw ResponseError("value nesting deeper than " + std::to_string(max_depth) + " levels");
}

bool name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool name_char(unsigned char c) { return name_start(c) || std::isdigit(c) || c == '-' || c == '.'; }

// The fault in an XML declaration at the start of doc, whose "?>" is at
// `end`, as expat reads one: ` version='…'`, then optionally
// ` encoding='…'` and ` standalone='yes'|'no'`, in that order; values of
// letters, digits, '.', '-' and '_'; an encoding name starting with a
// letter. The faults stand where expat's reading stops. An encoding the
// document cannot be in (UTF-16 named in a document of bytes, another
// encoding of bytes or the other byte order named in a UTF-16 one) is a
// fault at the name. Empty `what`: none.
XmlFault declaration_fault(std::string_view doc, std::size_t end, Encoding enc) {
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
        a = {};
        if (ptr == end) return true;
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
    const XmlFault none{"", kNone};
    const auto bad = [](std::size_t at) { return XmlFault{"XML declaration not well-formed", at}; };
    std::size_t ptr = 5;  // past "<?xml"
    Pseudo a;
    if (!pseudo(ptr, a) || a.name == kNone) return bad(ptr);
    if (!is(a.name, a.name_end, "version")) return bad(a.name);
    if (!pseudo(ptr, a)) return bad(ptr);
    if (a.name == kNone) return none;
    std::string_view encoding;
    std::size_t encoding_at = 0;
    if (is(a.name, a.name_end, "encoding")) {
        if (!std::isalpha(ascii(a.val))) return bad(a.val);
        encoding = doc.substr(a.val, a.val_end - a.val);
        encoding_at = a.val;
        if (!pseudo(ptr, a)) return bad(ptr);
    }
    if (a.name != kNone) {
        if (!is(a.name, a.name_end, "standalone")) return bad(a.name);
        if (!is(a.val, a.val_end, "yes") && !is(a.val, a.val_end, "no")) return bad(a.val);
        while (space(ascii(ptr))) ++ptr;
        if (ptr != end) return bad(ptr);
    }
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

// The first fault expat finds in the processing instructions and comments
// of a decoded document, and the offset from which it stands (`decided`;
// kNone: no fault): a fault in an instruction's target where the target is
// read, the others once the instruction is read whole. A target must be a
// name followed by white space or "?>" and may not be a case variant of
// "xml"; "xml" itself is the XML declaration, which stands only at the very
// start (after the document element it is junk) and must be well-formed. A
// comment may not hold "--" but as its end. Past the first token only
// documents with `others` (other_markup) are read.
struct MarkupFault {
    XmlFault fault{"", kNone};
    std::size_t decided = kNone;
};

MarkupFault markup_fault(std::string_view doc, Encoding enc, bool others) {
    const auto at_once = [](std::size_t at) { return MarkupFault{{"not well-formed (invalid token)", at}, at}; };
    // One instruction at t ending at e (kNone: the document ends inside it).
    const auto check = [&](std::size_t t, std::size_t e, bool root_done) -> MarkupFault {
        std::size_t k = t + 2;
        if (k >= doc.size() || !name_start(static_cast<unsigned char>(doc[k]))) return at_once(k);
        while (k < doc.size() && name_char(static_cast<unsigned char>(doc[k]))) ++k;
        const std::string_view target = doc.substr(t + 2, k - t - 2);
        if (target != "xml" && equals_nocase(target, "xml")) return at_once(k);
        if (k == doc.size()) return {};
        if (!xml_space(doc[k]) && doc.substr(k, 2) != "?>") return at_once(k);
        if (e == kNone || target != "xml") return {};
        if (t != 0)
            return {{root_done ? "junk after document element" : "XML or text declaration not at start of entity", t}, e};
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
        if (tok.kind == Markup::Comment)
            if (const std::size_t k = doc.find("--", i + 4); k != kNone && k + 2 < doc.size() && doc[k + 2] != '>')
                return at_once(k + 2);
        if (tok.end == kNone || tok.kind == Markup::Other) return {};
        at.pass(tok.kind);
        i = tok.end;
    }
    return {};
}

// The first of the bytes Cs in s at or after i (s.size(): none). Sixteen
// bytes at a time where the processor has the instructions, so s must be
// followed by kPadding readable bytes (texts in the reader's buffer are).
template <char... Cs>
std::size_t find_any(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    for (; i < s.size(); i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        if (const int hit = _mm_movemask_epi8((_mm_cmpeq_epi8(x, _mm_set1_epi8(Cs)) | ...)))
            return std::min(s.size(), i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(hit))));
    }
    return s.size();
#else
    while (i < s.size() && ((s[i] != Cs) && ...)) ++i;
    return i;
#endif
}

// True when doc holds a comment, a CDATA section, an instruction or a
// declaration at or after `from` ('!' and '?' are rare in requests: they are
// what is looked for). doc must be followed by kPadding readable bytes.
bool other_markup(std::string_view doc, std::size_t from) {
    for (std::size_t q = from; (q = find_any<'!', '?'>(doc, q)) < doc.size(); ++q)
        if (q > 0 && doc[q - 1] == '<') return true;
    return false;
}

// Appends character data as XML reads it: references replaced, line breaks
// (CR LF, lone CR) made LF. `raw` lies in the document buffer at `base`;
// `element` is where an undefined entity is reported (expat names the start
// tag for one inside an attribute; kNone: at the reference).
void append_chars(std::string& out, std::string_view raw, bool refs, const char* base,
                  std::size_t element = kNone) {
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
        std::size_t k = i + 1;
        if (ch(k) == '#') {
            ++k;
            const bool hex = ch(k) == 'x';
            if (hex) ++k;
            const std::size_t first = k;
            std::uint32_t v = 0;
            for (; hex ? std::isxdigit(ch(k)) : std::isdigit(ch(k)); ++k) {
                const unsigned d = std::isdigit(ch(k)) ? ch(k) - '0' : (std::tolower(ch(k)) - 'a' + 10);
                v = std::min<std::uint32_t>(v * (hex ? 16 : 10) + d, 0x110000);
            }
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

double parse_double(std::string_view raw) {
    std::string_view s = trim(raw);
    bool plus = false;
    if (!s.empty() && s.front() == '+') {
        plus = true;
        s.remove_prefix(1);
    }
    double d = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (s.empty() || r.ptr != s.data() + s.size() || (plus && s.front() == '-') ||
        (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
        throw ValueError("could not convert string to float: " + quote(raw));
    if (r.ec == std::errc::result_out_of_range) {
        // Python's float() rounds to infinity or zero rather than failing.
        d = std::strtod(std::string(s).c_str(), nullptr);
    }
    return d;
}

int digits(std::string_view s, std::size_t pos, std::size_t n, bool& ok) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + (c - '0');
    }
    return v;
}

// "YYYYMMDDTHH:MM:SS", also "YYYY-MM-DDTHH:MM:SS" and "YYYYMMDDTHHMMSS".
DateTime parse_datetime(std::string_view raw) {
    const std::string_view s = trim(raw);
    bool ok = true;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    std::size_t t = 0;
    if (s.size() >= 8 && s[4] == '-' && s.size() >= 10 && s[7] == '-') {
        y = digits(s, 0, 4, ok), mo = digits(s, 5, 2, ok), d = digits(s, 8, 2, ok);
        t = 10;
    } else if (s.size() >= 8) {
        y = digits(s, 0, 4, ok), mo = digits(s, 4, 2, ok), d = digits(s, 6, 2, ok);
        t = 8;
    } else {
        ok = false;
    }
    if (ok && s.size() == t + 9 && s[t] == 'T' && s[t + 3] == ':' && s[t + 6] == ':') {
        h = digits(s, t + 1, 2, ok), mi = digits(s, t + 4, 2, ok), se = digits(s, t + 7, 2, ok);
    } else if (ok && s.size() == t + 7 && s[t] == 'T') {
        h = digits(s, t + 1, 2, ok), mi = digits(s, t + 3, 2, ok), se = digits(s, t + 5, 2, ok);
    } else {
        ok = false;
    }
    if (ok) {
        using namespace std::chrono;
        const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                                 day{static_cast<unsigned>(d)}};
        ok = ymd.ok() && y >= 1 && h < 24 && mi < 60 && se < 62;
    }
    if (!ok)
        throw ValueError("time data " + quote(raw) + " does not match format '%Y%m%dT%H:%M:%S'");
    return make_datetime(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi,
                         se > 59 ? 59 : se);
}

int b64_index(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

class BinasciiError : public PyError {
public:
    using PyError::PyError;
    std::string class_path() const override { return "binascii.Error"; }
    std::string class_name() const override { return "Error"; }
};

class UnicodeEncodeError : public PyError {
public:
    using PyError::PyError;
    std::string class_path() const override { return "UnicodeEncodeError"; }
    std::string class_name() const override { return "UnicodeEncodeError"; }
};

// base64.decodebytes of the text's ASCII bytes: characters outside the
// alphabet are skipped, a complete pad ends the data.
Binary parse_base64(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        // Python encodes the text as ASCII first: the run of characters it
        // cannot encode, counted in characters.
        std::size_t pos = 0, i = 0;
        char32_t cp = 0;
        for (; (i += decode_utf8(text, i, cp)), cp < 0x80; ++pos) {
        }
        const char32_t bad = cp;
        std::size_t end = pos + 1;
        for (std::size_t n; i < text.size() && (n = decode_utf8(text, i, cp)) && cp >= 0x80; i += n) ++end;
        throw UnicodeEncodeError(
            end == pos + 1 ? "'ascii' codec can't encode character '" + hex_escape(bad) + "' in position " +
                                 std::to_string(pos) + ": ordinal not in range(128)"
                           : "'ascii' codec can't encode characters in position " + std::to_string(pos) + "-" +
                                 std::to_string(end - 1) + ": ordinal not in range(128)");
    }
    Binary out;
    out.bytes.reserve(text.size() * 3 / 4);
    unsigned quad = 0, pads = 0, left = 0;
    for (const char ch : text) {
        if (ch == '=') {
            if (quad >= 2 && quad + ++pads >= 4) return out;
            continue;
        }
        const int v = b64_index(static_cast<unsigned char>(ch));
        if (v < 0) continue;
        pads = 0;
        switch (quad) {
            case 0: quad = 1, left = v; break;
            case 1: quad = 2, out.bytes += static_cast<char>((left << 2) | (v >> 4)), left = v & 0x0F; break;
            case 2: quad = 3, out.bytes += static_cast<char>((left << 4) | (v >> 2)), left = v & 0x03; break;
            default: quad = 0, out.bytes += static_cast<char>((left << 6) | v), left = 0; break;
        }
    }
    if (quad == 1)
        throw BinasciiError("Invalid base64-encoded string: number of data characters (" +
                            std::to_string(out.bytes.size() / 3 * 4 + 1) +
                            ") cannot be 1 more than a multiple of 4");
    if (quad != 0) throw BinasciiError("Incorrect padding");
    return out;
}

// Python's dispatch table of end tags; start tags inside a <value> must name one.
enum class Tag { Other, Boolean, Int, Double, BigDecimal, String, Array, Struct, Base64, DateTime, Value, Params, Fault, MethodName, Nil };

// The name at qname, ended by a zero byte, without a namespace prefix
// ("ex:nil" -> "nil"). A name in the reader's buffer is followed by kPadding
// readable bytes: a short one is read whole at once.
std::string_view local_name(const char* qname) {
#if defined(__SSE2__)
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qname));
    if (const auto ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())))) {
        const auto size = static_cast<unsigned>(std::countr_zero(ends));
        const unsigned colons =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(':')))) & ((1u << size) - 1);
        const unsigned local = colons ? 32 - static_cast<unsigned>(std::countl_zero(colons)) : 0;
        return {qname + local, size - local};
    }
#endif
    const char* local = qname;
    const char* stop = qname;
    for (; *stop; ++stop)
        if (*stop == ':') local = stop + 1;
    return {local, static_cast<std::size_t>(stop - local)};
}

// n is lit (of the same length: the caller switched on it).
template <std::size_t N>
bool is(std::string_view n, const char (&lit)[N]) {
    return std::memcmp(n.data(), lit, N - 1) == 0;
}

Tag tag_of(std::string_view n) {
    // By length, then text: called for every start tag of every request.
    switch (n.size()) {
        case 2:
            if (n[0] == 'i' && (n[1] == '1' || n[1] == '2' || n[1] == '4' || n[1] == '8')) return Tag::Int;
            break;
        case 3:
            if (is(n, "int")) return Tag::Int;
            if (is(n, "nil")) return Tag::Nil;
            break;
        case 4:
            if (is(n, "name")) return Tag::String;
            break;
        case 5:
            if (is(n, "value")) return Tag::Value;
            if (is(n, "array")) return Tag::Array;
            if (is(n, "float")) return Tag::Double;
            if (is(n, "fault")) return Tag::Fault;
            break;
        case 6:
            if (is(n, "string")) return Tag::String;
            if (is(n, "struct")) return Tag::Struct;
            if (is(n, "double")) return Tag::Double;
            if (is(n, "base64")) return Tag::Base64;
            if (is(n, "params")) return Tag::Params;
            break;
        case 7:
            if (is(n, "boolean")) return Tag::Boolean;
            break;
        case 10:
            if (is(n, "methodName")) return Tag::MethodName;
            if (is(n, "bigdecimal")) return Tag::BigDecimal;
            if (is(n, "biginteger")) return Tag::Int;
            break;
        case 16:
            if (is(n, "dateTime.iso8601")) return Tag::DateTime;
            break;
    }
    return Tag::Other;
}

const std::string kIntOverflow = "int exceeds XML-RPC limits";

// What the stack machine has read once the document ends.
enum class DocType { None, Params, Fault, MethodName };

}  // namespace

// The reader's state, kept between documents so that its buffers are reused.
struct DocumentReader::State {
    CodecLimits limits;
    pugi::xml_document doc;
    std::string buf;             // the document as UTF-8, parsed in place
    std::vector<Value> stack;    // values read so far
    std::vector<std::size_t> marks;  // where each open array or struct begins
    std::string_view text;       // character data since the last start tag: in buf, or in data
    std::string data;            // text that had references or line breaks, or came in parts
    bool text_in_data = false;
    bool attributes = true;      // the document may have attributes
    std::vector<Tag> open;       // the tags of the open elements
    std::string method;
    bool named = false;          // a <methodName> was read
    DocType type = DocType::None;
    bool value_open = false;     // a <value> without an element inside (yet)

    std::string_view body;       // the document being read (during load)

    // Parsing in place overwrites delimiters in buf: positions are counted in
    // a fresh decoding of the body.
    [[noreturn]] void fail(const XmlFault& f) const {
        std::string text;
        const Cut cut = decode_document(body, text);
        throw ExpatError(f.what + where(text, f.offset, cut.mark_columns));
    }
    std::size_t offset_of(const char* p) const { return static_cast<std::size_t>(p - buf.data()); }
    // The reader goes no further than the first character XML cannot carry:
    // reaching it (or the end, kNone) there is that fault.
    std::size_t cut_at = kNone;
    void reach(std::size_t offset) const {
        if (cut_at != kNone && offset >= cut_at) [[unlikely]]
            cut_fault(cut_at);
    }
    // The fault of the document's processing instructions and comments,
    // which the reading meets when it passes a node after it.
    MarkupFault markup;
    void passing(pugi::xml_node n) const {
        if (markup.decided == kNone) [[likely]]
            return;
        const char* at = n.type() == pugi::node_element ? n.name() - 1 : n.value();
        if (offset_of(at) > markup.fault.offset) throw markup.fault;
    }

    std::vector<std::string_view> names;  // of the open elements, while reading a plain document

    void reset();
    // Once a document is read: what it left is dropped, and buffers grown
    // past kKeepBytes (or by a document of that size) are given back, so
    // that one large request does not keep its memory for the life of the
    // reader while the usual small ones reuse theirs.
    static constexpr std::size_t kKeepBytes = std::size_t{1} << 20;
    void done() noexcept;
    std::size_t retained_bytes() const noexcept;
    void load(std::string_view body);
    bool read_plain(std::size_t end) noexcept;
    void walk(pugi::xml_node root);
    void add_text(std::string_view raw, bool refs);
    void visit(pugi::xml_node n);
    void start(pugi::xml_node e, const char* qname);
    void start_tag(std::string_view name);
    [[gnu::noinline]] void check_attributes(pugi::xml_node e, const char* qname);
    void end();
    void end_struct();
    void read(std::string_view body);
    [[noreturn]] void throw_fault() const;
};


void DocumentReader::State::load(std::string_view document) {
    body = document;
    if (body.size() > limits.max_body)
        throw ResponseError("document of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
                            std::to_string(limits.max_body) + " bytes");
    const Cut cut = decode_document(body, buf);
    cut_at = cut.at;
    // Parsing a fragment in place spends the last byte as its terminator.
    const std::size_t end = buf.size();
    buf += ' ';
    // Padding past the parsed text, so that texts in it can be read sixteen
    // bytes at a time.
    buf.append(kPadding, '\0');
    const std::string_view document_text(buf.data(), end);
    // An attribute needs '=': without one past the XML declaration, no
    // element is asked for its attributes.
    const std::size_t decl_end = document_text.starts_with("<?xml") ? document_text.find("?>") : 0;
    attributes = decl_end == kNone || document_text.find('=', decl_end) != kNone;
    const bool marked = other_markup(document_text, decl_end == kNone ? 0 : decl_end);
    const XmlFault bad{cut.partial ? "partial character" : "not well-formed (invalid token)", cut.at};
    // A fault of the instructions or comments stands unless a character XML
    // cannot carry comes first; the tree is read up to where it lies.
    markup = markup_fault(document_text, cut.enc, marked);
    if (markup.decided != kNone && cut.at < markup.decided) markup = {};
    // An encoding name refused stands once the declaration naming it is read
    // whole, unless that declaration has a fault of its own.
    if ((cut.refused || cut.expat_refuses || cut.switched != kNone) && decl_end != kNone && cut.at >= decl_end + 2 &&
        (markup.decided == kNone || markup.fault.offset >= decl_end + 2)) [[unlikely]] {
        if (cut.refused) throw *cut.refused;
        if (cut.expat_refuses) fail({"unknown encoding", cut.name_at});
        throw ExpatError("not well-formed (invalid token)" + where(body, cut.switched, 0, true));
    }
    // Escapes and line breaks are left as they stand, so that every text
    // keeps its place in buf; append_chars reads them.
    // Parsed as a fragment, so that text around the document element stays
    // in the tree and is refused below, where expat would.
    constexpr unsigned base = (pugi::parse_default | pugi::parse_fragment) & ~(pugi::parse_escapes | pugi::parse_eol);
    // White space beside a comment, a CDATA section or an instruction is
    // text like any other; without them, a text of white space alone
    // matters only as an element's one child.
    const unsigned opts = base | (marked ? pugi::parse_ws_pcdata : pugi::parse_ws_pcdata_single);
    // The usual document, plain elements and text only, is read without
    // building a tree. Anything else, and any document that fails, is read
    // again from the start by the general parser, for its values or its
    // failure.
    reset();
    if (cut.at == kNone && markup.decided == kNone && !marked && !limits.general_parser_only &&
        read_plain(end))
        return;
    reset();
    const auto res = doc.load_buffer_inplace(buf.data(), end + 1, opts, pugi::encoding_utf8);
    try {
        // Expat stops at the first fault: the cut, unless the tree broke first.
        if (!res) {
            // Parsing in place overwrote the text: read a fresh decoding.
            std::string text;
            decode_document(body, text);
            XmlFault f = structural_fault(text, res.status, static_cast<std::size_t>(res.offset));
            if (f.what.empty()) {  // pugixml's own words
                f = {res.description(), static_cast<std::size_t>(res.offset)};
                if (!f.what.empty()) f.what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(f.what[0])));
            }
            // Each stands from where it was found: pugixml finds a token left
            // open only at its end.
            throw std::max(f.offset, static_cast<std::size_t>(res.offset)) < markup.decided ? f : markup.fault;
        }
        bool seen = false;  // the document element
        for (auto n = doc.first_child(); n; n = n.next_sibling()) {
            passing(n);
            if (n.type() == pugi::node_element) {
                if (seen) throw XmlFault{"junk after document element", offset_of(n.name()) - 1};
                walk(n);
                seen = true;
            } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
                const std::string_view t = n.value();
                const std::size_t k = n.type() == pugi::node_cdata ? 0 : t.find_first_not_of(" \t\r\n");
                if (k != kNone)
                    throw XmlFault{seen ? "junk after document element" : "syntax error", offset_of(t.data()) + k};
            }
        }
        if (markup.decided != kNone) throw markup.fault;
        if (!seen) throw XmlFault{"no element found", end};
        reach(end);
    } catch (const XmlFault& f) {
        fail(f.offset >= cut.at ? bad : f);
    }
}

namespace {

// Bytes of the names a plain document uses: 1 may start a name, 2 may follow.
constexpr auto kPlainName = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = 3;
    t['_'] = t[':'] = 3;
    for (int c = '0'; c <= '9'; ++c) t[c] = 2;
    t['-'] = t['.'] = 2;
    return t;
}();
inline bool plain_name_start(char c) { return kPlainName[static_cast<unsigned char>(c)] & 1; }
// One past the name characters from p on (at most end).
inline const char* name_end(const char* p, const char* end) {
    while (p < end && (kPlainName[static_cast<unsigned char>(*p)] & 2)) ++p;
    return p;
}

}  // namespace

void DocumentReader::State::reset() {
    stack.clear();
    marks.clear();
    open.clear();
    text = {};
    text_in_data = false;
    method.clear();
    named = false;
    type = DocType::None;
    value_open = false;
}

// Reads buf[0, end) as a plain document: an optional XML declaration, then
// one element holding elements and character data, with nothing but white
// space around it. Names are ASCII, tags carry no attributes and no white
// space, and there are no comments, processing instructions, CDATA sections
// or document types. Character data is handed on where the general parser
// keeps it: white space only when it is the single child of its element.
// The reader sees start tags, texts and end tags in document order, as the
// walk of the general parser's tree hands them on. False, with the reader
// in any state, for a document that is not plain or that fails.
bool DocumentReader::State::read_plain(std::size_t size) noexcept try {
    names.clear();
    const char* const begin = buf.data();
    const char* const stop = begin + size;
    const char* p = begin;
    const std::string_view whole(begin, size);
    if (whole.starts_with("<?xml") && size > 5 && xml_space(begin[5])) {
        const std::size_t close = whole.find("?>", 6);
        if (close == kNone) return false;
        p = begin + close + 2;
    }
    bool root_done = false;
    bool childless = false;  // the open element has no child yet
    while (p < stop) {
        // The text before the next tag; buf has padding past the document
        // for the sixteen-byte reads.
        const char* const lt = begin + find_any<'<'>(whole, static_cast<std::size_t>(p - begin));
        if (lt > p) {
            bool blank = true;
            for (const char* q = p; q < lt && blank; ++q) blank = xml_space(*q);
            if (names.empty()) {
                if (!blank) return false;  // text beside the document element
            } else if (!blank || (childless && lt + 1 < stop && lt[1] == '/')) {
                // white space only when alone in its element
                add_text(std::string_view(p, static_cast<std::size_t>(lt - p)), true);
                childless = false;
            }
        }
        if (lt == stop) break;
        p = lt + 1;
        if (p == stop) return false;
        if (*p == '/') {  // an end tag, naming the open element exactly
            const char* k = name_end(p + 1, stop);
            const std::string_view name(p + 1, static_cast<std::size_t>(k - p - 1));
            if (k == stop || *k != '>' || names.empty() || names.back() != name) return false;
            end();
            names.pop_back();
            root_done = names.empty();
            childless = false;
            p = k + 1;
            continue;
        }
        if (root_done || !plain_name_start(*p)) return false;
        const char* k = name_end(p + 1, stop);
        if (k == stop) return false;
        const std::string_view name(p, static_cast<std::size_t>(k - p));
        const std::size_t colon = name.rfind(':');
        start_tag(colon == kNone ? name : name.substr(colon + 1));
        if (*k == '>') {
            names.push_back(name);
            childless = true;
            p = k + 1;
        } else if (*k == '/' && k + 1 < stop && k[1] == '>') {
            end();
            root_done = names.empty();
            childless = false;
            p = k + 2;
        } else {
            return false;
        }
    }
    return root_done && names.empty();
} catch (...) {
    return false;
}

namespace {

// Hands the reader the nodes below an element in document order (pugixml
// walks the tree, iteratively, so nesting costs no stack); an element ends
// when a node at its depth or above comes, or when the walk is done. With
// `faulty_markup`, a node past a faulty instruction or comment meets its
// fault.
template <bool faulty_markup>
class Walker final : public pugi::xml_tree_walker {
public:
    explicit Walker(DocumentReader::State& s) : s_(s) {}
    bool for_each(pugi::xml_node& n) override {
        // The element walked from is open at 0, a node at depth d sits below
        // the element open at d.
        const auto below = static_cast<std::size_t>(depth()) + 1;
        while (s_.open.size() > below) s_.end();
        if constexpr (faulty_markup) s_.passing(n);
        s_.visit(n);
        return true;
    }

private:
    DocumentReader::State& s_;
};

}  // namespace

void DocumentReader::State::walk(pugi::xml_node root) {
    visit(root);
    if (markup.decided == kNone) {
        Walker<false> walker(*this);
        root.traverse(walker);
    } else {
        Walker<true> walker(*this);
        root.traverse(walker);
    }
    while (!open.empty()) end();
}

void DocumentReader::State::visit(pugi::xml_node n) {
    switch (n.type()) {
        case pugi::node_element: {
            const char* name = n.name();
            reach(offset_of(name) - 1);
            start(n, name);
            break;
        }
        case pugi::node_pcdata:
        case pugi::node_cdata: {
            const std::string_view text = n.value();
            reach(offset_of(text.data()) + text.size() - (text.empty() ? 0 : 1));
            add_text(text, n.type() == pugi::node_pcdata);
            break;
        }
        default: break;
    }
}

void DocumentReader::State::add_text(std::string_view raw, bool refs) {
    // The usual text, one run without references or line breaks, is read
    // where it lies.
    if (text.empty() && (refs ? find_any<'\r', '&', ']'>(raw, 0) : find_any<'\r'>(raw, 0)) == raw.size()) {
        text = raw;
        return;
    }
    if (!text_in_data) {
        data.assign(text);
        text_in_data = true;
    }
    append_chars(data, raw, refs, buf.data());
    text = data;
}

void DocumentReader::State::check_attributes(pugi::xml_node e, const char* qname) {
    std::string scratch;  // read for their faults only
    const std::size_t element = offset_of(qname) - 1;
    // The tag is read whole first, for its tokens: '<' may not stand in a
    // value, a reference must be one.
    const std::string invalid = "not well-formed (invalid token)";
    for (auto a = e.first_attribute(); a; a = a.next_attribute()) {
        const std::string_view v = a.value();
        const std::size_t lt = v.find('<');
        try {
            append_chars(scratch, v.substr(0, lt), true, buf.data(), element);
        } catch (const XmlFault& ref) {
            if (ref.what == invalid) {
                reach(ref.offset);
                throw;
            }
        }
        if (lt != kNone) {
            reach(offset_of(v.data()) + lt);
            throw XmlFault{invalid, offset_of(v.data()) + lt};
        }
    }
    // Then each attribute: its name must be new, its value's references
    // must stand for characters.
    std::unordered_set<std::string_view> names;
    for (auto a = e.first_attribute(); a; a = a.next_attribute()) {
        if (!names.insert(a.name()).second) {
            reach(offset_of(a.name()));
            throw XmlFault{"duplicate attribute", offset_of(a.name())};
        }
        const std::string_view v = a.value();
        reach(offset_of(v.data()) + v.size());  // the closing quote
        append_chars(scratch, v, true, buf.data(), element);
    }
}

void DocumentReader::State::start(pugi::xml_node e, const char* qname) {
    if (attributes && e.first_attribute()) check_attributes(e, qname);
    start_tag(local_name(qname));
}

// name: without its namespace prefix.
void DocumentReader::State::start_tag(std::string_view name) {
    const Tag tag = tag_of(name);
    if (tag == Tag::Array || tag == Tag::Struct || tag == Tag::Value) {
        if (marks.size() >= static_cast<std::size_t>(std::max(limits.max_depth, 0))) too_deep(limits.max_depth);
        if (tag != Tag::Value) marks.push_back(stack.size());
    }
    open.push_back(tag);
    text = {};
    text_in_data = false;
    if (value_open && tag == Tag::Other) unknown_tag(name);
    value_open = tag == Tag::Value;
}

void DocumentReader::State::end() {
    // Python looks the end tag up whole, then without its prefix: no tag it
    // knows has a prefix, so that is the start tag's.
    const Tag tag = open.back();
    open.pop_back();
    switch (tag) {
        case Tag::Other: return;
        case Tag::Boolean:
            if (text == "0") stack.emplace_back(false);
            else if (text == "1") stack.emplace_back(true);
            else throw TypeError("bad boolean value");
            break;
        case Tag::Int: stack.emplace_back(static_cast<long long>(int_of_text(text, kIntOverflow))); break;
        case Tag::Double: stack.emplace_back(parse_double(text)); return;
        case Tag::BigDecimal: throw TypeError("cannot marshal <class 'decimal.Decimal'> objects");
        case Tag::String: stack.emplace_back(text); break;
        case Tag::Array: {
            const std::size_t mark = marks.back();
            marks.pop_back();
            Array items(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(mark)),
                        std::make_move_iterator(stack.end()));
            stack.resize(mark);
            stack.emplace_back(std::move(items));
            break;
        }
        case Tag::Struct: end_struct(); break;
        case Tag::Base64: stack.emplace_back(parse_base64(text)); break;
        case Tag::DateTime: stack.emplace_back(parse_datetime(text)); return;
        case Tag::Value:
            if (value_open) stack.emplace_back(text);
            break;
        case Tag::Params: type = DocType::Params; return;
        case Tag::Fault: type = DocType::Fault; return;
        case Tag::MethodName:
            method = text;
            named = true;
            type = DocType::MethodName;
            return;
        case Tag::Nil: stack.emplace_back(); break;
    }
    value_open = false;
}

void DocumentReader::State::end_struct() {
    const std::size_t mark = marks.back();
    marks.pop_back();
    Struct::Items items;
    items.reserve((stack.size() - mark) / 2);
    // Name, value, name, value ...: a dict built from the pairs.
    for (std::size_t i = mark; i < stack.size(); i += 2) {
        if (i + 1 >= stack.size()) throw IndexError("list index out of range");
        Value& key = stack[i];
        switch (key.kind()) {
            case Kind::String: break;
            case Kind::Array: throw TypeError("unhashable type: 'list'");
            case Kind::Struct: throw TypeError("unhashable type: 'dict'");
            case Kind::DateTime: throw TypeError("unhashable type: 'DateTime'");
            default: throw TypeError("dictionary key must be string");
        }
        // The name is moved straight into its member: the stack's value is
        // not const, only the accessor's view of it is, and it is dropped
        // below. (Moving it out by value moves it twice.)
        items.emplace_back(std::move(const_cast<std::string&>(std::as_const(key).as_string())), std::move(stack[i + 1]));
    }
    stack.resize(mark);
    stack.emplace_back(Struct(std::move(items)));
}

void DocumentReader::State::read(std::string_view body) {
    load(body);
    if (type == DocType::None || !marks.empty()) throw ResponseError("");
}

void DocumentReader::State::throw_fault() const {
    if (!stack.empty() && stack.front().is_struct() && stack.front().as_struct().size() == 2) {
        const Value& code = stack.front().as_struct().get("faultCode");
        const Value& text = stack.front().as_struct().get("faultString");
        if (code.is_integral() && text.is_string()) throw Fault(static_cast<int>(code.as_int()), text.as_string());
    }
    throw ResponseError("fault without faultCode and faultString");
}

std::size_t DocumentReader::State::retained_bytes() const noexcept {
    return buf.capacity() + data.capacity() + method.capacity() + stack.capacity() * sizeof(Value) +
           marks.capacity() * sizeof(std::size_t) + open.capacity() * sizeof(Tag) +
           names.capacity() * sizeof(std::string_view);
}

void DocumentReader::State::done() noexcept {
    stack.clear();
    // Handing the freed pages back to the system is the program's choice
    // (the server does it once a large request is answered).
    if (body.size() <= kKeepBytes && retained_bytes() <= kKeepBytes) [[likely]] return;
    // Swapped with empty ones: clear() and shrink_to_fit() may keep storage.
    std::string().swap(buf);
    std::string().swap(data);
    std::string().swap(method);
    std::vector<Value>().swap(stack);
    std::vector<std::size_t>().swap(marks);
    std::vector<Tag>().swap(open);
    std::vector<std::string_view>().swap(names);
    text = {};
    text_in_data = false;
    body = {};
    doc.reset();
}

std::size_t DocumentReader::retained_bytes() const { return state_->retained_bytes(); }

DocumentReader::DocumentReader(CodecLimits limits) : state_(std::make_unique<State>()) { state_->limits = limits; }
DocumentReader::~DocumentReader() = default;

namespace {
// Ends every reading of a document, by return or by throw.
struct Done {
    DocumentReader::State& s;
    ~Done() { s.done(); }
};
}  // namespace

MethodCall DocumentReader::method_call(std::string_view body) {
    State& s = *state_;
    const Done done{s};
    s.read(body);
    if (s.type == DocType::Fault) s.throw_fault();
    // A call without <methodName> names no method, as Python's server says.
    if (!s.named)
        throw PyError("method \"None\" is not supported");
    MethodCall call;
    call.method = s.method;
    call.params.assign(std::make_move_iterator(s.stack.begin()), std::make_move_iterator(s.stack.end()));
    return call;
}

Value DocumentReader::response(std::string_view body) {
    State& s = *state_;
    const Done done{s};
    s.read(body);
    if (s.type == DocType::Fault) s.throw_fault();
    if (s.stack.size() != 1) throw ResponseError("response must hold exactly one value");
    return std::move(s.stack.front());
}


void append_value(std::string& out, const Value& v) { append_value_impl(out, v); }

MethodCall parse_method_call(std::string_view body, const CodecLimits& limits) {
    return DocumentReader(limits).method_call(body);
}

Value parse_response(std::string_view body, const CodecLimits& limits) {
    return DocumentReader(limits).response(body);
}

std::string write_response(const Value& v) {
    std::string out;
    out.reserve(256);
    out += kHeader;
    out += "<methodResponse>\n<params>\n<param>\n";
    append_value_impl(out, v);
    out += "</param>\n</params>\n</methodResponse>\n";
    return out;
}

std::string write_fault(int code, const std::string& text) {
    std::string out;
    out.reserve(320 + text.size());
    out += kHeader;
    out += "<methodResponse>\n<fault>\n<value><struct>\n<member>\n<name>faultCode</name>\n";
    append_int(out, code);
    out += "</member>\n<member>\n<name>faultString</name>\n<value><string>";
    append_escaped(out, text, false);
    out += "</string></value>\n</member>\n</struct></value>\n</fault>\n</methodResponse>\n";
    return out;
}

std::string write_method_call(const std::string& method, const Array& params) {
    std::string out;
    out.reserve(256);
    out += kHeader;
    out += "<methodCall>\n<methodName>";
    append_escaped(out, method, true);
    out += "</methodName>\n<params>\n";
    for (const auto& p : params) {
        out += "<param>\n";
        append_value_impl(out, p);
        out += "</param>\n";
    }
    out += "</params>\n</methodCall>\n";
    return out;
}

}  // namespace rpc
