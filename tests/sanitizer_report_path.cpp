// Linked into every program and library of the sanitized build
// (LUMO_SANITIZE): makes UndefinedBehaviorSanitizer write its reports where
// the log_path of UBSAN_OPTIONS says, as AddressSanitizer does with its own.
//
// g++ links the two runtimes as separate libraries, each with a copy of the
// common sanitizer code. The report path UBSan takes from its options is set
// through an exported function that AddressSanitizer's copy (loaded first)
// answers, so UBSan's own reports stayed on stderr: unseen whenever the
// process's error stream went nowhere a test reads (a server's, a forked
// child's), and on process exit the status alone told of them, if anyone
// read it. Here UBSan's own copy of that function gets the path, once at
// start-up; a forked child writes to a file of its own process id.
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

__attribute__((constructor)) void ubsan_report_path() {
    const char* options = std::getenv("UBSAN_OPTIONS");
    if (!options) return;
    std::string path;
    for (std::string_view rest(options); !rest.empty();) {
        const std::size_t end = rest.find(':');
        const std::string_view item = rest.substr(0, end);
        if (item.starts_with("log_path=")) path = std::string(item.substr(9));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (path.empty()) return;
    void* ubsan = ::dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!ubsan) return;
    if (auto set = reinterpret_cast<void (*)(const char*)>(::dlsym(ubsan, "__sanitizer_set_report_path")))
        set(path.c_str());
    ::dlclose(ubsan);
}

}  // namespace
