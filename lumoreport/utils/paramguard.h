// The argument checker: tests a struct of named values against a list of
// rules and raises one of the validation errors of kitfaults at the first
// rule it breaks.
//
//   ParamGuard::validate({{"pid", 1, ArgType::Str},
//                         {"unpause", 0, {ArgType::Int, ArgType::Str}},
//                         {"cause", 1, ArgType::Str, std::vector<std::string>{"script", "device", "info"}}},
//                        false, request);
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "rpc/value.h"

namespace halq::lumoreport {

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
    friend class ParamGuard;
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
};

}  // namespace halq::lumoreport
