#include "lumoreport/kalvo/kalvoattributes.h"

#include "lumoreport/utils/paramguard.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

KalvoAttribute::KalvoAttribute(const rpc::Struct& kw) {
    set_value("tag", "attribute");
    set_value("attrs", rpc::Struct{{"name", ""}});
    if (const rpc::Value* a = kw.find("attrs"); a && a->is_struct())
        if (const rpc::Value* n = a->as_struct().find("name")) set_attr("name", *n);
    const rpc::Value* v = kw.find("value");
    set_value("value", v ? *v : rpc::Value(""));
}

void KalvoAttribute::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"name", 0, ArgType::Str}, {"value", 0, ArgType::Str}}, false, kw);
    if (const rpc::Value* v = kw.find("name")) set_attr("name", *v);
    if (const rpc::Value* v = kw.find("value")) set_value("value", *v);
}

void KalvoAttribute::generate_dom(pugi::xml_node parent) const {
    pugi::xml_node node = parent.append_child(get_tag().c_str());
    if (const rpc::Struct* attrs = get_attrs())
        for (const auto& [k, v] : *attrs) node.append_attribute(k.c_str()).set_value(rpc::plain(v).c_str());
    const std::string text = rpc::plain(value("value"));
    if (!text.empty()) node.text().set(text.c_str());
}

}  // namespace halq::lumoreport
