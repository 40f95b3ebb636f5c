// A global attribute of the results-database export: the name goes into the attribute
// name, the value becomes the element's text.
#pragma once

#include "lumoreport/toplevel/namedvalue.h"

namespace halq::lumoreport {

class KalvoAttribute : public NamedValueRecord {
public:
    LUMO_ELEMENT(KalvoAttribute, "halq.lumoreport.kalvo.kalvoattributes")
    explicit KalvoAttribute(const rpc::Struct& kw = {}) : NamedValueRecord("attribute", kw) {}
};

}  // namespace halq::lumoreport
