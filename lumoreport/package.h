// Package-level values of the report package.
#pragma once

#include <optional>
#include <string>

namespace halq::lumoreport {

// How a run writes its logs: shared log files whose byte ranges belong to the
// elements (the default), or one log file per testcase.
enum class LoggingMode { SingleFile = 0, FilePerTestcase = 1 };

// Prepares the package's logging once per program: the package logger admits
// records from INFO up unless a level was set; a given log directory is
// created. The server object attaches its own log file handler.
void setup_logger(const std::optional<std::string>& logsdir = std::nullopt);

}  // namespace halq::lumoreport
