// A group of subtests run by a test script as one report element, with its id
// record, init and run information, sections, result text, times and tally.
// The holder assigns its fields directly.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class Summary;

// The group's id record: name, and the optional tcr, kalvo, testplan, md5.
class TrialBundleId : public LumoReportElement {
public:
    LUMO_ELEMENT(TrialBundleId, "halq.lumoreport.testscript.trialbundle")
    TrialBundleId();
};

class TrialBundle : public LumoReportElement {
public:
    LUMO_ELEMENT(TrialBundle, "halq.lumoreport.testscript.trialbundle")
    // tag "multitest"; starttime, stoptime, runtime "", trialbundleid,
    // initinfo, runinfo, setup/test/sections/cleanup nil, subtests [],
    // result "", summary, lumohandlers nil, pause nil.
    TrialBundle();
    const std::vector<std::string>* class_children() const override;
    Summary* summary() const;
    TrialBundleId* trialbundleid() const;
};

}  // namespace halq::lumoreport
