// The roll-up verdict of a test over the results of its sections. The holder
// assigns the verdict text; nothing is checked.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class FoldVerdict : public LumoReportElement {
public:
    LUMO_ELEMENT(FoldVerdict, "halq.lumoreport.results.foldverdict")
    // tag "foldVerdict", value "".
    FoldVerdict();
};

}  // namespace halq::lumoreport
