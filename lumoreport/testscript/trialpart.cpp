/*
 * Builds a section of a test, applies requests to it and manages the shared subsections and steps
 * below it. The constructor attaches the child elements that set_args later updates in place, and
 * set_args checks first and writes second. Adding and finding steps is handed to the strides
 * functions, which TrialStride uses too. description and module are read out of extra on demand,
 * path out of the cross reference.
 */
#include "lumoreport/testscript/trialpart.h"

#include <algorithm>

#include "lumoreport/infra.h"
#include "lumoreport/initinfo/id/id.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/testscript/argcheck.h"
#include "lumoreport/testscript/extrafield.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/testscript/sharedsubpart.h"
#include "lumoreport/testscript/trialstride.h"
#include "lumoreport/utils/paramguard.h"
#include "lumoreport/utils/utils.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

const ArgsDef& section_rules() {
    static const ArgsDef rules{{"xref", 0, ArgType::Dict},         {"logfile", 0, ArgType::Dict},
                               {"runinfo", 0, ArgType::Dict},      {"checkpoint", 0, ArgType::Dict},
                               {"result", 0, ArgType::Dict},       {"lumohandlers", 0, ArgType::Dict},
                               {"pause", 0, ArgType::Str},         {"sharedsubparts", 0, ArgType::Dict},
                               {"extra", 0, ArgType::Dict},        {"description", 0, ArgType::Str}};
    return rules;
}

// The number is 1 for a mandatory key and 0 for an optional one, so name alone must be sent.
const ArgsDef& subpart_add_rules() {
    static const ArgsDef rules{{"variance", 0, ArgType::Str},
                               {"name", 1, ArgType::Str},
                               {"xref", 0, ArgType::Dict},
                               {"id", 0, ArgType::Dict}};
    return rules;
}

}  // namespace

const std::vector<std::string>& TrialPart::common_section_tags() {
    static const std::vector<std::string> tags{"commonSetup", "commonVerify", "commonCleanup", "commonModify"};
    return tags;
}

// The common tags here must cover the names in TestScript's list of common sections: an id missing
// here would still get its own list there, but its section would be tagged "section" and could
// then be renamed.
const std::vector<std::string>& TrialPart::valid_section_tags() {
    static const std::vector<std::string> tags{"setup",        "cleanup",       "section",      "commonSetup",
                                               "commonVerify", "commonCleanup", "commonModify"};
    return tags;
}

const std::vector<std::string>* TrialPart::class_children() const {
    static const std::vector<std::string> children{
        "starttime", "name",     "description", "xref",         "logfile",         "runinfo",   "checkpoints",
        "result",    "stoptime", "runtime",     "lumohandlers", "pause",           "sharedsubparts",
        "trialstrides"};
    return &children;
}

TrialPart::TrialPart(const rpc::Value& sectionid) {
    const auto& valid = valid_section_tags();
    // For example, "setup" becomes both name and tag, while "login" is no valid tag, so the name
    // is "login" and the tag "section". An id that is not text also falls back to "section"; the
    // string test comes first to keep as_string off other types.
    const bool ok =
        sectionid.is_string() && std::find(valid.begin(), valid.end(), sectionid.as_string()) != valid.end();
    set_value("name", sectionid);
    set_value("tag", ok ? sectionid : rpc::Value("section"));
    set_value("starttime", now());
    set_element("xref", std::make_unique<XRef>());
    set_element("logfile", std::make_unique<LogFile>());
    set_element("runinfo", std::make_unique<RunInfo>());
    set("checkpoints", ElementList{});
    set_element("result", std::make_unique<Result>());
    set_value("stoptime", now());
    set_value("runtime", rpc::Value());
    set("lumohandlers", ElementList{});
    set_value("pause", rpc::Value());
    set("sharedsubparts", ElementList{});
    set("trialstrides", ElementList{});
    set_value("extra", rpc::Struct{});
}

