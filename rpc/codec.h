// The XML-RPC codec: reads method calls and responses, writes them in the
// exact bytes Python's xmlrpc.client writes (same layout, same escapes).
// The writer is codec_write.cpp; the reader's parts are described in
// codec_reader.h, the rules of XML it applies (expat's) in xml_rules.h, the
// encodings it reads in xml_encoding.h and pycodecs.h.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/errors.h"
#include "rpc/value.h"

namespace rpc {

// Limits applied while reading a document.
struct CodecLimits {
    std::size_t max_body = std::size_t{64} << 20;  // bytes of the whole document
    int max_depth = 64;                            // nesting of arrays and structs
    // Every document goes through the general XML parser, never the quick
    // reader of plain documents (tests compare the two).
    bool general_parser_only = false;
};

struct MethodCall {
    std::string method;
    Array params;
};

// Malformed XML. Reaches a client as Python's server reports it:
// "<class 'xml.parsers.expat.ExpatError'>:<what>: line L, column C".
class ExpatError : public PyError {
public:
    using PyError::PyError;
    std::string class_path() const override { return "xml.parsers.expat.ExpatError"; }
    std::string class_name() const override { return "ExpatError"; }
};

// Well-formed XML that is not a valid XML-RPC document (unknown tag, missing
// element, nesting or size over the limit). Its text is shown the way Python
// shows its xmlrpc.client.ResponseError: ResponseError('message').
class ResponseError : public PyError {
public:
    using PyError::PyError;
    std::string class_path() const override { return "xmlrpc.client.ResponseError"; }
    std::string class_name() const override { return "ResponseError"; }
    std::string text() const override;
};

// Reads documents one after another, keeping its parse buffers and tree
// storage between them (a server reads every request with one reader). Text
// is checked as Python's server checks it: characters XML 1.0 cannot carry
// (raw or as references), bytes that are not UTF-8, undefined entities,
// content after the document element, the common breaks of structure (a
// mismatched or stray end tag, a document cut off inside its element or a
// token), '<' in an attribute value, an attribute given twice and "--"
// inside a comment are refused as ExpatError with expat's text, line and
// column. The encoding named in the XML declaration is read as Python's
// parser reads it: UTF-8, UTF-16, ISO-8859-1 and US-ASCII as expat knows
// them, any other name through Python's codec registry (decoded one byte a
// character with that codec's own table, as Python has it), and the
// names Python refuses with its error (LookupError "unknown encoding: x",
// ValueError "multi-byte encodings are not supported", ...). Elements are
// read as Python's unmarshaller reads them, so odd documents give Python's
// values or errors: ResponseError
// ("unknown tag 'x'" inside a <value>, "ResponseError()" for an incomplete
// call), ValueError (bad number or date text), TypeError ("bad boolean
// value", a struct key that is not text), IndexError (a member without name
// or value), binascii.Error (bad base64), OverflowError (an integer beyond
// 64 bits), and the fault a <fault> document holds. Accepted value tags: int,
// i1, i2, i4, i8, biginteger, boolean, string (and bare text in <value>),
// double, float, dateTime.iso8601 (seconds), base64, struct (member order
// kept; a repeated name keeps its first place and takes the last value),
// array, nil and any-prefix:nil.
class DocumentReader {
public:
    explicit DocumentReader(CodecLimits limits = {});
    ~DocumentReader();
    DocumentReader(const DocumentReader&) = delete;
    DocumentReader& operator=(const DocumentReader&) = delete;

    // A <methodCall>. One without <methodName> fails as Python's server
    // answers it: method "None" is not supported.
    MethodCall method_call(std::string_view body);
    // A <methodResponse>: its one value, or Fault(code, text) thrown.
    Value response(std::string_view body);

    // Bytes of buffer capacity the reader keeps for the next document. A
    // document above 1 MiB, or one that grew the buffers past it, leaves
    // none behind; smaller ones leave their buffers for reuse.
    std::size_t retained_bytes() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// One document with a reader of its own.
MethodCall parse_method_call(std::string_view body, const CodecLimits& limits = {});
Value parse_response(std::string_view body, const CodecLimits& limits = {});

// A <methodResponse> holding one value, byte for byte as Python writes it
// (integers outside 32 bits as <i8>, which Python would refuse). Throws
// TypeError "cannot marshal <class 'datetime.timedelta'> objects" for a
// duration and ValueError for text that XML 1.0 cannot carry (control
// characters, U+FFFE/U+FFFF, invalid UTF-8).
std::string write_response(const Value& v);

// A <methodResponse> holding a fault. Never throws: characters that XML 1.0
// cannot carry are written as Python-style escapes (\x01, \ufffe), bytes
// that are not UTF-8 as \xNN.
std::string write_fault(int code, const std::string& text);

// A <methodCall>, byte for byte as Python's client writes it.
std::string write_method_call(const std::string& method, const Array& params);

// Appends the <value> element of v as Python writes it (errors as
// write_response).
void append_value(std::string& out, const Value& v);

}  // namespace rpc
