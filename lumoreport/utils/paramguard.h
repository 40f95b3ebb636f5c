// The argument checker: tests a struct of named values against a list of
// rules and raises one of the validation errors of kitfaults at the first
// rule it breaks.
//
//   ParamGuard::validate({{"pid", 1, ArgType::Str},
//                         {"unpause", 0, {ArgType::Int, ArgType::Str}},
//                         {"cause", 1, ArgType::Str, std::vector<std::string>{"script", "device", "info"}}},
//                        false, request);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "rpc/value.h"

namespace halq::lumoreport {

class TypeMismatchError;

// Value kinds a rule can ask for. A boolean counts as an integer.
enum class ArgType { Str, Int, Bool, Float, Dict, List, DateTime, Binary };

// A type entry: one kind, a list of kinds, or a text. The text "any" in any
// letter case, or "*", accepts every value; any other text is a mistake of
// the calling code and fails with rpc::TypeError when the rule meets a value.
class TypeEntry {
public:
    TypeEntry(ArgType t);
    TypeEntry(std::initializer_list<ArgType> ts);
    TypeEntry(std::vector<ArgType> ts);
    TypeEntry(const char* text);
    TypeEntry(std::string text);

    bool is_wildcard() const { return form_ == Form::Wildcard; }
    // Whether a non-nil value is of an accepted kind.
    bool matches(const rpc::Value& v) const;

private:
    friend struct ParamGuard;
    enum class Form { Single, List, Wildcard, BadText };
    Form form_;
    std::vector<ArgType> kinds_;
    std::string text_;
};

// One rule: name, mandatory flag, type entry, then optionally the valid keys
// (struct value) or options (text value), then the mandatory keys of a struct.
// The flag makes the rule mandatory when it equals "m", "1" or the number 1
// (so also true and 1.0).
struct ArgRule {
    ArgRule(std::string name, rpc::Value mandatory, TypeEntry type);
    ArgRule(std::string name, rpc::Value mandatory, TypeEntry type,
            std::optional<std::vector<std::string>> valid);
    ArgRule(std::string name, rpc::Value mandatory, TypeEntry type,
            std::optional<std::vector<std::string>> valid,
            std::optional<std::vector<std::string>> mandatory_keys);

    bool is_mandatory() const;

    std::string name;
    rpc::Value mandatory;
    TypeEntry type;
    std::optional<std::vector<std::string>> valid;
    std::optional<std::vector<std::string>> mandatory_keys;
};

using ArgsDef = std::vector<ArgRule>;

struct ParamGuard {
    // Rules are applied in list order; names no rule lists pass unchecked
    // unless restrict is true. A present name whose value is nil passes every
    // rule, a mandatory one included. Returns when every rule holds; never
    // changes kwargs.
    static void validate(const ArgsDef& args_def, bool restrict, const rpc::Struct& kwargs);

    // For values that a later step reads as a number, a name or a dictionary,
    // checked where they arrive: as validate (without restrict), except that
    // a present name sent as nil fails too, with TypeMismatchError naming
    // NoneType.
    static void validate_given(const ArgsDef& args_def, const rpc::Struct& kwargs);

    // The whole number a value stands for, read as every later reader reads
    // it: an integer (a boolean counts) or a decimal text (blanks around it
    // and one sign allowed). Anything else, or a number outside [min, max],
    // raises ValueError naming `name`.
    static std::int64_t whole_number(const rpc::Value& v, std::string_view name,
                                     std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                     std::int64_t max = std::numeric_limits<std::int64_t>::max());

private:
    static TypeMismatchError mismatch(const ArgRule& rule, const rpc::Value& value);
};

}  // namespace halq::lumoreport
