// Python's codec registry, as Python's XML parser uses it for an encoding
// name expat does not know itself: the name is normalized as Python
// normalizes it and looked up among the codecs and aliases of the Python the
// tables were generated from (scripts/gen_encodings.py, which stores each
// codec's whole table: no library of the machine is asked). A codec that
// decodes one byte a character gives its table of 256 characters; any other
// answer is Python's error (LookupError "unknown encoding: x", ValueError
// "multi-byte encodings are not supported", the codec's own failure), or
// expat's refusal of a table that moves the bytes of markup or leaves the
// Basic Multilingual Plane. Internal to the codec module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "rpc/errors.h"

namespace rpc::detail {

// Python's error of a given class, for what its codec registry says of an
// encoding name.
class CodecLookupError : public PyError {
public:
    CodecLookupError(std::string cls, const std::string& text) : PyError(text), cls_(std::move(cls)) {}
    std::string class_path() const override { return cls_; }
    std::string class_name() const override { return cls_; }

private:
    std::string cls_;
};

// A byte that is no character of the encoding, in its table.
constexpr std::uint16_t kNoChar = 0xFFFF;

// The table of an encoding expat does not know, as Python's parser gives it
// to expat: the character of each of the 256 bytes (kNoChar: none), the
// same on every machine. Null, with `refused` set when Python refuses the
// name or `expat_refuses` when expat refuses its table.
const std::uint16_t* python_table(std::string_view name, std::shared_ptr<const CodecLookupError>& refused,
                                  bool& expat_refuses);

}  // namespace rpc::detail
