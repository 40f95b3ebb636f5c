/*
 * Checks keyword arguments against a table of rules and throws at the first one broken, leaving
 * the arguments untouched. A rule joins a name, a mandatory flag and a TypeEntry, which holds one
 * type, a list of types, a wildcard or a text that names no type. validate walks the rules in
 * table order and then, if asked to, looks for names without a rule; validate_given first refuses
 * nil and then hands over to validate. whole_number stands apart and turns a single value into a
 * bounded integer.
 */
#include "lumoreport/utils/paramguard.h"

#include "lumoreport/exceptions/kitfaults.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

rpc::Kind kind_of(ArgType t) {
    switch (t) {
        case ArgType::Str: return rpc::Kind::String;
        case ArgType::Int: return rpc::Kind::Int;
        case ArgType::Bool: return rpc::Kind::Bool;
        case ArgType::Float: return rpc::Kind::Double;
        case ArgType::Dict: return rpc::Kind::Struct;
        case ArgType::List: return rpc::Kind::Array;
        case ArgType::DateTime: return rpc::Kind::DateTime;
        case ArgType::Binary: return rpc::Kind::Binary;
    }
    return rpc::Kind::Nil;
}

// Int goes by is_integral instead of the kind. The other types need the exact kind, so an integer
// does not match Float.
bool is_a(const rpc::Value& v, ArgType t) {
    if (t == ArgType::Int) return v.is_integral();
    return v.kind() == kind_of(t);
}

// The word is compared without regard to case, so "Any" and "ANY" are wildcards too.
bool is_wildcard_text(const std::string& s) { return s == "*" || rpc::to_lower(s) == "any"; }

}  // namespace

TypeEntry::TypeEntry(ArgType t) : form_(Form::Single), kinds_{t} {}
TypeEntry::TypeEntry(std::initializer_list<ArgType> ts) : form_(Form::List), kinds_(ts) {}
TypeEntry::TypeEntry(std::vector<ArgType> ts) : form_(Form::List), kinds_(std::move(ts)) {}
// A null pointer is replaced first, because std::string must not be built from one.
TypeEntry::TypeEntry(const char* text) : TypeEntry(std::string(text ? text : "")) {}
TypeEntry::TypeEntry(std::string text)
    : form_(is_wildcard_text(text) ? Form::Wildcard : Form::BadText), text_(std::move(text)) {}

// A bad text entry throws here, when a value is matched, and not when the rule is built; an absent
// or nil argument therefore never triggers it. An empty list of types matches nothing.
bool TypeEntry::matches(const rpc::Value& v) const {
    switch (form_) {
        case Form::Wildcard: return true;
        case Form::BadText:
            throw rpc::TypeError("isinstance() arg 2 must be a type, a tuple of types, or a union "
                                 "(type entry " + rpc::quote(text_) + ")");
        case Form::Single:
        case Form::List:
            for (auto t : kinds_)
                if (is_a(v, t)) return true;
            return false;
    }
    return false;
}

ArgRule::ArgRule(std::string name, rpc::Value mandatory, TypeEntry type)
    : name(std::move(name)), mandatory(std::move(mandatory)), type(std::move(type)) {}

ArgRule::ArgRule(std::string name, rpc::Value mandatory, TypeEntry type,
                 std::optional<std::vector<std::string>> valid)
    : name(std::move(name)), mandatory(std::move(mandatory)), type(std::move(type)),
      valid(std::move(valid)) {}

ArgRule::ArgRule(std::string name, rpc::Value mandatory, TypeEntry type,
                 std::optional<std::vector<std::string>> valid,
                 std::optional<std::vector<std::string>> mandatory_keys)
    : name(std::move(name)), mandatory(std::move(mandatory)), type(std::move(type)),
      valid(std::move(valid)), mandatory_keys(std::move(mandatory_keys)) {}

// Mandatory is written as "m", "1", true, 1 or 1.0. Other values, such as 0, "M" or 2, leave the
// argument optional.
bool ArgRule::is_mandatory() const {
    switch (mandatory.kind()) {
        case rpc::Kind::String: return mandatory.as_string() == "m" || mandatory.as_string() == "1";
        case rpc::Kind::Bool:
        case rpc::Kind::Int: return mandatory.as_int() == 1;
        case rpc::Kind::Double: return mandatory.as_double() == 1.0;
        default: return false;
    }
}

