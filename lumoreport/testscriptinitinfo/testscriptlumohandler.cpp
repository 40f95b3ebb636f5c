/*
 * Keeps the name, type and criteria of a registered handler. The constructor and set_args both
 * pass a given type through check_type, which logs and throws before that type is stored.
 */
#include "lumoreport/testscriptinitinfo/testscriptlumohandler.h"

#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/utils/paramguard.h"

namespace halq::lumoreport {

// log_ must be set in the initializer list, because the body may already need it when check_type
// refuses a type.
TestScriptLumoHandler::TestScriptLumoHandler(const rpc::Struct& kw)
    : log_(&halq::log::get_logger("halq.lumoreport.testscriptinitinfo.testscriptlumohandler")) {
    set_value("tag", "lumohandler");
    const rpc::Value* name = kw.find("name");
    set_value("name", name ? *name : rpc::Value(""));
    if (const rpc::Value* type = kw.find("type")) {
        check_type(*type);
        set_value("type", *type);
    } else {
        set_value("type", "testcase");
    }
    const rpc::Value* criteria = kw.find("criteria");
    set_value("criteria", criteria ? *criteria : rpc::Value(""));
}

const std::vector<std::string>* TestScriptLumoHandler::class_children() const {
    static const std::vector<std::string> children{"name", "type", "criteria"};
    return &children;
}

// The match is exact, so "Testcase" is refused. is_string comes first so that as_string is only
// reached for text.
void TestScriptLumoHandler::check_type(const rpc::Value& type) const {
    if (type.is_string() && (type.as_string() == "testcase" || type.as_string() == "section")) return;
    log_->error("type of lumohandler in a testscript should be testcase or section. %s is not a valid value", type);
    throw InvalidOptionError();
}

void TestScriptLumoHandler::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"name", 0, ArgType::Str}, {"criteria", 0, ArgType::Str}, {"type", 0, ArgType::Str}},
                         false, kw);
    set_given(kw, {"name", "criteria"});
    // A request without type keeps the current one; the "testcase" default applies only at
    // construction.
    if (const rpc::Value* v = kw.find("type")) {
        check_type(*v);
        set_value("type", *v);
    }
}

}  // namespace halq::lumoreport
