/*
 * Keeps the results-database settings of a test suite, with the post record and the attribute list
 * as child elements. A request is first checked in full, using new attribute records and a trial
 * post record, and only then stored.
 */
#include "lumoreport/kalvo/kalvo.h"

#include "lumoreport/kalvo/kalvoattributes.h"
#include "lumoreport/kalvo/kalvopost.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

Kalvo::Kalvo() {
    set_value("tag", "kalvo");
    set_value("dnsname", "");
    set_value("bgPost", rpc::Value());
    set_element("post", std::make_unique<KalvoPost>());
    set("attributes", ElementList{});
}

KalvoPost* Kalvo::post() const { return element_as<KalvoPost>("post"); }

void Kalvo::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"dnsname", 0, ArgType::Str},
                          {"post", 0, ArgType::Dict},
                          {"bgPost", 0, ArgType::Bool},
                          {"attributes", 0, ArgType::List}},
                         false, kw);
    // Build the new attribute records and check the post first, so a bad
    // item leaves the settings as they were.
    ElementList fresh;
    // A nil list is treated like a missing one.
    if (const rpc::Value* attrs = kw.find("attributes"); attrs && !attrs->is_nil()) {
        for (const rpc::Value& item : attrs->as_array()) {
            // ParamGuard was only told that this is a list, so each item's type is checked here
            // before as_struct is called.
            if (!item.is_struct())
                throw rpc::TypeError("attributes items must be dicts, not " + rpc::bare_type_name(item.kind()));
            auto a = std::make_unique<KalvoAttribute>();
            a->set_args(item.as_struct());
            fresh.push_back(std::move(a));
        }
    }
    const rpc::Value* post_v = kw.find("post");
    if (post_v && !post_v->is_nil()) {
        // The probe takes the same struct that the real record gets below, so a bad post throws
        // before dnsname or anything else has changed.
        KalvoPost probe;
        probe.set_args(post_v->as_struct());
    }
    if (const rpc::Value* v = kw.find("dnsname")) set_value("dnsname", *v);
    if (post_v && !post_v->is_nil()) post()->set_args(post_v->as_struct());
    if (const rpc::Value* v = kw.find("bgPost")) set_value("bgPost", *v);
    // Appends to the records already there: two requests with one attribute each leave two, and a
    // repeated name is not merged.
    for (auto& a : fresh) append("attributes", std::move(a));
}

}  // namespace halq::lumoreport
