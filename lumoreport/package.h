// Package-level values of the report package.
#pragma once

namespace halq::lumoreport {

// How a run writes its logs: shared log files whose byte ranges belong to the
// elements (the default), or one log file per testcase.
enum class LoggingMode { SingleFile = 0, FilePerTestcase = 1 };

}  // namespace halq::lumoreport
