// The test suite: the root of the test hierarchy. It holds the suite's init
// information, the handler sections around the job, the clean, the batch run
// with its test scripts, the result tally, the abort record, the mail
// attachments and the results-database settings.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "lumoreport/toplevel/siblingindex.h"

namespace halq::lumoreport {

class SuiteInitInfo;
class BatchRun;
class Summary;
class Kalvo;
class Clean;
class SuiteHalt;

class TestSuite : public LumoReportElement {
public:
    LUMO_ELEMENT(TestSuite, "halq.lumoreport.testsuite")
    TestSuite();
    // archivefile (stored); abort (struct: the suite's SuiteHalt, created on
    // the first one, filled through its set_args); inboxFiles (list of
    // locations: one InboxFile each, added to those held). Everything is
    // checked before anything changes; other names are ignored.
    void set_args(const rpc::Struct& kw) override;
    const std::vector<std::string>* class_children() const override;

    SuiteInitInfo* initinfo() const;
    BatchRun* batchrun() const;
    Summary* summary() const;
    Kalvo* kalvo() const;
    Clean* clean() const;
    SuiteHalt* abort() const;
    // The handler section of that tag and name; nullptr when none.
    LumoReportElement* get_infrahandler(std::string_view tag, const rpc::Value& name) const;

private:
    SiblingIndex siblings_;
};

}  // namespace halq::lumoreport
