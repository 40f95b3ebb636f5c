// File and text routines of the report package, and its clock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "rpc/errors.h"
#include "rpc/value.h"

namespace halq::lumoreport {

// The OSError of a failed system call on path: "[Errno N] <message>: '<path>'".
rpc::OSError os_error(int err, const std::string& path);

// The OSError for a path that names something other than a regular file
// (a FIFO, device, socket or directory): "Not a regular file: '<path>'".
rpc::OSError not_regular_file(const std::string& path);

// Current size in bytes of the regular file at path. Raises rpc::OSError for a
// path that cannot be measured: missing, empty, not permitted, or not a
// regular file (a FIFO, device or directory is never opened or waited on).
std::int64_t get_file_size(const std::string& path);

// The last component of a path, without its directory; "" for "".
std::string get_file_name(const std::string& path);

// Text of a duration: "H:MM:SS", with ".ffffff" for a fraction of a second and
// "N day(s), " before it for a day or more.
std::string format_timedelta(rpc::Duration d);

// Writes text as the whole content of path: into a new temporary file in the
// same directory, renamed over path (a symlink there is replaced, not written
// through). The file gets the mode a plain create would give (0666 less the
// umask). A FIFO, device or socket at path is never replaced: that raises
// not_regular_file. On any failure the temporary file is removed, path is
// left as it was and rpc::OSError is raised.
void write_report_file(const std::string& path, const std::string& text);

// Adds a piece of a file's text to the file.
using TextPut = std::function<void(std::string_view piece)>;
// The same for a text made piece by piece: produce hands each piece to put,
// in order. What produce raises is raised after the temporary file is
// removed; path is then left as it was.
void write_report_file(const std::string& path, const std::function<void(const TextPut& put)>& produce);

// Current local date-time, microseconds included. Tests may install a clock.
rpc::DateTime now();
void set_clock(std::function<rpc::DateTime()> clock);  // empty function: the system clock

// The date-time cut to the whole second.
rpc::DateTime whole_second(const rpc::DateTime& dt);

}  // namespace halq::lumoreport
