/*
 * Keeps a test script's init information and spreads one request over the record itself, its
 * script and its log file. set_args works in two passes: it first tries the nested structs on
 * throwaway records, then repeats them on the held ones.
 */
#include "lumoreport/testscriptinitinfo/testscriptinitinfo.h"

#include "lumoreport/infra.h"
#include "lumoreport/testscriptinitinfo/script/script.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {
// Both passes read nested structs through this check. A key that is present but holds anything
// other than a struct, nil included, throws a TypeError.
const rpc::Struct& nested(const rpc::Struct& kw, std::string_view key) {
    const rpc::Value& v = kw.get(key);
    if (!v.is_struct())
        throw rpc::TypeError(std::string(key) + " must be a dict of named values, not " +
                             rpc::bare_type_name(v.kind()));
    return v.as_struct();
}
}  // namespace

TestScriptInitInfo::TestScriptInitInfo() {
    set_value("tag", "initinfo");
    set_value("taskid", "");
    set_element("script", std::make_unique<Script>());
    set_value("pargs", rpc::Value());
    set_element("logfile", std::make_unique<LogFile>());
    set("lumohandlers", ElementList{});
}

void TestScriptInitInfo::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"taskid", 0, ArgType::Str}, {"pargs", 0, ArgType::Str}}, false, kw);
    // The child records' set_args can throw partway through storing. Running them on temporaries
    // makes such a failure surface before the first store below.
    if (kw.contains("script")) Script().set_args(nested(kw, "script"));
    if (kw.contains("logfile")) LogFile().set_args(nested(kw, "logfile"));

    set_given(kw, {"taskid", "pargs"});
    if (kw.contains("script")) script()->set_args(nested(kw, "script"));
    if (kw.contains("logfile")) logfile()->set_args(nested(kw, "logfile"));
}

Script* TestScriptInitInfo::script() const { return element_as<Script>("script"); }
LogFile* TestScriptInitInfo::logfile() const { return element_as<LogFile>("logfile"); }

std::string TestScriptInitInfo::taskid() const { return rpc::plain(value("taskid")); }

}  // namespace halq::lumoreport
