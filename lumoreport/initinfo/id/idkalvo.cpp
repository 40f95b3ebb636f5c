/*
 * Holds two ids that start as nil; set_args checks both texts before storing either, so a refused
 * request changes nothing.
 */
#include "lumoreport/initinfo/id/idkalvo.h"

#include "lumoreport/utils/paramguard.h"

namespace halq::lumoreport {

IdKalvo::IdKalvo() {
    set_value("tag", "kalvo");
    set_value("case", rpc::Value());
    set_value("config", rpc::Value());
}

void IdKalvo::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"case", 0, ArgType::Str}, {"config", 0, ArgType::Str}}, false, kw);
    set_given(kw, {"case", "config"});
}

}  // namespace halq::lumoreport
