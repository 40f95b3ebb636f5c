/*
 * Turns values into the text Python prints for them, reads decimal integers back, fills %s
 * templates and changes the case of UTF-8 text. The plain and literal forms share the work: each
 * hands the other the kinds it does not treat itself, and containers recurse through the literal
 * form. Quoted text of every sort, struct keys and error messages included, goes through one
 * escaping routine, which scans the text once to see whether it can be copied whole. Floats,
 * durations and date-times are split into whole-number parts first and then laid out by hand.
 * Nothing is remembered between calls, so they may come in any order.
 */
#include "rpc/pyfmt.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "rpc/errors.h"
#include "rpc/utf8.h"

namespace rpc {

namespace {

// Decodes one code point; an invalid byte decodes as U+DC80+byte.
char32_t next_cp(std::string_view s, std::size_t& i) {
    char32_t cp;
    const std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) return static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(s[i++]));
    i += n;
    return cp;
}


std::string datetime_literal(const DateTime& dt) {
    using namespace std::chrono;
    // Rounding down, not towards zero, keeps the time of day from going negative for moments
    // before 1970.
    const auto day = floor<days>(dt.t);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> hms{dt.t - day};
    std::string out = "datetime.datetime(" + std::to_string(int(ymd.year())) + ", " +
                      std::to_string(unsigned(ymd.month())) + ", " +
                      std::to_string(unsigned(ymd.day())) + ", " + std::to_string(hms.hours().count()) +
                      ", " + std::to_string(hms.minutes().count());
    const auto s = hms.seconds().count();
    const auto us = hms.subseconds().count();
    // The arguments are positional, so seconds must be written, even as 0, when microseconds
    // follow: 12:30:00.000005 ends in "12, 30, 0, 5)", while 12:30:00 ends in "12, 30)".
    if (s || us) out += ", " + std::to_string(s);
    if (us) out += ", " + std::to_string(us);
    return out + ")";
}

std::string duration_literal(Duration d) {
    // datetime.timedelta(days=.., seconds=.., microseconds=..), zero parts left out.
    using namespace std::chrono;
    const auto total = d.count();
    const std::int64_t per_day = 86400LL * 1000000LL;
    // Division truncates towards zero, but Python keeps seconds and microseconds non-negative and
    // lets only the days go below zero. For -1 microsecond the quotient is 0 and the rest -1; the
    // correction gives -1 day and 86399999999, printed as days=-1, seconds=86399,
    // microseconds=999999.
    std::int64_t days_ = total / per_day;
    std::int64_t rest = total % per_day;
    if (rest < 0) {
        rest += per_day;
        --days_;
    }
    const std::int64_t secs = rest / 1000000, us = rest % 1000000;
    std::vector<std::string> parts;
    if (days_) parts.push_back("days=" + std::to_string(days_));
    if (secs) parts.push_back("seconds=" + std::to_string(secs));
    if (us) parts.push_back("microseconds=" + std::to_string(us));
    if (parts.empty()) return "datetime.timedelta(0)";
    return "datetime.timedelta(" + join(parts, ", ") + ")";
}

std::string binary_literal(const Binary& b) {
    std::string out = "b'";
    static const char* hex = "0123456789abcdef";
    // Reading each byte as unsigned keeps 0x80 and above positive, which both the range test and
    // the index into hex rely on.
    for (unsigned char c : b.bytes) {
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

}  // namespace

// The lead byte holds the length mark and the top bits, each following byte six more bits: U+20AC
// becomes E2 82 AC. The code point is not checked, so a surrogate would come out as three bytes;
// append_quoted keeps surrogates away by escaping what is not printable.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_printable(char32_t cp) {
    // The blank is itself a space separator, so it has to be accepted before the category test,
    // which would refuse it.
    if (cp == 0x20) return true;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    // Unassigned code points count as not printable, so the answer for recently added characters
    // depends on the Unicode data of the ICU library in use.
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        default:
            return true;
    }
}

namespace {

// True when every byte is printable ASCII other than the quote and the
// backslash: the text then stands in its literal unchanged.
// What a text holds that its literal form cares about.
enum : unsigned { kSingle = 1, kDouble = 2, kSpecial = 4 };  // ', ", a byte that is not plain ASCII or a backslash

// Built at compile time, one class for each byte value. Control characters, tab and newline among
// them, 0x7F, the backslash and all bytes from 0x80 up are special; the two quotes have bits of
// their own because they need escaping only when chosen as the delimiter.
constexpr auto kQuoteClass = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c)
        if (c < 0x20 || c >= 0x7f || c == '\\') t[c] = kSpecial;
    t['\''] = kSingle;
    t['"'] = kDouble;
    return t;
}();

