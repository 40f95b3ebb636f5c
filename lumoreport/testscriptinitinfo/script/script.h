// The script record: name, path and version of a test script.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class Script : public LumoReportElement {
public:
    LUMO_ELEMENT(Script, "halq.lumoreport.testscriptinitinfo.script")
    Script();
    void set_args(const rpc::Struct& kw) override;
};

}  // namespace halq::lumoreport
