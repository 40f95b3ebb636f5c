#include "lumoreport/logview/tracepager.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "lumoreport/results/summary.h"
#include "lumoreport/toplevel/lumoreportelement.h"
#include "lumoreport/utils/utils.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport::tracepager {

namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

// A whole number as int() reads it: an integer, a boolean, or a text of
// decimal digits with an optional sign and surrounding blanks.
std::int64_t whole_number(const rpc::Value& v, const std::string& what) {
    if (v.is_integral()) return v.as_int();
    if (v.is_string()) {
        try {
            return rpc::int_of_text(v.as_string());
        } catch (const rpc::PyError&) {
        }
    }
    throw rpc::ValueError(what + " is not a whole number: " + rpc::literal(v));
}

std::int64_t counter(const Summary& summary, const char* name) {
    return whole_number(summary.counter_value(name), std::string("summary counter '") + name + "'");
}

const Summary& summary_of(const LumoReportElement& holder) {
    const auto* s = dynamic_cast<const Summary*>(holder.element("summary"));
    if (!s) throw rpc::TypeError("'summary' of " + trace_text(&holder) + " is not a Summary");
    return *s;
}

// An element a field must hold; nil raises AttributeError as reading a field
// of None would.
const LumoReportElement& child(const LumoReportElement& e, std::string_view name) {
    const LumoReportElement* c = e.element(name);
    if (!c)
        throw rpc::AttributeError("'NoneType' object has no attribute (" + std::string(name) + " of " +
                                  trace_text(&e) + " is None)");
    return *c;
}

const LumoReportElement& item_of(const ElementPtr& p, std::string_view list) {
    if (!p) throw rpc::AttributeError("the list '" + std::string(list) + "' holds None");
    return *p;
}

// ---- log windows ------------------------------------------------------------------

constexpr std::size_t kPiece = std::size_t{1} << 16;  // bytes read, and handed on, at a time

// Closes the descriptor on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens path for reading when it names a regular file, and measures it.
Fd open_regular(const std::string& path, std::int64_t& size) {
    if (path.empty()) throw os_error(ENOENT, path);
    // Non-blocking open: a FIFO is never waited on; it is refused below.
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0) throw os_error(errno, path);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw os_error(errno, path);
    if (!S_ISREG(st.st_mode)) throw not_regular_file(path);
    size = static_cast<std::int64_t>(st.st_size);
    return f;
}

// Reads n bytes from offset at into buf; fewer only where the file ends.
std::size_t read_at(const Fd& f, const std::string& path, char* buf, std::size_t n, std::int64_t at) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(f.fd, buf + got, n - got, static_cast<off_t>(at) + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno, path);
        }
        if (r == 0) break;  // the file shrank since it was measured
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// The whole file: the page template.
std::string read_whole(const std::string& path) {
    std::int64_t size = 0;
    const Fd f = open_regular(path, size);
    std::string text(static_cast<std::size_t>(size), '\0');
    text.resize(read_at(f, path, text.data(), text.size(), 0));
    return text;
}

