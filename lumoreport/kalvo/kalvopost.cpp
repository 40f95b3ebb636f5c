/*
 * Stores the outcome of a posting as three texts. The constructor gives each field a value, so a
 * later set_args may bring only some of them.
 */
#include "lumoreport/kalvo/kalvopost.h"

#include "lumoreport/utils/paramguard.h"

namespace halq::lumoreport {

KalvoPost::KalvoPost(const rpc::Struct& kw) {
    set_value("tag", "post");
    if (const rpc::Value* v = kw.find("status")) set_value("status", *v);
    else set_value("status", rpc::Value(""));
    if (const rpc::Value* v = kw.find("cmd")) set_value("cmd", *v);
    else set_value("cmd", rpc::Value(""));
    if (const rpc::Value* v = kw.find("error")) set_value("error", *v);
    else set_value("error", rpc::Value());
}

void KalvoPost::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"status", 0, ArgType::Str}, {"cmd", 0, ArgType::Str}, {"error", 0, ArgType::Str}}, false, kw);
    set_given(kw, {"status", "cmd", "error"});
}

}  // namespace halq::lumoreport
