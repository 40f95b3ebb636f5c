#include "lumoreport/logview/tracepager.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kainjow/mustache.hpp>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>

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

// Strict UTF-8 check (no overlong forms, no surrogates, nothing past U+10FFFF);
// raises at the first byte that does not decode.
void check_utf8(const std::string& s, const std::string& path, std::int64_t begin) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        const char* reason = "invalid start byte";
        bool ok = len != 0;
        if (ok) {
            for (std::size_t k = 1; k < len; ++k) {
                if (i + k >= n) {
                    ok = false;
                    reason = "unexpected end of data";
                    break;
                }
                const unsigned char lim_lo = k == 1 ? lo : 0x80, lim_hi = k == 1 ? hi : 0xBF;
                if (p[i + k] < lim_lo || p[i + k] > lim_hi) {
                    ok = false;
                    reason = "invalid continuation byte";
                    break;
                }
            }
        }
        if (!ok) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "0x%02x", c);
            throw UnicodeDecodeError("'utf-8' codec can't decode byte " + std::string(buf) + " in position " +
                                     std::to_string(i) + ": " + reason + " (log file " + rpc::quote(path) +
                                     ", window from byte " + std::to_string(begin) + ")");
        }
        i += len;
    }
}

// CR LF and lone CR become LF.
std::string normalise_newlines(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Closes the descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string read_window(const std::string& path, std::int64_t begin, std::int64_t size) {
    if (path.empty()) throw os_error(ENOENT, path);
    // Non-blocking open: a FIFO is never waited on; it is refused below.
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0) throw os_error(errno, path);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw os_error(errno, path);
    if (!S_ISREG(st.st_mode)) throw not_regular_file(path);
    if (begin < 0) throw rpc::ValueError("negative log window start " + std::to_string(begin) + " in " + rpc::quote(path));

    const std::int64_t end = static_cast<std::int64_t>(st.st_size);
    if (begin >= end) return {};
    std::int64_t want = end - begin;
    if (size >= 0 && size < want) want = size;

    std::string buf(static_cast<std::size_t>(want), '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t r = ::pread(f.fd, buf.data() + got, buf.size() - got, static_cast<off_t>(begin) + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno, path);
        }
        if (r == 0) break;  // the file shrank since it was measured
        got += static_cast<std::size_t>(r);
    }
    buf.resize(got);
    return buf;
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

TestRecord make_test_record(const LumoReportElement& item) {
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
            s.logs = read_log_window(section);
            t.sections.push_back(std::move(s));
        }
    }
    return t;
}

// ---- template data ----------------------------------------------------------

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
data section_data(const SectionRecord& s) {
    data d;
    d.set("name", field_text(s.data, "name"));
    d.set("tag", s.data ? s.data->get_tag() : std::string());
    d.set("description", field_text(s.data, "description"));
    d.set("runtime", field_text(s.data, "runtime"));
    d.set("has_runtime", !field_text(s.data, "runtime").empty());
    d.set("result", shown(s.result));
    d.set("result_class", result_class(s.result));
    data logs;
    logs.set("data", s.logs.data);
    logs.set("height", std::to_string(s.logs.height));
    logs.set("empty", s.logs.data.empty());
    d.set("logs", logs);
    return d;
}

data test_data(const TestRecord& t) {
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
    for (const SectionRecord& s : t.sections) sections.push_back(section_data(s));
    d.set("sections", sections);
    d.set("has_sections", !t.sections.empty());
    return d;
}

data page_data(const PageInfo& info) {
    data page;
    data scripts{data::type::list};
    for (const ScriptRecord& s : info.testscripts) {
        data sd;
        sd.set("name", shown(s.name));
        sd.set("id", shown(s.id));
        sd.set("runtime", shown(s.runtime));
        sd.set("has_runtime", !s.runtime.is_nil());
        data tests{data::type::list};
        for (const TestRecord& t : s.testcases) tests.push_back(test_data(t));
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

// The template file, read whole; like a log file, only a regular file is read.
std::string read_template(const std::string& path) { return read_window(path, 0, -1); }

}  // namespace

LogRecord read_log_window(const LumoReportElement& section) {
    const std::string path = section.get_logfilepath();
    const LumoReportElement* lf = section.get_logfile();
    if (!lf) throw os_error(ENOENT, path);
    const rpc::Struct* attrs = lf->get_attrs();
    const std::int64_t begin = whole_number(window_bound(attrs, "begin"), "log window begin");
    const std::int64_t size = whole_number(window_bound(attrs, "size"), "log window size");
    const std::string bytes = read_window(path, begin, size);
    check_utf8(bytes, path, begin);
    LogRecord rec;
    rec.data = normalise_newlines(bytes);
    std::int64_t lines = 0;
    for (char c : rec.data)
        if (c == '\n') ++lines;
    rec.height = (lines + 2) * LINE_HEIGHT;
    return rec;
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

PageInfo make_page_info(const LumoReportElement& context) {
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
            for (const ElementPtr& item : script.list(list)) rec.testcases.push_back(make_test_record(item_of(item, list)));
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
    mustache tmpl{read_template(path)};
    if (!tmpl.is_valid()) throw TemplateError(path + ": " + tmpl.error_message());
    std::string out = tmpl.render(page_data(info));
    if (!tmpl.is_valid()) throw TemplateError(path + ": " + tmpl.error_message());
    return out;
}

std::string generate_html(const LumoReportElement& context) {
    const PageInfo info = make_page_info(context);
    return render_page(info, templates_dir());
}

}  // namespace halq::lumoreport::tracepager
