// One package of the test framework that the job loaded, with its version.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class HalqPackage : public LumoReportElement {
public:
    LUMO_ELEMENT(HalqPackage, "halq.lumoreport.tsinitinfo.halqtree.halqpackage")
    // name, version when present are stored unchecked; other names are ignored.
    explicit HalqPackage(const rpc::Struct& kw = {});
    // name, version: optional texts, checked before anything is stored.
    void set_args(const rpc::Struct& kw) override;
};

}  // namespace halq::lumoreport
