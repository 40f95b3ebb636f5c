// The text form of the report documents: an XML declaration, two blanks of
// indentation per level, attributes in ascending order of their names.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <string>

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

}  // namespace halq::lumoreport