// The classes of the bytes of s, or-ed: one pass over the text.
unsigned quote_classes(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    unsigned acc = 0;
    // Four bytes are looked up in each round, and the loop after it takes the zero to three left
    // over. Writing the bound as i + 4 <= n avoids n - 4, which would wrap around for texts
    // shorter than four bytes.
    for (; i + 4 <= n; i += 4)
        acc |= kQuoteClass[p[i]] | kQuoteClass[p[i + 1]] | kQuoteClass[p[i + 2]] | kQuoteClass[p[i + 3]];
    for (; i < n; ++i) acc |= kQuoteClass[p[i]];
    return acc;
}

bool all_ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_quoted(out, s);
    return out;
}

void append_quoted(std::string& out, std::string_view s) {
    const unsigned classes = quote_classes(s);
    const bool has_single = classes & kSingle, has_double = classes & kDouble;
    // Double quotes are used only if that saves escaping: it's is put in double quotes, but a text
    // with both kinds gets single quotes, with its single quotes escaped.
    const char q = (has_single && !has_double) ? '"' : '\'';
    out += q;
    // No byte to escape: no special one, and the quote chosen is not in it.
    if (!(classes & kSpecial) && !(q == '\'' ? has_single : has_double)) {
        out += s;
        out += q;
        return;
    }
    static const char* hex = "0123456789abcdef";
    for (std::size_t i = 0; i < s.size();) {
        const char32_t cp = next_cp(s, i);
        // Only the quote chosen as delimiter is escaped; the other kind falls through to the plain
        // ASCII branch.
        if (cp == static_cast<char32_t>(q) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0x80 && cp >= 0x20 && cp < 0x7f) {
            out += static_cast<char>(cp);
        } else if (!is_printable(cp)) {
            int digits;
            if (cp < 0x100) {
                out += "\\x";
                digits = 2;
            } else if (cp < 0x10000) {
                out += "\\u";
                digits = 4;
            } else {
                out += "\\U";
                digits = 8;
            }
            // Writes the hex digits from the highest down, four bits at a time, leading zeros
            // included, since each escape form has a fixed length.
            for (int k = digits - 1; k >= 0; --k) out += hex[(cp >> (4 * k)) & 15];
        } else {
            append_utf8(out, cp);
        }
    }
    out += q;
}

std::int64_t int_of_text(std::string_view text, const std::string& overflow_text) {
    std::string_view s = text;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    bool neg = false;
    // One sign is taken off here. What remains is parsed as an unsigned number, for which
    // from_chars accepts no sign, so "--5" and "+-5" are refused as invalid.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    std::uint64_t mag = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
    // On overflow from_chars still moves its pointer past all the digits. An overlong number
    // followed by other characters is therefore reported as invalid, not as too large. Empty text,
    // or a sign alone, also fails here.
    const bool all_digits = !s.empty() && r.ptr == s.data() + s.size();
    if (!all_digits) throw ValueError("invalid literal for int() with base 10: " + quote(text));
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
    // sign. The error code must be tested as well, because from_chars leaves mag at 0 when the
    // number exceeds 64 unsigned bits.
    if (r.ec == std::errc::result_out_of_range || mag > max + (neg ? 1 : 0)) throw OverflowError(overflow_text);
    // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is returned
    // directly.
    if (neg) return mag == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
    return static_cast<std::int64_t>(mag);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before every item but the first, so an empty list gives an empty
        // text, which the tuple and list forms rely on for "()" and "[]".
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

std::string tuple_literal(const std::vector<std::string>& items) {
    if (items.size() == 1) return "(" + items[0] + ",)";
    return "(" + join(items, ", ") + ")";
}

std::string list_literal(const std::vector<std::string>& items) { return "[" + join(items, ", ") + "]"; }

std::string format_float(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double. The
    // scientific form is requested so that digits and exponent can be separated and laid out again
    // by Python's rules.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]d[.ddd]e[+-]XX
    const auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    const int exp = std::stoi(sci.substr(epos + 1));
    bool neg = false;
    if (!mant.empty() && mant[0] == '-') {
        neg = true;
        mant.erase(0, 1);
    }
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    // Exponents from -4 to 15 use positional notation. With digits "1", exponent -4 gives point -3
    // and "0.0001"; exponent 2 gives point 3 and "100.0". Digits "12345" with exponent 2 are split
    // after three, giving "123.45". Zero has exponent 0 and gives "0.0".
    if (exp >= -4 && exp < 16) {
        const int point = exp + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (point >= static_cast<int>(digits.size())) {
            out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
                   digits.substr(static_cast<std::size_t>(point));
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char eb[16];
        // The exponent has a sign and at least two digits, as in 1e-05 and 1e+16; a third appears
        // when needed.
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += eb;
    }
    return out;
}

std::string format_duration(Duration d) {
    const std::int64_t total = d.count();
    const std::int64_t per_day = 86400LL * 1000000LL;
    // The same rounding down of days as in duration_literal, so that the clock part is never
    // negative.
    std::int64_t days_ = total / per_day;
    std::int64_t rest = total % per_day;
    if (rest < 0) {
        rest += per_day;
        --days_;
    }
    const std::int64_t secs = rest / 1000000, us = rest % 1000000;
    char buf[64];
    std::string out;
    if (days_) {
        out = std::to_string(days_) + (days_ == 1 || days_ == -1 ? " day, " : " days, ");
    }
    // Hours are not padded, minutes and seconds are: 90061 seconds give "1 day, 1:01:01".
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                  static_cast<long long>((secs / 60) % 60), static_cast<long long>(secs % 60));
    out += buf;
    if (us) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
        out += buf;
    }
    return out;
}

