/*
 * Gives a new record all its fields: empty command texts, a fresh LogFile for the output, and nil
 * for the notes and runtime.
 */
#include "lumoreport/runinfo/device.h"

#include "lumoreport/infra.h"
#include "lumoreport/utils/utils.h"

namespace halq::lumoreport {

Device::Device() {
    set_value("tag", "device");
    set_value("starttime", now());
    for (const char* key : {"subcmd", "name", "libref", "transmit"}) set_value(key, "");
    set_element("receive", std::make_unique<LogFile>());
    for (const char* key : {"crash", "reload", "traceback"}) set_value(key, rpc::Value());
    // Taken at construction like starttime, so the two nearly coincide until replaced.
    set_value("stoptime", now());
    set_value("runtime", rpc::Value());
}

}  // namespace halq::lumoreport
