/*
 * Builds steps, applies requests to them and supplies the strides functions by which sections and
 * steps alike add and find child steps. A child is created with defaults, given the values sent,
 * passed through set_args and appended last. Because a step holds a trialstrides list of its own,
 * steps form a tree; depth_of measures a step's level by its parent links, and check_depth refuses
 * a level beyond the limit.
 */
#include "lumoreport/testscript/trialstride.h"

#include "lumoreport/infra.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/testscript/argcheck.h"
#include "lumoreport/testscript/extrafield.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/utils/paramguard.h"
#include "lumoreport/utils/utils.h"
#include "rpc/errors.h"

namespace halq::lumoreport {

namespace {

const ArgsDef& stride_rules() {
    static const ArgsDef rules{{"xref", 0, ArgType::Dict},    {"id", 0, ArgType::Str},
                               {"name", 0, ArgType::Str},     {"index", 0, ArgType::Str},
                               {"continue_", 0, ArgType::Bool}, {"logfile", 0, ArgType::Dict},
                               {"runinfo", 0, ArgType::Dict}, {"result", 0, ArgType::Dict},
                               {"extra", 0, ArgType::Dict},   {"description", 0, ArgType::Str}};
    return rules;
}

const ArgsDef& add_rules() {
    static const ArgsDef rules{{"id", 0, ArgType::Str},
                               {"index", 1, ArgType::Str},
                               {"name", 0, ArgType::Str},
                               {"continue_", 0, ArgType::Bool}};
    return rules;
}

}  // namespace

TrialStride::TrialStride(const rpc::Value& tag) {
    set_value("name", tag);
    set_value("tag", "step");
    // This default stays when a start request leaves id out, so two such siblings share the id
    // "step1" and a lookup by it returns the first.
    set_value("id", "step1");
    set_value("index", "0");
    set_value("description", "");
    set_value("continue_", false);
    set_value("starttime", now());
    set_element("xref", std::make_unique<XRef>());
    set_element("logfile", std::make_unique<LogFile>());
    set_element("runinfo", std::make_unique<RunInfo>());
    set_element("result", std::make_unique<Result>());
    set_value("stoptime", now());
    set_value("runtime", rpc::Value());
    set_value("extra", rpc::Struct{});
    set("trialstrides", ElementList{});
}

void TrialStride::set_args(const rpc::Struct& kw) {
    ParamGuard::validate(stride_rules(), false, kw);
    // These checks run before the first write below, so a request refused here leaves the step
    // unchanged.
    argcheck::rehearse_key<XRef>(kw, "xref");
    argcheck::rehearse_key<LogFile>(kw, "logfile");
    argcheck::rehearse_key<RunInfo>(kw, "runinfo");
    argcheck::rehearse_key<Result>(kw, "result");
    extrafield::check_description(*this, kw);

    // A new name sent here leaves the description field alone, unlike in strides::add, where name
    // fills both.
    set_given(kw, {"id", "name", "index", "continue_"});
    if (kw.contains("xref")) xref()->set_args(argcheck::nested(kw, "xref"));
    if (kw.contains("logfile")) logfile()->set_args(argcheck::nested(kw, "logfile"));
    if (kw.contains("runinfo")) runinfo()->set_args(argcheck::nested(kw, "runinfo"));
    if (kw.contains("result")) result()->set_args(argcheck::nested(kw, "result"));
    extrafield::apply(*this, kw);
}

TrialStride* TrialStride::add_trialstride(const rpc::Struct& kw) { return strides::add(*this, kw); }

TrialStride* TrialStride::get_trialstride(const rpc::Value& tsid) const {
    return strides::find(*this, siblings_, tsid);
}

Result* TrialStride::result() const { return element_as<Result>("result"); }
RunInfo* TrialStride::runinfo() const { return element_as<RunInfo>("runinfo"); }
XRef* TrialStride::xref() const { return element_as<XRef>("xref"); }
LogFile* TrialStride::logfile() const { return element_as<LogFile>("logfile"); }

namespace strides {

TrialStride* add(LumoReportElement& holder, const rpc::Struct& kw) {
    ParamGuard::validate(add_rules(), false, kw);
    auto step = std::make_unique<TrialStride>();
    // Keys that were not sent keep the new step's defaults.
    if (const rpc::Value* name = kw.find("name")) {
        step->set_value("name", *name);
        // A description sent in the same request goes into extra through set_args, not into this
        // field: with name "login" and description "first try", the field reads "login".
        step->set_value("description", *name);
    }
    for (const char* key : {"id", "index", "continue_"})
        if (const rpc::Value* v = kw.find(key)) step->set_value(key, *v);
    // set_args can still refuse the request; the step is then destroyed with its pointer, as the
    // holder does not own it yet.
    step->set_args(kw);
    return holder.append_as("trialstrides", std::move(step));
}

TrialStride* find(const LumoReportElement& holder, const SiblingIndex& index, const rpc::Value& tsid) {
    return index.find<TrialStride>(holder, "trialstrides", TrialStride::sibling_key(), tsid);
}

void check_depth(int depth) {
    // The limit itself passes: with kMaxStepDepth at 400, depth 400 is accepted and 401 throws.
    if (depth > kMaxStepDepth)
        throw rpc::RecursionError("steps nested deeper than " + std::to_string(kMaxStepDepth) + " levels");
}

int depth_of(const LumoReportElement* element) {
    int depth = 0;
    // Climbs until the first element that is no step; a null pointer ends the loop too, since
    // dynamic_cast of null gives null. A step inside a step of a section counts 2, the section
    // itself 0.
    for (const LumoReportElement* e = element; dynamic_cast<const TrialStride*>(e); e = e->get_parent()) ++depth;
    return depth;
}

}  // namespace strides

}  // namespace halq::lumoreport
