// The abort record of a test script: when it was made and the abort file
// that signalled the abort.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class ScriptHalt : public LumoReportElement {
public:
    LUMO_ELEMENT(ScriptHalt, "halq.lumoreport.testscript.scripthalt")
    // time is the current local time; abortfile is kept unchecked.
    explicit ScriptHalt(const rpc::Value& abortfile = rpc::Value(""));
};

}  // namespace halq::lumoreport
