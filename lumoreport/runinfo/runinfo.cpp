#include "lumoreport/runinfo/runinfo.h"

#include "lumoreport/infra.h"
#include "lumoreport/toplevel/plainseq.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {
const rpc::Struct& sub_struct(const rpc::Value& v, std::string_view key) {
    if (!v.is_struct())
        throw rpc::TypeError(std::string(key) + " must be a dict, not " + rpc::bare_type_name(v.kind()));
    return v.as_struct();
}
}  // namespace

RunInfo::RunInfo() {
    set_value("tag", "runinfo");
    set_element("comments", std::make_unique<PlainSeq>("comment"));
    set_element("diags", std::make_unique<PlainSeq>("diag"));
    set("pauses", ElementList{});
    set("errors", ElementList{});
}

PlainSeq* RunInfo::comments() const { return element_as<PlainSeq>("comments"); }
PlainSeq* RunInfo::diags() const { return element_as<PlainSeq>("diags"); }

void RunInfo::set_args(const rpc::Struct& kw) {
    // Sub-structs are checked before anything changes.
    for (const char* key : {"pause", "error"})
        if (const rpc::Value* v = kw.find(key); v && !v->is_nil()) sub_struct(*v, key);
    if (const rpc::Value* v = kw.find("comment"); v && !v->is_nil()) comments()->append(*v);
    if (const rpc::Value* v = kw.find("diag"); v && !v->is_nil()) diags()->append(*v);
    if (const rpc::Value* v = kw.find("pause"); v && !v->is_nil()) {
        auto p = std::make_unique<Pause>();
        p->set_args(v->as_struct());
        append("pauses", std::move(p));
    }
    if (const rpc::Value* v = kw.find("unpause"); v && !v->is_nil()) {
        auto& pauses = list("pauses");
        for (auto it = pauses.rbegin(); it != pauses.rend(); ++it)
            if (!(*it)->isstopped()) {
                (*it)->stop();
                break;
            }
    }
    if (const rpc::Value* v = kw.find("error"); v && !v->is_nil()) {
        const rpc::Struct& err = v->as_struct();
        auto e = std::make_unique<ErrorType>(err);
        if (const rpc::Value* lf = err.find("logfile"); lf && lf->is_struct())
            e->element("logfile")->set_args(lf->as_struct());
        append("errors", std::move(e));
    }
}

}  // namespace halq::lumoreport
