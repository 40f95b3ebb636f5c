#include "lumoreport/runinfo/runinfo.h"

#include "lumoreport/infra.h"
#include "lumoreport/runinfo/abort.h"
#include "lumoreport/runinfo/ownfield.h"
#include "lumoreport/toplevel/plainseq.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

#include <utility>

namespace halq::lumoreport {


RunInfo::RunInfo() {
    set_value("tag", "runinfo");
    set_element("comments", std::make_unique<PlainSeq>("comment"));
    set_element("diags", std::make_unique<PlainSeq>("diag"));
    set("pauses", ElementList{});
    set("errors", ElementList{});
    set("aborts", ElementList{});
    set("ownfields", ElementList{});
}

PlainSeq* RunInfo::comments() const { return element_as<PlainSeq>("comments"); }
PlainSeq* RunInfo::diags() const { return element_as<PlainSeq>("diags"); }

void RunInfo::set_args(const rpc::Struct& kw) {
    // Sub-structs are checked before anything changes.
    for (const char* key : {"pause", "error", "abort", "ownField"})
        if (const rpc::Value* v = kw.find(key); v && !v->is_nil()) struct_arg(*v, key);
    // The user-defined value is built (and its types checked) before anything
    // else changes.
    std::unique_ptr<OwnField> own;
    if (const rpc::Value* v = kw.find("ownField"); v && !v->is_nil()) {
        own = std::make_unique<OwnField>();
        own->set_args(v->as_struct());
    }
    // So is the error record with its log window.
    std::unique_ptr<ErrorType> error;
    if (const rpc::Value* v = kw.find("error"); v && !v->is_nil()) {
        const rpc::Struct& err = v->as_struct();
        error = std::make_unique<ErrorType>(err);
        if (const rpc::Value* lf = err.find("logfile"); lf && lf->is_struct())
            error->element("logfile")->set_args(lf->as_struct());
    }
    // And the pause and abort records: a refused record leaves no comment or
    // diagnostic behind.
    std::unique_ptr<Pause> pause;
    if (const rpc::Value* v = kw.find("pause"); v && !v->is_nil()) {
        pause = std::make_unique<Pause>();
        pause->set_args(v->as_struct());
    }
    std::unique_ptr<Abort> abort;
    if (const rpc::Value* v = kw.find("abort"); v && !v->is_nil()) {
        abort = std::make_unique<Abort>();
        abort->set_args(v->as_struct());
    }
    // The pause an unpause ends (the newest running one, the pause of this
    // very call included) is stopped first: nothing else has changed if its
    // stop fails.
    if (const rpc::Value* v = kw.find("unpause"); v && !v->is_nil()) {
        LumoReportElement* running = pause && !pause->isstopped() ? pause.get() : nullptr;
        if (!running) {
            const auto& pauses = std::as_const(*this).list("pauses");
            for (auto it = pauses.rbegin(); it != pauses.rend() && !running; ++it)
                if (!(*it)->isstopped()) running = it->get();
        }
        if (running) running->stop();
    }
    if (const rpc::Value* v = kw.find("comment"); v && !v->is_nil()) comments()->append(*v);
    if (const rpc::Value* v = kw.find("diag"); v && !v->is_nil()) diags()->append(*v);
    if (pause) append("pauses", std::move(pause));
    if (error) append("errors", std::move(error));
    if (abort) append("aborts", std::move(abort));
    if (own) append("ownfields", std::move(own));
}

}  // namespace halq::lumoreport
