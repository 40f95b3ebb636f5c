// Run information of sections, steps, tests, batch run and clean: comments,
// diagnostics, pauses, error records and the other run records.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class PlainSeq;

class RunInfo : public LumoReportElement {
public:
    LUMO_ELEMENT(RunInfo, "halq.lumoreport.runinfo")
    RunInfo();
    // comment → comments; diag → diags; pause → a new started Pause;
    // unpause → stops the open pause; error → an error record; abort → a new
    // started Abort record; ownField → a new OwnField. Sub-structs and the
    // own field's texts are checked before anything changes. Other names are
    // ignored.
    void set_args(const rpc::Struct& kw) override;

    PlainSeq* comments() const;
    PlainSeq* diags() const;
};

}  // namespace halq::lumoreport