namespace {

// The text strftime gives for a pattern of %Y (years 1000 to 9999), %m, %d,
// %H, %M, %S and characters other than '%', written without it; false for any
// other pattern, or one that comes near strftime's length limit, which is
// left to strftime.
bool format_numeric(const std::tm& tm, const char* pattern, std::string& out) {
    char buf[256];
    std::size_t n = 0;
    for (const char* p = pattern; *p; ++p) {
        // Leaves room for the widest field, four digits, before anything is written. Giving up
        // here is harmless, as the caller then formats the whole pattern with strftime.
        if (n + 4 >= sizeof buf) return false;
        if (*p != '%') {
            buf[n++] = *p;
            continue;
        }
        int v, width = 2;
        // For a '%' at the end of the pattern, p[1] is the terminating zero, which lands in the
        // default case and is left to strftime.
        switch (p[1]) {
            case 'Y':
                v = tm.tm_year + 1900;
                if (v < 1000 || v > 9999) return false;
                width = 4;
                break;
            case 'm': v = tm.tm_mon + 1; break;
            case 'd': v = tm.tm_mday; break;
            case 'H': v = tm.tm_hour; break;
            case 'M': v = tm.tm_min; break;
            case 'S': v = tm.tm_sec; break;
            default: return false;
        }
        ++p;
        // Digits are filled in from the right, which pads with zeros: month 3 at width 2 becomes
        // "03".
        for (int i = width - 1; i >= 0; --i, v /= 10) buf[n + i] = static_cast<char>('0' + v % 10);
        n += width;
    }
    out.assign(buf, n);
    return true;
}

}  // namespace

std::string format_datetime(const DateTime& dt, const char* pattern) {
    using namespace std::chrono;
    const auto day = floor<days>(dt.t);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> hms{dt.t - day};
    std::tm tm{};
    tm.tm_year = int(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(unsigned(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(unsigned(ymd.day()));
    tm.tm_hour = static_cast<int>(hms.hours().count());
    tm.tm_min = static_cast<int>(hms.minutes().count());
    tm.tm_sec = static_cast<int>(hms.seconds().count());
    // Weekday and day of the year are not used by format_numeric, but strftime needs them for
    // patterns such as %a and %j.
    tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    tm.tm_yday = static_cast<int>((day - local_days{ymd.year() / January / 1}).count());
    tm.tm_isdst = -1;
    std::string numeric;
    if (format_numeric(tm, pattern, numeric)) return numeric;
    char buf[256];
    // strftime returns 0 when the result does not fit into the buffer, and the returned text is
    // then empty.
    const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::string plain(const Value& v) {
    switch (v.kind()) {
        case Kind::Nil: return "None";
        case Kind::Bool: return v.as_bool() ? "True" : "False";
        case Kind::Int: return std::to_string(v.as_int());
        case Kind::Double: return format_float(v.as_double());
        case Kind::String: return v.as_string();
        case Kind::DateTime: {
            std::string out = format_datetime(v.as_datetime(), "%Y-%m-%d %H:%M:%S");
            // The remainder is negative for moments before 1970. Adding a full second matches the
            // rounding down in format_datetime: a quarter of a second before the epoch has
            // -250000, shown as 23:59:59.750000.
            const auto us = (v.as_datetime().t.time_since_epoch() % std::chrono::seconds(1)).count();
            const auto usp = us < 0 ? us + 1000000 : us;
            if (usp) {
                char buf[16];
                std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(usp));
                out += buf;
            }
            return out;
        }
        case Kind::Duration: return format_duration(v.as_duration());
        // Binary, arrays and structs go to literal, whose own default case comes back here. The
        // two switches must cover every kind between them; a kind treated by neither would recurse
        // without end.
        default: return literal(v);
    }
}

std::string literal(const Value& v) {
    switch (v.kind()) {
        case Kind::String: return quote(v.as_string());
        case Kind::Array: {
            std::vector<std::string> items;
            for (const auto& i : v.as_array()) items.push_back(literal(i));
            return list_literal(items);
        }
        case Kind::Struct: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, val] : v.as_struct()) {
                if (!first) out += ", ";
                first = false;
                out += quote(k) + ": " + literal(val);
            }
            return out + "}";
        }
        case Kind::DateTime: return datetime_literal(v.as_datetime());
        case Kind::Duration: return duration_literal(v.as_duration());
        case Kind::Binary: return binary_literal(v.as_binary());
        default: return plain(v);
    }
}

