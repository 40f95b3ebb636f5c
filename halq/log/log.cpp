/*
 * Turns log calls into lines in files or on the standard error stream. A logger collects the
 * handlers on the way to the root, has the message composed only if the record will be written,
 * then stamps the time and hands the record to them. A file handler appends the formatted line to
 * its pending text, which goes out at once or, while the logging thread has a batch open, at a
 * later flush. One global mutex guards the logger tree, another the list of open file handlers,
 * and each handler's own mutex guards its pending text and descriptor.
 */
#include "halq/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <algorithm>
#include <map>

#include "rpc/errors.h"
#include "rpc/pyfmt.h"

// Per-thread state read for every record: this library is loaded with the
// program, never opened later, so its thread-local data sits at a fixed
// offset that is read without a call.
#define kFastTls __attribute__((tls_model("initial-exec")))

namespace halq::log {

namespace {

// The name of a usual level, or an empty view for any other number.
std::string_view known_level_name(int level) {
    switch (level) {
        case NOTSET: return "NOTSET";
        case DEBUG: return "DEBUG";
        case INFO: return "INFO";
        case WARNING: return "WARNING";
        case ERROR: return "ERROR";
        case CRITICAL: return "CRITICAL";
        default: return {};
    }
}

}  // namespace

std::string level_name(int level) {
    const std::string_view known = known_level_name(level);
    return known.empty() ? "Level " + std::to_string(level) : std::string(known);
}

namespace {

// Level names as views: no text is built for the usual levels.
std::string_view level_view(int level, std::string& spare) {
    const std::string_view known = known_level_name(level);
    if (!known.empty()) return known;
    spare = level_name(level);
    return spare;
}

// "YYYY-MM-DD HH:MM:SS" of a second in local time. Records come many to a
// second, so the text of the last second asked for is kept per thread.
std::string_view local_stamp(std::time_t t) {
    kFastTls thread_local std::time_t cached_t = 0;
    kFastTls thread_local char cached[32];
    kFastTls thread_local std::size_t cached_n = 0;
    // A zero length means this thread has no stamp yet; without that test, second 0 would match
    // the initial cached_t and give an empty stamp.
    if (cached_n == 0 || t != cached_t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        cached_n = std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &tm);
        cached_t = t;
    }
    return {cached, cached_n};
}

}  // namespace

void append_record(std::string& out, const Record& r) {
    using namespace std::chrono;
    const auto secs = time_point_cast<seconds>(r.created);
    auto ms = duration_cast<milliseconds>(r.created - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    // The cast to seconds truncates toward zero, so 1.25 s before the epoch gives t = -1 and ms =
    // -250; this turns them into t = -2 and ms = 750, the same instant.
    if (ms < 0) {  // times before the epoch
        ms += 1000;
        --t;
    }
    std::string spare;
    const std::string_view level = level_view(r.level, spare);
    const std::string_view stamp = local_stamp(t);

    // Stamp, milliseconds and the fixed separators in one piece.
    char head[64];
    // Leaves room for the seven characters that follow: comma, three digits, space, dash, space.
    std::size_t n = std::min(stamp.size(), sizeof head - 8);
    std::memcpy(head, stamp.data(), n);
    const int m = static_cast<int>(ms);
    head[n++] = ',';
    // Digits are padded with zeros: 47 ms gives "047".
    head[n++] = static_cast<char>('0' + m / 100);
    head[n++] = static_cast<char>('0' + m / 10 % 10);
    head[n++] = static_cast<char>('0' + m % 10);
    head[n++] = ' ';
    head[n++] = '-';
    head[n++] = ' ';
    // The extra 8 covers two " - " separators, the newline before a trace and the one emit adds,
    // so the line needs at most one allocation.
    out.reserve(out.size() + n + r.name.size() + level.size() + r.message.size() + r.trace.size() + 8);
    out.append(head, n);
    out += r.name;
    out += " - ";
    out += level;
    out += " - ";
    out += r.message;
    if (!r.trace.empty()) {
        out += '\n';
        out += r.trace;
    }
}

std::string format_record(const Record& r) {
    std::string line;
    append_record(line, r);
    return line;
}

void Handler::handle(const Record& r) {
    // Checked before locking, so a record below the level never waits for another thread's write.
    if (r.level < level_) return;
    std::lock_guard lock(mutex_);
    emit(r);
}

namespace {

// Every open file handler, for flush(). Taken before a handler's own mutex.
std::mutex& files_mutex() {
    static std::mutex m;
    return m;
}
std::vector<TaskLogHandler*>& files() {
    // Never destroyed, so a handler that dies during static destruction can still take itself off
    // the list.
    static auto* v = new std::vector<TaskLogHandler*>;
    return *v;
}

kFastTls thread_local int batch_depth = 0;

}  // namespace

Batch::Batch() { ++batch_depth; }

Batch::~Batch() {
    // The depth is counted per thread, so a batch must end on the thread that opened it. Inner
    // batches only lower the count.
    if (--batch_depth == 0) flush();
}

void flush() {
    // Held for the whole walk: a handler's destructor needs this mutex first, so no handler can
    // disappear while it is being flushed.
    std::lock_guard lock(files_mutex());
    for (TaskLogHandler* h : files()) h->flush();
}

TaskLogHandler::TaskLogHandler(std::string path, int level) : Handler(level), path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        // Saved first, because building the message may change errno.
        const int err = errno;
        throw rpc::OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                           rpc::quote(path_));
    }
    // Registered only once the file is open. A constructor that throws runs no destructor, so an
    // earlier entry would be left dangling.
    std::lock_guard lock(files_mutex());
    files().push_back(this);
}

