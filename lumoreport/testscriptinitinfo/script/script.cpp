/*
 * Holds a script's name, path and version, which start as empty text, and hands a nested repoinfo
 * struct to a child record that exists only once a request has supplied one.
 */
#include "lumoreport/testscriptinitinfo/script/script.h"

#include "lumoreport/testscriptinitinfo/script/repoinfo.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

Script::Script() {
    set_value("tag", "script");
    set_value("name", "");
    set_value("path", "");
    set_value("version", "");
}

void Script::set_args(const rpc::Struct& kw) {
    set_given(kw, {"name", "path", "version"});
    // The source-control location: kept in a RepoInfo, made on first use.
    if (const rpc::Value* v = kw.find("repoinfo"); v && !v->is_nil()) {
        const rpc::Struct& repo = struct_arg(*v, "repoinfo");
        // A child made earlier is reused, so a request with only root keeps the repository already
        // stored.
        auto* r = find_field("repoinfo") ? element_as<RepoInfo>("repoinfo") : nullptr;
        if (!r) r = static_cast<RepoInfo*>(set_element("repoinfo", std::make_unique<RepoInfo>()));
        r->set_args(repo);
    }
}

}  // namespace halq::lumoreport
