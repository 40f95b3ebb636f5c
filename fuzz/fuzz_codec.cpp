// The request reader on arbitrary bytes: it never crashes; its quick reader
// of plain documents and the general parser agree on every body; what it
// accepts can be written again and reads back as the same call; a body
// holding text XML 1.0 cannot carry is refused.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "rpc/codec.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace {

// Text as a reader gives it back once written: a CR (from a reference) is
// written as it is and read as a line break.
std::string as_reread(const std::string& s) {
    std::string out = s;
    for (auto& c : out)
        if (c == '\r') c = '\n';
    return out;
}

bool same(const rpc::Value& a, const rpc::Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case rpc::Kind::String: return as_reread(a.as_string()) == b.as_string();
        case rpc::Kind::Double: {
            const double x = a.as_double(), y = b.as_double();
            return (std::isnan(x) && std::isnan(y)) || x == y;
        }
        case rpc::Kind::Array: {
            const auto &x = a.as_array(), &y = b.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!same(x[i], y[i])) return false;
            return true;
        }
        case rpc::Kind::Struct: {
            const auto &x = a.as_struct().items(), &y = b.as_struct().items();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (as_reread(x[i].first) != y[i].first || !same(x[i].second, y[i].second)) return false;
            return true;
        }
        default: return a == b;
    }
}

// True when a plain UTF-8 body (no mark, no declared encoding) holds a byte
// sequence that is not UTF-8 or a character XML 1.0 cannot carry.
bool holds_uncarriable(std::string_view b) {
    if (b.size() >= 2 && (b[0] == '\0' || b[1] == '\0' || static_cast<unsigned char>(b[0]) >= 0xEF)) return false;
    // A declared encoding: the declaration runs from "<?xml" to the first "?>",
    // however long it is.
    if (b.substr(0, 5) == "<?xml") {
        std::string decl(b.substr(0, b.find("?>")));
        for (auto& c : decl) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (decl.find("encoding") != std::string::npos) return false;
    }
    for (std::size_t i = 0; i < b.size();) {
        const auto c = static_cast<unsigned char>(b[i]);
        std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (n == 0 || i + n > b.size()) return true;
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(b[i + k]);
            if ((d & 0xC0) != 0x80) return true;
            cp = (cp << 6) | (d & 0x3F);
        }
        const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
            return true;
        if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return true;
        i += n;
    }
    return false;
}

// What a reader makes of a body: the call read, or the fault a client gets.
std::string outcome(rpc::DocumentReader& reader, std::string_view body) {
    try {
        const rpc::MethodCall c = reader.method_call(body);
        return c.method + " " + rpc::literal(rpc::Value(c.params));
    } catch (const std::exception& e) {
        return rpc::to_fault(e).text();
    }
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_codec: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static rpc::DocumentReader reader(rpc::CodecLimits{std::size_t{1} << 20, 64});
    static rpc::DocumentReader general(rpc::CodecLimits{std::size_t{1} << 20, 64, true});
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (outcome(reader, body) != outcome(general, body))
        fail("the quick reader of plain documents and the general parser disagree");
    rpc::MethodCall call;
    try {
        call = reader.method_call(body);
    } catch (const rpc::Fault&) {
        return 0;  // a <fault> document: its fault is the answer
    } catch (const std::exception&) {
        return 0;
    }
    if (holds_uncarriable(body)) fail("text XML cannot carry was accepted");
    std::string written;
    try {
        written = rpc::write_method_call(call.method, call.params);
    } catch (const std::exception& e) {
        fail(e.what());  // an accepted call the writer refuses
    }
    rpc::MethodCall again;
    try {
        again = rpc::parse_method_call(written);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    if (as_reread(call.method) != again.method || !same(rpc::Value(call.params), rpc::Value(again.params)))
        fail("the written call reads back as another call");
    return 0;
}
