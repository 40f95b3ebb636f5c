// The run-information record of an abort: the condition met, the abort file
// and when the abort was recorded.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class Abort : public LumoReportElement {
public:
    LUMO_ELEMENT(Abort, "halq.lumoreport.runinfo.abort")
    // condition and abortfile, "" when absent; not started.
    explicit Abort(const rpc::Struct& kw = {});
    // Stores condition and abortfile when present (any value, unchecked),
    // then starts the record unless it was started already.
    void set_args(const rpc::Struct& kw) override;
};

}  // namespace halq::lumoreport
