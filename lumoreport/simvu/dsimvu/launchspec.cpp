/*
 * Builds a launch element that owns a fresh Image and whose options and timeout start as empty
 * text.
 */
#include "lumoreport/simvu/dsimvu/launchspec.h"

#include "lumoreport/infra.h"

namespace halq::lumoreport {

LaunchSpec::LaunchSpec() {
    set_value("tag", "launchspec");
    set_element("image", std::make_unique<Image>());
    for (const char* key : {"options", "timeout"}) set_value(key, "");
}

}  // namespace halq::lumoreport
