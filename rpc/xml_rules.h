// The rules of reading XML as Python's server (expat) applies them, with
// expat's texts and places: where a fault stands (line and column), the
// tokens of markup, the common breaks of structure pugixml reports in its
// own words, the XML declaration, processing instructions and comments
// (which pugixml reads past), references and line breaks in character data.
// The reader (rpc/codec_reader.h) meets these faults in document order.
// Internal to the codec module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "rpc/xml_encoding.h"
#include "rpc/xml_scan.h"

namespace rpc::detail {

// " line L, column C" of a byte offset in the decoded document, as expat
// counts: lines from 1, columns from 0 in characters, CR LF and a lone CR
// each one line break; a byte order mark counts as `mark` columns of line 1
// (one, or its bytes when a declared encoding of single bytes reads it).
// With `bytes`, doc is not decoded: each byte is a column.
std::string where(std::string_view doc, std::size_t offset, std::size_t mark, bool bytes = false);

// One markup token of a decoded document, from the '<' it starts at: its
// kind and where it ends (one past; kNone when the document ends inside it).
enum class Markup { Comment, CData, Instruction, Other, StartTag, EndTag, EmptyTag };
struct Token {
    Markup kind;
    std::size_t end;
};

// The token at doc[t] ('<').
Token markup_at(std::string_view doc, std::size_t t);

// Where a walk of the tokens stands: how deep in elements, and whether the
// document element has ended.
struct Nesting {
    int depth = 0;
    bool root_done = false;
    void pass(Markup kind) {
        depth += kind == Markup::StartTag ? 1 : kind == Markup::EndTag ? -1 : 0;
        root_done = root_done || (depth <= 0 && kind >= Markup::StartTag);
    }
};

// The fault expat gives for the common structural errors pugixml finds
// (status, at offset of doc): a document cut off inside its element or inside
// a token, a mismatched or stray end tag, a second element. The tokens before
// the error are well-formed. Empty `what` when it is none of these.
XmlFault structural_fault(std::string_view doc, pugi::xml_parse_status status, std::size_t offset);

// An XML declaration at the start of doc ("<?xml"), whose "?>" is at `end`,
// read by the grammar as expat reads it: after "<?xml", white space (space,
// tab, CR, LF), `version`, then optionally `encoding`, then optionally
// `standalone` ('yes' or 'no'), in that order, each as name S? '=' S? and a
// value in either quote of letters, digits, '.', '-' and '_', and pseudo
// attributes apart by white space; an encoding name starts with a letter.
// doc may be the bytes of the document (a byte above ASCII is no character
// of the grammar) or its decoded text.
struct Declaration {
    std::size_t fault = kNone;  // where expat's reading stops (kNone: well-formed)
    std::string_view encoding;  // the name, empty when none is given
    std::size_t encoding_at = 0;
};
Declaration read_declaration(std::string_view doc, std::size_t end);

// The fault in an XML declaration at the start of doc, whose "?>" is at
// `end` (see read_declaration): "XML declaration not well-formed" where the
// reading stops. An encoding the document cannot be in (UTF-16 named in a
// document of bytes, another encoding of bytes or the other byte order named
// in a UTF-16 one) is a fault at the name. Empty `what`: none.
XmlFault declaration_fault(std::string_view doc, std::size_t end, Encoding enc);

// The first fault expat finds in the processing instructions and comments
// of a decoded document, and the offset from which it stands (`decided`;
// kNone: no fault): a fault in an instruction's target where the target is
// read, the others once the instruction is read whole. A target must be a
// name followed by white space or "?>" and may not be a case variant of
// "xml"; "xml" itself is the XML declaration, which stands only at the very
// start (after the document element it is junk) and must be well-formed. A
// comment may not hold "--" but as its end. Past the first token only
// documents with `others` (other_markup) are read.
struct MarkupFault {
    XmlFault fault{"", kNone};
    std::size_t decided = kNone;
};

MarkupFault markup_fault(std::string_view doc, Encoding enc, bool others);

// True when doc holds a comment, a CDATA section, an instruction or a
// declaration at or after `from` ('!' and '?' are rare in requests: they are
// what is looked for). doc must be followed by kPadding readable bytes.
bool other_markup(std::string_view doc, std::size_t from);

// Appends character data as XML reads it: references replaced, line breaks
// (CR LF, lone CR) made LF. `raw` lies in the document buffer at `base`;
// `element` is where an undefined entity is reported (expat names the start
// tag for one inside an attribute; kNone: at the reference).
void append_chars(std::string& out, std::string_view raw, bool refs, const char* base, std::size_t element = kNone);

}  // namespace rpc::detail
