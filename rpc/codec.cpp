#include "rpc/codec.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include <pugixml.hpp>

#include "rpc/pyfmt.h"

namespace rpc {

std::string ResponseError::text() const { return "ResponseError(" + quote(what()) + ")"; }

namespace {

constexpr std::string_view kHeader = "<?xml version='1.0'?>\n";

// ---------------------------------------------------------------- writing

// Length of the UTF-8 sequence at s[i] and its code point; 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool xml_char(char32_t cp) {
    if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
    return cp != 0xFFFE && cp != 0xFFFF;  // surrogates never decode
}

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

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// Tag name without a namespace prefix ("ex:nil" -> "nil").
std::string_view local_name(const char* name) {
    std::string_view n(name);
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool is_element(const pugi::xml_node& n) { return n.type() == pugi::node_element; }

// The character data directly inside an element (text and CDATA pieces).
std::string text_of(const pugi::xml_node& n) {
    std::string out;
    for (auto c = n.first_child(); c; c = c.next_sibling()) {
        const auto t = c.type();
        if (t == pugi::node_pcdata || t == pugi::node_cdata)
            out += c.value();
        else if (t == pugi::node_element)
            throw ResponseError("unexpected element <" + std::string(c.name()) + "> inside <" +
                                n.name() + ">");
    }
    return out;
}

std::int64_t parse_int(const std::string& raw) { return int_of_text(raw, "int exceeds XML-RPC limits"); }

double parse_double(const std::string& raw) {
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
DateTime parse_datetime(const std::string& raw) {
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

Binary parse_base64(const std::string& raw) {
    Binary out;
    out.bytes.reserve(raw.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0, pad = 0;
    for (const char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_ws(ch)) continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        const int idx = b64_index(c);
        if (idx < 0 || pad) throw ValueError("invalid base64 data: " + quote(raw.substr(0, 40)));
        acc = (acc << 6) | static_cast<std::uint32_t>(idx);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.bytes += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (bits >= 6 || pad > 2) throw ValueError("invalid base64 data: incorrect padding");
    return out;
}

struct Reader {
    const CodecLimits& limits;

    Value value(const pugi::xml_node& v, int depth) const {
        if (depth > limits.max_depth)
            throw ResponseError("value nesting deeper than " + std::to_string(limits.max_depth) +
                                " levels");
        pugi::xml_node type;
        for (auto c = v.first_child(); c; c = c.next_sibling()) {
            if (!is_element(c)) continue;
            if (type) throw ResponseError("more than one type inside <value>");
            type = c;
        }
        if (!type) return Value(text_of(v));  // bare text is a string
        const std::string_view tag = local_name(type.name());
        switch (tag.empty() ? '\0' : tag.front()) {
            case 'i':
                if (tag == "int" || tag == "i4" || tag == "i8" || tag == "i2" || tag == "i1")
                    return Value(static_cast<long long>(parse_int(text_of(type))));
                break;
            case 'b':
                if (tag == "boolean") {
                    const std::string t = text_of(type);
                    if (t == "1") return Value(true);
                    if (t == "0") return Value(false);
                    throw TypeError("bad boolean value");
                }
                if (tag == "base64") return Value(parse_base64(text_of(type)));
                if (tag == "bigint") return Value(static_cast<long long>(parse_int(text_of(type))));
                break;
            case 's':
                if (tag == "string") return Value(text_of(type));
                if (tag == "struct") return structure(type, depth);
                break;
            case 'd':
                if (tag == "double") return Value(parse_double(text_of(type)));
                if (tag == "dateTime.iso8601") return Value(parse_datetime(text_of(type)));
                break;
            case 'f':
                if (tag == "float") return Value(parse_double(text_of(type)));
                break;
            case 'a':
                if (tag == "array") return array(type, depth);
                break;
            case 'n':
                if (tag == "nil") return Value();
                break;
        }
        throw ResponseError("unknown tag " + quote(type.name()));
    }

    Value array(const pugi::xml_node& a, int depth) const {
        Array items;
        auto take = [&](const pugi::xml_node& parent) {
            for (auto c = parent.first_child(); c; c = c.next_sibling()) {
                if (!is_element(c)) continue;
                if (std::strcmp(c.name(), "value") != 0)
                    throw ResponseError("unknown tag " + quote(c.name()) + " inside <array>");
                items.push_back(value(c, depth + 1));
            }
        };
        pugi::xml_node data;
        for (auto c = a.first_child(); c; c = c.next_sibling()) {
            if (!is_element(c)) continue;
            if (std::strcmp(c.name(), "data") == 0) {
                if (data) throw ResponseError("more than one <data> inside <array>");
                data = c;
            }
        }
        take(data ? data : a);
        return Value(std::move(items));
    }

    Value structure(const pugi::xml_node& s, int depth) const {
        Struct out;
        for (auto m = s.first_child(); m; m = m.next_sibling()) {
            if (!is_element(m)) continue;
            if (std::strcmp(m.name(), "member") != 0)
                throw ResponseError("unknown tag " + quote(m.name()) + " inside <struct>");
            pugi::xml_node name, val;
            for (auto c = m.first_child(); c; c = c.next_sibling()) {
                if (!is_element(c)) continue;
                if (std::strcmp(c.name(), "name") == 0 && !name)
                    name = c;
                else if (std::strcmp(c.name(), "value") == 0 && !val)
                    val = c;
                else
                    throw ResponseError("unexpected tag " + quote(c.name()) + " inside <member>");
            }
            if (!name || !val) throw ResponseError("struct member without <name> or <value>");
            out.set(text_of(name), value(val, depth + 1));
        }
        return Value(std::move(out));
    }

    // The values of a <params> element.
    Array params(const pugi::xml_node& ps) const {
        Array out;
        for (auto p = ps.first_child(); p; p = p.next_sibling()) {
            if (!is_element(p)) continue;
            if (std::strcmp(p.name(), "param") != 0)
                throw ResponseError("unknown tag " + quote(p.name()) + " inside <params>");
            pugi::xml_node val;
            for (auto c = p.first_child(); c; c = c.next_sibling()) {
                if (!is_element(c)) continue;
                if (val || std::strcmp(c.name(), "value") != 0)
                    throw ResponseError("<param> must hold exactly one <value>");
                val = c;
            }
            if (!val) throw ResponseError("<param> must hold exactly one <value>");
            out.push_back(value(val, 1));
        }
        return out;
    }
};

void load(pugi::xml_document& doc, std::string_view body, const CodecLimits& limits) {
    if (body.size() > limits.max_body)
        throw ResponseError("document of " + std::to_string(body.size()) +
                            " bytes exceeds the limit of " + std::to_string(limits.max_body) +
                            " bytes");
    const auto res = doc.load_buffer(body.data(), body.size(),
                                     pugi::parse_default | pugi::parse_ws_pcdata_single,
                                     pugi::encoding_auto);
    if (!res) {
        // Line (from 1) and column (from 0) of the error, as expat counts.
        std::size_t line = 1, col = 0;
        const auto end = std::min<std::size_t>(static_cast<std::size_t>(res.offset), body.size());
        for (std::size_t i = 0; i < end; ++i) {
            if (body[i] == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        std::string what = res.description();
        if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
        throw ExpatError(what + ": line " + std::to_string(line) + ", column " + std::to_string(col));
    }
    if (!doc.document_element()) throw ExpatError("no element found: line 1, column 0");
}

}  // namespace

void append_value(std::string& out, const Value& v) { append_value_impl(out, v); }

MethodCall parse_method_call(std::string_view body, const CodecLimits& limits) {
    pugi::xml_document doc;
    load(doc, body, limits);
    const auto root = doc.document_element();
    if (std::strcmp(root.name(), "methodCall") != 0)
        throw ResponseError("expected <methodCall>, got <" + std::string(root.name()) + ">");
    MethodCall call;
    bool named = false;
    const Reader reader{limits};
    for (auto c = root.first_child(); c; c = c.next_sibling()) {
        if (!is_element(c)) continue;
        if (std::strcmp(c.name(), "methodName") == 0) {
            call.method = text_of(c);
            named = true;
        } else if (std::strcmp(c.name(), "params") == 0) {
            call.params = reader.params(c);
        } else {
            throw ResponseError("unknown tag " + quote(c.name()) + " inside <methodCall>");
        }
    }
    if (!named) throw ResponseError("<methodCall> without <methodName>");
    return call;
}

Value parse_response(std::string_view body, const CodecLimits& limits) {
    pugi::xml_document doc;
    load(doc, body, limits);
    const auto root = doc.document_element();
    if (std::strcmp(root.name(), "methodResponse") != 0)
        throw ResponseError("expected <methodResponse>, got <" + std::string(root.name()) + ">");
    const Reader reader{limits};
    for (auto c = root.first_child(); c; c = c.next_sibling()) {
        if (!is_element(c)) continue;
        if (std::strcmp(c.name(), "params") == 0) {
            Array values = reader.params(c);
            if (values.size() != 1) throw ResponseError("response must hold exactly one value");
            return std::move(values.front());
        }
        if (std::strcmp(c.name(), "fault") == 0) {
            const auto v = c.child("value");
            if (!v) throw ResponseError("<fault> without <value>");
            const Value f = reader.value(v, 1);
            if (!f.is_struct()) throw ResponseError("fault value is not a struct");
            const Value& code = f.as_struct().get("faultCode");
            const Value& text = f.as_struct().get("faultString");
            if (!code.is_integral() || !text.is_string())
                throw ResponseError("fault without faultCode and faultString");
            throw Fault(static_cast<int>(code.as_int()), text.as_string());
        }
        throw ResponseError("unknown tag " + quote(c.name()) + " inside <methodResponse>");
    }
    throw ResponseError("<methodResponse> without <params> or <fault>");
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
