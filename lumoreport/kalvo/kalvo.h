// The test suite's results-database settings: the database name, the post
// record, background posting and the global attributes of the export.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class KalvoPost;

class Kalvo : public LumoReportElement {
public:
    LUMO_ELEMENT(Kalvo, "halq.lumoreport.kalvo")
    Kalvo();
    // dnsname (text), post (struct: status, cmd, error → the post record),
    // bgPost (boolean), attributes (list of structs name/value: one
    // KalvoAttribute each, appended in order). Everything is checked before
    // anything changes; other names are ignored.
    void set_args(const rpc::Struct& kw) override;
    KalvoPost* post() const;
};

}  // namespace halq::lumoreport
