/*
 * Keeps two switches that start as nil, so an unset one differs from false. The constructor throws
 * on a value that is not a boolean, and set_args checks both types before it stores either.
 */
#include "lumoreport/tsinitinfo/params/report/vigil.h"

#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/utils/paramguard.h"

namespace halq::lumoreport {

Vigil::Vigil(const rpc::Struct& kw) {
    set_value("tag", "vigil");
    set_value("alignment", rpc::Value());
    set_value("traceback", rpc::Value());
    for (const char* key : {"alignment", "traceback"})
        if (const rpc::Value* v = kw.find(key)) {
            if (!v->is_bool()) throw InvalidOptionError();
            set_value(key, *v);
        }
}

void Vigil::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"alignment", 0, ArgType::Bool}, {"traceback", 0, ArgType::Bool}}, false, kw);
    set_given(kw, {"alignment", "traceback"});
}

}  // namespace halq::lumoreport
