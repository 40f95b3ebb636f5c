/*
 * Checks ParamGuard::validate, which tests a Struct of named arguments against an ordered list of
 * rules and reports the first violation by throwing. Most of the behaviour is pinned by one table:
 * each row goes through outcome(), which turns the result into a string, and the loop at the end
 * compares that string with the expected start. Two smaller tests cover what the table does not:
 * rules whose type text is unusable, and the state of the arguments after a failed check.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumoreport/exceptions/kitfaults.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"
#include "rpc/value.h"

using namespace halq::lumoreport;
using rpc::Struct;
using rpc::Value;
using Keys = std::vector<std::string>;

namespace {

// What a check ends in: "" when it passes, else the failure's class name and
// text form, "ClassName|text form".
std::string outcome(const ArgsDef& rules, bool restrict, const Struct& kwargs) {
    try {
        // Nothing is returned to inspect, so passing shows only as the absence of an exception.
        ParamGuard::validate(rules, restrict, kwargs);
        return "";
    } catch (const rpc::PyError& e) {
        // Joining class and text lets a row check either the class alone or the full message. An
        // exception not derived from rpc::PyError is not caught here and ends the calling test as
        // a failure.
        return e.class_name() + "|" + e.text_form();
    }
}

// One table row. The rows are filled by position, so the order of these fields must match every
// row's initialiser.
struct Case {
    const char* what;
    ArgsDef rules;
    Struct kwargs;
    bool restrict;
    // Ending a short expectation with the bar, as in "MissingArgError|", pins the whole class name
    // while leaving the message open.
    const char* expected;  // "" = passes; else the start of outcome()
};

// Carries exactly the two keys that its row lists both as valid and as mandatory, so it has to
// satisfy both tests at once.
const Struct kXrefOk{{"file", "a.py"}, {"line", 3}};

}  // namespace

// A rule reads: name, mandatory flag, kind or list of kinds, then two optional key lists. The
// fourth entry depends on the value: for a struct it holds the valid keys, for text the permitted
// values, and for a list or an integer it is ignored. The fifth holds a struct's mandatory keys.
// Presence goes by name alone, so a nil value satisfies a mandatory rule and also skips the kind
// test.
TEST(ParamGuard, RulesTable) {
    // Rules are expected to be worked through one at a time, not in a presence pass followed by a
    // kind pass. With rules a and b both mandatory text and only a=1 sent, the result is the
    // mismatch on a, although b is missing. Unlisted names come last: pid=1 with zzz=1 in restrict
    // mode reports pid's kind, not zzz. Among several unlisted names the first one sent is
    // reported, hence tcid and not other.
    const Case cases[] = {
        // Mandatory flags.
        {"flag 1, absent", {{"pid", 1, ArgType::Str}}, {}, false,
         "MissingArgError|MissingArgError('pid',): Argument pid not provided"},
        {"flag \"1\", absent", {{"pid", "1", ArgType::Str}}, {}, false, "MissingArgError|"},
        {"flag \"m\", absent", {{"pid", "m", ArgType::Str}}, {}, false, "MissingArgError|"},
        {"flag true, absent", {{"pid", true, ArgType::Str}}, {}, false, "MissingArgError|"},
        {"flag 1.0, absent", {{"pid", 1.0, ArgType::Str}}, {}, false, "MissingArgError|"},
        {"flag 0, absent", {{"pid", 0, ArgType::Str}}, {}, false, ""},
        {"flag \"M\", absent", {{"pid", "M", ArgType::Str}}, {}, false, ""},
        {"flag \"o\", absent", {{"pid", "o", ArgType::Str}}, {}, false, ""},
        {"flag \"0\", absent", {{"pid", "0", ArgType::Str}}, {}, false, ""},
        {"flag false, absent", {{"pid", false, ArgType::Str}}, {}, false, ""},
        {"flag nil, absent", {{"pid", Value(), ArgType::Str}}, {}, false, ""},
        {"flag empty text, absent", {{"pid", "", ArgType::Str}}, {}, false, ""},
        {"flag 2, absent", {{"pid", 2, ArgType::Str}}, {}, false, ""},
        {"mandatory and sent as nil passes", {{"pid", 1, ArgType::Str}}, {{"pid", Value()}}, false, ""},
        {"names compared exactly", {{"pid", 1, ArgType::Str}}, {{"PID", "1"}}, false,
         "MissingArgError|"},

        // Kinds.
        {"text passes text", {{"pid", 1, ArgType::Str}}, {{"pid", "12"}}, false, ""},
        {"int fails text", {{"pid", 1, ArgType::Str}}, {{"pid", 12}}, false,
         "TypeMismatchError|TypeMismatchError(<class 'str'>, <class 'int'>, 'pid'): "
         "Expecting <class 'str'>, Got <class 'int'>, for pid"},
        {"bool counts as an integer", {{"n", 1, ArgType::Int}}, {{"n", true}}, false, ""},
        {"int is no bool", {{"b", 1, ArgType::Bool}}, {{"b", 1}}, false,
         "TypeMismatchError|TypeMismatchError(<class 'bool'>, <class 'int'>, 'b')"},
        {"text \"1\" is no int", {{"n", 1, ArgType::Int}}, {{"n", "1"}}, false, "TypeMismatchError|"},
        {"float is no int", {{"n", 1, ArgType::Int}}, {{"n", 1.0}}, false, "TypeMismatchError|"},
        {"float passes float", {{"x", 0, ArgType::Float}}, {{"x", 1.5}}, false, ""},
        {"int is no float", {{"x", 0, ArgType::Float}}, {{"x", 1}}, false, "TypeMismatchError|"},
        {"list passes list", {{"l", 0, ArgType::List}}, {{"l", rpc::Array{1, "a"}}}, false, ""},
        {"date-time", {{"t", 0, ArgType::DateTime}}, {{"t", rpc::make_datetime(2024, 1, 2)}}, false, ""},
        {"binary", {{"b", 0, ArgType::Binary}}, {{"b", rpc::Binary{"\x01"}}}, false, ""},
        {"list of kinds: int", {{"u", 0, {ArgType::Int, ArgType::Str}}}, {{"u", 5}}, false, ""},
        {"list of kinds: text", {{"u", 0, {ArgType::Int, ArgType::Str}}}, {{"u", "5"}}, false, ""},
        {"list of kinds: struct fails with the whole list",
         {{"u", 0, {ArgType::Int, ArgType::Str}}}, {{"u", Struct{}}}, false,
         "TypeMismatchError|TypeMismatchError([<class 'int'>, <class 'str'>], <class 'dict'>, 'u'): "
         "Expecting [<class 'int'>, <class 'str'>], Got <class 'dict'>, for u"},
        {"empty list of kinds matches nothing", {{"u", 0, std::vector<ArgType>{}}}, {{"u", 5}}, false,
         "TypeMismatchError|TypeMismatchError([], <class 'int'>, 'u')"},
        {"nil skips the kind test", {{"n", 0, ArgType::Int}}, {{"n", Value()}}, false, ""},

        // Wildcards: skip kind, key and option tests.
        {"any", {{"v", 1, "any"}}, {{"v", 3}}, false, ""},
        {"ANY", {{"v", 1, "ANY"}}, {{"v", rpc::Array{}}}, false, ""},
        {"Any with struct keys not tested",
         {{"v", 1, "Any", Keys{"file"}, Keys{"line"}}}, {{"v", Struct{{"zzz", 1}}}}, false, ""},
        {"* skips options", {{"v", 1, "*", Keys{"a"}}}, {{"v", "b"}}, false, ""},
        {"wildcard still needs presence", {{"v", 1, "*"}}, {}, false, "MissingArgError|"},

        // Struct keys.
        {"valid keys, all valid", {{"xref", 0, ArgType::Dict, Keys{"file", "line"}}},
         {{"xref", Struct{{"file", Value()}, {"line", rpc::Array{}}}}}, false, ""},
        {"invalid key named", {{"xref", 0, ArgType::Dict, Keys{"file", "line"}}},
         {{"xref", Struct{{"file", "a"}, {"col", 1}, {"row", 2}}}}, false,
         "DictInvalidKeyError|DictInvalidKeyError('col', 'xref', ['file', 'line']): "
         "The provided key 'col' is not valid.\nDictionary 'xref' can only accept file, line"},
        {"mandatory keys: first missing in list order",
         {{"xref", 0, ArgType::Dict, std::nullopt, Keys{"file", "line"}}}, {{"xref", Struct{}}}, false,
         "DictMissingMandatoryKeyError|DictMissingMandatoryKeyError('file', 'xref', ['file', 'line'])"},
        {"mandatory key present as nil counts",
         {{"xref", 0, ArgType::Dict, std::nullopt, Keys{"file", "line"}}},
         {{"xref", Struct{{"line", 1}, {"file", Value()}}}}, false, ""},
        {"valid keys are tested before mandatory keys",
         {{"xref", 0, ArgType::Dict, Keys{"file", "line"}, Keys{"file", "line"}}},
         {{"xref", Struct{{"col", 1}}}}, false, "DictInvalidKeyError|"},
        {"both given and satisfied",
         {{"xref", 0, ArgType::Dict, Keys{"file", "line"}, Keys{"file", "line"}}},
         {{"xref", kXrefOk}}, false, ""},

        // Text options.
        {"option matches", {{"cause", 1, ArgType::Str, Keys{"script", "device", "info"}}},
         {{"cause", "info"}}, false, ""},
        {"option compared exactly",
         {{"cause", 1, ArgType::Str, Keys{"script", "device", "info"}}}, {{"cause", "Info"}}, false,
         "StrInvalidOptionError|StrInvalidOptionError('Info', 'cause', ['script', 'device', 'info']): "
         "The provided value 'Info' is not valid.\n"
         "The value of string 'cause' should be in {script, device, info}"},
        {"a list value is not tested against the fourth entry",
         {{"l", 0, ArgType::List, Keys{"a"}}}, {{"l", rpc::Array{"b"}}}, false, ""},
        {"an int value is not tested against the fourth entry",
         {{"n", 0, {ArgType::Int, ArgType::Str}, Keys{"a"}}}, {{"n", 7}}, false, ""},

        // Order and restrict mode.
        {"first broken rule wins", {{"a", 1, ArgType::Str}, {"b", 1, ArgType::Str}}, {{"a", 1}}, false,
         "TypeMismatchError|TypeMismatchError(<class 'str'>, <class 'int'>, 'a')"},
        {"unlisted names pass when not restricted", {{"pid", 1, ArgType::Str}},
         {{"pid", "1"}, {"tcid", 5}}, false, ""},
        {"restricted: unlisted name refused with every rule name",
         {{"pid", 1, ArgType::Str}, {"clienthost", 1, ArgType::Str}},
         {{"pid", "1"}, {"clienthost", "h"}, {"tcid", "x"}, {"other", 1}}, true,
         "InvalidArgumentError|InvalidArgumentError('tcid', ['pid', 'clienthost']): "
         "API accepts only the following arguments: [pid, clienthost].\nArgument 'tcid' is invalid."},
        {"restricted: empty rules refuse any name", {}, {{"x", 1}}, true,
         "InvalidArgumentError|InvalidArgumentError('x', []): "
         "API accepts only the following arguments: [].\nArgument 'x' is invalid."},
        {"restricted: empty rules accept an empty struct", {}, {}, true, ""},
        {"empty rules accept anything", {}, {{"x", 1}}, false, ""},
        {"restricted: a broken rule is reported first",
         {{"pid", 1, ArgType::Str}}, {{"pid", 1}, {"zzz", 1}}, true, "TypeMismatchError|"},
        {"restricted: name case matters", {{"pid", 0, ArgType::Str}}, {{"PID", "1"}}, true,
         "InvalidArgumentError|InvalidArgumentError('PID', ['pid'])"},
    };
    // The EXPECT checks are non-fatal, so one run reports every failing row, each labelled with
    // its description.
    for (const auto& c : cases) {
        // The argument order here differs from the field order in Case: restrict comes before
        // kwargs.
        const std::string got = outcome(c.rules, c.restrict, c.kwargs);
        const std::string want = c.expected;
        // The empty expectation needs its own branch. As a prefix it would have length 0 and match
        // any outcome, so a row meant to pass would also accept an error.
        if (want.empty())
            EXPECT_EQ(got, "") << c.what;
        else
            EXPECT_EQ(got.substr(0, want.size()), want) << c.what << "\n  got: " << got;
    }
}

// A bad type text is noticed only when a value has to be compared with it, so such a rule can go
// undetected until a caller sends that argument.
TEST(ParamGuard, CallerMistakesInRulesAreGenericErrors) {
    // A type text that is no wildcard: fine until it meets a value.
    const ArgsDef rules{{"v", 0, "anything"}};
    // The flag is 0 and v is absent, so the type text is never consulted.
    EXPECT_NO_THROW(ParamGuard::validate(rules, false, {}));
    // Here v is present, but nil skips the kind test before the text matters.
    EXPECT_NO_THROW(ParamGuard::validate(rules, false, {{"v", Value()}}));
    // Wildcards ignore case but not spaces or extra letters: the table accepts "ANY", while " any"
    // and "anything" are refused here. A kind's Python name such as "str" is no substitute for
    // ArgType::Str.
    for (const char* text : {"anything", " any", "str", ""}) {
        SCOPED_TRACE(text);
        try {
            // The value must not be nil, or the call would return without looking at the text.
            ParamGuard::validate({{"v", 0, text}}, false, {{"v", 1}});
            // Reached only when validate returns normally. It records a failure without leaving
            // the loop, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const rpc::TypeError&) {
        }
    }
}

// Uses a failing call, so the arguments are compared after validate has left through an exception.
TEST(ParamGuard, LeavesTheValuesUnchanged) {
    const Struct before{{"pid", 1}, {"xref", Struct{{"bad", 1}}}};
    // Deliberately not const, so the compiler would not prevent a change and the comparison below
    // has something to detect.
    Struct kwargs = before;
    // The key bad is not in the valid list {file}, which triggers the throw. The extra pid has no
    // rule and is tolerated because restrict is false.
    EXPECT_THROW(ParamGuard::validate({{"xref", 0, ArgType::Dict, Keys{"file"}}}, false, kwargs),
                 DictInvalidKeyError);
    EXPECT_EQ(kwargs, before);
}
