/*
 * Builds a live-device element that owns a fresh Image and starts its other fields as empty text.
 */
#include "lumoreport/simvu/simvulive.h"

#include "lumoreport/infra.h"

namespace halq::lumoreport {

SimvuLive::SimvuLive() {
    set_value("tag", "simvulive");
    set_element("image", std::make_unique<Image>());
    for (const char* key : {"appid", "options", "timeout", "device"}) set_value(key, "");
}

}  // namespace halq::lumoreport