namespace {

// The argument type is a template parameter so that strings and string views share this one loop
// without being copied first.
template <class Arg>
void fill_from(std::string& out, std::string_view tmpl, const Arg* args, std::size_t count) {
    std::size_t room = out.size() + tmpl.size();
    for (std::size_t i = 0; i < count; ++i) room += args[i].size();
    // Reserving may move the buffer of out, so no argument or template may be a view into out
    // itself.
    out.reserve(room);
    std::size_t next = 0;
    std::size_t i = 0;
    for (;;) {
        const std::size_t pct = tmpl.find('%', i);
        if (pct == std::string_view::npos || pct + 1 >= tmpl.size()) {
            out += tmpl.substr(i);  // the rest, a trailing '%' included
            return;
        }
        out += tmpl.substr(i, pct - i);
        // Once the arguments are used up, %s falls to the last branch and stays as written: "%s of
        // %s" with only "a" gives "a of %s". A later "%%" still becomes a single '%'.
        if (tmpl[pct + 1] == 's' && next < count) {
            out += args[next++];
            i = pct + 2;
        } else if (tmpl[pct + 1] == '%') {
            out += '%';
            i = pct + 2;
        } else {
            // Only the '%' is copied and the scan resumes right after it, so the next character is
            // treated as ordinary template text: "%d" comes out unchanged.
            out += '%';
            i = pct + 1;
        }
    }
}

}  // namespace

std::string fill(std::string_view tmpl, const std::vector<std::string>& args) {
    std::string out;
    fill_from(out, tmpl, args.data(), args.size());
    return out;
}

std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
    std::string out;
    fill_from(out, tmpl, args.begin(), args.size());
    return out;
}

void fill_into(std::string& out, std::string_view tmpl, std::initializer_list<std::string_view> args) {
    fill_from(out, tmpl, args.begin(), args.size());
}

std::string bare_type_name(Kind k) {
    switch (k) {
        case Kind::Nil: return "NoneType";
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Double: return "float";
        case Kind::String: return "str";
        case Kind::DateTime: return "datetime.datetime";
        case Kind::Binary: return "bytes";
        case Kind::Array: return "list";
        case Kind::Struct: return "dict";
        case Kind::Duration: return "datetime.timedelta";
    }
    // Reached only by a value that matches none of the kinds above.
    return "object";
}

std::string type_name(Kind k) { return "<class '" + bare_type_name(k) + "'>"; }

std::string to_upper(std::string_view utf8) {
    if (all_ascii(utf8)) {  // the same result as below, without the round trip through UTF-16
        std::string out(utf8);
        // Upper and lower case ASCII letters differ only in bit 0x20, so flipping it turns 'a'
        // (0x61) into 'A' (0x41).
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c ^ 0x20);
        return out;
    }
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The root locale keeps the result independent of the machine's settings; under a Turkish
    // locale, for instance, 'i' would become a dotted capital.
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string to_lower(std::string_view utf8) {
    if (all_ascii(utf8)) {  // the same result as below, without the round trip through UTF-16
        std::string out(utf8);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c ^ 0x20);
        return out;
    }
    // The text can change length in bytes, so it is converted as a whole and not in place. ICU
    // replaces malformed UTF-8 with U+FFFD, so such bytes do not survive this path.
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The message is the key in its quoted form, as Python shows a KeyError.
KeyError::KeyError(const std::string& key) : PyError(quote(key)) {}

std::string Fault::text_form() const { return quote(text_); }

Fault to_fault(const std::exception& e) {
    // A Fault is copied out unchanged. Any other exception is wrapped in a new one whose text
    // names its class, as in "<class 'LookupError'>:unknown encoding: x"; exceptions that are not
    // PyError are all labelled Exception.
    if (auto f = dynamic_cast<const Fault*>(&e)) return *f;
    if (auto p = dynamic_cast<const PyError*>(&e))
        return Fault(1, "<class '" + p->class_path() + "'>:" + p->text());
    return Fault(1, std::string("<class 'Exception'>:") + e.what());
}

}  // namespace rpc
