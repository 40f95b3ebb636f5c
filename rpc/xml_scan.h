// The scanning every part of the request reader shares: XML's white space
// and name characters, byte searches sixteen bytes at a time, and the fault
// the reader throws where a document breaks an XML rule. Internal to the
// codec module.
#pragma once

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rpc::detail {

constexpr std::size_t kNone = std::string_view::npos;

// Zero bytes the reader's buffer holds past the document.
constexpr std::size_t kPadding = 16;

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// White space as XML has it.
inline bool xml_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// s equals lower, in any case.
inline bool equals_nocase(std::string_view s, std::string_view lower) {
    return s.size() == lower.size() && std::equal(s.begin(), s.end(), lower.begin(), [](char c, char l) {
               return std::tolower(static_cast<unsigned char>(c)) == l;
           });
}

inline bool name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
inline bool name_char(unsigned char c) { return name_start(c) || std::isdigit(c) || c == '-' || c == '.'; }

// Thrown where the document breaks an XML rule; becomes ExpatError with the
// position once the reader knows the document text.
struct XmlFault {
    std::string what;
    std::size_t offset;
};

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

}  // namespace rpc::detail
