// The JUnit report of a run: xunit.xml with one suite per test script and one
// case per common section or testcase, then the HTML summary block
// report.html that a job page shows inside its own.

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "halq/log/log.h"
#include "lumoreport/junitxml.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/lumorunner/requests.h"
#include "lumoreport/lumorunner/xunit.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/testsuite/batchrun.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/utils/paramguard.h"
#include "lumoreport/utils/utils.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

using namespace requests;

constexpr const char* kStdout = "# FIXME: fill this with the STDOUT of the test run";
constexpr const char* kStderr = "# FIXME: fill this with the STDERR of the test run";
// The order matters: one item counter runs through these containers in turn, so moving an entry
// renumbers the cases of every script that uses it.
constexpr const char* kContainers[] = {"commonSetup", "commonVerify", "commonModify", "testcases", "commonCleanup"};
constexpr const char* kDefaultIconUrl = "http://localhost/jenkins/reports.png";

// An empty directory yields the bare name, which then resolves against the working directory; a
// directory that already ends in a slash gets no second one.
std::string path_join(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// matched again. The pattern must not be empty: an empty one matches at every position and the
// loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Gives fractional seconds, so 10:00:00 to 10:01:30 is 90.0; a stop before the start comes out
// negative. Both values must hold datetimes.
double seconds_between(const rpc::Value& start, const rpc::Value& stop) {
    const auto d = stop.as_datetime().t - start.as_datetime().t;
    return std::chrono::duration<double>(d).count();
}

// The last dotted piece of the item's extra "module" text; nothing when the
// item declares no module.
std::optional<std::string> module_of(const Elt& item) {
    if (!item.has_field("extra")) return std::nullopt;
    const rpc::Value extra = item.value("extra");
    if (!extra.is_struct()) return std::nullopt;
    const rpc::Value* module = extra.as_struct().find("module");
    if (!module || !module->is_string()) return std::nullopt;
    const std::string& m = module->as_string();
    // "tests.routing.bgp" gives "bgp", a text without a dot is returned whole, and one that ends
    // in a dot gives an empty name.
    const std::size_t dot = m.rfind('.');
    return dot == std::string::npos ? m : m.substr(dot + 1);
}

// Works in one pass over the input, so the ampersand of an entity it has just written is not
// escaped again. Both quote characters are covered because results also go inside quoted
// attributes.
std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

// A link target that would run script in the viewer's page (javascript:,
// vbscript:, data:) is replaced by "#"; every other target stays as sent.
std::string safe_href(const std::string& url) {
    std::string scheme;
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20) continue;  // browsers skip blanks and controls inside a scheme
        if (c == ':') break;
        // A character that cannot belong to a scheme, met before any colon, means the target has
        // none: "/job/a:b" returns unchanged at its first slash.
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return url;
        // Lower case plus the skipped blanks make "Java Script:" compare as "javascript".
        scheme += static_cast<char>(std::tolower(u));
    }
    if (scheme == "javascript" || scheme == "vbscript" || scheme == "data") return "#";
    return url;
}

}  // namespace

std::string report_icon_url() {
    const char* v = std::getenv("LUMO_REPORT_ICON_URL");
    // A variable that is set but empty counts as unset.
    return v && *v ? v : kDefaultIconUrl;
}

std::string summary_block(const rpc::Value& title_link, bool linked, const rpc::Value& suite_name,
                          const Summary& results, const std::string& icon_url) {
    const std::string name = html_escape(rpc::plain(suite_name));
    // The scheme check sees the raw target and escaping comes after it, so the check does not have
    // to understand entities. The name is already escaped and must not be escaped again here.
    const std::string title =
        linked ? "<a href=\"" + html_escape(safe_href(rpc::plain(title_link))) + "\">" + name + "</a>" : name;
    // A counter can come back as the text a client sent, not just as a number, so it is escaped
    // like any other text.
    auto count = [&](const char* counter) { return html_escape(rpc::plain(results.value(counter))); };
    // The format below takes a double, so any other kind is refused here and a whole number is
    // converted first. A rate of 66.666 prints as "66.67".
    const rpc::Value rate = results.value("success_rate");
    if (!rate.is_double() && !rate.is_integral())
        throw rpc::TypeError("success rate is not a number: " + rpc::literal(rate));
    char rate_text[64];
    std::snprintf(rate_text, sizeof rate_text, "%.2f", rate.is_double() ? rate.as_double() : double(rate.as_int()));

    const std::string pad4(4, ' '), pad8(8, ' '), pad12(12, ' '), pad16(16, ' '), pad25(25, ' '), pad27(27, ' ');
    const std::vector<std::string> lines{
        "<style type='text/css'>",
        pad4 + "div#main-panel-content>table table{min-width:580px;}",
        pad4 + "div#main-panel-content>table table tbody td.tdFirst{width:141px;}",
        pad4 + "div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}",
        "</style>",
        "<table class='tblReport'>",
        pad4 + "<tbody>",
        pad8 + "<tr>",
        pad12 + "<td class='tdFirst'>",
        pad16 + "<img style=\"width: 48px; height: 48px;",
        pad27 + "\"src=",
        pad27 + "\"" + html_escape(icon_url) + "\"",
        pad16 + "/>",
        pad12 + "</td>",
        pad12 + "<td>",
        pad16 + title + " (P: " + count("passed") + ", Px: " + count("passx") + ", ",
        pad25 + "F: " + count("failed") + ",",
        pad25 + "S: " + count("skipped") + ", B: " + count("blocked") + ",",
        pad25 + "E: " + count("errored") + ", A: " + count("aborted") + ")",
        pad16 + "<br /><b>Success Rate</b>: " + rate_text + "%",
        pad12 + "</td>",
        pad8 + "</tr>",
        pad4 + "</tbody>",
        "</table>",
    };
    return rpc::join(lines, "\n");
}

