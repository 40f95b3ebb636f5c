// Errors that carry a Python-style class name and text, so that every failure
// that is not one of the server's own faults reaches a client as the generic
// fault "<class 'Name'>:text" (code 1).
#pragma once

#include <stdexcept>
#include <string>

namespace rpc {

class PyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // Full dotted class name as shown in "<class '...'>".
    virtual std::string class_path() const { return "Exception"; }
    // Bare class name.
    virtual std::string class_name() const { return "Exception"; }
    // The error's own text (what str() of it would show).
    virtual std::string text() const { return what(); }
    // Its text form: what a traced failure line shows.
    virtual std::string text_form() const { return text(); }
};

#define RPC_DEFINE_PYERROR(Name)                                      \
    class Name : public PyError {                                     \
    public:                                                           \
        using PyError::PyError;                                       \
        std::string class_path() const override { return #Name; }     \
        std::string class_name() const override { return #Name; }     \
    };

RPC_DEFINE_PYERROR(TypeError)
RPC_DEFINE_PYERROR(ValueError)
RPC_DEFINE_PYERROR(AttributeError)
RPC_DEFINE_PYERROR(IndexError)
RPC_DEFINE_PYERROR(OverflowError)
RPC_DEFINE_PYERROR(OSError)
RPC_DEFINE_PYERROR(RuntimeError)

// A structure nested deeper than a walk of it goes.
class RecursionError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
    std::string class_path() const override { return "RecursionError"; }
    std::string class_name() const override { return "RecursionError"; }
};

// A missing key; its text is the key's quoted literal, as a KeyError shows it.
class KeyError : public PyError {
public:
    // The key as it was looked up (not quoted yet).
    explicit KeyError(const std::string& key);
    std::string class_path() const override { return "KeyError"; }
    std::string class_name() const override { return "KeyError"; }
};

#undef RPC_DEFINE_PYERROR

// The protocol's fault: a code and a text. Faults of the server derive from it.
class Fault : public std::runtime_error {
public:
    Fault(int code, std::string text) : std::runtime_error(text), code_(code), text_(std::move(text)) {}
    int code() const { return code_; }
    const std::string& text() const { return text_; }
    // Its text form in trace lines: the fault string as a quoted literal.
    virtual std::string text_form() const;

private:
    int code_;
    std::string text_;
};

// A request to end the process (status given). Not an ordinary failure:
// deliberately not derived from std::exception, so that catch clauses for
// errors let it pass.
struct SystemExit {
    int status = 0;
};

// The fault a failure reaches a client as: a Fault keeps its code and text;
// any other error becomes code 1 with "<class 'Name'>:text".
Fault to_fault(const std::exception& e);

}  // namespace rpc
