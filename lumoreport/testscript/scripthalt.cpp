/*
 * Fills the abort record at construction, so its time is when the object was made, not when the
 * abort was signalled.
 */
#include "lumoreport/testscript/scripthalt.h"

#include "lumoreport/utils/utils.h"

namespace halq::lumoreport {

ScriptHalt::ScriptHalt(const rpc::Value& abortfile) {
    set_value("tag", "abort");
    set_value("time", now());
    set_value("abortfile", abortfile);
}

}  // namespace halq::lumoreport
