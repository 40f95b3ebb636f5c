/*
 * Holds the fields, request handling and lookups that test records have in common. A request
 * enters through apply_args, which checks its keys, tries the values on scratch parts unless told
 * not to, and then stores them. A scriptname belongs to the parent's script record, so without a
 * parent it waits in pending_scriptname_; whoever links the record must then take it or have it
 * applied. Sections and handlers live in lists on the record and are looked up through the shared
 * siblings_ index.
 */
#include "lumoreport/testscript/basetrialverdict.h"

#include "lumoreport/infra.h"
#include "lumoreport/initinfo/id/id.h"
#include "lumoreport/initinfo/initinfo.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/testscript/argcheck.h"
#include "lumoreport/testscript/extrafield.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscriptinitinfo/script/script.h"
#include "lumoreport/toplevel/decorators.h"
#include "lumoreport/utils/paramguard.h"
#include "lumoreport/utils/utils.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

// Each rule gives a key, 0 for optional or 1 for mandatory, and the accepted type or types;
// unpause takes a number or a text. The table is built once, at the first call.
const ArgsDef& record_rules() {
    static const ArgsDef rules{{"description", 0, ArgType::Str},
                               {"fwversion", 0, ArgType::Str},
                               {"hwversion", 0, ArgType::Str},
                               {"swversion", 0, ArgType::Str},
                               {"tstversion", 0, ArgType::Str},
                               {"platform", 0, ArgType::Str},
                               {"interface", 0, ArgType::Str},
                               {"logfile", 0, ArgType::Dict},
                               {"name", 0, ArgType::Str},
                               {"pargs", 0, ArgType::Str},
                               {"examinee", 0, ArgType::Str},
                               {"xref", 0, ArgType::Dict},
                               {"id", 0, ArgType::Dict},
                               {"abort", 0, ArgType::Dict},
                               {"comment", 0, ArgType::Str},
                               {"diag", 0, ArgType::Str},
                               {"error", 0, ArgType::Dict},
                               {"ownField", 0, ArgType::Dict},
                               {"pause", 0, ArgType::Dict},
                               {"unpause", 0, {ArgType::Int, ArgType::Str}},
                               {"result", 0, ArgType::Dict},
                               {"scriptname", 0, ArgType::Str},
                               {"extra", 0, ArgType::Dict}};
    return rules;
}

const ArgsDef& section_add_rules() {
    static const ArgsDef rules{{"sectionid", 1, ArgType::Str},
                               {"name", 0, ArgType::Str},
                               {"xref", 0, ArgType::Dict},
                               {"id", 0, ArgType::Dict}};
    return rules;
}

// The script record of an element's init information; nullptr when it has none.
Script* script_of(const LumoReportElement& e) {
    if (!e.has_field("initinfo")) return nullptr;
    const FieldValue* f = e.find_field("initinfo");
    // The field may hold something other than an element, so its kind is tested before it is used
    // as one; the same goes for script below.
    if (!f || !std::holds_alternative<ElementPtr>(*f)) return nullptr;
    LumoReportElement* ii = e.element("initinfo");
    if (!ii) return nullptr;
    const FieldValue* s = ii->find_field("script");
    if (!s || !std::holds_alternative<ElementPtr>(*s)) return nullptr;
    return ii->element_as<Script>("script");
}

}  // namespace

// The three elements created here must stay in place: the methods below use initinfo(), runinfo()
// and result() without a null check.
BaseTrialVerdict::BaseTrialVerdict() {
    set_value("starttime", now());
    set_element("initinfo", std::make_unique<InitInfo>());
    set_element("runinfo", std::make_unique<RunInfo>());
    set_value("setup", rpc::Value());
    set_value("test", rpc::Value());
    set("sections", ElementList{});
    set_value("cleanup", rpc::Value());
    set_element("result", std::make_unique<Result>());
    set("trialverdicthandlers", ElementList{});
    set_value("stoptime", now());
    set_value("runtime", rpc::Value());
    set("lumohandlers", ElementList{});
    set_value("pause", rpc::Value());
    set_value("kalvoextra", rpc::Value());
    set_value("extra", rpc::Struct{});
}

