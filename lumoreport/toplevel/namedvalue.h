// A record that holds one named value: the name goes into the attribute
// "name", the value becomes the element's text. The results-database
// attributes and the user-defined run values are such records.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/pyfmt.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class NamedValueRecord : public LumoReportElement {
public:
    // name and value, optional texts; name goes into the attribute.
    void set_args(const rpc::Struct& kw) override {
        ParamGuard::validate({{"name", 0, ArgType::Str}, {"value", 0, ArgType::Str}}, false, kw);
        if (const rpc::Value* v = kw.find("name")) set_attr("name", *v);
        if (const rpc::Value* v = kw.find("value")) set_value("value", *v);
    }

    // One element with the attributes and the value's plain text form.
    void generate(XmlSink& out) const override {
        out.open(get_tag().c_str());
        if (const rpc::Struct* attrs = get_attrs())
            for (const auto& [k, v] : *attrs) out.attribute(k.c_str(), rpc::plain(v).c_str());
        const std::string text = rpc::plain(value("value"));
        if (!text.empty()) out.text(text.c_str());
        out.close();
    }

protected:
    // Takes the name only from an attrs map ({"attrs": {"name": ...}}) and
    // value; nothing is checked.
    NamedValueRecord(const char* tag, const rpc::Struct& kw) {
        set_value("tag", tag);
        set_value("attrs", rpc::Struct{{"name", ""}});
        if (const rpc::Value* a = kw.find("attrs"); a && a->is_struct())
            if (const rpc::Value* n = a->as_struct().find("name")) set_attr("name", *n);
        const rpc::Value* v = kw.find("value");
        set_value("value", v ? *v : rpc::Value(""));
    }
};

}  // namespace halq::lumoreport
