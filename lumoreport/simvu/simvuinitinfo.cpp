/*
 * Builds an init element that owns a fresh Image and LogFile, while its plain fields start as
 * empty text, so readers find them present before a value arrives.
 */
#include "lumoreport/simvu/simvuinitinfo.h"

#include "lumoreport/infra.h"

namespace halq::lumoreport {

SimvuInitInfo::SimvuInitInfo() {
    set_value("tag", "initinfo");
    set_element("image", std::make_unique<Image>());
    for (const char* key : {"appid", "options", "host", "path", "timeout"}) set_value(key, "");
    set_element("logfile", std::make_unique<LogFile>());
}

}  // namespace halq::lumoreport
