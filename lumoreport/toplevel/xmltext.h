// The text form of the report documents: an XML declaration, two blanks of
// indentation per level, attributes in ascending order of their names.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lumoreport/toplevel/xmlsink.h"
#include "rpc/errors.h"

namespace halq::lumoreport {

// A text that an XML 1.0 document cannot hold.
class ExpatError : public rpc::PyError {
public:
    using rpc::PyError::PyError;
    std::string class_path() const override { return "xml.parsers.expat.ExpatError"; }
    std::string class_name() const override { return "ExpatError"; }
};

// The deepest nesting of elements the text form writes. Each line is indented
// by its level, so the text grows with the square of the depth; reports stay
// far below this (their steps nest at most 400 levels).
inline constexpr std::size_t kMaxDocumentDepth = 1000;

// Pretty-printed document text of the tree under root:
//   <?xml version="1.0" ?>, one element per line, "<a/>" for an element with
//   neither children nor text, "<a>text</a>" for text only; &, <, > and " are
//   escaped in text and attribute values; carriage returns in text become line
//   feeds. Raises ExpatError when a text or attribute holds a character XML 1.0
//   does not allow, RecursionError when elements nest deeper than
//   kMaxDocumentDepth levels.
std::string pretty_xml(const pugi::xml_node& root);

// Writes the text pretty_xml gives for the tree of what it is sent, without
// building the tree: the declaration first, then each element as it is
// closed. Raises RecursionError as pretty_xml does; a character XML 1.0 does
// not allow raises ExpatError without its position (pretty_xml of the tree
// tells where it is).
class TextSink final : public XmlSink {
public:
    // Appends to out. With a flush, out is handed to it whenever it has grown
    // past flush_at bytes at the end of an element (and once more by finish);
    // the flush takes the text away and leaves out empty.
    explicit TextSink(std::string& out, std::function<void(std::string&)> flush = {},
                      std::size_t flush_at = std::size_t(1) << 20);
    void open(const char* tag) override;
    void attribute(const char* name, const char* value) override;
    void text(const char* text) override;
    void close() override;
    // Ends the document: every element must be closed. Hands the rest of the
    // text to the flush, when there is one.
    void finish();

private:
    struct Level {
        std::string name;
        std::size_t text_at;  // where the element's text starts in out; npos when none
        bool tag_open;        // the start tag still takes attributes
        bool has_kids;
    };
    // Ends the start tag of the top element (its attributes in order).
    void end_attributes();
    // Turns the top element into one with children, before its first child.
    void begin_children();

    std::string& out_;
    std::function<void(std::string&)> flush_;
    std::size_t flush_at_;
    std::vector<Level> levels_;
    std::size_t depth_ = 0;  // levels_[0, depth_) are open; the rest are kept for reuse
    // The attributes of the top element: where each starts in out and its
    // name's length; sorted_ while their names come in ascending order.
    std::vector<std::pair<std::size_t, std::size_t>> attrs_;
    bool sorted_ = true;
    std::string scratch_;
};

}  // namespace halq::lumoreport