InitInfo* BaseTrialVerdict::initinfo() const { return element_as<InitInfo>("initinfo"); }
RunInfo* BaseTrialVerdict::runinfo() const { return element_as<RunInfo>("runinfo"); }
Result* BaseTrialVerdict::result() const { return element_as<Result>("result"); }

// Nil when the id element has no attributes.
rpc::Value BaseTrialVerdict::id_name() const {
    const rpc::Struct* a = initinfo()->id()->get_attrs();
    return a ? a->get("name") : rpc::Value();
}

void BaseTrialVerdict::set_kalvoextra(const rpc::Struct& values) {
    // All values are checked before the first is stored, so a bad one late in the request cannot
    // leave earlier ones behind.
    for (const auto& [name, v] : values)
        if (!v.is_string())
            throw rpc::AttributeError("'" + rpc::bare_type_name(v.kind()) + "' object has no attribute 'upper'");
    rpc::Value extras = value("kalvoextra");
    // The field starts as nil and turns into a dictionary here, even for an empty request. Later
    // calls merge: {a: "x"} and then {b: "y"} leave {a: "X", b: "Y"}, and a repeated name takes
    // the newer value.
    if (!extras.is_struct()) extras = rpc::Struct{};
    for (const auto& [name, v] : values) extras.as_struct().set(name, rpc::to_upper(v.as_string()));
    set_value("kalvoextra", std::move(extras));
}

void BaseTrialVerdict::start_logfile(const std::string& filepath) {
    LogFile* lf = initinfo()->logfile();
    const LoggingMode mode = get_logging_mode();
    // The path is stored in every logging mode; only the begin offset depends on SingleFile.
    lf->set_value("filepath", filepath);
    if (mode != LoggingMode::SingleFile) return;
    std::int64_t begin = 0;
    try {
        // The window opens at the current end of the file: with 500 bytes already written, begin
        // is 500 and the earlier text stays outside it.
        begin = get_file_size(filepath);
    } catch (const std::exception&) {
        begin = 0;  // a file that cannot be measured opens its window at 0
    }
    lf->set_attr("begin", begin);
}

void BaseTrialVerdict::stop_logfile() {
    if (get_logging_mode() != LoggingMode::SingleFile) return;
    // The element base's rule: an unreadable size counts as -1.
    LumoReportElement::stop_logfile();
}

void BaseTrialVerdict::apply_args(const rpc::Struct& kw, bool rehearse) {
    ParamGuard::validate(record_rules(), false, kw);
    // The parts are filled in the same order as they are rehearsed, so a request with several
    // faults meets the same part first either way. The init and run information get the whole
    // request, the result only its own nested struct.
    const auto apply_parts = [&] {
        initinfo()->set_args(kw);
        runinfo()->set_args(kw);
        if (kw.contains("result")) result()->set_args(argcheck::nested(kw, "result"));
    };
    if (rehearse) {
        argcheck::rehearse<InitInfo>(kw);
        argcheck::rehearse<RunInfo>(kw);
        argcheck::rehearse_key<Result>(kw, "result");
    } else {
        // A check further down can still throw after this, leaving the parts changed. That is
        // acceptable only for a record that the caller then discards.
        apply_parts();
    }
    extrafield::check_extra(kw);
    // Tested before the rehearsed path stores anything, because name_parent_script uses the
    // parent's script record without checking that it exists.
    LumoReportElement* parent = get_parent();
    if (kw.contains("scriptname") && parent && !script_of(*parent))
        throw rpc::AttributeError("'" + parent->_get_type_as_str() + "' object has no script record to name");

    // Every check has passed by now, so the real parts can change.
    if (rehearse) apply_parts();
    if (const rpc::Value* v = kw.find("scriptname")) {
        if (parent) {
            name_parent_script(*parent, *v);
        } else {
            // Without a parent the name is kept for later; a second request before linking
            // replaces the first name.
            pending_scriptname_ = std::make_unique<rpc::Value>(*v);
        }
    }
    // The sent dictionary replaces the old one as a whole; entries are not merged.
    if (const rpc::Value* v = kw.find("extra")) set_value("extra", *v);
}

