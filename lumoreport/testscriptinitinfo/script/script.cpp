#include "lumoreport/testscriptinitinfo/script/script.h"

namespace halq::lumoreport {

Script::Script() {
    set_value("tag", "script");
    set_value("name", "");
    set_value("path", "");
    set_value("version", "");
}

void Script::set_args(const rpc::Struct& kw) {
    for (const char* key : {"name", "path", "version"})
        if (const rpc::Value* v = kw.find(key)) set_value(key, *v);
}

}  // namespace halq::lumoreport
