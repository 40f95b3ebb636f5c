/*
 * Builds and updates a package element: the constructor puts nil under a key that was not given,
 * so name and version are set either way, while set_args checks both before storing.
 */
#include "lumoreport/tsinitinfo/halqtree/halqpackage.h"

#include "lumoreport/utils/paramguard.h"

namespace halq::lumoreport {

HalqPackage::HalqPackage(const rpc::Struct& kw) {
    set_value("tag", "package");
    if (const rpc::Value* v = kw.find("name")) set_value("name", *v);
    else set_value("name", rpc::Value());
    if (const rpc::Value* v = kw.find("version")) set_value("version", *v);
    else set_value("version", rpc::Value());
}

void HalqPackage::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"name", 0, ArgType::Str}, {"version", 0, ArgType::Str}}, false, kw);
    set_given(kw, {"name", "version"});
}

}  // namespace halq::lumoreport
