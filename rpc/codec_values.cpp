/*
 * Turns the character data of double, date and base64 elements into typed values, and reports bad
 * text with Python's exception names and wording. The reader's end() calls one parser per closing
 * tag and pushes the result on its stack, so a throw here ends the reading of the document. The
 * parsers share no state and can run in any order. The number and date parsers trim the text first
 * but quote it untrimmed in their errors.
 */
#include "rpc/codec_values.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rpc/errors.h"
#include "rpc/pyfmt.h"
#include "rpc/utf8.h"
#include "rpc/xml_scan.h"

namespace rpc::detail {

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

namespace {

// The caller must ensure that pos + n lies within s. A non-digit only clears ok, which is never
// set back to true, so one flag can gather several calls; the result means nothing once it is
// false.
int digits(std::string_view s, std::size_t pos, std::size_t n, bool& ok) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + (c - '0');
    }
    return v;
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
    // The qualified path differs from the bare class name here, unlike for the built-in exception
    // below.
    std::string class_path() const override { return "binascii.Error"; }
    std::string class_name() const override { return "Error"; }
};

class UnicodeEncodeError : public PyError {
public:
    using PyError::PyError;
    std::string class_path() const override { return "UnicodeEncodeError"; }
    std::string class_name() const override { return "UnicodeEncodeError"; }
};

}  // namespace

double parse_double(std::string_view raw) {
    std::string_view s = trim(raw);
    bool plus = false;
    // from_chars takes no leading plus sign, so it is removed here; the flag lets "+-1" be refused
    // below.
    if (!s.empty() && s.front() == '+') {
        plus = true;
        s.remove_prefix(1);
    }
    double d = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // Stopping short of the end means trailing junk, as in "1.5x". Out of range is let through,
    // since the text was still a valid number.
    if (s.empty() || r.ptr != s.data() + s.size() || (plus && s.front() == '-') ||
        (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
        throw ValueError("could not convert string to float: " + quote(raw));
    if (r.ec == std::errc::result_out_of_range) {
        // Python's float() rounds to infinity or zero rather than failing.
        d = std::strtod(std::string(s).c_str(), nullptr);
    }
    return d;
}

DateTime parse_datetime(std::string_view raw) {
    const std::string_view s = trim(raw);
    bool ok = true;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    std::size_t t = 0;
    // t becomes the index where 'T' must stand: 10 after "2024-01-31", 8 after "20240131". The
    // size tests come before the reads they protect.
    if (s.size() >= 8 && s[4] == '-' && s.size() >= 10 && s[7] == '-') {
        y = digits(s, 0, 4, ok), mo = digits(s, 5, 2, ok), d = digits(s, 8, 2, ok);
        t = 10;
    } else if (s.size() >= 8) {
        y = digits(s, 0, 4, ok), mo = digits(s, 4, 2, ok), d = digits(s, 6, 2, ok);
        t = 8;
    } else {
        ok = false;
    }
    // Nine characters from t are "T10:20:30", seven are "T102030"; an exact size leaves no room
    // for a zone or fraction.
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
        // ymd.ok() refuses dates such as 30 February. Seconds 60 and 61 pass, as in strptime, and
        // are stored as 59 below.
        ok = ymd.ok() && y >= 1 && h < 24 && mi < 60 && se < 62;
    }
    if (!ok)
        throw ValueError("time data " + quote(raw) + " does not match format '%Y%m%dT%H:%M:%S'");
    return make_datetime(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi,
                         se > 59 ? 59 : se);
}

Binary parse_base64(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        // Python encodes the text as ASCII first: the run of characters it
        // cannot encode, counted in characters.
        std::size_t pos = 0, i = 0;
        char32_t cp = 0;
        // Stops at the first non-ASCII character, which the test above found, with i already past
        // it. For two such characters after "ab", pos is 2 and end becomes 4, reported as "2-3".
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
    // quad counts the data characters in the current group of four, left holds their bits not yet
    // written, and pads counts the '=' since the last data character.
    unsigned quad = 0, pads = 0, left = 0;
    for (const char ch : text) {
        if (ch == '=') {
            // Padding counts only after two data characters, and completing the group ends the
            // decoding, whatever follows. "TQ==" writes 'M' (19 << 2 | 16 >> 4 = 77) and returns
            // at the second '='.
            if (quad >= 2 && quad + ++pads >= 4) return out;
            continue;
        }
        const int v = b64_index(static_cast<unsigned char>(ch));
        // Characters outside the alphabet, line breaks included, are skipped without resetting
        // pads.
        if (v < 0) continue;
        pads = 0;
        switch (quad) {
            case 0: quad = 1, left = v; break;
            case 1: quad = 2, out.bytes += static_cast<char>((left << 2) | (v >> 4)), left = v & 0x0F; break;
            case 2: quad = 3, out.bytes += static_cast<char>((left << 4) | (v >> 2)), left = v & 0x03; break;
            default: quad = 0, out.bytes += static_cast<char>((left << 6) | v), left = 0; break;
        }
    }
    // One leftover character carries six bits, too few for a byte. Full groups wrote three bytes
    // each, so "TWFuT" gives 3 / 3 * 4 + 1 = 5 characters.
    if (quad == 1)
        throw BinasciiError("Invalid base64-encoded string: number of data characters (" +
                            std::to_string(out.bytes.size() / 3 * 4 + 1) +
                            ") cannot be 1 more than a multiple of 4");
    if (quad != 0) throw BinasciiError("Incorrect padding");
    return out;
}

}  // namespace rpc::detail
