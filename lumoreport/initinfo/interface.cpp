/*
 * Builds the interface record; unlike in Examinee, 0 or false stays.
 */
#include "lumoreport/initinfo/interface.h"

namespace halq::lumoreport {

Interface::Interface(const rpc::Value& itf_name) {
    set_value("tag", "interface");
    set_value("value", itf_name.is_nil() ? rpc::Value("") : itf_name);
}

}  // namespace halq::lumoreport
