/*
 * Measures and names files, replaces report files whole, and supplies the current time. Both forms
 * of write_report_file take one path: the text form wraps its string as a producer of a single
 * piece, and the other creates a temporary file, sets its mode, writes the pieces, closes it and
 * renames it over the target. Failures on a path are thrown as rpc::OSError built by the two
 * helpers at the top. The clock is one shared function object that set_clock replaces and now()
 * asks first.
 */
#include "lumoreport/utils/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

rpc::OSError os_error(int err, const std::string& path) {
    return rpc::OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + rpc::quote(path));
}

rpc::OSError not_regular_file(const std::string& path) {
    return rpc::OSError("Not a regular file: " + rpc::quote(path));
}

std::int64_t get_file_size(const std::string& path) {
    struct stat st {};
    if (path.empty()) throw os_error(ENOENT, path);
    if (::stat(path.c_str(), &st) != 0) throw os_error(errno, path);
    if (!S_ISREG(st.st_mode)) throw not_regular_file(path);
    return static_cast<std::int64_t>(st.st_size);
}

std::string get_file_name(const std::string& path) {
    const auto pos = path.rfind('/');
    // "a/b.txt" gives "b.txt", and "a/" gives an empty name.
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string format_timedelta(rpc::Duration d) { return rpc::format_duration(d); }

void write_report_file(const std::string& path, const std::string& text) {
    write_report_file(path, [&text](const TextPut& put) { put(text); });
}

namespace {

// A report's temporary file until it is renamed into place: closed and
// removed on every other way out, whatever fails (an allocation included).
struct TemporaryFile {
    // A reference, so the string must outlive this object; write_report_file declares tmp before
    // file for that reason.
    const std::string& name;
    int fd;
    bool placed = false;
    TemporaryFile(const std::string& n, int f) : name(n), fd(f) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd >= 0) ::close(fd);
        if (!placed) ::unlink(name.c_str());
    }
};

}  // namespace

void write_report_file(const std::string& path, const std::function<void(const TextPut& put)>& produce) {
    if (path.empty()) throw os_error(ENOENT, path);
    // Only a file or a link takes the new text; a directory is refused by the
    // rename itself.
    struct stat st {};
    // lstat looks at a link itself, not at its target. A failing lstat, as for a path that does
    // not exist yet, lets the write go on.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode))
        throw not_regular_file(path);
    const std::size_t slash = path.rfind('/');
    // "out/r.txt" gives "out/.lumoreport.XXXXXX". Staying in the target's directory matters
    // because rename cannot cross file systems. mkstemp fills in the X's in place.
    std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".lumoreport.XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw os_error(errno, path);
    TemporaryFile file(tmp, fd);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // mkstemp creates the file with mode 0600; with a umask of 022 this makes it 0644.
    if (::fchmod(fd, 0666 & ~mask) != 0) throw os_error(errno, path);
    const TextPut put = [fd, &path](std::string_view piece) {
        const char* p = piece.data();
        std::size_t left = piece.size();
        while (left > 0) {
            // write may take less than asked: of 10 bytes with 4 taken, p moves on by 4 and 6 are
            // left.
            const ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw os_error(errno, path);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    };
    produce(put);
    file.fd = -1;  // closed here, whatever close answers
    if (::close(fd) != 0) throw os_error(errno, path);
    // Renamed only after close has succeeded, since close can still report a failed write.
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw os_error(errno, path);
    file.placed = true;
}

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
    // tm counts years from 1900 and months from 0: 124 and 2 stand for March 2024.
    return rpc::make_datetime(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                              static_cast<unsigned>(tm.tm_mday), tm.tm_hour, tm.tm_min, tm.tm_sec,
                              static_cast<int>(tv.tv_usec));
}

void set_clock(std::function<rpc::DateTime()> clock) { clock_fn() = std::move(clock); }

rpc::DateTime whole_second(const rpc::DateTime& dt) {
    // floor goes to the earlier second before the epoch too: -0.5 s becomes -1 s, where a plain
    // cast would give 0.
    return rpc::DateTime{std::chrono::floor<std::chrono::seconds>(dt.t)};
}

}  // namespace halq::lumoreport
