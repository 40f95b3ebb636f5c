/*
 * Fills an abort record when it is created and lets set_args replace its two fields later.
 */
#include "lumoreport/runinfo/abort.h"

#include "lumoreport/utils/utils.h"

namespace halq::lumoreport {

Abort::Abort(const rpc::Struct& kw) {
    set_value("tag", "abort");
    set_value("starttime", now());
    const rpc::Value* c = kw.find("condition");
    set_value("condition", c ? *c : rpc::Value(""));
    const rpc::Value* f = kw.find("abortfile");
    set_value("abortfile", f ? *f : rpc::Value(""));
}

void Abort::set_args(const rpc::Struct& kw) {
    set_given(kw, {"condition", "abortfile"});
    // A second call updates the fields but does not start the record again.
    if (!isstarted()) start();
}

}  // namespace halq::lumoreport
