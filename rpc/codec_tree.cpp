// The walk of pugixml's tree (see rpc/codec_reader.h).
#include <bit>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rpc/codec_reader.h"
#include "rpc/keyed_hash.h"

namespace rpc {

using namespace detail;

namespace {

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
    // Names a peer chose: hashed with the process's secret key, so that no
    // set of names can be made to fall into one bucket.
    std::unordered_set<std::string_view, KeyedHash> names;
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

}  // namespace rpc
