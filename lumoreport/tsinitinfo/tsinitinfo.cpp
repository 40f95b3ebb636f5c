/*
 * Builds the nested elements of the suite's init information and updates them from keyword
 * structs. The constructors create the child elements at once, and the accessors look them up by
 * the same names. SuiteInitInfo passes params down to SuiteParams, which splits it between
 * CapBound and ReportParams, and the latter passes its vigil struct on to Vigil. On this path the
 * nested arguments are first applied to a temporary object, so that a bad value deep inside throws
 * before the real elements change.
 */
#include "lumoreport/tsinitinfo/tsinitinfo.h"

#include "lumoreport/toplevel/plainseq.h"
#include "lumoreport/tsinitinfo/halqtree/halqpackage.h"
#include "lumoreport/tsinitinfo/params/capbound.h"
#include "lumoreport/tsinitinfo/params/report/vigil.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {
// Gives nullptr for an absent key, nil and anything else that is not a struct, so callers treat
// these alike. The pointer refers to the caller's data, not to a copy.
const rpc::Struct* sub_struct(const rpc::Struct& kw, std::string_view key) {
    const rpc::Value* v = kw.find(key);
    return v && v->is_struct() ? &v->as_struct() : nullptr;
}
}  // namespace

// ---- report parameters ---------------------------------------------------------

ReportParams::ReportParams() {
    set_value("tag", "report");
    set_value("sort", false);
    set_value("outofrange", false);
    set_value("uniquesuites", false);
    set_value("count_common_result_summary", true);
    set_element("vigil", std::make_unique<Vigil>());
    set_value("type", rpc::Value());
    set_value("reason", rpc::Value());
}

Vigil* ReportParams::vigil() const { return element_as<Vigil>("vigil"); }

void ReportParams::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"sort", 0, ArgType::Bool},
                          {"outofrange", 0, ArgType::Bool},
                          {"uniquesuites", 0, ArgType::Bool},
                          {"count_common_result_summary", 0, ArgType::Bool},
                          {"vigil", 0, ArgType::Dict},
                          {"type", 0, ArgType::Str},
                          {"reason", 0, ArgType::Str}},
                         false, kw);
    // A nil vigil passes the check above and ends up as nullptr here, which leaves the present
    // vigil element as it is.
    const rpc::Struct* vigil_kw = sub_struct(kw, "vigil");
    // The check above looks no deeper than vigil being a struct. With sort true and a vigil whose
    // alignment is "yes", this temporary throws before sort is stored.
    if (vigil_kw) Vigil().set_args(*vigil_kw);  // checked before anything changes
    set_given(kw, {"sort", "outofrange", "uniquesuites", "count_common_result_summary", "type", "reason"});
    if (vigil_kw) vigil()->set_args(*vigil_kw);
}

// ---- job parameters ---------------------------------------------------------------

SuiteParams::SuiteParams() {
    set_value("tag", "params");
    set_value("cli", "");
    set_value("rerun", false);
    set_value("uniquetid", false);
    set_element("max", std::make_unique<CapBound>());
    set_element("report", std::make_unique<ReportParams>());
}

CapBound* SuiteParams::max() const { return element_as<CapBound>("max"); }
ReportParams* SuiteParams::report() const { return element_as<ReportParams>("report"); }

