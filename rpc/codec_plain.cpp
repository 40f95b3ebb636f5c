// The quick reader of plain documents (see rpc/codec_reader.h).
#include <array>

#include "rpc/codec_reader.h"

namespace rpc {

using namespace detail;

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

}  // namespace rpc
