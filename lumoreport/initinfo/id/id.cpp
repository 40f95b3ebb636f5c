#include "lumoreport/initinfo/id/id.h"

namespace halq::lumoreport {

Id::Id() {
    set_value("tag", "id");
    set_value("attrs", rpc::Struct{{"name", ""}});
    set_value("idtypechoice", rpc::Value());
    set_value("idtypevalue", rpc::Value());
    set_value("variance", rpc::Value());
}

void Id::set_args(const rpc::Struct& kw) {
    for (const char* key : {"idtypechoice", "idtypevalue", "variance", "testplan"})
        if (const rpc::Value* v = kw.find(key)) set_value(key, *v);
}

std::string Id::name() const {
    const rpc::Struct* a = get_attrs();
    const rpc::Value* n = a ? a->find("name") : nullptr;
    return n && n->is_string() ? n->as_string() : "";
}

}  // namespace halq::lumoreport
