// The log-view page of a run: for every test script of the suite's batch run,
// its common setup, testcases and common cleanup, each with its sections and
// the text each section wrote into its log file, and for the whole run the
// overall verdict, totals, date, run time and end time.
//
// The page is built in two steps: make_page_info() walks the report tree and
// measures the log windows into a PageInfo (references into the tree, texts,
// numbers and where each window lies; nothing is kept between calls), and the
// page template log_view_template.html is filled with it, each window's text
// read from its file piece by piece as the page is written. page_writer()
// does both and writes the page in bounded memory whatever the windows hold:
// of a window longer than twice SHOWN_EACH_SIDE the page shows the first and
// the last SHOWN_EACH_SIDE bytes, with a line between that tells how many
// bytes were left out and names the log file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halq/results/results.h"
#include "lumoreport/utils/utils.h"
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

// Bytes of a long log window shown on the page: its first and its last this
// many. A window of at most twice this many bytes is shown whole.
inline constexpr std::int64_t SHOWN_EACH_SIDE = std::int64_t{4} << 20;

// Where a section's log window lies in its file and which bytes of it are
// shown: [begin, head_end) and [tail_begin, end), each cut on a character
// boundary. The bytes between them are left out; when none are,
// head_end == tail_begin == end.
struct LogWindow {
    std::string path;
    std::int64_t begin = 0;
    std::int64_t head_end = 0;
    std::int64_t tail_begin = 0;
    std::int64_t end = 0;  // as measured; never past the end of the file
    std::int64_t left_out() const { return tail_begin - head_end; }
};

// The text shown of one section's log window, and the height of its box:
// (number of line feeds + 2) * LINE_HEIGHT. The text is the window's bytes
// with CR LF and lone CR turned into LF; where bytes are left out, a line
// between the two parts shown says how many and names the log file.
struct LogRecord {
    std::string data;  // empty when the window was only measured
    std::int64_t height = 0;
    LogWindow window;
};

// Whether make_page_info() keeps the text of each log window or only measures
// it (height and window; the text is read again when the page is written).
enum class LogTexts { read, measured };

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

// Walks the tree below context (a test suite) and reads (or measures) every
// listed section's log window. A missing field raises AttributeError; a log
// file that cannot be opened or read raises OSError; a window whose bytes
// shown are not UTF-8 raises UnicodeDecodeError; a summary counter or window
// bound that is not a whole number raises ValueError.
PageInfo make_page_info(const LumoReportElement& context, LogTexts texts = LogTexts::read,
                        std::int64_t shown_each_side = SHOWN_EACH_SIDE);

// Reads the window (attrs begin and size) of the section's log file, its first
// and last shown_each_side bytes when it is longer than twice that. A negative
// size reads to the end of the file; a window past the end of the file gives
// what the file holds. Only regular files are read; a FIFO, device or
// directory is refused without waiting on it. CR LF and lone CR become LF.
// The bytes left out are not read.
LogRecord read_log_window(const LumoReportElement& section, std::int64_t shown_each_side = SHOWN_EACH_SIDE);

// The folder the page template is read from: share/lumoreport/templates beside
// the lib folder that holds this library.
std::string templates_dir();

// Renders TEMPLATE_NAME from dir with info, each log window's text read from
// its file. Every text from the tree or the log files is HTML-escaped. OSError
// when the template or a log file cannot be read, TemplateError when the
// template cannot be parsed or rendered.
std::string render_page(const PageInfo& info, const std::string& dir);

// Writes a page piece by piece.
using PageWriter = std::function<void(const TextPut& put)>;

// The page for context, rendered from templates_dir(): the tree is walked,
// every log window measured and checked and the template read and parsed
// before this returns, raising what make_page_info() and render_page() raise.
// The writer then hands the page to put in pieces of bounded size, reading
// each window's text again as it goes; it raises should a log file have
// changed so that it cannot be read (the page written so far is then not
// whole). Memory stays bounded whatever the windows hold. The writer holds
// references into the tree: it is used before the tree changes.
PageWriter page_writer(const LumoReportElement& context, std::int64_t shown_each_side = SHOWN_EACH_SIDE);

// The whole page for context, as page_writer() writes it. Any failure raises;
// no partial page is returned.
std::string generate_html(const LumoReportElement& context, std::int64_t shown_each_side = SHOWN_EACH_SIDE);

// Passed, rolled up with Failed, Errored, Aborted, Blocked and Skipped (in
// this order) for each of those counters that is not 0. Other counters are
// not read.
halq::results::ResultValue get_overall_result(const Summary& summary);

}  // namespace halq::lumoreport::tracepager
