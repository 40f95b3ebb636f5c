// A small logging facility: dotted named loggers that form a tree, levels,
// handlers with levels of their own and propagation to the ancestors'
// handlers. Messages use "%s" templates; the arguments are turned into text
// only when at least one handler is going to write the record.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "rpc/pyfmt.h"
#include "rpc/value.h"

namespace halq::log {

inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// "DEBUG", "INFO", ... ; any other number gives "Level <n>".
std::string level_name(int level);

// One log event, as handlers receive it.
struct Record {
    std::string_view name;  // logger name (loggers live as long as the process)
    int level = NOTSET;
    std::string message;  // the filled template
    std::string trace;    // failure trace, empty when none
    std::chrono::system_clock::time_point created;
};

// "YYYY-MM-DD HH:MM:SS,mmm - <name> - <LEVEL> - <message>[\n<trace>]" in local time.
std::string format_record(const Record& r);
// The same line, appended to out.
void append_record(std::string& out, const Record& r);

class Handler {
public:
    explicit Handler(int level = NOTSET) : level_(level) {}
    virtual ~Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    int level() const { return level_; }
    void set_level(int level) { level_ = level; }
    // Writes the record when its level reaches the handler's level.
    void handle(const Record& r);
    // Releases what the handler holds; records that arrive later are dropped.
    virtual void close() {}

protected:
    virtual void emit(const Record& r) = 0;
    std::mutex mutex_;  // one record at a time per handler; held while emitting

private:
    std::atomic<int> level_;
};

// Appends one line per record to a file, on a descriptor opened for
// appending: whole lines go out in one write call, so records of several
// processes sharing the file never interleave. Outside a Batch each record
// is written at once; inside one, the lines wait for the end of the batch.
class TaskLogHandler : public Handler {
public:
    // Opens (creates) the file for appending; raises rpc::OSError on failure.
    explicit TaskLogHandler(std::string path, int level = NOTSET);
    ~TaskLogHandler() override;
    const std::string& path() const { return path_; }
    void close() override;
    // Writes the lines kept by a batch.
    void flush();

protected:
    void emit(const Record& r) override;

private:
    void write_pending();  // with mutex_ held

    std::string path_;
    int fd_ = -1;
    std::string pending_;  // lines not written yet (kept while a batch is open)
};

// While a Batch lives on a thread (one request of the server, say), the file
// handlers keep the lines of the records that thread logs instead of writing
// them; when the thread's outermost Batch ends, every file handler writes all
// it keeps, each file in one write, in the order and with the bytes of the
// records. The lines wait in each handler, not in the thread: a record that
// another thread logs outside a batch to the same handler writes them with
// its own, and the end of a batch writes whatever every handler keeps.
// Batches nest.
class Batch {
public:
    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
};

// Writes every line that batches keep, now: before a fork, before reading a
// log file back, before ending the process.
void flush();

// Text of a log-call argument. Overload to_log_text for your own types, in
// their namespace; it is called only when the record will be written.
inline std::string to_log_text(const std::string& s) { return s; }
inline std::string to_log_text(std::string_view s) { return std::string(s); }
inline std::string to_log_text(const char* s) { return s ? std::string(s) : std::string("None"); }
inline std::string to_log_text(bool b) { return b ? "True" : "False"; }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string to_log_text(T n) {
    return std::to_string(n);
}
std::string to_log_text(double d);  // as Python prints a float
std::string to_log_text(const rpc::Value& v);  // plain text form

// An argument whose text is computed by a function, only when needed:
//   log.debug("Returning %s", halq::log::lazy([&] { return expensive(); }));
template <class F>
struct Lazy {
    F f;
};
template <class F>
Lazy<std::decay_t<F>> lazy(F&& f) {
    return {std::forward<F>(f)};
}
template <class F>
std::string to_log_text(const Lazy<F>& l) {
    return std::string(l.f());
}

class Logger {
public:
    const std::string& name() const { return name_; }
    Logger* parent() const { return parent_; }

    int level() const { return level_; }
    void set_level(int level) { level_ = level; }
    // The first level that is not NOTSET on the way up to the root.
    int effective_level() const;
    bool is_enabled_for(int level) const { return level >= effective_level(); }

    bool propagate() const { return propagate_; }
    void set_propagate(bool on) { propagate_ = on; }