// Builds one suite per test script in memory, writes xunit.xml, then renders and writes
// report.html from the suite's summary. Both go to the run's log directory. Nil stands for a call
// without arguments.
rpc::Value LumoRunner::generate_xunit(const rpc::Value& kwargs) {
    if (!kwargs.is_nil() && !kwargs.is_struct())
        throw rpc::TypeError("generate_xunit() argument after ** must be a mapping, not " +
                             rpc::bare_type_name(kwargs.kind()));
    const bool sent = kwargs.is_struct();
    const rpc::Struct request = sent ? kwargs.as_struct() : rpc::Struct{};
    // Checked before any work starts, so a refused argument leaves earlier report files as they
    // were.
    ParamGuard::validate({{"lorvan_url", 0, ArgType::Str}}, false, request);
    _log->info("Generating xunit report files");

    TestSuite* suite = _lumoreport->testsuite();
    if (!suite) throw rpc::AttributeError("'NoneType' object has no attribute 'batchrun'");
    const rpc::Value* lorvan = request.find("lorvan_url");

    std::vector<junit::TestSuite> suites;
    std::int64_t script_counter = 0;
    for (const ElementPtr& script : suite->batchrun()->testscripts()) {
        // Raised before use, so numbering starts at 1. The numeric prefix keeps suite names apart
        // even when two scripts share a module or task id.
        ++script_counter;
        const std::string taskid = rpc::plain(script->element("initinfo")->value("taskid"));
        // Collects the distinct modules of this script's items; the suite takes its name from them
        // once all containers are read.
        std::set<std::string> modules;
        std::vector<junit::TestCase> cases;
        std::int64_t item_counter = 0;
        for (const char* container : kContainers) {
            for (const ElementPtr& item : script->list(container)) {
                // Not reset between containers, so a case number is unique within its script.
                ++item_counter;
                const std::string item_name = rpc::plain(item->value("name"));
                const double elapsed = seconds_between(item->value("starttime"), item->value("stoptime"));
                if (auto m = module_of(*item))
                    modules.insert(*m);
                else
                    _log->debug("No testcase module declared for section %s.", trace_text(item.get()));
                junit::TestCase c(pad_number(item_counter) + "_" + item_name, std::nullopt, elapsed, kStdout,
                                  kStderr);

                // The item's page in the web log viewer.
                std::string url = lorvan ? rpc::plain(*lorvan) : std::string();
                // Only a text that starts with "http" is extended into a page link; anything else
                // appears in the message as sent, and an absent argument leaves the link part
                // empty.
                if (lorvan && lorvan->is_string() && url.starts_with("http")) {
                    // The parts are joined with "&", so the sent link is expected to carry a query
                    // already: "resultsviewer.faces?a=1" with task T1 and item login ends as
                    // "Vuelog.jsp?a=1&t=T1&tc=login&top=tc".
                    url += "&t=" + taskid + "&tc=" + item_name + "&top=tc";
                    replace_all(url, "resultsviewer.faces", "Vuelog.jsp");
                }
                const std::string output = " Please see the lorvan link to view the log: " + url;
                const rpc::Value result = item->element("result")->value("value");
                const std::string message = "Test " + rpc::plain(result);
                // A result that is not text becomes an empty word, which matches no branch below.
                const std::string word = result.is_string() ? result.as_string() : std::string();
                // Reduces the result words to the three outcomes JUnit can express: aborted is
                // reported as an error and blocked as skipped. Any other word, such as passed or
                // passx, adds nothing, and a case without such an entry reads as passed. The
                // message is the word itself, as in "Test failed".
                if (word == "failed")
                    c.add_failure_info(message, output);
                else if (word == "errored" || word == "aborted")
                    c.add_error_info(message, output);
                else if (word == "skipped" || word == "blocked")
                    c.add_skipped_info(message, output);
                cases.push_back(std::move(c));
            }
        }
        // Items that all declare "bgp" name the suite after bgp. With no module, or with two
        // different ones, there is no single name to use and the task id stands in.
        const std::string part = modules.size() == 1 ? *modules.begin() : taskid;
        suites.emplace_back(pad_number(script_counter) + "_" + part, std::move(cases));
    }
    write_report_file(path_join(_logsdir, "xunit.xml"), junit::to_xml_string(suites, "UTF-8"));

    const rpc::Value suite_name = suite->element("initinfo")->value("name");
    const Summary* summary = suite->summary();
    // By now xunit.xml is written, so a missing summary fails the call but leaves that file in
    // place without a matching report.html.
    if (!summary) throw rpc::AttributeError("'NoneType' object has no attribute 'success_rate'");
    // Without a link argument the title value is nil and the flag is false, so summary_block does
    // not read it.
    const std::string block =
        summary_block(lorvan ? *lorvan : rpc::Value(), lorvan != nullptr, suite_name, *summary, report_icon_url());
    write_report_file(path_join(_logsdir, "report.html"), block);
    return {};
}

}  // namespace halq::lumoreport
