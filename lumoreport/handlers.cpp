/*
 * Gives handler report elements their starting field values, so that fields such as error or
 * runinfo are set before there is anything to report. Constructors replace an absent tag or name
 * with a default through given, and take start and stop from two successive now() calls, so the
 * initial runtime spans only part of construction. InfraHandlerSection also owns child elements,
 * among them an InfraHandlerInitInfo that holds its own LogFile.
 */
#include "lumoreport/handlers.h"

#include "lumoreport/infra.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/utils/paramguard.h"
#include "lumoreport/utils/utils.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {
// A constructor argument counts as given when it is neither nil nor empty text.
bool given(const rpc::Value& v) { return !v.is_nil() && !(v.is_string() && v.as_string().empty()); }
}  // namespace

LumoHandler::LumoHandler(const rpc::Value& tag) {
    // Only nil and empty text fall back to the default; another value, even the integer 0, is kept
    // as the tag.
    set_value("tag", given(tag) ? tag : rpc::Value("lumohandler"));
    const rpc::DateTime start_at = now();
    set_value("starttime", start_at);
    set_value("name", "");
    set_value("condition", "");
    set_value("runinfo", rpc::Value());
    const rpc::DateTime stop_at = now();
    set_value("stoptime", stop_at);
    set_value("runtime", rpc::Duration(stop_at.t - start_at.t));
}

void LumoHandler::set_args(const rpc::Struct& kw) {
    // Validation comes before assignment, so arguments it rejects by throwing leave both fields as
    // they were.
    ParamGuard::validate({{"name", 0, ArgType::Str}, {"condition", 0, ArgType::Str}}, false, kw);
    set_given(kw, {"name", "condition"});
}

InfraHandlerInitInfo::InfraHandlerInitInfo() {
    set_value("tag", "initinfo");
    set_element("logfile", std::make_unique<LogFile>());
}

InfraHandlerSection::InfraHandlerSection(const rpc::Value& tag, const rpc::Value& name) {
    set_value("tag", given(tag) ? tag : rpc::Value("infrahandler"));
    set_value("name", given(name) ? name : rpc::Value("noname"));
    const rpc::DateTime start_at = now();
    set_value("starttime", start_at);
    set_value("error", rpc::Value());
    const rpc::DateTime stop_at = now();
    set_value("stoptime", stop_at);
    set_value("runtime", rpc::Duration(stop_at.t - start_at.t));
    set_element("runinfo", std::make_unique<RunInfo>());
    set_element("initinfo", std::make_unique<InfraHandlerInitInfo>());
}

// The list is static, so the returned pointer stays valid after the call and is shared by all
// sections. The tag is set by the constructor but not listed here.
const std::vector<std::string>* InfraHandlerSection::class_children() const {
    static const std::vector<std::string> children{"name",  "starttime", "initinfo", "runinfo",
                                                   "error", "stoptime",  "runtime"};
    return &children;
}

std::string InfraHandlerSection::repr() const {
    return rpc::fill("InfraHandlerSection(tag='%s', name='%s')", {rpc::plain(value("tag")), rpc::plain(value("name"))});
}

}  // namespace halq::lumoreport
