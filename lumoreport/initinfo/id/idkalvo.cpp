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
    for (const char* key : {"case", "config"})
        if (const rpc::Value* v = kw.find(key)) set_value(key, *v);
}

}  // namespace halq::lumoreport