TaskLogHandler::~TaskLogHandler() {
    {
        // Leaves the list before closing, and releases this mutex before close takes the handler's
        // own; flush can then no longer reach the object.
        std::lock_guard lock(files_mutex());
        std::erase(files(), this);
    }
    close();
}

void TaskLogHandler::close() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    // Pending lines go out while the descriptor is still valid. The -1 set afterwards makes a
    // second close do nothing and emit drop later records.
    write_pending();
    ::close(fd_);
    fd_ = -1;
}

void TaskLogHandler::flush() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) write_pending();
}

void TaskLogHandler::emit(const Record& r) {
    if (fd_ < 0) return;
    append_record(pending_, r);
    pending_ += '\n';
    if (batch_depth == 0) write_pending();
}

void TaskLogHandler::write_pending() {
    const char* p = pending_.data();
    std::size_t left = pending_.size();
    while (left > 0) {
        // A write may take only part of the text, so the loop goes on from the first unwritten
        // byte.
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A log that cannot be written must not take the caller down.
            std::fprintf(stderr, "--- Logging error: %s: %s\n", path_.c_str(), std::strerror(errno));
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Cleared after a failed write too: those lines are lost rather than kept and repeated. Room
    // above 64 KiB is offered back, so one large batch does not hold memory for good.
    pending_.clear();
    if (pending_.capacity() > (std::size_t{1} << 16)) pending_.shrink_to_fit();
}

std::string to_log_text(double d) { return rpc::format_float(d); }
std::string to_log_text(const rpc::Value& v) { return rpc::plain(v); }

// ---------------------------------------------------------------------------
// The logger tree

namespace {
std::mutex& tree_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

class Registry {
public:
    static Registry& instance() {
        // Never destroyed: loggers stay valid for code that runs at exit.
        static Registry* r = new Registry;
        return *r;
    }

    Logger& get(std::string_view name) {
        // The root is kept outside the map and set once in the constructor, so it is returned
        // without the lock.
        if (name.empty() || name == "root") return *root_;
        std::lock_guard lock(tree_mutex());
        return *get_locked(std::string(name));
    }

private:
    Registry() {
        root_ = new Logger("root", nullptr);
        root_->level_ = WARNING;
    }

    // Needs tree_mutex held and calls itself rather than get, which would lock again. Asking for
    // "a.b.c" first creates "a", then "a.b", each linked to its parent; a name whose last dot is
    // its first character hangs under the root.
    Logger* get_locked(const std::string& name) {
        if (auto it = loggers_.find(name); it != loggers_.end()) return it->second.get();
        const auto dot = name.rfind('.');
        Logger* parent = (dot == std::string::npos || dot == 0) ? root_ : get_locked(name.substr(0, dot));
        auto* l = new Logger(name, parent);
        loggers_.emplace(name, std::unique_ptr<Logger>(l));
        return l;
    }

    Logger* root_;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
};

Logger& get_logger(std::string_view name) { return Registry::instance().get(name); }

int Logger::effective_level() const {
    for (const Logger* l = this; l; l = l->parent_) {
        // Read once, so the level tested is the level returned even if another thread changes it
        // meanwhile.
        const int lv = l->level_;
        if (lv != NOTSET) return lv;
    }
    return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> h) {
    if (!h) return;
    std::lock_guard lock(tree_mutex());
    for (const auto& x : handlers_)
        if (x == h) return;
    handlers_.push_back(std::move(h));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& h) {
    std::lock_guard lock(tree_mutex());
    std::erase(handlers_, h);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lock(tree_mutex());
    return handlers_;
}

namespace {

// Without any handler on the way up, warnings and worse still show on the
// standard error stream rather than vanish.
void write_last_resort(const Record& r) {
    std::string line = r.message;
    if (!r.trace.empty()) line += "\n" + r.trace;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

bool Logger::will_write(int level) const {
    Targets targets;
    return collect(level, targets);
}

bool Logger::collect(int level, Targets& targets) const {
    if (!is_enabled_for(level)) return false;
    bool admitted = false;
    {
        std::lock_guard lock(tree_mutex());
        for (const Logger* l = this; l; l = l->parent_) {
            for (const auto& h : l->handlers_) {
                // Every handler is taken, even one whose level is too high, since handle filters
                // again. The copied pointer keeps it alive until dispatch ends if another thread
                // removes it.
                targets.push_back(h);
                admitted = admitted || level >= h->level();
            }
            if (!l->propagate_) break;
        }
    }
    // With a single handler at ERROR, a WARNING record gives false and is not written anywhere;
    // with no handler at all it gives true and goes to the standard error stream.
    return admitted || (targets.empty() && level >= WARNING);
}

namespace {
kFastTls thread_local std::string message_buffer;
}  // namespace

std::string Logger::take_message_buffer() {
    // The buffer is moved out, not shared, so an argument that itself logs while its text is made
    // gets another buffer and cannot overwrite this message.
    std::string b = std::move(message_buffer);
    b.clear();
    return b;
}

void Logger::give_message_buffer(std::string&& buffer) {
    // A buffer above 64 KiB is not kept, so one huge message does not pin its memory to the
    // thread.
    if (buffer.capacity() <= (std::size_t{1} << 16)) message_buffer = std::move(buffer);
}

void Logger::dispatch(const Targets& targets, Record& r) const {
    r.created = std::chrono::system_clock::now();
    if (targets.empty()) {
        if (r.level >= WARNING) write_last_resort(r);
        return;
    }
    // Handlers run outside the tree lock, so a handler may itself log.
    targets.for_each([&](Handler& h) { h.handle(r); });
}

void Logger::report_logging_error(std::exception_ptr e) const {
    std::string what = "(unknown)";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        what = x.what();
    } catch (...) {
    }
    std::string line = "--- Logging error: record of " + name_ + " dropped: " + what + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string Logger::current_exception_text() {
    const auto e = std::current_exception();
    if (!e) return {};
    try {
        // Rethrowing lets the catch clauses choose the text by type. Outside a catch block there
        // is no current exception and the text stays empty.
        std::rethrow_exception(e);
    } catch (const rpc::PyError& x) {
        return x.class_path() + ": " + x.text();
    } catch (const rpc::Fault& x) {
        return "Fault " + std::to_string(x.code()) + ": " + x.text();
    } catch (const std::exception& x) {
        return std::string("Exception: ") + x.what();
    } catch (const rpc::SystemExit& x) {
        return "SystemExit: " + std::to_string(x.status);
    } catch (...) {
        return "Exception: (unknown)";
    }
}

}  // namespace halq::log
