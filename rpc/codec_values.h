// The texts of values as Python's unmarshaller reads them (xmlrpc.client):
// numbers, dates and base64, with Python's errors for bad text, and the
// Python-style escape of a character the writer and the errors share.
// Internal to the codec module.
#pragma once

#include <string>
#include <string_view>

#include "rpc/value.h"

namespace rpc::detail {

// \xNN, \uNNNN or \UNNNNNNNN, as Python escapes a character.
std::string hex_escape(char32_t cp);

// float() of the text: ValueError "could not convert string to float: 'x'".
double parse_double(std::string_view raw);

// "YYYYMMDDTHH:MM:SS", also "YYYY-MM-DDTHH:MM:SS" and "YYYYMMDDTHHMMSS":
// ValueError "time data 'x' does not match format '%Y%m%dT%H:%M:%S'".
DateTime parse_datetime(std::string_view raw);

// base64.decodebytes of the text's ASCII bytes: characters outside the
// alphabet are skipped, a complete pad ends the data. UnicodeEncodeError
// for text beyond ASCII, binascii.Error for bad padding.
Binary parse_base64(std::string_view text);

}  // namespace rpc::detail