    void add_handler(std::shared_ptr<Handler> h);  // adding the same handler twice keeps one
    void remove_handler(const std::shared_ptr<Handler>& h);
    std::vector<std::shared_ptr<Handler>> handlers() const;

    // True when a record of this level would be written by some handler
    // (this logger's or, while propagation holds, an ancestor's).
    bool will_write(int level) const;

    // Logging never fails its caller: an argument whose text cannot be made
    // drops the record with a note on the standard error stream.
    template <class... A>
    void log(int level, std::string_view tmpl, const A&... args) {
        if (is_enabled_for(level)) emit_composed(level, {}, [&](std::string& out) { compose(out, tmpl, args...); });
    }
    template <class... A>
    void debug(std::string_view tmpl, const A&... args) { log(DEBUG, tmpl, args...); }
    template <class... A>
    void info(std::string_view tmpl, const A&... args) { log(INFO, tmpl, args...); }
    template <class... A>
    void warning(std::string_view tmpl, const A&... args) { log(WARNING, tmpl, args...); }
    template <class... A>
    void error(std::string_view tmpl, const A&... args) { log(ERROR, tmpl, args...); }
    template <class... A>
    void critical(std::string_view tmpl, const A&... args) { log(CRITICAL, tmpl, args...); }

    // ERROR record that carries a trace text, written on the lines after the message.
    template <class... A>
    void error_with_trace(std::string trace, std::string_view tmpl, const A&... args) {
        if (is_enabled_for(ERROR))
            emit_composed(ERROR, std::move(trace), [&](std::string& out) { compose(out, tmpl, args...); });
    }
    // ERROR record whose trace describes the exception being handled
    // (call it inside a catch block).
    template <class... A>
    void exception(std::string_view tmpl, const A&... args) {
        if (will_write(ERROR))
            emit_composed(ERROR, current_exception_text(), [&](std::string& out) { compose(out, tmpl, args...); });
    }

private:
    friend class Registry;
    Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

    // Appends the filled template to out.
    template <class... A>
    static void compose(std::string& out, std::string_view tmpl, const A&... args) {
        if constexpr (sizeof...(A) == 0) {
            out += tmpl;
        } else {
            // Texts that are already strings are read in place; the others are
            // made into temporaries that last until the message is filled.
            rpc::fill_into(out, tmpl, {std::string_view(text_of(args))...});
        }
    }
    template <class T>
    static decltype(auto) text_of(const T& arg) {
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
            return (arg);
        else
            return to_log_text(arg);
    }
    static std::string current_exception_text();

    // The handlers a record of this level goes to: this logger's and, while
    // propagation holds, its ancestors'. Usually one or two: kept on the stack.
    class Targets {
    public:
        void push_back(const std::shared_ptr<Handler>& h) {
            if (n_ < near_.size())
                near_[n_++] = h;
            else
                far_.push_back(h);
        }
        bool empty() const { return n_ == 0; }
        template <class F>
        void for_each(F&& f) const {
            for (std::size_t i = 0; i < n_; ++i) f(*near_[i]);
            for (const auto& h : far_) f(*h);
        }

    private:
        std::array<std::shared_ptr<Handler>, 4> near_;
        std::size_t n_ = 0;
        std::vector<std::shared_ptr<Handler>> far_;  // past the first four
    };
    // Fills targets; false when no record of this level would be written
    // (see will_write).
    bool collect(int level, Targets& targets) const;
    // The message is composed only once the record is known to be written,
    // into a buffer that keeps its room from one record to the next.
    template <class Compose>
    void emit_composed(int level, std::string trace, Compose&& make) const {
        Targets targets;
        if (!collect(level, targets)) return;
        Record r{name_, level, take_message_buffer(), std::move(trace), {}};
        try {
            make(r.message);
        } catch (...) {
            give_message_buffer(std::move(r.message));
            report_logging_error(std::current_exception());
            return;
        }
        dispatch(targets, r);
        give_message_buffer(std::move(r.message));
    }
    static std::string take_message_buffer();
    static void give_message_buffer(std::string&& buffer);
    void report_logging_error(std::exception_ptr e) const;
    void dispatch(const Targets& targets, Record& r) const;

    std::string name_;
    Logger* parent_;
    std::atomic<int> level_ = NOTSET;
    std::atomic<bool> propagate_ = true;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that dotted name, created on first use; the same object for
// the same name for the life of the process. "" and "root" give the root
// logger (level WARNING).
Logger& get_logger(std::string_view name = "");

}  // namespace halq::log
