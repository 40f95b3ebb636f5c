// A step: a named, numbered piece of work with its own cross reference, log
// window, run information and result. Steps nest through their own
// trialstrides list; the server opens them at most kMaxStepDepth levels deep.
#pragma once

#include <string>
#include <vector>

#include "lumoreport/toplevel/lumoreportelement.h"
#include "lumoreport/toplevel/siblingindex.h"

namespace halq::lumoreport {

class Result;
class RunInfo;
class XRef;
class LogFile;

class TrialStride : public LumoReportElement {
public:
    LUMO_ELEMENT(TrialStride, "halq.lumoreport.testscript.trialstride")
    // Tag always "step"; name = the argument. Fields, in this order (also the
    // XML child order): name, id "step1", index "0", description "",
    // continue_ false, starttime, xref, logfile, runinfo, result, stoptime,
    // runtime nil, extra {}, trialstrides [].
    explicit TrialStride(const rpc::Value& tag = "step");

    // Optional: xref, logfile, runinfo, result, extra (structs); id, name,
    // index, description (texts); continue_ (boolean). id, name, index and
    // continue_ are copied; the structs go to the elements of the same name;
    // extra replaces the dictionary; description goes into extra. Nothing
    // changes unless the whole request applies.
    void set_args(const rpc::Struct& kw) override;

    // A child step from a step start request (index mandatory).
    TrialStride* add_trialstride(const rpc::Struct& kw);
    // The first direct child step whose id equals tsid; nullptr when none.
    TrialStride* get_trialstride(const rpc::Value& tsid) const;
    // How steps are told apart among their siblings: by id.
    static const SiblingKey& sibling_key() {
        static const SiblingKey key = SiblingKey::of<TrialStride>({"id"});
        return key;
    }

    Result* result() const;
    RunInfo* runinfo() const;
    XRef* xref() const;
    LogFile* logfile() const;

private:
    SiblingIndex siblings_;
};

// How deep steps nest below their section: the server opens no step deeper,
// and the reports walk no deeper.
inline constexpr int kMaxStepDepth = 400;

namespace strides {
// add_trialstride on any holder of a trialstrides list: checks id, index
// (mandatory), name and continue_; creates a step, copies name (also as its
// description), id, index and continue_ where sent, applies the whole request
// through set_args and appends it. A refused request appends nothing.
TrialStride* add(LumoReportElement& holder, const rpc::Struct& kw);
// The first step of holder's trialstrides whose id equals tsid, through the
// holder's index of its lists.
TrialStride* find(const LumoReportElement& holder, const SiblingIndex& index, const rpc::Value& tsid);
// Raises RecursionError for a step depth (1: a step of a section) beyond
// kMaxStepDepth.
void check_depth(int depth);
// The depth of element as a step: 0 for an element that is no step, else one
// more than its parent's.
int depth_of(const LumoReportElement* element);
}  // namespace strides

}  // namespace halq::lumoreport
