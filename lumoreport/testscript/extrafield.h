// The extra dictionary of sections, shared subsections and steps: what they
// read from it and how a description sent to them lands in it.
#pragma once

#include <string>
#include <string_view>

#include "lumoreport/toplevel/lumoreportelement.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"
#include "rpc/value.h"

namespace halq::lumoreport::extrafield {

// extra's entry as text; "" when it is missing or extra is not a dictionary.
inline std::string text(const LumoReportElement& e, std::string_view key) {
    const rpc::Value extra = e.value("extra");
    if (!extra.is_struct()) return "";
    const rpc::Value* v = extra.as_struct().find(key);
    return v ? rpc::plain(*v) : "";
}

// Every later description and report reads extra as a dictionary: one sent
// as anything else, nil included, is refused before anything changes.
inline void check_extra(const rpc::Struct& kw) {
    static const ArgsDef rules{{"extra", 0, ArgType::Dict}};
    ParamGuard::validate_given(rules, kw);
}

// A description lands in extra (the one sent with it, else the element's):
// TypeError, before anything changes, when that is not a dictionary.
inline void check_description(const LumoReportElement& e, const rpc::Struct& kw) {
    check_extra(kw);
    if (!kw.contains("description")) return;
    const rpc::Value& target = kw.contains("extra") ? kw.get("extra") : e.value("extra");
    if (!target.is_struct())
        throw rpc::TypeError("'" + rpc::bare_type_name(target.kind()) + "' object does not support item assignment");
}

// Stores the extra sent, then the description sent ("" for an empty one) in it.
inline void apply(LumoReportElement& e, const rpc::Struct& kw) {
    if (const rpc::Value* v = kw.find("extra")) e.set_value("extra", *v);
    if (const rpc::Value* v = kw.find("description")) {
        rpc::Value extra = e.value("extra");
        extra.as_struct().set("description", v->truthy() ? *v : rpc::Value(""));
        e.set_value("extra", std::move(extra));
    }
}

}  // namespace halq::lumoreport::extrafield
