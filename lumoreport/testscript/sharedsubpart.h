// A shared subsection: a named subsection of one of a test script's common
// sections, with its own id record, cross reference, log window, run
// information, result and steps.
#pragma once

#include <string>
#include <vector>

#include "lumoreport/toplevel/lumoreportelement.h"
#include "lumoreport/toplevel/siblingindex.h"

namespace halq::lumoreport {

class Id;
class LogFile;
class Result;
class RunInfo;
class TrialStride;
class XRef;

class SharedSubPart : public LumoReportElement {
public:
    LUMO_ELEMENT(SharedSubPart, "halq.lumoreport.testscript.sharedsubpart")
    // The section tags under which the server opens a shared subsection:
    // commonSetup, commonModify, commonVerify, commonCleanup.
    static const std::vector<std::string>& valid_parents();

    // Fields, in this order (also the XML child order): tag (as given),
    // starttime, xref, id, name "", description "", logfile, runinfo, result,
    // stoptime, runtime (stop minus start), trialstrides [], extra {}.
    explicit SharedSubPart(const rpc::Value& tag = "subSection");

    // Optional: logfile, xref, id, abort, error, ownfield, pause, extra
    // (structs); name, description, comment, diag (texts); unpause (integer or
    // text). logfile, xref, id and result go to the elements of the same name,
    // the whole request to the run information, extra replaces the
    // dictionary. Nothing changes unless the whole request applies.
    void set_args(const rpc::Struct& kw) override;

    TrialStride* add_trialstride(const rpc::Struct& kw);
    TrialStride* get_trialstride(const rpc::Value& tsid) const;
    // How shared subsections are told apart among their siblings: by the
    // name of their id record.
    static const SiblingKey& sibling_key() {
        static const SiblingKey key = SiblingKey::of<SharedSubPart>({"id", "attrs"}, "name");
        return key;
    }

    // "SubSection(id='<id name>', name='<name>')"
    std::string repr() const override;
    // path (the cross reference's file) and module (extra's "module", "" when
    // missing) read as fields.
    std::optional<rpc::Value> computed_field(std::string_view name) const override;
    std::string path() const;
    std::string module() const;

    Id* id() const;
    Result* result() const;
    RunInfo* runinfo() const;
    XRef* xref() const;
    LogFile* logfile() const;

private:
    SiblingIndex siblings_;
};

}  // namespace halq::lumoreport
