// A user-defined value of the run information: the name goes into the
// attribute name, the value becomes the element's text.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class OwnField : public LumoReportElement {
public:
    LUMO_ELEMENT(OwnField, "halq.lumoreport.runinfo.ownfield")
    // Takes the name only from an attrs map ({"attrs": {"name": ...}}) and
    // value; nothing is checked.
    explicit OwnField(const rpc::Struct& kw = {});
    // name and value, optional texts; name goes into the attribute.
    void set_args(const rpc::Struct& kw) override;
    // One element with the attributes and the value's plain text form.
    void generate_dom(pugi::xml_node parent) const override;
};

}  // namespace halq::lumoreport
