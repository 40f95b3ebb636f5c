// The XML-RPC codec: reads method calls and responses, writes them in the
// exact bytes Python's xmlrpc.client writes (same layout, same escapes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rpc/errors.h"
#include "rpc/value.h"

namespace rpc {

// Limits applied while reading a document.
struct CodecLimits {
    std::size_t max_body = std::size_t{64} << 20;  // bytes of the whole document
    int max_depth = 64;                            // nesting of arrays and structs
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

// Reads a <methodCall>. Accepted value tags: int, i1, i2, i4, i8, bigint,
// boolean, string (and bare text in <value>), double, float,
// dateTime.iso8601 (seconds), base64, struct (member order kept), array,
// nil and any-prefix:nil. Errors: ExpatError, ResponseError, ValueError (bad
// number, date or base64 text, with Python's texts), TypeError ("bad boolean
// value"), OverflowError (an integer beyond 64 bits).
MethodCall parse_method_call(std::string_view body, const CodecLimits& limits = {});

// Reads a <methodResponse>: returns its value, or throws Fault(code, text)
// for a <fault>. Other errors as parse_method_call.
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
