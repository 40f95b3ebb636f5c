#include "lumoreport/utils/utils.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

std::int64_t get_file_size(const std::string& path) {
    struct stat st {};
    if (path.empty()) throw rpc::OSError("[Errno 2] No such file or directory: ''");
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        throw rpc::OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                           rpc::quote(path));
    }
    if (!S_ISREG(st.st_mode)) throw rpc::OSError("Not a regular file: " + rpc::quote(path));
    return static_cast<std::int64_t>(st.st_size);
}

std::string get_file_name(const std::string& path) {
    const auto pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string format_timedelta(rpc::Duration d) { return rpc::format_duration(d); }

namespace {
std::function<rpc::DateTime()>& clock_fn() {
    static std::function<rpc::DateTime()> fn;
    return fn;
}
}  // namespace

rpc::DateTime now() {
    if (auto& fn = clock_fn()) return fn();
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    const time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &tm);
    return rpc::make_datetime(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                              static_cast<unsigned>(tm.tm_mday), tm.tm_hour, tm.tm_min, tm.tm_sec,
                              static_cast<int>(tv.tv_usec));
}

void set_clock(std::function<rpc::DateTime()> clock) { clock_fn() = std::move(clock); }

rpc::DateTime whole_second(const rpc::DateTime& dt) {
    return rpc::DateTime{std::chrono::floor<std::chrono::seconds>(dt.t)};
}

}  // namespace halq::lumoreport
