// One command sent to a device during a run: subcommand, device, library,
// the command text, the log file that received the output and optional
// crash, reload and traceback notes. The holder assigns the fields.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class Device : public LumoReportElement {
public:
    LUMO_ELEMENT(Device, "halq.lumoreport.runinfo.device")
    Device();
};

}  // namespace halq::lumoreport
