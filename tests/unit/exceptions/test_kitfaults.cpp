/*
 * Checks the texts of the argument validation errors, which follow the form of Python exceptions.
 * A table pairs a throwing function with the class name, message and text form expected, and one
 * loop throws, catches and compares each row, first through the base rpc::PyError and then through
 * the concrete class for its message field. The last test follows one of these errors through
 * rpc::to_fault to the code and text of the resulting fault.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lumoreport/exceptions/kitfaults.h"
#include "rpc/errors.h"

using namespace halq::lumoreport;
using rpc::Kind;

namespace {

// One row: a label for failure output, a function that must throw, and what the exception must
// then say.
struct Case {
    const char* what;
    std::function<void()> raise;
    // Without the module path, which the loop puts in front for class_path().
    const char* class_name;
    // The bare message, with the arguments unescaped.
    const char* message;
    // The class name, the constructor arguments as Python would show them in a tuple, then ": "
    // and the message. A single argument keeps the tuple's trailing comma, as in ('pid',), and no
    // argument gives ().
    const char* text_form;
};

}  // namespace

TEST(ValidationErrors, MessagesAndTextForms) {
    // The rows cover the places where the form changes: none, one or several arguments, a quote or
    // a tab inside a text, one kind against a list of kinds, and an empty list of names. Text form
    // and message are written out separately because they differ in escaping: a tab is \t in the
    // arguments but a real tab in the message.
    const Case cases[] = {
        {"missing argument", [] { throw MissingArgError("pid"); }, "MissingArgError",
         "Argument pid not provided", "MissingArgError('pid',): Argument pid not provided"},
        {"missing argument without a name", [] { throw MissingArgError(); }, "MissingArgError",
         "Argument  not provided", "MissingArgError(): Argument  not provided"},
        {"quote in a text: double quotes in the text form, bare in the message",
         [] { throw MissingArgError("it's"); }, "MissingArgError", "Argument it's not provided",
         "MissingArgError(\"it's\",): Argument it's not provided"},
        {"control characters are escaped in the text form only",
         [] { throw MissingArgError("a\tb"); }, "MissingArgError", "Argument a\tb not provided",
         "MissingArgError('a\\tb',): Argument a\tb not provided"},
        {"single kind", [] { throw TypeMismatchError(Kind::String, Kind::Int, "pid"); },
         "TypeMismatchError", "Expecting <class 'str'>, Got <class 'int'>, for pid",
         "TypeMismatchError(<class 'str'>, <class 'int'>, 'pid'): "
         "Expecting <class 'str'>, Got <class 'int'>, for pid"},
        {"list of kinds",
         [] { throw TypeMismatchError({Kind::Int, Kind::String}, Kind::Struct, "unpause"); },
         "TypeMismatchError",
         "Expecting [<class 'int'>, <class 'str'>], Got <class 'dict'>, for unpause",
         "TypeMismatchError([<class 'int'>, <class 'str'>], <class 'dict'>, 'unpause'): "
         "Expecting [<class 'int'>, <class 'str'>], Got <class 'dict'>, for unpause"},
        {"invalid struct key", [] { throw DictInvalidKeyError("bad", "xref", {"file", "line"}); },
         "DictInvalidKeyError",
         "The provided key 'bad' is not valid.\nDictionary 'xref' can only accept file, line",
         "DictInvalidKeyError('bad', 'xref', ['file', 'line']): "
         "The provided key 'bad' is not valid.\nDictionary 'xref' can only accept file, line"},
        {"invalid text option",
         [] { throw StrInvalidOptionError("Info", "cause", {"script", "device", "info"}); },
         "StrInvalidOptionError",
         "The provided value 'Info' is not valid.\n"
         "The value of string 'cause' should be in {script, device, info}",
         "StrInvalidOptionError('Info', 'cause', ['script', 'device', 'info']): "
         "The provided value 'Info' is not valid.\n"
         "The value of string 'cause' should be in {script, device, info}"},
        {"missing mandatory key: the key comes last in the message",
         [] { throw DictMissingMandatoryKeyError("line", "xref", {"file", "line"}); },
         "DictMissingMandatoryKeyError",
         "Keys file, line are mandatory for dictionary xref.\nKey line was not provided.",
         "DictMissingMandatoryKeyError('line', 'xref', ['file', 'line']): "
         "Keys file, line are mandatory for dictionary xref.\nKey line was not provided."},
        {"name outside the rules",
         [] { throw InvalidArgumentError("tcid", {"pid", "clienthost"}); }, "InvalidArgumentError",
         "API accepts only the following arguments: [pid, clienthost].\nArgument 'tcid' is invalid.",
         "InvalidArgumentError('tcid', ['pid', 'clienthost']): "
         "API accepts only the following arguments: [pid, clienthost].\nArgument 'tcid' is invalid."},
        {"no accepted names", [] { throw InvalidArgumentError("x", {}); }, "InvalidArgumentError",
         "API accepts only the following arguments: [].\nArgument 'x' is invalid.",
         "InvalidArgumentError('x', []): "
         "API accepts only the following arguments: [].\nArgument 'x' is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.raise();
            // Reached when raise returns normally. It records the failure without leaving the
            // test, so the remaining rows still run.
            ADD_FAILURE() << "nothing thrown";
        } catch (const rpc::PyError& e) {
            EXPECT_EQ(e.class_name(), c.class_name);
            EXPECT_EQ(e.class_path(), std::string("halq.lumoreport.exceptions.kitfaults.") + c.class_name);
            EXPECT_EQ(e.text_form(), c.text_form);
            // text() and what() have to give the full text form, not the bare message.
            EXPECT_EQ(e.text(), c.text_form);
            EXPECT_STREQ(e.what(), c.text_form);
            // The message field, reached through the concrete class.
            std::string message;
            try {
                // Throws the exception being handled once more with its full type, though it was
                // caught as a PyError, so the handlers below can tell the classes apart. A row
                // with a class that has no handler here would leave the test by that exception, so
                // a new class needs one.
                throw;
            } catch (const MissingArgError& x) {
                message = x.message;
            } catch (const TypeMismatchError& x) {
                message = x.message;
            } catch (const DictInvalidKeyError& x) {
                message = x.message;
            } catch (const StrInvalidOptionError& x) {
                message = x.message;
            } catch (const DictMissingMandatoryKeyError& x) {
                message = x.message;
            } catch (const InvalidArgumentError& x) {
                message = x.message;
            }
            EXPECT_EQ(message, c.message);
        }
    }
}

// These errors bring no fault code of their own: to_fault gives 1 and puts the Python class with
// its full module path before the text form, joined by a colon without a space. The class name
// therefore stands in the text twice.
TEST(ValidationErrors, ReachClientsAsTheGenericFault) {
    const rpc::Fault f = rpc::to_fault(MissingArgError("pid"));
    EXPECT_EQ(f.code(), 1);
    EXPECT_EQ(f.text(),
              "<class 'halq.lumoreport.exceptions.kitfaults.MissingArgError'>:"
              "MissingArgError('pid',): Argument pid not provided");
}
