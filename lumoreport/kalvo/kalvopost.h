// The posting of a result record to the results database: its status, its
// command and, for an unsuccessful import, the importer's error message.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class KalvoPost : public LumoReportElement {
public:
    LUMO_ELEMENT(KalvoPost, "halq.lumoreport.kalvo.kalvopost")
    // status, cmd, error when present are stored unchecked; other names are ignored.
    explicit KalvoPost(const rpc::Struct& kw = {});
    // status, cmd, error: optional texts, checked before anything is stored.
    void set_args(const rpc::Struct& kw) override;
};

}  // namespace halq::lumoreport
