// Init information of a testcase, subtest or group.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class Id;
class LogFile;
class XRef;
class Script;

class InitInfo : public LumoReportElement {
public:
    LUMO_ELEMENT(InitInfo, "halq.lumoreport.initinfo")
    InitInfo();
    // Stores name, description, pargs, the four versions, platform, interface
    // and examinee; hands the xref, logfile and id structs to those elements.
    // Other names are ignored.
    void set_args(const rpc::Struct& kw) override;

    Id* id() const;
    LogFile* logfile() const;
    XRef* xref() const;
    Script* script() const;
};

}  // namespace halq::lumoreport
