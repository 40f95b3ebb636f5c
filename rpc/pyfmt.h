// Python-style text forms of values: the plain form (str), the quoted literal
// form (repr), shortest round-trip floats, durations and %s template filling.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/value.h"

namespace rpc {

// Plain text form: a text unchanged, numbers in decimal, True/False, None,
// date-times as "YYYY-MM-DD HH:MM:SS[.ffffff]", durations as format_duration;
// compound values in their literal form.
std::string plain(const Value& v);

// Literal form: texts quoted, compound values with their items in literal form.
std::string literal(const Value& v);

// Quoted literal of a text: single quotes, or double quotes when the text holds
// a single quote and no double quote; backslash escapes for the quote, the
// backslash, \t \n \r and every character that is not printable.
std::string quote(std::string_view utf8);
// quote(utf8) appended to out.
void append_quoted(std::string& out, std::string_view utf8);

// Literal of a tuple whose items are already in literal form: "(a, b)",
// "(a,)" for one item, "()" for none.
std::string tuple_literal(const std::vector<std::string>& item_literals);
// Literal of a list whose items are already in literal form: "[a, b]".
std::string list_literal(const std::vector<std::string>& item_literals);

// Shortest round-trip decimal text of a float, in the notation Python prints:
// 0.1, 100.0, 1e-05, 1e+16, inf, -inf, nan.
std::string format_float(double d);

// Duration as "H:MM:SS", "H:MM:SS.ffffff" and "N day(s), H:MM:SS"; negative
// durations count whole days down first ("-1 day, 23:59:59").
std::string format_duration(Duration d);

// Date-time formatted with a strftime pattern (local wall clock fields).
std::string format_datetime(const DateTime& dt, const char* pattern);

// Fills each %s of a template, left to right, with the next argument; "%%"
// gives "%". Inserted texts are never scanned again. Missing arguments leave
// the rest of the template as it is; extra arguments are ignored.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args);
std::string fill(std::string_view tmpl, const std::vector<std::string>& args);
// The same text, appended to out.
void fill_into(std::string& out, std::string_view tmpl, std::initializer_list<std::string_view> args);

// Python's name of a value kind as it prints the type: "<class 'str'>".
std::string type_name(Kind k);
// Bare type name: "str", "int", "NoneType", ...
std::string bare_type_name(Kind k);

// Python's int() of a decimal text: blanks around it and one sign allowed.
// Anything else raises ValueError "invalid literal for int() with base 10:
// '<text>'"; a number outside 64 bits raises OverflowError(overflow_text).
std::int64_t int_of_text(std::string_view text, const std::string& overflow_text = "int too large to convert");

// Joins texts with a separator.
std::string join(const std::vector<std::string>& items, std::string_view sep);

// True when the code point counts as printable (not in the categories Other
// or Separator, the blank excepted).
bool is_printable(char32_t cp);
// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

// Full Unicode upper/lower casing of UTF-8 text (ß becomes SS).
std::string to_upper(std::string_view utf8);
std::string to_lower(std::string_view utf8);

}  // namespace rpc
