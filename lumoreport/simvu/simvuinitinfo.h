// Init information of a simulated device: image, application id, options,
// server host, start directory, time-out and the server's log.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class SimvuInitInfo : public LumoReportElement {
public:
    LUMO_ELEMENT(SimvuInitInfo, "halq.lumoreport.simvu.simvuinitinfo")
    SimvuInitInfo();
};

}  // namespace halq::lumoreport
