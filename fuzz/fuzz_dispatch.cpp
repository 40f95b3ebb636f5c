// Request bodies read from arbitrary bytes, answered one after another by a
// fresh server object through the function its server answers every request
// with (LumoRunner::published(): the real codec, the operation index, the
// count of values, the tracer and the faults), without the network: no input
// may crash the server object. The input is a sequence of request bodies,
// each ending with </methodCall>.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "halq/log/log.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "rpc/codec.h"
#include "rpc/errors.h"

namespace {

using halq::lumoreport::LumoRunner;

// Never freed: the exit handler that removes it runs after static destructors.
const std::string& scratch_dir() {
    static const std::string* dir = [] {
        auto* d = new std::string((std::filesystem::temp_directory_path() / "lumo_fuzz_XXXXXX").string());
        if (!::mkdtemp(d->data())) std::abort();
        std::atexit([] { std::filesystem::remove_all(scratch_dir()); });
        return d;
    }();
    return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = scratch_dir();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        LumoRunner server(dir, "server.log");
        rpc::Dispatcher& answers = server.published();
        rpc::DocumentReader reader(rpc::CodecLimits{std::size_t{1} << 20, 16});
        constexpr std::string_view end = "</methodCall>";
        for (int calls = 0; !rest.empty() && calls < 64; ++calls) {
            const std::size_t cut = rest.find(end);
            const std::string_view body = rest.substr(0, cut == std::string_view::npos ? rest.size() : cut + end.size());
            rest.remove_prefix(body.size());
            try {
                answers.answer(reader, body);  // a result or a fault; the server object serves on
            } catch (const rpc::SystemExit&) {
            }
        }
    }
    // The log file handler of this input's server object goes with it.
    auto& pkg = halq::log::get_logger("halq.lumoreport");
    for (const auto& h : pkg.handlers()) {
        h->close();
        pkg.remove_handler(h);
    }
    return 0;
}
