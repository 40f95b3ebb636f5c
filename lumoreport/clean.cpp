/*
 * Builds the report element of a clean run and its init information. The constructors store
 * default values and child elements under fixed names, and class_children lists names of parts in
 * a set order. Later access, as in initinfo(), goes by those same names, so a renamed part must be
 * changed in each place.
 */
#include "lumoreport/clean.h"

#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/testscriptinitinfo/script/script.h"
#include "lumoreport/utils/paramguard.h"
#include "lumoreport/utils/utils.h"

namespace halq::lumoreport {

CleanInit::CleanInit(const rpc::Struct&) {
    set_value("tag", "initinfo");
    set_value("pargs", "");
    set_element("script", std::make_unique<Script>());
}

const std::vector<std::string>* CleanInit::class_children() const {
    static const std::vector<std::string> children{"script", "pargs"};
    // Being static, the list outlives the call, so the returned pointer stays valid.
    return &children;
}

void CleanInit::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"script", 0, ArgType::Str}, {"pargs", 0, ArgType::Str}}, false, kw);
    set_given(kw, {"script", "pargs"});
}

Clean::Clean(const rpc::Value& tag) {
    set_value("tag", tag);
    const rpc::DateTime start_at = now();
    set_value("starttime", start_at);
    const rpc::DateTime stop_at = now();
    set_value("stoptime", stop_at);
    // Computed from the two stored readings, so runtime agrees with starttime and stoptime.
    set_value("runtime", rpc::Duration(stop_at.t - start_at.t));
    set_element("initinfo", std::make_unique<CleanInit>());
    set_element("runinfo", std::make_unique<RunInfo>());
    set_element("result", std::make_unique<Result>());
}

const std::vector<std::string>* Clean::class_children() const {
    static const std::vector<std::string> children{"starttime", "initinfo", "runinfo",
                                                   "result",    "stoptime", "runtime"};
    return &children;
}

CleanInit* Clean::initinfo() const { return element_as<CleanInit>("initinfo"); }

}  // namespace halq::lumoreport
