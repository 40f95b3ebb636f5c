// Init information of a test script: task id, script record, program
// arguments, the script's log file and its framework handler records.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class LogFile;
class Script;

class TestScriptInitInfo : public LumoReportElement {
public:
    LUMO_ELEMENT(TestScriptInitInfo, "halq.lumoreport.testscriptinitinfo")
    // tag "initinfo"; taskid "", script, pargs nil, logfile, lumohandlers [].
    TestScriptInitInfo();
    // taskid, pargs (texts); script and logfile (structs) go to those records.
    // Other names are ignored. Nothing changes unless the whole request applies.
    void set_args(const rpc::Struct& kw) override;

    Script* script() const;
    LogFile* logfile() const;
    std::string taskid() const;
};

}  // namespace halq::lumoreport
