#include "rpc/pycodecs.h"

#include <algorithm>
#include <cctype>

#include "rpc/xml_scan.h"

namespace rpc::detail {

namespace {

// What Python's XML parser makes of an encoding name expat does not know:
// it asks the codec registry to decode the 256 byte values.
enum class PyEncodingKind { Table, MultiByte, NotText, Failing };
struct PyEncoding {
    const char* name;                        // normalized as Python normalizes names
    bool alias;                              // an alias, not only a codec module's name
    PyEncodingKind kind;
    const std::uint16_t* table = nullptr;    // Table: the character of each byte
    const char* error_class = nullptr;       // Failing: what the codec raises
    const char* error_text = nullptr;
};
using enum PyEncodingKind;  // the generated table names the kinds bare
#include "rpc/pyencodings.inc"

// A byte of ASCII that expat's markup gives a meaning to: an encoding must
// keep it where it is.
bool markup_byte(std::int32_t c) {
    if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
    return c < 0x7F && std::string_view("$@\\^`{}~").find(static_cast<char>(c)) == kNone;
}

}  // namespace

const std::uint16_t* python_table(std::string_view name, std::shared_ptr<const CodecLookupError>& refused,
                                  bool& expat_refuses) {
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
        refused = std::make_shared<CodecLookupError>(cls, text);
        return nullptr;
    };
    if (!e) return refuse("LookupError", "unknown encoding: " + given);
    switch (e->kind) {
        case PyEncodingKind::MultiByte: return refuse("ValueError", "multi-byte encodings are not supported");
        case PyEncodingKind::NotText:
            return refuse("LookupError", "'" + given + "' is not a text encoding; use codecs.decode() to handle arbitrary codecs");
        case PyEncodingKind::Failing: return refuse(e->error_class, e->error_text);
        case PyEncodingKind::Table: break;
    }
    // expat takes a table only where the bytes of markup stand for
    // themselves (and every character is in the Basic Multilingual Plane, as
    // every table of 16 bits is).
    for (int b = 0; b < 256; ++b) {
        const std::uint16_t c = e->table[b];
        if ((b < 0x80 && markup_byte(b) && c != b) || (c < 0x80 && markup_byte(c) && c != b)) {
            expat_refuses = true;
            return nullptr;
        }
    }
    return e->table;
}

}  // namespace rpc::detail
