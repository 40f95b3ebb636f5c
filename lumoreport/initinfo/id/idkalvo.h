// The ids the results database keeps for a test: its case id and config id.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class IdKalvo : public LumoReportElement {
public:
    LUMO_ELEMENT(IdKalvo, "halq.lumoreport.initinfo.id.idkalvo")
    IdKalvo();
    // case, config: optional texts, checked before anything is stored.
    void set_args(const rpc::Struct& kw) override;
};

}  // namespace halq::lumoreport
