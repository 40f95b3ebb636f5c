// A tally sheet: numbers of aborted, passed, blocked and skipped results and
// of pauses, cleans, reloads and crashes. The holder assigns the counts.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class TallySheet : public LumoReportElement {
public:
    LUMO_ELEMENT(TallySheet, "halq.lumoreport.results.tallysheet")
    // tag "tallysheet"; every count "".
    TallySheet();
    // NumAbort, NumBlock, NumPass, NumSkip, NumPauses, NumCleans, NumReloads, NumCrashes.
    const std::vector<std::string>* class_children() const override;
};

}  // namespace halq::lumoreport
