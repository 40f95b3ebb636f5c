// The limits of a job: the greatest number of errors and the greatest number
// of jobs the job runner forks (-1: no limit).
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class CapBound : public LumoReportElement {
public:
    LUMO_ELEMENT(CapBound, "halq.lumoreport.tsinitinfo.params.capbound")
    // errors, jobs when present are stored unchecked; other names are ignored.
    explicit CapBound(const rpc::Struct& kw = {});
    // errors, jobs: optional texts, checked before anything is stored.
    void set_args(const rpc::Struct& kw) override;
};

}  // namespace halq::lumoreport
