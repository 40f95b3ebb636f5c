/*
 * Models a subsection that carries its own reference, id, log, run information, result and list of
 * strides. A request passes through set_args in two passes: the first checks the keys and tries
 * the nested values on scratch elements, the second stores them in the real ones. Strides are
 * added and found through the strides helpers, while path and module are computed from other
 * fields on demand.
 */
#include "lumoreport/testscript/sharedsubpart.h"

#include "lumoreport/infra.h"
#include "lumoreport/initinfo/id/id.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/testscript/argcheck.h"
#include "lumoreport/testscript/extrafield.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/testscript/trialstride.h"
#include "lumoreport/utils/paramguard.h"
#include "lumoreport/utils/utils.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

// As a request key, unpause may be a number or a text; the other keys take one type each.
const ArgsDef& subpart_rules() {
    static const ArgsDef rules{{"logfile", 0, ArgType::Dict},
                               {"name", 0, ArgType::Str},
                               {"description", 0, ArgType::Str},
                               {"xref", 0, ArgType::Dict},
                               {"id", 0, ArgType::Dict},
                               {"abort", 0, ArgType::Dict},
                               {"comment", 0, ArgType::Str},
                               {"diag", 0, ArgType::Str},
                               {"error", 0, ArgType::Dict},
                               {"ownfield", 0, ArgType::Dict},
                               {"pause", 0, ArgType::Dict},
                               {"unpause", 0, {ArgType::Int, ArgType::Str}},
                               {"extra", 0, ArgType::Dict}};
    return rules;
}

}  // namespace

const std::vector<std::string>& SharedSubPart::valid_parents() {
    static const std::vector<std::string> tags{"commonSetup", "commonModify", "commonVerify", "commonCleanup"};
    return tags;
}

SharedSubPart::SharedSubPart(const rpc::Value& tag) {
    set_value("tag", tag);
    // The reading is kept in a local so that starttime and the runtime below rest on the same
    // instant.
    const rpc::DateTime start_at = now();
    set_value("starttime", start_at);
    set_element("xref", std::make_unique<XRef>());
    set_element("id", std::make_unique<Id>());
    set_value("name", "");
    set_value("description", "");
    set_element("logfile", std::make_unique<LogFile>());
    set_element("runinfo", std::make_unique<RunInfo>());
    set_element("result", std::make_unique<Result>());
    const rpc::DateTime stop_at = now();
    set_value("stoptime", stop_at);
    // The initial runtime is the difference of the two readings taken in this constructor, so the
    // three time fields agree from the start.
    set_value("runtime", rpc::Duration(stop_at.t - start_at.t));
    set("trialstrides", ElementList{});
    set_value("extra", rpc::Struct{});
}

void SharedSubPart::set_args(const rpc::Struct& kw) {
    ParamGuard::validate(subpart_rules(), false, kw);
    argcheck::rehearse_key<LogFile>(kw, "logfile");
    argcheck::rehearse_key<XRef>(kw, "xref");
    // RunInfo picks its values from the top level of the request, so it is tried with the whole of
    // it; the other parts are tried only when their key is present.
    argcheck::rehearse<RunInfo>(kw);
    argcheck::rehearse_key<Id>(kw, "id");
    argcheck::rehearse_key<Result>(kw, "result");
    // Although extra is stored last, it is checked here, before the first store, because module()
    // later reads it as a dictionary.
    extrafield::check_extra(kw);

    // From here on the real element changes, so a new check belongs above this line, with a
    // rehearsal if it concerns a nested part.
    if (kw.contains("logfile")) logfile()->set_args(argcheck::nested(kw, "logfile"));
    if (const rpc::Value* v = kw.find("name")) set_value("name", *v);
    // An empty description is stored as the empty text. It goes into the element's own field, not
    // into extra.
    if (const rpc::Value* v = kw.find("description")) set_value("description", v->truthy() ? *v : rpc::Value(""));
    if (kw.contains("xref")) xref()->set_args(argcheck::nested(kw, "xref"));
    runinfo()->set_args(kw);
    if (kw.contains("id")) id()->set_args(argcheck::nested(kw, "id"));
    if (kw.contains("result")) result()->set_args(argcheck::nested(kw, "result"));
    // Replaces the whole dictionary, so a module entry missing from the new one makes module()
    // return the empty text.
    if (const rpc::Value* v = kw.find("extra")) set_value("extra", *v);
}

TrialStride* SharedSubPart::add_trialstride(const rpc::Struct& kw) { return strides::add(*this, kw); }

// The lookup goes through this element's sibling index.
TrialStride* SharedSubPart::get_trialstride(const rpc::Value& tsid) const {
    return strides::find(*this, siblings_, tsid);
}

std::string SharedSubPart::repr() const {
    const rpc::Struct* a = id()->get_attrs();
    // Without attributes the id is nil and prints as None: a subsection named "b" then reads
    // SubSection(id='None', name='b').
    const rpc::Value id_name = a ? a->get("name") : rpc::Value();
    return rpc::fill("SubSection(id='%s', name='%s')", {rpc::plain(id_name), rpc::plain(value("name"))});
}

std::string SharedSubPart::path() const {
    return rpc::plain(xref()->value("file"));
}

std::string SharedSubPart::module() const { return extrafield::text(*this, "module"); }

// Answers the two names that are derived rather than stored; nullopt tells the caller that the
// name is not computed here.
std::optional<rpc::Value> SharedSubPart::computed_field(std::string_view name) const {
    if (name == "path") return rpc::Value(path());
    if (name == "module") return rpc::Value(module());
    return std::nullopt;
}

// The methods above use these pointers without a null check, relying on the elements that the
// constructor creates.
Id* SharedSubPart::id() const { return element_as<Id>("id"); }
Result* SharedSubPart::result() const { return element_as<Result>("result"); }
RunInfo* SharedSubPart::runinfo() const { return element_as<RunInfo>("runinfo"); }
XRef* SharedSubPart::xref() const { return element_as<XRef>("xref"); }
LogFile* SharedSubPart::logfile() const { return element_as<LogFile>("logfile"); }

}  // namespace halq::lumoreport