void TrialPart::set_args(const rpc::Struct& kw) {
    ParamGuard::validate(section_rules(), false, kw);
    // The checks down to check_description come before the first write. Moving one below a write
    // could leave a refused request half applied.
    argcheck::rehearse_key<XRef>(kw, "xref");
    argcheck::rehearse_key<LogFile>(kw, "logfile");
    argcheck::rehearse_key<RunInfo>(kw, "runinfo");
    if (kw.contains("checkpoint")) argcheck::nested(kw, "checkpoint");
    argcheck::rehearse_key<Result>(kw, "result");
    extrafield::check_description(*this, kw);

    // Sections are looked up by their current name, so after a rename the old name no longer finds
    // this one.
    if (const rpc::Value* v = kw.find("name"); v && get_tag() == "section") set_value("name", *v);
    if (kw.contains("xref")) xref()->set_args(argcheck::nested(kw, "xref"));
    if (kw.contains("logfile")) logfile()->set_args(argcheck::nested(kw, "logfile"));
    if (kw.contains("runinfo")) runinfo()->set_args(argcheck::nested(kw, "runinfo"));
    if (kw.contains("checkpoint")) {
        // A checkpoint keeps only its name and result of the struct.
        const rpc::Struct& cp = argcheck::nested(kw, "checkpoint");
        // Unlike the elements around it, which are updated in place, a checkpoint is added: two
        // requests with one each leave two entries.
        append("checkpoints", std::make_unique<Checkpoint>(cp));
    }
    if (kw.contains("result")) result()->set_args(argcheck::nested(kw, "result"));
    extrafield::apply(*this, kw);
}

SharedSubPart* TrialPart::add_sharedsubpart(const rpc::Struct& kw) {
    ParamGuard::validate(subpart_add_rules(), false, kw);
    auto sub = std::make_unique<SharedSubPart>();
    const rpc::Value& name = kw.get("name");
    sub->set_value("name", name);
    // Lookups go by the name in the id record, so it is preset from name. This happens before
    // set_args so that an id struct in the request is applied on top of it.
    sub->id()->set_name(name);
    sub->set_args(kw);
    return append_as("sharedsubparts", std::move(sub));
}

SharedSubPart* TrialPart::get_sharedsubpart(const rpc::Value& tcid) const {
    return siblings_.find<SharedSubPart>(*this, "sharedsubparts", SharedSubPart::sibling_key(), tcid);
}

bool TrialPart::is_last_sharedsubpart_closed() const {
    const auto& subs = list("sharedsubparts");
    // With no subsection the answer is true. The last one alone is tested, so the state of earlier
    // ones does not affect the answer.
    return subs.empty() || subs.back()->isstopped();
}

TrialStride* TrialPart::add_trialstride(const rpc::Struct& kw) { return strides::add(*this, kw); }

TrialStride* TrialPart::get_trialstride(const rpc::Value& tsid) const {
    // One index serves both the shared subsections and the steps; the list name passed with each
    // search tells them apart.
    return strides::find(*this, siblings_, tsid);
}

std::string TrialPart::repr() const {
    const rpc::Value name = value("name");
    const std::string tag = get_tag();
    if (name.truthy()) return rpc::fill("TrialPart(tag='%s', name='%s')", {tag, rpc::plain(name)});
    return rpc::fill("TrialPart(tag='%s', name='')", {tag});
}

std::string TrialPart::description() const { return extrafield::text(*this, "description"); }
std::string TrialPart::module() const { return extrafield::text(*this, "module"); }

std::string TrialPart::path() const {
    return rpc::plain(xref()->value("file"));
}

std::optional<rpc::Value> TrialPart::computed_field(std::string_view name) const {
    if (name == "description") return rpc::Value(description());
    if (name == "module") return rpc::Value(module());
    if (name == "path") return rpc::Value(path());
    return std::nullopt;
}

Result* TrialPart::result() const { return element_as<Result>("result"); }
RunInfo* TrialPart::runinfo() const { return element_as<RunInfo>("runinfo"); }
XRef* TrialPart::xref() const { return element_as<XRef>("xref"); }
LogFile* TrialPart::logfile() const { return element_as<LogFile>("logfile"); }

}  // namespace halq::lumoreport
