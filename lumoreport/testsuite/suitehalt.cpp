/*
 * Keeps the time and type of an abort, both empty text until set_args has validated a request and
 * stored what it gave.
 */
#include "lumoreport/testsuite/suitehalt.h"

#include "lumoreport/utils/paramguard.h"

namespace halq::lumoreport {

SuiteHalt::SuiteHalt() {
    set_value("tag", "abort");
    set_value("time", "");
    set_value("type", "");
}

void SuiteHalt::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"time", 0, ArgType::Str}, {"type", 0, ArgType::Str}}, false, kw);
    set_given(kw, {"type", "time"});
}

}  // namespace halq::lumoreport
