// The log-view page of a run: for every test script of the suite's batch run,
// its common setup, testcases and common cleanup, each with its sections and
// the text each section wrote into its log file, and for the whole run the
// overall verdict, totals, date, run time and end time.
//
// The page is built in two steps: make_page_info() walks the report tree and
// reads the log windows into a PageInfo (references into the tree, texts and
// numbers; nothing is kept between calls), and render_page() fills the page
// template log_view_template.html with it. generate_html() does both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halq/results/results.h"
#include "rpc/errors.h"
#include "rpc/value.h"

namespace halq::lumoreport {
class LumoReportElement;
class Summary;
}  // namespace halq::lumoreport

namespace halq::lumoreport::tracepager {

// Bytes of a log window that are not valid UTF-8.
class UnicodeDecodeError : public rpc::ValueError {
public:
    using rpc::ValueError::ValueError;
    std::string class_path() const override { return "UnicodeDecodeError"; }
    std::string class_name() const override { return "UnicodeDecodeError"; }
};

// A page template that cannot be parsed or rendered.
class TemplateError : public rpc::PyError {
public:
    using rpc::PyError::PyError;
    std::string class_path() const override { return "TemplateError"; }
    std::string class_name() const override { return "TemplateError"; }
};

inline constexpr const char* TEMPLATE_NAME = "log_view_template.html";
// Pixels per line of a log box.
inline constexpr std::int64_t LINE_HEIGHT = 14;

// The text of one section's log window and the height of its box:
// (number of line feeds + 2) * LINE_HEIGHT.
struct LogRecord {
    std::string data;
    std::int64_t height = 0;
};

struct SectionRecord {
    const LumoReportElement* data = nullptr;  // the section itself
    rpc::Value result;                        // its result word as stored
    LogRecord logs;
};

// One common section or testcase of a script.
struct TestRecord {
    rpc::Value name;
    rpc::Value id;  // the testcase id; a common section's name
    rpc::Value result;
    rpc::Value runtime;                        // as held: a duration, or nil
    const LumoReportElement* initinfo = nullptr;  // testcases only
    // Testcases only: swversion, hwversion, fwversion, tstwversion, in this
    // order, each present when set to something other than nil, "none", "None".
    std::optional<std::vector<std::pair<std::string, rpc::Value>>> metadata;
    std::vector<SectionRecord> sections;
    std::string display_name;  // name, or "<id>: <name>" when they differ
};

struct ScriptRecord {
    rpc::Value name;     // initinfo.script.name
    rpc::Value id;       // initinfo.taskid
    rpc::Value runtime;  // as held
    const LumoReportElement* initinfo = nullptr;
    std::vector<TestRecord> testcases;  // common setup, testcases, common cleanup
};

struct PageInfo {
    std::vector<ScriptRecord> testscripts;
    const LumoReportElement* context = nullptr;
    std::string runtime;         // batch run's run time, H:MM:SS
    std::string date;            // batch run's stop date, YYYY-MM-DD
    std::string overall_result;  // upper-cased verdict word
    std::int64_t total_pass = 0;  // passed + passx
    std::int64_t total_fail = 0;  // failed + errored + aborted + blocked
    rpc::DateTime end_time;       // batch run's stop time, raised to the next whole second
};

// Walks the tree below context (a test suite) and reads every listed section's
// log window. A missing field raises AttributeError; a log file that cannot be
// opened or read raises OSError; a window that is not UTF-8 raises
// UnicodeDecodeError; a summary counter or window bound that is not a whole
// number raises ValueError.
PageInfo make_page_info(const LumoReportElement& context);

// Reads the window (attrs begin and size) of the section's log file. A
// negative size reads to the end of the file; a window past the end of the
// file gives what the file holds. Only regular files are read; a FIFO, device
// or directory is refused without waiting on it. CR LF and lone CR become LF.
LogRecord read_log_window(const LumoReportElement& section);

// The folder the page template is read from: share/lumoreport/templates beside
// the lib folder that holds this library.
std::string templates_dir();

// Renders TEMPLATE_NAME from dir with info. Every text from the tree or the
// log files is HTML-escaped. OSError when the template cannot be read,
// TemplateError when it cannot be parsed or rendered.
std::string render_page(const PageInfo& info, const std::string& dir);

// The whole page for context, rendered from templates_dir(). Any failure
// raises; no partial page is returned.
std::string generate_html(const LumoReportElement& context);

// Passed, rolled up with Failed, Errored, Aborted, Blocked and Skipped (in
// this order) for each of those counters that is not 0. Other counters are
// not read.
halq::results::ResultValue get_overall_result(const Summary& summary);

}  // namespace halq::lumoreport::tracepager
