/*
 * Creates the log directory, if one is named, then gives the package logger a default level.
 */
#include "lumoreport/package.h"

#include <filesystem>

#include "halq/log/log.h"

namespace halq::lumoreport {

void setup_logger(const std::optional<std::string>& logsdir) {
    // Missing parent directories are created too, and an existing directory is accepted.
    if (logsdir && !logsdir->empty()) std::filesystem::create_directories(*logsdir);
    auto& pkg = halq::log::get_logger("halq.lumoreport");
    if (pkg.level() == halq::log::NOTSET) pkg.set_level(halq::log::INFO);
}

}  // namespace halq::lumoreport
