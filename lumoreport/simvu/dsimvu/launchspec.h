// Launch parameters of a simulated device: image, options and time-out.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class LaunchSpec : public LumoReportElement {
public:
    LUMO_ELEMENT(LaunchSpec, "halq.lumoreport.simvu.dsimvu.launchspec")
    LaunchSpec();
};

}  // namespace halq::lumoreport