// A UTF-8 continuation byte (10xxxxxx) at offset at; false past the end.
bool continuation_at(const Fd& f, const std::string& path, std::int64_t at) {
    char c = 0;
    return read_at(f, path, &c, 1, at) == 1 && (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool byte_at_is(const Fd& f, const std::string& path, std::int64_t at, char want) {
    char c = 0;
    return read_at(f, path, &c, 1, at) == 1 && c == want;
}

// Where the window [begin, begin + size) of a file of file_size bytes lies and
// which of its bytes are shown (see LogWindow). A cut never splits a
// character, nor the CR LF ending a line whose CR is left out.
LogWindow locate_window(const Fd& f, const std::string& path, std::int64_t begin, std::int64_t size,
                        std::int64_t file_size, std::int64_t shown_each_side) {
    LogWindow w;
    w.path = path;
    w.begin = begin;
    w.end = begin;
    if (begin < file_size) w.end = size >= 0 && size < file_size - begin ? begin + size : file_size;
    w.head_end = w.tail_begin = w.end;
    const std::int64_t shown = std::max<std::int64_t>(shown_each_side, 0);
    if (w.end - w.begin - shown <= shown) return w;
    // A character has at most three continuation bytes.
    w.head_end = w.begin + shown;
    for (int k = 0; k < 3 && w.head_end > w.begin && continuation_at(f, path, w.head_end); ++k) --w.head_end;
    w.tail_begin = w.end - shown;
    for (int k = 0; k < 3 && w.tail_begin < w.end && continuation_at(f, path, w.tail_begin); ++k) ++w.tail_begin;
    if (w.tail_begin < w.end && byte_at_is(f, path, w.tail_begin, '\n') && byte_at_is(f, path, w.tail_begin - 1, '\r'))
        ++w.tail_begin;
    return w;
}

// Strict UTF-8 check (no overlong forms, no surrogates, nothing past U+10FFFF)
// of bytes met piece by piece: a character may be split between pieces. Raises
// at the first byte that does not decode, naming its position in the window.
class Utf8Check {
public:
    Utf8Check(const std::string& path, std::int64_t window_begin) : path_(path), window_begin_(window_begin) {}

    // p[0] lies at position at of the window.
    void feed(const unsigned char* p, std::size_t n, std::int64_t at) {
        std::size_t i = 0;
        while (i < n) {
            if (need_ == 0) {
                while (i + 8 <= n && (load8(p + i) & 0x8080808080808080u) == 0) i += 8;  // ASCII
                if (i == n) break;
                const unsigned char c = p[i];
                if (c < 0x80) {
                    ++i;
                    continue;
                }
                lead_ = c;
                lead_at_ = at + static_cast<std::int64_t>(i);
                lo_ = 0x80;
                hi_ = 0xBF;
                if (c >= 0xC2 && c <= 0xDF) {
                    need_ = 1;
                } else if (c >= 0xE0 && c <= 0xEF) {
                    need_ = 2;
                    if (c == 0xE0) lo_ = 0xA0;
                    if (c == 0xED) hi_ = 0x9F;
                } else if (c >= 0xF0 && c <= 0xF4) {
                    need_ = 3;
                    if (c == 0xF0) lo_ = 0x90;
                    if (c == 0xF4) hi_ = 0x8F;
                } else {
                    fail("invalid start byte");
                }
            } else {
                if (p[i] < lo_ || p[i] > hi_) fail("invalid continuation byte");
                lo_ = 0x80;
                hi_ = 0xBF;
                --need_;
            }
            ++i;
        }
    }

    // The end of a part of the window: a character begun must be whole.
    void finish() {
        if (need_ != 0) fail("unexpected end of data");
    }

private:
    static std::uint64_t load8(const unsigned char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    [[noreturn]] void fail(const char* reason) const {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x", lead_);
        throw UnicodeDecodeError("'utf-8' codec can't decode byte " + std::string(buf) + " in position " +
                                 std::to_string(lead_at_) + ": " + reason + " (log file " + rpc::quote(path_) +
                                 ", window from byte " + std::to_string(window_begin_) + ")");
    }

    const std::string& path_;
    std::int64_t window_begin_;
    int need_ = 0;  // continuation bytes still to come
    unsigned char lead_ = 0, lo_ = 0x80, hi_ = 0xBF;  // lo_..hi_: the next continuation byte's range
    std::int64_t lead_at_ = 0;
};

// Appends s to out with CR LF and lone CR turned into LF; after_cr carries a CR
// that ended the previous piece.
void normalise_newlines(std::string_view s, bool& after_cr, std::string& out) {
    std::size_t i = 0;
    if (after_cr && !s.empty()) {
        if (s[0] == '\n') i = 1;
        after_cr = false;
    }
    while (i < s.size()) {
        const std::size_t cr = s.find('\r', i);
        if (cr == std::string_view::npos) {
            out.append(s.substr(i));
            return;
        }
        out.append(s.substr(i, cr - i));
        out += '\n';
        i = cr + 1;
        if (i == s.size())
            after_cr = true;
        else if (s[i] == '\n')
            ++i;
    }
}

// The line in place of the bytes left out of a long window.
std::string left_out_line(const LogWindow& w) {
    return "[... " + std::to_string(w.left_out()) + " bytes left out, see the whole log in " + w.path + " ...]\n";
}

// Hands the text shown of the window w of the open file f to out, in pieces
// of at most about kPiece bytes (see LogRecord).
void walk_window(const Fd& f, const LogWindow& w, const std::function<void(const std::string&)>& out) {
    Utf8Check check(w.path, w.begin);
    const std::int64_t shown = (w.head_end - w.begin) + (w.end - w.tail_begin);
    const std::size_t buf_size = static_cast<std::size_t>(std::clamp<std::int64_t>(shown, 1, kPiece));
    const std::unique_ptr<char[]> buf(new char[buf_size]);
    std::string text;
    char last = '\n';  // the last byte handed on
    const auto part = [&](std::int64_t from, std::int64_t to) {
        bool after_cr = false;
        for (std::int64_t at = from; at < to;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(to - at, buf_size));
            const std::size_t got = read_at(f, w.path, buf.get(), want, at);
            if (got == 0) break;
            check.feed(reinterpret_cast<const unsigned char*>(buf.get()), got, at - w.begin);
            text.clear();
            normalise_newlines({buf.get(), got}, after_cr, text);
            if (!text.empty()) {
                last = text.back();
                out(text);
            }
            at += static_cast<std::int64_t>(got);
        }
        check.finish();
    };
    part(w.begin, w.head_end);
    if (w.left_out() > 0) {
        text = last == '\n' ? left_out_line(w) : "\n" + left_out_line(w);
        out(text);
        part(w.tail_begin, w.end);
    }
}

// The same for a window whose file is opened again, as the page is written.
void walk_window(const LogWindow& w, const std::function<void(const std::string&)>& out) {
    if (w.end <= w.begin) return;
    std::int64_t size = 0;
    walk_window(open_regular(w.path, size), w, out);
}

const rpc::Value& window_bound(const rpc::Struct* attrs, const char* key) {
    const rpc::Value* v = attrs ? attrs->find(key) : nullptr;
    if (!v) throw rpc::KeyError(key);
    return *v;
}

bool listed_version(const rpc::Value& v) {
    if (v.is_nil()) return false;
    return !(v.is_string() && (v.as_string() == "none" || v.as_string() == "None"));
}

// The section's window: its record, with its text or only measured.
LogRecord window_record(const LumoReportElement& section, LogTexts texts, std::int64_t shown_each_side) {
    const std::string path = section.get_logfilepath();
    const LumoReportElement* lf = section.get_logfile();
    if (!lf) throw os_error(ENOENT, path);
    const rpc::Struct* attrs = lf->get_attrs();
    const std::int64_t begin = whole_number(window_bound(attrs, "begin"), "log window begin");
    const std::int64_t size = whole_number(window_bound(attrs, "size"), "log window size");
    std::int64_t file_size = 0;
    const Fd f = open_regular(path, file_size);
    if (begin < 0) throw rpc::ValueError("negative log window start " + std::to_string(begin) + " in " + rpc::quote(path));
    LogRecord rec;
    rec.window = locate_window(f, path, begin, size, file_size, shown_each_side);
    std::int64_t lines = 0;
    walk_window(f, rec.window, [&](const std::string& piece) {
        lines += std::count(piece.begin(), piece.end(), '\n');
        if (texts == LogTexts::read) rec.data += piece;
    });
    rec.height = (lines + 2) * LINE_HEIGHT;
    return rec;
}

TestRecord make_test_record(const LumoReportElement& item, LogTexts texts, std::int64_t shown_each_side) {
    TestRecord t;
    t.name = item.value("name");
    t.id = t.name;
    t.result = child(item, "result").value("value");
    t.runtime = item.value("runtime");
    if (item.has_field("initinfo")) {
        const LumoReportElement& ii = child(item, "initinfo");
        t.initinfo = &ii;
        t.id = child(ii, "id").value("idtypevalue");
        std::vector<std::pair<std::string, rpc::Value>> meta;
        static constexpr std::pair<const char*, const char*> kVersions[] = {
            {"swversion", "swversion"}, {"hwversion", "hwversion"}, {"fwversion", "fwversion"},
            {"tstversion", "tstwversion"}};
        for (const auto& [field, key] : kVersions) {
            rpc::Value v = ii.value(field);
            if (listed_version(v)) meta.emplace_back(key, std::move(v));
        }
        t.metadata = std::move(meta);
    }
    t.display_name = t.name == t.id ? rpc::plain(t.name) : rpc::plain(t.id) + ": " + rpc::plain(t.name);

    const char* list_name = item.has_field("sections")         ? "sections"
                            : item.has_field("sharedsubparts") ? "sharedsubparts"
                                                               : nullptr;
    if (list_name) {
        for (const ElementPtr& p : item.list(list_name)) {
            const LumoReportElement& section = item_of(p, list_name);
            SectionRecord s;
            s.data = &section;
            s.result = child(section, "result").value("value");
            s.logs = window_record(section, texts, shown_each_side);
            t.sections.push_back(std::move(s));
        }
    }
    return t;
}

// ---- the page ---------------------------------------------------------------

// The page's pieces, handed on in blocks of about kPiece bytes.
class PageSink {
public:
    explicit PageSink(const TextPut& put) : put_(put) {}
    void add(const std::string& piece) {
        buf_ += piece;
        if (buf_.size() >= kPiece) flush();
    }
    void flush() {
        if (buf_.empty()) return;
        put_(buf_);
        buf_.clear();
    }

private:
    const TextPut& put_;
    std::string buf_;
};

// Text of a value on the page: nil shows nothing.
std::string shown(const rpc::Value& v) { return v.is_nil() ? std::string() : rpc::plain(v); }

// Text of a field of an element; "" when the element has no such plain field.
std::string field_text(const LumoReportElement* e, std::string_view name) {
    if (!e || !e->has_field(name)) return {};
    try {
        return shown(e->value(name));
    } catch (const rpc::TypeError&) {  // the field holds an element
        return {};
    }
}

std::string result_class(const rpc::Value& result) {
    const std::string word = rpc::to_lower(shown(result));
    for (const char* known : {"passed", "passx", "failed", "errored", "aborted", "blocked", "skipped"})
        if (word == known) return word;
    return word.empty() ? "none" : "other";
}

// Every key is set in every object: a missing key would show the value of the
// same name from an enclosing section of the template.
// The text of a log window takes its place as the page is written: the
// template engine has written out the page up to that place when it asks for
// it (a lambda's value), and the lambda writes the text, read piece by piece
// and escaped as the engine escapes, and gives back nothing.
data section_data(const SectionRecord& s, PageSink& sink) {
    data d;
    d.set("name", field_text(s.data, "name"));
    d.set("tag", s.data ? s.data->get_tag() : std::string());
    d.set("description", field_text(s.data, "description"));
    d.set("runtime", field_text(s.data, "runtime"));
    d.set("has_runtime", !field_text(s.data, "runtime").empty());
    d.set("result", shown(s.result));
    d.set("result_class", result_class(s.result));
    data logs;
    logs.set("data", kainjow::mustache::lambda{[&sink, &w = s.logs.window](const std::string&) {
                 walk_window(w, [&sink](const std::string& piece) { sink.add(kainjow::mustache::html_escape(piece)); });
                 return std::string();
             }});
    logs.set("height", std::to_string(s.logs.height));
    logs.set("empty", s.logs.window.end == s.logs.window.begin);
    d.set("logs", logs);
    return d;
}

data test_data(const TestRecord& t, PageSink& sink) {
    data d;
    d.set("name", shown(t.name));
    d.set("id", shown(t.id));
    d.set("display_name", t.display_name);
    d.set("result", shown(t.result));
    d.set("result_class", result_class(t.result));
    d.set("runtime", shown(t.runtime));
    d.set("has_runtime", !t.runtime.is_nil());
    d.set("description", field_text(t.initinfo, "description"));
    d.set("has_description", !field_text(t.initinfo, "description").empty());
    data meta{data::type::list};
    if (t.metadata)
        for (const auto& [key, value] : *t.metadata) {
            data m;
            m.set("key", key);
            m.set("value", shown(value));
            meta.push_back(m);
        }
    d.set("metadata", meta);
    d.set("has_metadata", t.metadata && !t.metadata->empty());
    data sections{data::type::list};
    for (const SectionRecord& s : t.sections) sections.push_back(section_data(s, sink));
    d.set("sections", sections);
    d.set("has_sections", !t.sections.empty());
    return d;
}

data page_data(const PageInfo& info, PageSink& sink) {
    data page;
    data scripts{data::type::list};
    for (const ScriptRecord& s : info.testscripts) {
        data sd;
        sd.set("name", shown(s.name));
        sd.set("id", shown(s.id));
        sd.set("runtime", shown(s.runtime));
        sd.set("has_runtime", !s.runtime.is_nil());
        data tests{data::type::list};
        for (const TestRecord& t : s.testcases) tests.push_back(test_data(t, sink));
        sd.set("testcases", tests);
        sd.set("has_testcases", !s.testcases.empty());
        scripts.push_back(sd);
    }
    page.set("testscripts", scripts);
    page.set("has_testscripts", !info.testscripts.empty());
    std::string job;
    if (info.context && info.context->has_field("initinfo"))
        if (const LumoReportElement* ii = info.context->element("initinfo")) job = field_text(ii, "name");
    page.set("job_name", job);
    page.set("has_job_name", !job.empty());
    page.set("runtime", info.runtime);
    page.set("date", info.date);
    page.set("overall_result", info.overall_result);
    page.set("overall_class", rpc::to_lower(info.overall_result));
    page.set("total_pass", std::to_string(info.total_pass));
    page.set("total_fail", std::to_string(info.total_fail));
    page.set("end_time", rpc::plain(info.end_time));
    return page;
}

// The template file, read whole and parsed; like a log file, only a regular
// file is read.
std::shared_ptr<mustache> load_template(const std::string& path) {
    auto tmpl = std::make_shared<mustache>(read_whole(path));
    if (!tmpl->is_valid()) throw TemplateError(path + ": " + tmpl->error_message());
    return tmpl;
}

void render(mustache& tmpl, const std::string& path, const PageInfo& info, const TextPut& put) {
    PageSink sink(put);
    tmpl.render(page_data(info, sink), mustache::render_handler([&sink](const std::string& piece) { sink.add(piece); }));
    if (!tmpl.is_valid()) throw TemplateError(path + ": " + tmpl.error_message());
    sink.flush();
}

std::string whole_text(const PageWriter& write) {
    std::string out;
    write([&out](std::string_view piece) { out += piece; });
    return out;
}

}  // namespace

LogRecord read_log_window(const LumoReportElement& section, std::int64_t shown_each_side) {
    return window_record(section, LogTexts::read, shown_each_side);
}

halq::results::ResultValue get_overall_result(const Summary& summary) {
    using namespace halq::results;
    ResultValue r = Passed;
    if (counter(summary, "failed") != 0) r = r + Failed;
    if (counter(summary, "errored") != 0) r = r + Errored;
    if (counter(summary, "aborted") != 0) r = r + Aborted;
    if (counter(summary, "blocked") != 0) r = r + Blocked;
    if (counter(summary, "skipped") != 0) r = r + Skipped;
    return r;
}

PageInfo make_page_info(const LumoReportElement& context, LogTexts texts, std::int64_t shown_each_side) {
    PageInfo info;
    const LumoReportElement& batchrun = child(context, "batchrun");
    const Summary& summary = summary_of(context);

    for (const ElementPtr& p : batchrun.list("testscripts")) {
        const LumoReportElement& script = item_of(p, "testscripts");
        ScriptRecord rec;
        const LumoReportElement& ii = child(script, "initinfo");
        rec.name = child(ii, "script").value("name");
        rec.id = ii.value("taskid");
        rec.runtime = script.value("runtime");
        rec.initinfo = &ii;
        for (const char* list : {"commonSetup", "testcases", "commonCleanup"})
            for (const ElementPtr& item : script.list(list)) rec.testcases.push_back(make_test_record(item_of(item, list), texts, shown_each_side));
        info.testscripts.push_back(std::move(rec));
    }

    info.context = &context;
    info.runtime = format_timedelta(batchrun.value("runtime").as_duration());
    const rpc::DateTime stop = batchrun.value("stoptime").as_datetime();
    info.date = rpc::format_datetime(stop, "%Y-%m-%d");
    info.overall_result = rpc::to_upper(get_overall_result(summary).str());
    info.total_pass = counter(summary, "passed") + counter(summary, "passx");
    info.total_fail = counter(summary, "failed") + counter(summary, "errored") + counter(summary, "aborted") +
                      counter(summary, "blocked");

    info.end_time = whole_second(stop);
    if (info.end_time.t != stop.t) info.end_time.t += std::chrono::seconds(1);
    return info;
}

std::string templates_dir() {
    Dl_info dl{};
    if (::dladdr(reinterpret_cast<const void*>(&templates_dir), &dl) == 0 || !dl.dli_fname)
        throw rpc::OSError("cannot locate the log-view library file");
    std::string lib = dl.dli_fname;
    const auto slash = lib.rfind('/');
    const std::string libdir = slash == std::string::npos ? "." : lib.substr(0, slash);
    return libdir + "/../share/lumoreport/templates";
}

std::string render_page(const PageInfo& info, const std::string& dir) {
    const std::string path = dir + "/" + TEMPLATE_NAME;
    const auto tmpl = load_template(path);
    return whole_text([&](const TextPut& put) { render(*tmpl, path, info, put); });
}

PageWriter page_writer(const LumoReportElement& context, std::int64_t shown_each_side) {
    auto info = std::make_shared<const PageInfo>(make_page_info(context, LogTexts::measured, shown_each_side));
    std::string path = templates_dir() + "/" + TEMPLATE_NAME;
    auto tmpl = load_template(path);
    return [info = std::move(info), tmpl = std::move(tmpl), path = std::move(path)](const TextPut& put) {
        render(*tmpl, path, *info, put);
    };
}

std::string generate_html(const LumoReportElement& context, std::int64_t shown_each_side) {
    return whole_text(page_writer(context, shown_each_side));
}

}  // namespace halq::lumoreport::tracepager
