/*
 * Builds the root record of a report, applies suite-level requests to it and finds its handler
 * sections. The constructor lays out every child field, some as ready elements and some as nil or
 * empty lists. set_args checks the nested parts of a request before it stores anything, and the
 * typed accessors read the same fields that it fills.
 */
#include "lumoreport/testsuite/testsuite.h"

#include "lumoreport/clean.h"
#include "lumoreport/kalvo/kalvo.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/testsuite/batchrun.h"
#include "lumoreport/testsuite/inboxfile.h"
#include "lumoreport/testsuite/suitehalt.h"
#include "lumoreport/tsinitinfo/tsinitinfo.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

TestSuite::TestSuite() {
    set_value("tag", "testsuite");
    set_element("initinfo", std::make_unique<SuiteInitInfo>());
    set_value("archivefile", rpc::Value());
    set_value("starttime", rpc::Value());
    set("setuphandlers", ElementList{});
    set_value("clean", rpc::Value());
    set("prerunhandlers", ElementList{});
    // Making the BatchRun also stamps that record's own start and stop times, while the suite's
    // times stay nil.
    set_element("batchrun", std::make_unique<BatchRun>());
    set("postrunhandlers", ElementList{});
    set_value("reporthandler", rpc::Value());
    set_element("summary", std::make_unique<Summary>());
    // Stays nil until the first abort request, when set_args puts a SuiteHalt in its place.
    set_value("abort", rpc::Value());
    set("inboxfiles", ElementList{});
    set_element("kalvo", std::make_unique<Kalvo>());
    set_value("stoptime", rpc::Value());
    set_value("runtime", rpc::Value());
}

const std::vector<std::string>* TestSuite::class_children() const {
    // The suite's document order: what was known before the job, then the
    // phases in the order they run, then the tallies and records.
    static const std::vector<std::string> children{
        "initinfo",        "starttime",     "setuphandlers", "clean",      "prerunhandlers",
        "batchrun",        "postrunhandlers", "reporthandler", "summary",  "abort",
        "inboxfiles",      "kalvo",         "stoptime",      "runtime"};
    return &children;
}

SuiteInitInfo* TestSuite::initinfo() const { return element_as<SuiteInitInfo>("initinfo"); }
BatchRun* TestSuite::batchrun() const { return element_as<BatchRun>("batchrun"); }
Summary* TestSuite::summary() const { return element_as<Summary>("summary"); }
Kalvo* TestSuite::kalvo() const { return element_as<Kalvo>("kalvo"); }
Clean* TestSuite::clean() const { return element_as<Clean>("clean"); }
SuiteHalt* TestSuite::abort() const { return element_as<SuiteHalt>("abort"); }

void TestSuite::set_args(const rpc::Struct& kw) {
    const rpc::Value* abort_v = kw.find("abort");
    if (abort_v && !abort_v->is_nil()) {
        // The temporary SuiteHalt takes the whole struct and is dropped; a wrong kind of value or
        // a refused field throws here, with the suite still untouched.
        SuiteHalt().set_args(struct_arg(*abort_v, "abort"));  // checked before anything changes
    }
    const rpc::Value* inbox_v = kw.find("inboxFiles");
    // Nil is accepted and adds nothing. Any other value that is not a list must be refused here,
    // ahead of the stores below.
    if (inbox_v && !inbox_v->is_nil() && !inbox_v->is_array())
        throw rpc::TypeError("inboxFiles must be a list, not " + rpc::bare_type_name(inbox_v->kind()));

    // Stored as given, so an explicit nil clears an earlier archive file.
    if (const rpc::Value* v = kw.find("archivefile")) set_value("archivefile", *v);
    if (abort_v && !abort_v->is_nil()) {
        // A later abort request updates the same record: one that carries only type keeps the time
        // stored before.
        SuiteHalt* halt = abort();
        if (!halt) halt = static_cast<SuiteHalt*>(set_element("abort", std::make_unique<SuiteHalt>()));
        halt->set_args(abort_v->as_struct());
    }
    if (inbox_v && inbox_v->is_array())
        for (const rpc::Value& location : inbox_v->as_array()) {
            // Locations are not compared with those already held: a list of two sent twice leaves
            // four entries. The request key is inboxFiles, the field inboxfiles.
            auto f = std::make_unique<InboxFile>();
            f->set_value("location", location);
            append("inboxfiles", std::move(f));
        }
}

// Setup, prerun and postrun handlers live in lists and are searched by name. The report handler is
// a single field, so its name is compared directly. An unknown tag or name gives nullptr.
LumoReportElement* TestSuite::get_infrahandler(std::string_view tag, const rpc::Value& name) const {
    const char* list_name = tag == "setupHandler"    ? "setuphandlers"
                            : tag == "prerunHandler"  ? "prerunhandlers"
                            : tag == "postrunHandler" ? "postrunhandlers"
                                                      : nullptr;
    if (list_name) return siblings_.find(*this, list_name, handler_key(), name);
    if (tag == "reportHandler") {
        LumoReportElement* h = element("reporthandler");
        // The field may still be nil and the element may lack a name, so both are tested before
        // value is read.
        if (h && h->has_field("name") && h->value("name") == name) return h;
    }
    return nullptr;
}

}  // namespace halq::lumoreport
