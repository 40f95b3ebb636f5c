/*
 * The limits start as the numbers 10 and -1, yet set_args takes texts: errors given as "5" passes,
 * while the integer 5 raises a type mismatch. The constructor stores either form.
 */
#include "lumoreport/tsinitinfo/params/capbound.h"

#include "lumoreport/utils/paramguard.h"

namespace halq::lumoreport {

CapBound::CapBound(const rpc::Struct& kw) {
    set_value("tag", "max");
    if (const rpc::Value* v = kw.find("errors")) set_value("errors", *v);
    else set_value("errors", 10);
    if (const rpc::Value* v = kw.find("jobs")) set_value("jobs", *v);
    else set_value("jobs", -1);
}

void CapBound::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"errors", 0, ArgType::Str}, {"jobs", 0, ArgType::Str}}, false, kw);
    set_given(kw, {"errors", "jobs"});
}

}  // namespace halq::lumoreport
