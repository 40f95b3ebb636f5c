// The writer: documents byte for byte as Python's xmlrpc.client writes them
// (see rpc/codec.h).
#include "rpc/codec.h"

#include <chrono>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "rpc/codec_values.h"
#include "rpc/pyfmt.h"
#include "rpc/utf8.h"

namespace rpc {

namespace {

using detail::hex_escape;

// The declaration names no encoding, so a reader takes the document as UTF-8; append_escaped
// therefore copies only bytes that decode as UTF-8.
constexpr std::string_view kHeader = "<?xml version='1.0'?>\n";


// Appends text with &, < and > escaped (as Python's xmlrpc escape does).
// strict: characters XML 1.0 cannot carry raise ValueError; otherwise they
// are written as Python-style escapes.
void append_escaped(std::string& out, std::string_view s, bool strict) {
    // Bytes from run up to i are scanned but not yet copied, so plain text goes out in whole
    // stretches. For "a<b", flush appends "a", the escape follows, run moves to 2, and the last
    // flush appends "b".
    std::size_t i = 0, run = 0;
    auto flush = [&] {
        out.append(s.data() + run, i - run);
    };
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // ASCII from 0x20 up needs no decoding; control characters and bytes from 0x80 go on to
        // decode_utf8 and xml_char.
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
            // hex_escape gives \xNN for a byte, so substr(2) leaves just the two digits: byte 0x80
            // is reported as "byte 0x80".
            if (strict)
                throw ValueError("cannot marshal text that is not valid UTF-8 (byte 0x" +
                                 hex_escape(c).substr(2) + " at offset " + std::to_string(i) + ")");
            flush();
            out += hex_escape(c);
            // One bad byte is replaced alone and the scan resumes at the next, so a valid
            // character right behind it is kept.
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
    // Copies the tail after the last replacement, or the whole text when nothing was replaced.
    flush();
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// base64.encodebytes: lines of 76 characters, each ended by a newline.
void append_base64(std::string& out, std::string_view bytes) {
    // Counts the characters on the open line. The newline is written as soon as the count reaches
    // 76, so 0 at the end means no line is open: 57 bytes give one full line, 58 give a second
    // line of four characters, and no bytes give nothing.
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
        // The casts to unsigned char keep a byte from 0x80 up from being sign-extended over its
        // neighbours. "Man" becomes 0x4D616E, whose six-bit groups 19, 22, 5 and 46 pick "TWFu".
        const std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                                (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                                std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        put(kB64[(v >> 18) & 63]);
        put(kB64[(v >> 12) & 63]);
        put(kB64[(v >> 6) & 63]);
        put(kB64[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One or two bytes are left over; the missing low bits stay zero and '=' fills the group to
    // four characters: "M" gives "TQ==", "Ma" gives "TWE=".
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

// Rounds down with floor, not towards zero, so a time before 1970 keeps its own day and a time of
// day that is not negative: one second before the epoch is 19691231T23:59:59. Fractions of a
// second are dropped.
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

// Values that fit 32 bits are written as int, wider ones as i8: 2147483647 is an int, 2147483648
// an i8. The buffer holds the 20 characters of the longest 64-bit value, and to_chars ends it with
// no zero byte, hence the append up to r.ptr.
void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    const bool small = v >= std::numeric_limits<std::int32_t>::min() &&
                       v <= std::numeric_limits<std::int32_t>::max();
    out += small ? "<value><int>" : "<value><i8>";
    out.append(buf, r.ptr);
    out += small ? "</int></value>\n" : "</i8></value>\n";
}

// Appends to the one output string and calls itself for array items and struct members. A
// ValueError or TypeError from deep inside leaves the text written so far in out, so a caller that
// catches it must drop or cut back that text.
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
            // append_base64 ends its last line itself, so the closing tag starts on a line of its
            // own.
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
            // XML-RPC has no type for a duration, so one anywhere inside a value fails the whole
            // document.
            throw TypeError("cannot marshal <class 'datetime.timedelta'> objects");
    }
}

}  // namespace

void append_value(std::string& out, const Value& v) { append_value_impl(out, v); }

std::string write_response(const Value& v) {
    std::string out;
    out.reserve(256);
    out += kHeader;
    out += "<methodResponse>\n<params>\n<param>\n";
    append_value_impl(out, v);
    out += "</param>\n</params>\n</methodResponse>\n";
    return out;
}

// Escapes the text without strict: an error text may hold bytes XML cannot carry, and raising
// ValueError here would lose the fault being reported.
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

// The method name is escaped strictly, like string values. With no parameters the params element
// is still written, empty.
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
