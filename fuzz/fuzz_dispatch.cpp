// Calls read from arbitrary bytes, dispatched one after another into a fresh
// server object's operation table, as the server would run them (number of
// values checked, then the operation): no input may crash the server object.
// The input is a sequence of request bodies, each ending with </methodCall>.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lumoreport/lumorunner/lumorunner.h"
#include "rpc/codec.h"
#include "rpc/server.h"

namespace {

using halq::lumoreport::LumoRunner;

const std::unordered_map<std::string, const LumoRunner::OpRow*>& rows() {
    static const auto table = [] {
        std::unordered_map<std::string, const LumoRunner::OpRow*> m;
        for (const auto& row : LumoRunner::operations()) m.emplace(row.name, &row);
        return m;
    }();
    return table;
}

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
        rpc::DocumentReader reader(rpc::CodecLimits{std::size_t{1} << 20, 16});
        constexpr std::string_view end = "</methodCall>";
        for (int calls = 0; !rest.empty() && calls < 64; ++calls) {
            const std::size_t cut = rest.find(end);
            const std::string_view body = rest.substr(0, cut == std::string_view::npos ? rest.size() : cut + end.size());
            rest.remove_prefix(body.size());
            try {
                const rpc::MethodCall call = reader.method_call(body);
                const auto it = rows().find(call.method);
                if (it == rows().end()) continue;
                const LumoRunner::OpRow& row = *it->second;
                if (!rpc::Server::arity_error(row.name, row.params, call.params.size()).empty()) continue;
                row.call(server, call.params);
            } catch (const std::exception&) {
                // a fault for this request; the server object serves on
            } catch (const rpc::SystemExit&) {
            }
        }
    }
    return 0;
}