// The caller must have made sure that script_of(parent) is not null. The reset comes after the
// store because scriptname may refer to the pending value itself; it also drops an older pending
// name, which could otherwise overwrite this one later.
void BaseTrialVerdict::name_parent_script(LumoReportElement& parent, const rpc::Value& scriptname) {
    script_of(parent)->set_value("name", scriptname);
    pending_scriptname_.reset();
}

// Hands the name over once: a second call gives nullopt until another name is left pending.
std::optional<rpc::Value> BaseTrialVerdict::take_pending_scriptname() {
    std::optional<rpc::Value> out;
    if (pending_scriptname_) out = std::move(*pending_scriptname_);
    pending_scriptname_.reset();
    return out;
}

void BaseTrialVerdict::apply_pending_scriptname() {
    LumoReportElement* parent = get_parent();
    // With no parent, or a parent without a script record, the pending name is kept, so the call
    // can be repeated after linking.
    if (!pending_scriptname_ || !parent || !script_of(*parent)) return;
    name_parent_script(*parent, *pending_scriptname_);
}

TrialPart* BaseTrialVerdict::get_trialpart(const rpc::Value& id) const {
    return siblings_.find<TrialPart>(*this, "sections", TrialPart::sibling_key(), id);
}

// A record without sections counts as closed; otherwise only the last section is asked.
bool BaseTrialVerdict::is_last_trialpart_closed() const {
    const auto& sections = list("sections");
    return sections.empty() || sections.back()->isstopped();
}

TrialPart* BaseTrialVerdict::add_trialpart(const rpc::Struct& kw) {
    ParamGuard::validate(section_add_rules(), false, kw);
    // The section is owned locally until set_args has accepted the request, so a throw destroys it
    // and the list stays as it was. The rules make sectionid mandatory, so it is present here.
    auto section = std::make_unique<TrialPart>(kw.get("sectionid"));
    section->set_args(kw);
    return append_as("sections", std::move(section));
}

// The names differ in case and ending: the tag is what a request sends, the result is the field
// that holds the list.
const char* BaseTrialVerdict::infrahandler_list(std::string_view tag) const {
    return tag == "trialverdictHandler" ? "trialverdicthandlers" : nullptr;
}

LumoReportElement* BaseTrialVerdict::get_infrahandler(const rpc::Value& tag, const rpc::Value& name) const {
    const std::string positional = rpc::tuple_literal({repr(), rpc::literal(tag), rpc::literal(name)});
    return log_it("get_infrahandler", positional, std::string(no_named_args), [&]() -> LumoReportElement* {
        // A tag that is not a text selects no list, just like an unknown one. The call is virtual,
        // so a derived record can add lists of its own.
        const char* list_name = tag.is_string() ? infrahandler_list(tag.as_string()) : nullptr;
        if (!list_name) return nullptr;
        return siblings_.find(*this, list_name, handler_key(), name);
    });
}

// A record with id "a1" and label "X" gives X(id=a1); a nil id is printed as None.
std::string BaseTrialVerdict::id_repr(std::string_view label) const {
    return std::string(label) + "(id=" + rpc::plain(id_name()) + ")";
}

// nullopt means that the name is not one of these, which differs from module, a known name whose
// value is the empty text.
std::optional<rpc::Value> BaseTrialVerdict::record_property(std::string_view name) const {
    if (name == "name") return initinfo()->value("name");
    if (name == "description") return initinfo()->value("description");
    if (name == "path") return initinfo()->xref()->value("file");
    if (name == "module") return rpc::Value("");
    return std::nullopt;
}

}  // namespace halq::lumoreport
