// Report parameter that switches the reporting of alignment errors and of
// traceback errors on or off; each is true, false or not set (nil).
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class Vigil : public LumoReportElement {
public:
    LUMO_ELEMENT(Vigil, "halq.lumoreport.tsinitinfo.params.report.vigil")
    // alignment and traceback when present must be booleans, else
    // InvalidOptionError (nil is refused too).
    explicit Vigil(const rpc::Struct& kw = {});
    // alignment and traceback: optional booleans; nil is stored.
    void set_args(const rpc::Struct& kw) override;
};

}  // namespace halq::lumoreport
