/*
 * Keeps a result word as the element's value and its mode as an XML attribute; set_args checks a
 * request before storing, and generate writes both out.
 */
#include "lumoreport/testscript/result.h"

#include "lumoreport/utils/paramguard.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {
const ArgsDef& result_rules() {
    static const ArgsDef rules{{"mode", 0, ArgType::Str}, {"value", 1, ArgType::Str}};
    return rules;
}
}  // namespace

Result::Result() {
    set_value("tag", "result");
    set_value("attrs", rpc::Struct{{"mode", "auto"}});
    set_value("value", "");
}

void Result::check_args(const rpc::Struct& kw) { ParamGuard::validate(result_rules(), false, kw); }

void Result::set_args(const rpc::Struct& kw) {
    check_args(kw);
    // A request without a mode keeps the stored one: after "override", sending only a value leaves
    // the mode at "override".
    if (const rpc::Value* m = kw.find("mode")) set_attr("mode", *m);
    if (const rpc::Value* v = kw.find("value")) set_value("value", *v);
}

void Result::generate(XmlSink& out) const {
    out.open(get_tag().c_str());
    for (const auto& [k, v] : get_unicode_attrs()) out.attribute(k.c_str(), v.c_str());
    const std::string text = value_text();
    // An empty value writes no text, only the element and its attributes.
    if (!text.empty()) out.text(text.c_str());
    out.close();
}

std::string Result::value_text() const { return rpc::plain(value("value")); }

std::string Result::mode() const {
    const rpc::Struct* a = get_attrs();
    // Missing attributes and a missing mode both give the empty text.
    const rpc::Value* m = a ? a->find("mode") : nullptr;
    return m ? rpc::plain(*m) : "";
}

}  // namespace halq::lumoreport
