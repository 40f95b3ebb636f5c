/*
 * Keeps the id fields of a test, with the display name apart in attrs and the results database's
 * ids in a nested IdKalvo. That nested element does not exist until a request brings a kalvo
 * struct.
 */
#include "lumoreport/initinfo/id/id.h"

#include "lumoreport/initinfo/id/idkalvo.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

Id::Id() {
    set_value("tag", "id");
    set_value("attrs", rpc::Struct{{"name", ""}});
    set_value("idtypechoice", rpc::Value());
    set_value("idtypevalue", rpc::Value());
    set_value("variance", rpc::Value());
}

void Id::set_args(const rpc::Struct& kw) {
    set_given(kw, {"idtypechoice", "idtypevalue", "variance", "testplan"});
    // The results database's ids: kept in an IdKalvo, made on first use.
    if (const rpc::Value* v = kw.find("kalvo"); v && !v->is_nil()) {
        const rpc::Struct& ids = struct_arg(*v, "kalvo");
        // The field is looked for first because the constructor does not create it. An existing
        // IdKalvo is updated, so ids from an earlier request that this one omits are kept.
        auto* k = find_field("kalvo") ? element_as<IdKalvo>("kalvo") : nullptr;
        if (!k) k = static_cast<IdKalvo*>(set_element("kalvo", std::make_unique<IdKalvo>()));
        k->set_args(ids);
    }
}

std::string Id::name() const {
    const rpc::Struct* a = get_attrs();
    const rpc::Value* n = a ? a->find("name") : nullptr;
    return n && n->is_string() ? n->as_string() : "";
}

}  // namespace halq::lumoreport
