// The encoding of a request and its decoding to UTF-8, as expat reads the
// bytes Python's server hands it: a byte order mark, '<' as the first
// character in UTF-16, and the name in the XML declaration choose it; UTF-8
// otherwise. UTF-8, UTF-16, ISO-8859-1 and US-ASCII are read as expat knows
// them (no four-byte forms), any other name goes to Python's codec registry
// (rpc/pycodecs.h). Decoding never stops: each character XML 1.0 cannot
// carry is written as '?', and the first one is reported with the encoding
// the document was read in, so that the reader can refuse it where expat
// would. Internal to the codec module.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/pycodecs.h"
#include "rpc/xml_scan.h"

namespace rpc::detail {


// Table: one byte a character, through the table of an encoding named in
// the XML declaration that expat does not know itself.
enum class Encoding { Utf8, Latin1, Ascii, Utf16LE, Utf16BE, Table };

// The first character of a document that XML 1.0 cannot carry: its offset
// in the decoded text (kNone: none); `partial` when it is a character the
// end of the body cuts off.
struct Cut {
    std::size_t at = kNone;
    bool partial = false;
    std::size_t mark_columns = 0;  // the byte order mark's columns, if any
    Encoding enc = Encoding::Utf8;
    // The encoding name refused (see Declared), and where it stands.
    std::shared_ptr<const CodecLookupError> refused;
    bool expat_refuses = false;
    std::size_t name_at = 0;
    std::size_t switched = kNone;  // see Declared
};

// Decodes body into out as UTF-8. Each character XML cannot carry is written
// as '?' (the reader stops where the first one is); the first is returned.
Cut decode_document(std::string_view body, std::string& out);

}  // namespace rpc::detail