void SuiteParams::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"cli", 0, ArgType::Str},
                          {"rerun", 0, ArgType::Bool},
                          {"uniquetid", 0, ArgType::Bool},
                          {"max", 0, ArgType::Dict},
                          {"report", 0, ArgType::Dict}},
                         false, kw);
    // The limits may come flat (errors, jobs) or as a max struct; the report
    // parameters as a report struct or flat (vigil, type, reason).
    rpc::Struct limits;
    // The struct form is copied first and the flat keys are laid over it, so flat wins: max with
    // errors "5" and jobs "2" plus a flat errors "7" gives "7" and "2".
    if (const rpc::Struct* m = sub_struct(kw, "max")) limits = *m;
    // The flat keys are not among the rules checked above; their types are checked when the
    // temporaries below take them.
    for (const char* key : {"errors", "jobs"})
        if (const rpc::Value* v = kw.find(key)) limits.set(key, *v);
    rpc::Struct report_kw;
    if (const rpc::Struct* r = sub_struct(kw, "report")) report_kw = *r;
    // A flat nil also replaces what the report struct held: with a flat vigil of nil, a vigil
    // struct inside report is not applied.
    for (const char* key : {"vigil", "type", "reason"})
        if (const rpc::Value* v = kw.find(key)) report_kw.set(key, *v);
    // Both temporaries must accept their arguments before the first store. Otherwise a bad report
    // value would surface after the limits had already changed.
    CapBound().set_args(limits);
    ReportParams().set_args(report_kw);

    set_given(kw, {"cli", "rerun", "uniquetid"});
    max()->set_args(limits);
    report()->set_args(report_kw);
}

// ---- framework record --------------------------------------------------------------

HalqTree::HalqTree() {
    set_value("tag", "halq");
    set_value("path", rpc::Value());
    set_value("version", rpc::Value());
    set("packages", ElementList{});
}

void HalqTree::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"path", 0, ArgType::Str}, {"version", 0, ArgType::Str}, {"packages", 0, ArgType::List}},
                         false, kw);
    set_given(kw, {"path", "version"});
    if (const rpc::Value* v = kw.find("packages")) add_packages(*v);
}

void HalqTree::add_packages(const rpc::Value& packages) {
    if (packages.is_nil()) return;
    if (!packages.is_array())
        throw rpc::TypeError("packages must be a list of (name, version) pairs, not " +
                             rpc::bare_type_name(packages.kind()));
    // New packages are gathered here first, so a malformed third pair throws while the first two
    // are still outside the element.
    ElementList fresh;
    for (const rpc::Value& pair : packages.as_array()) {
        if (!pair.is_array() || pair.as_array().size() != 2)
            throw rpc::TypeError("each package must be a (name, version) pair, got " + rpc::literal(pair));
        auto p = std::make_unique<HalqPackage>();
        // A pair such as ("core", 7) throws here, since set_args wants a text for the version; a
        // nil in either place passes.
        p->set_args(rpc::Struct{{"name", pair.as_array()[0]}, {"version", pair.as_array()[1]}});
        fresh.push_back(std::move(p));
    }
    // Adds to the packages already held, so a second call with the same pairs is not filtered for
    // duplicates here.
    for (auto& p : fresh) append("packages", std::move(p));
}

// ---- suite init information -----------------------------------------------------------

SuiteInitInfo::SuiteInitInfo() {
    set_value("tag", "initinfo");
    set_value("name", rpc::Value());
    set_value("jobid", rpc::Value());
    set_value("submitter", rpc::Value());
    set_value("image", rpc::Value());
    set_value("testbed", rpc::Value());
    set_value("release", rpc::Value());
    set_element("hosts", std::make_unique<PlainSeq>("host"));
    set_element("halq", std::make_unique<HalqTree>());
    set_element("params", std::make_unique<SuiteParams>());
}

PlainSeq* SuiteInitInfo::hosts() const { return element_as<PlainSeq>("hosts"); }
SuiteParams* SuiteInitInfo::params() const { return element_as<SuiteParams>("params"); }
HalqTree* SuiteInitInfo::halq() const { return element_as<HalqTree>("halq"); }

void SuiteInitInfo::set_args(const rpc::Struct& kw) {
    const rpc::Value* params_v = kw.find("params");
    // The same trial run as in SuiteParams, placed before the first store. A nil params counts as
    // not given.
    if (params_v && !params_v->is_nil()) SuiteParams().set_args(struct_arg(*params_v, "params"));  // check first
    set_given(kw, {"name", "jobid", "submitter", "image", "testbed", "release"});
    // The host is appended rather than set, so calling this again with another host extends the
    // list.
    if (const rpc::Value* v = kw.find("host"); v && !v->is_nil()) hosts()->append(*v);
    if (params_v && params_v->is_struct()) params()->set_args(params_v->as_struct());
}

}  // namespace halq::lumoreport
