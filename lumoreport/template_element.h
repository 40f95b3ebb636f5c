// The pattern from which a new report element class is written.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport::template_ {

// SampleClass: one-line summary of the element.
//
// XML:
//   <xs:element name="sometag"> ... </xs:element>
//
// Example:
//   SampleClass s;  s.generate_dom(parent);   // <sometag/>
//
// Attributes:
//   tag (text): XML name of the element, default "sometag".
class SampleClass : public LumoReportElement {
public:
    LUMO_ELEMENT(SampleClass, "halq.lumoreport.template")
    SampleClass();

    // One-line summary of the operation.
    //
    // Parameters:
    //   name (type): meaning.
    // Returns:
    //   type: meaning.
    rpc::Value some_method();
};

}  // namespace halq::lumoreport::template_