// Needs an entry with at least one type, as front() on an empty list is undefined. validate skips
// wildcards and matches throws for bad texts before this is reached; validate_given tests for both
// itself. A list stays a list in the error even with one type.
TypeMismatchError ParamGuard::mismatch(const ArgRule& rule, const rpc::Value& value) {
    std::vector<rpc::Kind> kinds;
    for (auto t : rule.type.kinds_) kinds.push_back(kind_of(t));
    const KindSpec expecting =
        rule.type.form_ == TypeEntry::Form::List ? KindSpec(std::move(kinds)) : KindSpec(kinds.front());
    return TypeMismatchError(expecting, KindSpec(value.kind()), rule.name);
}

void ParamGuard::validate(const ArgsDef& args_def, bool restrict, const rpc::Struct& kwargs) {
    for (const auto& rule : args_def) {
        const rpc::Value* value = kwargs.find(rule.name);
        if (!value) {
            if (rule.is_mandatory()) throw MissingArgError(rule.name);
            continue;
        }
        // Nil passes for a mandatory argument as well: mandatory asks that the name is present,
        // not that it has a value.
        if (value->is_nil() || rule.type.is_wildcard()) continue;

        if (!rule.type.matches(*value)) throw mismatch(rule, *value);

        if (value->is_struct()) {
            const auto& s = value->as_struct();
            // The valid list has two meanings: the allowed keys for a struct, the allowed texts
            // for a string. For values of other kinds it is not consulted.
            if (rule.valid) {
                for (const auto& [key, _] : s) {
                    bool ok = false;
                    for (const auto& k : *rule.valid) ok = ok || k == key;
                    if (!ok) throw DictInvalidKeyError(key, rule.name, *rule.valid);
                }
            }
            if (rule.mandatory_keys) {
                for (const auto& key : *rule.mandatory_keys)
                    if (!s.contains(key))
                        throw DictMissingMandatoryKeyError(key, rule.name, *rule.mandatory_keys);
            }
        } else if (value->is_string() && rule.valid) {
            bool ok = false;
            for (const auto& option : *rule.valid) ok = ok || option == value->as_string();
            if (!ok) throw StrInvalidOptionError(value->as_string(), rule.name, *rule.valid);
        }
    }

    // Runs after the rules, so a wrong type is reported ahead of an unknown name.
    if (restrict) {
        for (const auto& [name, _] : kwargs) {
            bool ok = false;
            for (const auto& rule : args_def) ok = ok || rule.name == name;
            if (!ok) {
                std::vector<std::string> accepted;
                for (const auto& rule : args_def) accepted.push_back(rule.name);
                throw InvalidArgumentError(name, accepted);
            }
        }
    }
}

void ParamGuard::validate_given(const ArgsDef& args_def, const rpc::Struct& kwargs) {
    // This pass covers the whole table first, so a nil under a late rule is reported before a
    // missing mandatory argument of an earlier one.
    for (const auto& rule : args_def)
        if (const rpc::Value* value = kwargs.find(rule.name);
            value && value->is_nil() && !rule.type.is_wildcard() && rule.type.form_ != TypeEntry::Form::BadText)
            throw mismatch(rule, *value);
    validate(args_def, false, kwargs);
}

std::int64_t ParamGuard::whole_number(const rpc::Value& v, std::string_view name, std::int64_t min,
                                      std::int64_t max) {
    // Stays empty for a value of another kind and for a text that does not parse, so both end in
    // the same ValueError as a number out of range.
    std::optional<std::int64_t> n;
    if (v.is_integral()) {
        n = v.as_int();
    } else if (v.is_string()) {
        try {
            n = rpc::int_of_text(v.as_string());
        } catch (const rpc::PyError&) {
        }
    }
    if (!n || *n < min || *n > max) {
        std::string range;
        // A bound at the limit of the type is left out of the message: min 1 and max 5 give "from
        // 1 to 5", min 1 alone gives "from 1". Both bounds are inclusive.
        if (min != std::numeric_limits<std::int64_t>::min()) range += " from " + std::to_string(min);
        if (max != std::numeric_limits<std::int64_t>::max()) range += " to " + std::to_string(max);
        throw rpc::ValueError(std::string(name) + " must be a whole number" + range + ", not " + rpc::literal(v));
    }
    return *n;
}

}  // namespace halq::lumoreport
