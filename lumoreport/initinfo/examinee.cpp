/*
 * Builds the examinee record, whose tag and value are set at construction.
 */
#include "lumoreport/initinfo/examinee.h"

namespace halq::lumoreport {

Examinee::Examinee(const rpc::Value& value) {
    set_value("tag", "examinee");
    set_value("value", value.truthy() ? value : rpc::Value(""));
}

}  // namespace halq::lumoreport
