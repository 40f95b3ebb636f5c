// A section of a test: the setup or cleanup of a testcase or subtest, a plain
// named section, or one of a test script's four common sections. Holds its
// cross reference, log window, run information, checkpoints, result, handler
// records, shared subsections and steps.
#pragma once

#include <string>
#include <vector>

#include "lumoreport/toplevel/lumoreportelement.h"
#include "lumoreport/toplevel/siblingindex.h"

namespace halq::lumoreport {

class LogFile;
class Result;
class RunInfo;
class SharedSubPart;
class TrialStride;
class XRef;

class TrialPart : public LumoReportElement {
public:
    LUMO_ELEMENT(TrialPart, "halq.lumoreport.testscript.trialpart")
    // commonSetup, commonVerify, commonCleanup, commonModify.
    static const std::vector<std::string>& common_section_tags();
    // setup, cleanup, section, then the four common section tags.
    static const std::vector<std::string>& valid_section_tags();

    // The tag is the section id when it is a valid section tag, else
    // "section"; the name is the section id in both cases.
    explicit TrialPart(const rpc::Value& sectionid = "section");

    // Optional: xref, logfile, runinfo, checkpoint, result, lumohandlers,
    // sharedsubparts, extra (structs); pause, description (texts). A name
    // renames only a section tagged "section"; xref, logfile, runinfo and
    // result go to the elements of the same name; each checkpoint adds one
    // Checkpoint; extra replaces the dictionary; description goes into extra
    // (after extra). lumohandlers, pause and sharedsubparts are checked and
    // otherwise ignored. Nothing changes unless the whole request applies.
    void set_args(const rpc::Struct& kw) override;

    // A shared subsection from its start request (name mandatory).
    SharedSubPart* add_sharedsubpart(const rpc::Struct& kw);
    // The first shared subsection whose id name equals tcid.
    SharedSubPart* get_sharedsubpart(const rpc::Value& tcid) const;
    bool is_last_sharedsubpart_closed() const;

    TrialStride* add_trialstride(const rpc::Struct& kw);
    TrialStride* get_trialstride(const rpc::Value& tsid) const;

    // How sections are told apart among their siblings: by their current name.
    static const SiblingKey& sibling_key() {
        static const SiblingKey key = SiblingKey::of<TrialPart>({"name"});
        return key;
    }

    // "TrialPart(tag='<tag>', name='<name>')", name='' for an empty or nil name.
    std::string repr() const override;
    // description, module (extra's entries, "" when missing) and path (the
    // cross reference's file) read as fields.
    std::optional<rpc::Value> computed_field(std::string_view name) const override;
    const std::vector<std::string>* class_children() const override;
    std::string description() const;
    std::string module() const;
    std::string path() const;

    Result* result() const;
    RunInfo* runinfo() const;
    XRef* xref() const;
    LogFile* logfile() const;

private:
    SiblingIndex siblings_;
};

}  // namespace halq::lumoreport
