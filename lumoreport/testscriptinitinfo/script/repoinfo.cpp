/*
 * Stores the root and repository texts of a checkout: construction takes them as they come and
 * fills a missing one with empty text, while set_args validates both before storing those that
 * were given.
 */
#include "lumoreport/testscriptinitinfo/script/repoinfo.h"

#include "lumoreport/utils/paramguard.h"

namespace halq::lumoreport {

RepoInfo::RepoInfo(const rpc::Struct& kw) {
    set_value("tag", "repoinfo");
    if (const rpc::Value* v = kw.find("root")) set_value("root", *v);
    else set_value("root", rpc::Value(""));
    if (const rpc::Value* v = kw.find("repository")) set_value("repository", *v);
    else set_value("repository", rpc::Value(""));
}

void RepoInfo::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"root", 0, ArgType::Str}, {"repository", 0, ArgType::Str}}, false, kw);
    set_given(kw, {"root", "repository"});
}

}  // namespace halq::lumoreport
