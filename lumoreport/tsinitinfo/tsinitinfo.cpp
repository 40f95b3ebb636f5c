#include "lumoreport/tsinitinfo/tsinitinfo.h"

#include "lumoreport/toplevel/plainseq.h"

namespace halq::lumoreport {

SuiteInitInfo::SuiteInitInfo() {
    set_value("tag", "initinfo");
    set_value("name", rpc::Value());
    set_value("jobid", rpc::Value());
    set_value("submitter", rpc::Value());
    set_value("image", rpc::Value());
    set_value("testbed", rpc::Value());
    set_value("release", rpc::Value());
    set_element("hosts", std::make_unique<PlainSeq>("host"));
}

PlainSeq* SuiteInitInfo::hosts() const { return element_as<PlainSeq>("hosts"); }

void SuiteInitInfo::set_args(const rpc::Struct& kw) {
    for (const char* key : {"name", "jobid", "submitter", "image", "testbed", "release"})
        if (const rpc::Value* v = kw.find(key)) set_value(key, *v);
    if (const rpc::Value* v = kw.find("host"); v && !v->is_nil()) hosts()->append(*v);
}

}  // namespace halq::lumoreport
