// A user-defined value of the run information: the name goes into the attribute
// name, the value becomes the element's text.
#pragma once

#include "lumoreport/toplevel/namedvalue.h"

namespace halq::lumoreport {

class OwnField : public NamedValueRecord {
public:
    LUMO_ELEMENT(OwnField, "halq.lumoreport.runinfo.ownfield")
    explicit OwnField(const rpc::Struct& kw = {}) : NamedValueRecord("ownField", kw) {}
};

}  // namespace halq::lumoreport
