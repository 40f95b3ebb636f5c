/*
 * Turns the arguments of a checker error into two texts at once: a readable message with bare
 * values, and a list of the same arguments as literals. Both go to the KitFault base, whose
 * constructor has kit_text_form combine them into the full text form. All of this happens during
 * construction, so the texts do not follow later changes to the caller's values.
 */
#include "lumoreport/exceptions/kitfaults.h"

#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

// A list of texts inside a message: its items joined, no brackets or quotes.
std::string joined(const std::vector<std::string>& items) { return rpc::join(items, ", "); }

// The literal counterpart of joined, used for the recorded arguments: keys a and b come out quoted
// and bracketed here, while the message shows them as a, b.
std::string list_of_quoted(const std::vector<std::string>& items) {
    std::vector<std::string> lits;
    lits.reserve(items.size());
    for (const auto& s : items) lits.push_back(rpc::quote(s));
    return rpc::list_literal(lits);
}

}  // namespace

// The single-kind constructor stores exactly one entry, so front() is valid there. A list holding
// one kind still gets brackets, which keeps it distinct from that kind alone.
std::string KindSpec::text() const {
    if (!list_) return rpc::type_name(kinds_.front());
    std::vector<std::string> names;
    names.reserve(kinds_.size());
    for (auto k : kinds_) names.push_back(rpc::type_name(k));
    return rpc::list_literal(names);
}

namespace detail {

std::string kit_text_form(const char* name, const std::vector<std::string>& arg_literals,
                          const std::string& message) {
    std::string out = name;
    out += '(';
    out += rpc::join(arg_literals, ", ");
    // The comma follows a lone argument as in a one-element Python tuple; with none or several,
    // nothing is added.
    if (arg_literals.size() == 1) out += ',';
    out += "): ";
    out += message;
    return out;
}

// These pair with the extern template declarations in the header, which leave instantiation to
// this file. A new error class needs a line in both places.
template class KitFault<MissingArgError>;
template class KitFault<TypeMismatchError>;
template class KitFault<DictInvalidKeyError>;
template class KitFault<StrInvalidOptionError>;
template class KitFault<DictMissingMandatoryKeyError>;
template class KitFault<InvalidArgumentError>;

}  // namespace detail

// No argument is recorded here, so the text form starts with MissingArgError(), whereas passing an
// empty text records an empty literal.
MissingArgError::MissingArgError() : KitFault({}, rpc::fill("Argument %s not provided", {""})) {}

MissingArgError::MissingArgError(const std::string& arg)
    : KitFault({rpc::quote(arg)}, rpc::fill("Argument %s not provided", {arg})) {}

TypeMismatchError::TypeMismatchError() : KitFault({}, "Expecting , Got , for ") {}

TypeMismatchError::TypeMismatchError(const KindSpec& expecting, const KindSpec& got,
                                     const std::string& var_name)
    : KitFault({expecting.text(), got.text(), rpc::quote(var_name)},
               rpc::fill("Expecting %s, Got %s, for %s", {expecting.text(), got.text(), var_name})) {}

DictInvalidKeyError::DictInvalidKeyError(const std::string& k, const std::string& dict_name,
                                         const std::vector<std::string>& valid_keys)
    : KitFault({rpc::quote(k), rpc::quote(dict_name), list_of_quoted(valid_keys)},
               rpc::fill("The provided key '%s' is not valid.\nDictionary '%s' can only accept %s",
                         {k, dict_name, joined(valid_keys)})) {}

StrInvalidOptionError::StrInvalidOptionError(const std::string& k, const std::string& str_name,
                                             const std::vector<std::string>& valid_keys)
    : KitFault({rpc::quote(k), rpc::quote(str_name), list_of_quoted(valid_keys)},
               rpc::fill("The provided value '%s' is not valid.\n"
                         "The value of string '%s' should be in {%s}",
                         {k, str_name, joined(valid_keys)})) {}

// The message names the mandatory keys first and the missing key last, the reverse of the
// parameter order; the recorded arguments keep the parameter order.
DictMissingMandatoryKeyError::DictMissingMandatoryKeyError(const std::string& k,
                                                           const std::string& dict_name,
                                                           const std::vector<std::string>& mand_keys)
    : KitFault({rpc::quote(k), rpc::quote(dict_name), list_of_quoted(mand_keys)},
               rpc::fill("Keys %s are mandatory for dictionary %s.\nKey %s was not provided.",
                         {joined(mand_keys), dict_name, k})) {}

InvalidArgumentError::InvalidArgumentError(const std::string& arg_name,
                                           const std::vector<std::string>& accepted_args)
    : KitFault({rpc::quote(arg_name), list_of_quoted(accepted_args)},
               rpc::fill("API accepts only the following arguments: [%s].\nArgument '%s' is invalid.",
                         {joined(accepted_args), arg_name})) {}

}  // namespace halq::lumoreport
