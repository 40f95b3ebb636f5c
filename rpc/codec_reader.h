// The request reader's state and the one stack machine both of its readers
// drive. A document is read the way Python's server reads it: the bytes are
// decoded and checked character by character (rpc/xml_encoding.h: what XML
// 1.0 cannot carry ends the document there), the rules of XML are applied
// with expat's texts and places (rpc/xml_rules.h), and the elements drive
// the same stack machine as xmlrpc.client's Unmarshaller (start_tag, text,
// end), so that odd but well-formed documents give the same values or the
// same errors. Two readers hand the machine its start tags, texts and end
// tags in document order: the quick reader of plain documents
// (codec_plain.cpp: plain elements and text only, no tree built) and, for
// every other document and every one that fails, the walk of pugixml's
// tree (codec_tree.cpp). Internal to the codec module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "rpc/codec.h"
#include "rpc/xml_rules.h"

namespace rpc {

namespace detail {

// Out of line, so that the paths every well-formed request takes stay lean.
[[noreturn, gnu::cold, gnu::noinline]] void cut_fault(std::size_t at);

// Python's dispatch table of end tags; start tags inside a <value> must name one.
enum class Tag { Other, Boolean, Int, Double, BigDecimal, String, Array, Struct, Base64, DateTime, Value, Params, Fault, MethodName, Nil };

// What the stack machine has read once the document ends.
enum class DocType { None, Params, Fault, MethodName };

}  // namespace detail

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
    std::vector<detail::Tag> open;       // the tags of the open elements
    std::string method;
    bool named = false;          // a <methodName> was read
    detail::DocType type = detail::DocType::None;
    bool value_open = false;     // a <value> without an element inside (yet)

    std::string_view body;       // the document being read (during load)

    // Parsing in place overwrites delimiters in buf: positions are counted in
    // a fresh decoding of the body.
    [[noreturn]] void fail(const detail::XmlFault& f) const {
        std::string text;
        const detail::Cut cut = detail::decode_document(body, text);
        throw ExpatError(f.what + detail::where(text, f.offset, cut.mark_columns));
    }
    std::size_t offset_of(const char* p) const { return static_cast<std::size_t>(p - buf.data()); }
    // The reader goes no further than the first character XML cannot carry:
    // reaching it (or the end, kNone) there is that fault.
    std::size_t cut_at = detail::kNone;
    void reach(std::size_t offset) const {
        if (cut_at != detail::kNone && offset >= cut_at) [[unlikely]]
            detail::cut_fault(cut_at);
    }
    // The fault of the document's processing instructions and comments,
    // which the reading meets when it passes a node after it.
    detail::MarkupFault markup;
    void passing(pugi::xml_node n) const {
        if (markup.decided == detail::kNone) [[likely]]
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

}  // namespace rpc
