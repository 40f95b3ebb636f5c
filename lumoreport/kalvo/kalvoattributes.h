// A global attribute of the results-database export: the name goes into
// the attribute name, the value becomes the element's text.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class KalvoAttribute : public LumoReportElement {
public:
    LUMO_ELEMENT(KalvoAttribute, "halq.lumoreport.kalvo.kalvoattributes")
    // Takes the name only from an attrs map ({"attrs": {"name": ...}}) and
    // value; nothing is checked.
    explicit KalvoAttribute(const rpc::Struct& kw = {});
    // name and value, optional texts; name goes into the attribute.
    void set_args(const rpc::Struct& kw) override;
    // One element with the attributes and the value's plain text form.
    void generate_dom(pugi::xml_node parent) const override;
};

}  // namespace halq::lumoreport
