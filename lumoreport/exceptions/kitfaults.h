// The six errors the argument checker raises when named values break an
// argument-definition list. Each carries one field, message; its text form is
// the class name with its construction arguments in literal form, then ": "
// and the message, e.g.
//   MissingArgError('pid',): Argument pid not provided
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "rpc/errors.h"
#include "rpc/value.h"

namespace halq::lumoreport {

// A value kind, or a list of kinds, as a type error names it: "<class 'str'>"
// or "[<class 'int'>, <class 'str'>]" (message and text form alike).
class KindSpec {
public:
    KindSpec(rpc::Kind k) : kinds_{k}, list_(false) {}
    KindSpec(std::vector<rpc::Kind> ks) : kinds_(std::move(ks)), list_(true) {}
    KindSpec(std::initializer_list<rpc::Kind> ks) : kinds_(ks), list_(true) {}

    bool is_list() const { return list_; }
    const std::vector<rpc::Kind>& kinds() const { return kinds_; }
    std::string text() const;

private:
    std::vector<rpc::Kind> kinds_;
    bool list_;
};

namespace detail {
// Text form "Name(<args>): message", with a comma after a single argument.
std::string kit_text_form(const char* name, const std::vector<std::string>& arg_literals,
                          const std::string& message);

// Shared shape of the six classes. Instantiated once per class, so the six
// have no common base besides rpc::PyError.
template <class Derived>
class KitFault : public rpc::PyError {
public:
    // The message built by the constructor.
    std::string message;

    std::string class_path() const override {
        return std::string("halq.lumoreport.exceptions.kitfaults.") + Derived::kName;
    }
    std::string class_name() const override { return Derived::kName; }
    // The text form; it is also what the generic fault shows after "<class '...'>:".
    std::string text() const override { return what(); }
    std::string text_form() const override { return what(); }
    // The construction arguments in literal form, in order.
    const std::vector<std::string>& arg_literals() const { return arg_literals_; }

protected:
    KitFault(std::vector<std::string> arg_literals, std::string msg)
        : rpc::PyError(kit_text_form(Derived::kName, arg_literals, msg)),
          message(std::move(msg)),
          arg_literals_(std::move(arg_literals)) {}

private:
    std::vector<std::string> arg_literals_;
};
}  // namespace detail

// Constructors keep the arguments they were given (and only those) for the
// default text form; a left-out text argument is the empty text.

class MissingArgError : public detail::KitFault<MissingArgError> {
public:
    static constexpr const char* kName = "MissingArgError";
    MissingArgError();
    explicit MissingArgError(const std::string& arg);
};

class TypeMismatchError : public detail::KitFault<TypeMismatchError> {
public:
    static constexpr const char* kName = "TypeMismatchError";
    TypeMismatchError();
    TypeMismatchError(const KindSpec& expecting, const KindSpec& got, const std::string& var_name);
};

class DictInvalidKeyError : public detail::KitFault<DictInvalidKeyError> {
public:
    static constexpr const char* kName = "DictInvalidKeyError";
    DictInvalidKeyError(const std::string& k, const std::string& dict_name,
                        const std::vector<std::string>& valid_keys);
};

class StrInvalidOptionError : public detail::KitFault<StrInvalidOptionError> {
public:
    static constexpr const char* kName = "StrInvalidOptionError";
    StrInvalidOptionError(const std::string& k, const std::string& str_name,
                          const std::vector<std::string>& valid_keys);
};

class DictMissingMandatoryKeyError : public detail::KitFault<DictMissingMandatoryKeyError> {
public:
    static constexpr const char* kName = "DictMissingMandatoryKeyError";
    DictMissingMandatoryKeyError(const std::string& k, const std::string& dict_name,
                                 const std::vector<std::string>& mand_keys);
};

class InvalidArgumentError : public detail::KitFault<InvalidArgumentError> {
public:
    static constexpr const char* kName = "InvalidArgumentError";
    InvalidArgumentError(const std::string& arg_name, const std::vector<std::string>& accepted_args);
};

}  // namespace halq::lumoreport

namespace halq::lumoreport::detail {
extern template class KitFault<MissingArgError>;
extern template class KitFault<TypeMismatchError>;
extern template class KitFault<DictInvalidKeyError>;
extern template class KitFault<StrInvalidOptionError>;
extern template class KitFault<DictMissingMandatoryKeyError>;
extern template class KitFault<InvalidArgumentError>;
}  // namespace halq::lumoreport::detail
