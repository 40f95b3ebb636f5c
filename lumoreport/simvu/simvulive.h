// A live simulated device: image, application id, options, time-out and the
// device used.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class SimvuLive : public LumoReportElement {
public:
    LUMO_ELEMENT(SimvuLive, "halq.lumoreport.simvu.simvulive")
    SimvuLive();
};

}  // namespace halq::lumoreport
