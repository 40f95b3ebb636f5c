// The test script container: its init information, result tally, common
// sections, testcases and pre/post test handler sections.
#pragma once

#include <string>
#include <vector>

#include "lumoreport/package.h"
#include "lumoreport/toplevel/lumoreportelement.h"
#include "lumoreport/toplevel/siblingindex.h"

namespace halq::lumoreport {

class RunInfo;
class Summary;
class SubTrialVerdict;
class TestScriptInitInfo;
class TrialPart;
class TrialVerdict;

class TestScript : public LumoReportElement {
public:
    LUMO_ELEMENT(TestScript, "halq.lumoreport.testscript")
    // The script's log file path and logging mode (kept as _logging, where the
    // elements below find it). starttime is taken now: a test script is never
    // started, only stopped.
    TestScript(const std::string& logfilepath, LoggingMode logging_mode = LoggingMode::SingleFile);

    // taskid becomes initinfo.taskid; any other name is ignored.
    void set_args(const rpc::Struct& kw) override;

    // The first testcase whose id equals tcid; nullptr when none.
    TrialVerdict* get_testcase(const rpc::Value& tcid) const;
    // A new testcase for kw["tcid"] (mandatory) with the other values,
    // appended to testcases. A refused request adds nothing.
    TrialVerdict* add_testcase(const rpc::Struct& kw);
    // The first subtest with that id under any testcase; nullptr when none.
    SubTrialVerdict* get_subtest(const rpc::Value& subtcid) const;

    // Common sections only (commonSetup, commonVerify, commonModify,
    // commonCleanup): the section of that id, or a new one appended to the
    // list of that name. Other ids give nullptr.
    TrialPart* get_trialpart(const rpc::Value& sectionid) const;
    TrialPart* add_trialpart(const rpc::Struct& kw);

    // pretestHandler / posttestHandler lists, searched by name.
    LumoReportElement* get_infrahandler(const rpc::Value& tag, const rpc::Value& name) const;

    const std::vector<std::string>* class_children() const override;

    TestScriptInitInfo* initinfo() const;
    Summary* summary() const;
    RunInfo* runinfo() const;
    ElementList& testcases() { return list("testcases"); }

private:
    static bool is_common_list(const rpc::Value& sectionid);
    // The lookups of testcases, common sections and handler sections.
    SiblingIndex siblings_;
};

}  // namespace halq::lumoreport
