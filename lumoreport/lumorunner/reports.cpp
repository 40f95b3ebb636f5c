// The report documents of the run and the files they go to: the
// results-details document, the results-summary document, the request that
// writes both into the log directory, and the request that writes the HTML
// log view of the caller's test suite.
//
// Every file is written whole into a temporary file beside its target and
// renamed over it, so a reader never sees half a report and a failed write
// leaves the previous file as it was.

#include <malloc.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "lumoreport/logview/tracepager.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/lumorunner/requests.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/toplevel/plainseq.h"
#include "lumoreport/toplevel/xmltext.h"
#include "lumoreport/tsinitinfo/tsinitinfo.h"
#include "lumoreport/utils/paramguard.h"
#include "lumoreport/utils/utils.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

using namespace requests;

std::string cannot_serialize(const rpc::Value& v) {
    return "cannot serialize " + rpc::literal(v) + " (type " + rpc::bare_type_name(v.kind()) + ")";
}

// An attribute that is written only when set: nil and empty text give "".
std::string attr_text(const rpc::Value& v) {
    if (v.is_nil()) return {};
    if (!v.is_string()) throw rpc::TypeError(cannot_serialize(v));
    return v.as_string();
}

// A child whose text is the value itself: nil and empty text give an empty
// element; a value that is not text cannot be written.
void text_child(pugi::xml_node parent, const char* name, const rpc::Value& v) {
    pugi::xml_node node = parent.append_child(name);
    if (v.is_nil()) return;
    if (!v.is_string()) throw rpc::TypeError(cannot_serialize(v));
    if (!v.as_string().empty()) node.text().set(v.as_string().c_str());
}

// The results-details text is written straight from the elements, piece by
// piece. The document tree is built and printed instead only where the
// writer's error is not the one the tree gives: the writer refuses a
// character XML cannot hold without telling where it is, and meets too deep
// a nesting where the tree may first meet a field that cannot be written.
// Printed from the tree, the document raises its error with the position of
// a refused character (or gives the same text). Any other failure, a failed
// allocation above all, is the request's failure as it stands: the tree would
// only take more memory, and a document is never made from part of one.

// Hands each piece of the text to put as it is written.
void write_resultsdetails(const LumoReport& report, const std::function<void(std::string_view)>& put) {
    constexpr std::size_t kPiece = std::size_t(1) << 20;
    std::string piece;
    piece.reserve(2 * kPiece);
    TextSink sink(
        piece,
        [&put](std::string& text) {
            put(text);
            text.clear();
        },
        kPiece);
    report.write_document(sink);
    sink.finish();
}

// write(), or on the writer's errors that the tree tells otherwise,
// from_tree(the text printed from the tree).
template <class Write, class FromTree>
auto written_or_from_tree(LumoReport& report, Write&& write, FromTree&& from_tree) {
    try {
        return write();
    } catch (const ExpatError&) {
    } catch (const rpc::RecursionError&) {
    }
    return from_tree(pretty_xml(*report.generate_dom()));
}

std::string resultsdetails_text(LumoReport& report) {
    return written_or_from_tree(
        report,
        [&] {
            // Pieces joined once at the end: a large job's text is not
            // copied again and again as it grows.
            std::vector<std::string> pieces;
            std::size_t size = 0;
            write_resultsdetails(report, [&](std::string_view piece) {
                pieces.emplace_back(piece);
                size += piece.size();
            });
            std::string text;
            text.reserve(size);
            for (auto& piece : pieces) {
                text += piece;
                std::string().swap(piece);
            }
            return text;
        },
        [](std::string text) { return text; });
}

void write_resultsdetails_file(LumoReport& report, const std::string& path) {
    written_or_from_tree(
        report, [&] { write_report_file(path, [&](const TextPut& put) { write_resultsdetails(report, put); }); },
        [&](const std::string& text) { write_report_file(path, text); });
}

}  // namespace

// ---- results-details document ---------------------------------------------------

std::shared_ptr<pugi::xml_document> LumoRunner::resultsdetails_document(const rpc::Value&) {
    return _lumoreport->generate_dom();
}

rpc::Value LumoRunner::generate_resultsdetails_dom(const rpc::Value& pid) {
    resultsdetails_document(pid);
    // The tree lives only in this process; it has no XML-RPC form.
    throw rpc::TypeError("cannot marshal <class 'xml.etree.ElementTree.Element'> objects");
}

rpc::Value LumoRunner::generate_resultsdetails(const rpc::Value&) {
    std::string text = resultsdetails_text(*_lumoreport);
    ::malloc_trim(0);  // the scratch of a large job's text is gone: give its pages back
    return text;
}

// ---- results-summary document -------------------------------------------------------

rpc::Value LumoRunner::generate_resultssummary() {
    TestSuite* suite = _lumoreport->testsuite();
    if (!suite) throw rpc::AttributeError("'NoneType' object has no attribute 'archivefile'");
    SuiteInitInfo* init = suite->initinfo();
    if (!init) throw rpc::AttributeError("'NoneType' object has no attribute 'name'");

    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("jobSummary");
    root.append_attribute("archiveFilename").set_value(attr_text(suite->value("archivefile")).c_str());
    const LumoReportElement* halq = init->element("halq");
    root.append_attribute("halqTreePath").set_value(halq ? attr_text(halq->value("path")).c_str() : "");

    text_child(root, "jobName", init->value("name"));
    text_child(root, "image", init->value("image"));
    Summary* summary = suite->summary();
    if (!summary) throw rpc::AttributeError("'NoneType' object has no attribute 'generate_resultsonly_dom'");
    summary->generate_resultsonly_dom(root);
    for (const char* name : {"starttime", "stoptime", "runtime"}) suite->generate_simple_elt_dom(root, name);
    for (const char* name : {"testbed", "release", "submitter"}) init->generate_simple_elt_dom(root, name);
    root.append_child("debugProfile").text().set("0");
    const PlainSeq* hosts = init->hosts();
    if (!hosts) throw rpc::AttributeError("'NoneType' object has no attribute 'generate_dom'");
    if (hosts->length() > 0)
        hosts->generate_dom(root);
    else
        root.append_child("host");
    return pretty_xml(doc);
}

// ---- report files and the log view --------------------------------------------------

rpc::Value LumoRunner::generate_xml_reports(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost}, false, kwargs);
    // Written to the file as it is made: a large job's document runs to many
    // megabytes.
    write_resultsdetails_file(*_lumoreport, _logsdir + "/ResultsDetails.xml");
    const std::string summary = generate_resultssummary().as_string();
    write_report_file(_logsdir + "/ResultsSummary.xml", summary);
    ::malloc_trim(0);  // the texts of a large job's reports are gone: give their pages back
    return {};
}

rpc::Value LumoRunner::generate_html_logs(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost, {"file", 1, ArgType::Str}}, false, kwargs);
    LumoReportElement* cur = _get_current_context(need_key(kwargs, "clienthost"), need_key(kwargs, "pid"));
    if (!cur) return {};
    // Everything the page needs is read and checked before the file is begun;
    // the page is then written piece by piece, the log texts read again as it
    // goes, so that long logs never sit whole in memory.
    const tracepager::PageWriter write_page = tracepager::page_writer(*cur);
    const rpc::Value file = need_key(kwargs, "file");
    if (!file.is_string())
        throw rpc::TypeError("expected str, bytes or os.PathLike object, not " + rpc::bare_type_name(file.kind()));
    write_report_file(file.as_string(), write_page);
    return {};
}

}  // namespace halq::lumoreport
