/*
 * Builds the small records that other report elements hold, from structs of named values.
 * Constructors fill in every field with a default or a given value; set_args checks a request with
 * ParamGuard and then overwrites only what the request supplies. LogFile is the one class here
 * that also checks in its constructor, through the check_logfile helper it shares with its
 * set_args. ErrorType holds a LogFile of its own and writes itself through it.
 */
#include "lumoreport/infra.h"

#include "lumoreport/utils/paramguard.h"
#include "lumoreport/utils/utils.h"

namespace halq::lumoreport {

namespace {
// Only a missing key gives the empty text; a value that is present is returned as it stands, nil
// included.
rpc::Value or_empty(const rpc::Struct& kw, std::string_view key) {
    const rpc::Value* v = kw.find(key);
    return v ? *v : rpc::Value("");
}

// The window's bounds are read as numbers when the window closes and when the
// log view reads it, so they are refused here unless they are whole numbers:
// a start inside the file, a size of either sign (-1 stands for unmeasured).
void check_logfile(const rpc::Struct& kw) {
    // Both bounds may come as text, so the type check alone would let a word through; whole_number
    // below then looks at the content. A begin of "12" passes and -5 is refused by the minimum 0,
    // while a size of -1 passes because size has no minimum.
    static const ArgsDef bounds{{"begin", 0, {ArgType::Int, ArgType::Str}},
                                {"size", 0, {ArgType::Int, ArgType::Str}}};
    static const ArgsDef path{{"filepath", 0, ArgType::Str}};
    ParamGuard::validate_given(bounds, kw);
    ParamGuard::validate(path, false, kw);
    if (const rpc::Value* v = kw.find("begin")) ParamGuard::whole_number(*v, "log window begin", 0);
    if (const rpc::Value* v = kw.find("size")) ParamGuard::whole_number(*v, "log window size");
}
}  // namespace

// ---- XRef -------------------------------------------------------------------------

XRef::XRef(const rpc::Struct& kw, std::string tag) {
    set_value("tag", std::move(tag));
    set_value("file", or_empty(kw, "file"));
    set_value("line", or_empty(kw, "line"));
}

// A value that counts as false leaves the stored one alone: a line of 0 or an empty file does not
// erase an earlier reference.
void XRef::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"file", 0, ArgType::Str}, {"line", 0, ArgType::Int}}, false, kw);
    for (const char* key : {"file", "line"})
        if (const rpc::Value* v = kw.find(key); v && v->truthy()) set_value(key, *v);
}

// ---- LogFile --------------------------------------------------------------------

LogFile::LogFile(const rpc::Struct& kw, std::string tag) {
    // Must stay ahead of the first set_value, so a refused window throws before any field exists.
    check_logfile(kw);
    set_value("tag", std::move(tag));
    // The defaults describe a window from the start of the file whose size is not yet measured;
    // given bounds replace them one by one.
    rpc::Struct attrs{{"begin", 0}, {"size", -1}};
    if (const rpc::Value* v = kw.find("begin")) attrs.set("begin", *v);
    if (const rpc::Value* v = kw.find("size")) attrs.set("size", *v);
    set_value("attrs", std::move(attrs));
    set_value("filepath", or_empty(kw, "filepath"));
}

void LogFile::set_args(const rpc::Struct& kw) {
    check_logfile(kw);
    // Each bound is set by itself, so a request with only a size keeps the stored begin.
    if (const rpc::Value* v = kw.find("begin")) set_attr("begin", *v);
    if (const rpc::Value* v = kw.find("size")) set_attr("size", *v);
    if (const rpc::Value* v = kw.find("filepath")) set_value("filepath", *v);
}

std::string LogFile::filepath() const {
    // The filepath may hold a value that is not text, since the field is stored as given; that
    // reads as no path.
    const rpc::Value p = value("filepath");
    return p.is_string() ? p.as_string() : "";
}

// The element's text is what get_file_name makes of the path, and it is left out when that is
// empty. The window bounds go out as XML attributes.
void LogFile::generate(XmlSink& out) const {
    out.open(get_tag().c_str());
    for (const auto& [k, v] : get_unicode_attrs()) out.attribute(k.c_str(), v.c_str());
    const std::string name = get_file_name(filepath());
    if (!name.empty()) out.text(name.c_str());
    out.close();
}

// The mode belongs to the holder and is asked for up the parent chain. With no parent, or when a
// parent throws a standard exception, SingleFile is the answer, so callers need not handle a
// failure here.
LoggingMode LogFile::get_logging_mode() const {
    try {
        if (const LumoReportElement* p = get_parent()) return p->get_logging_mode();
    } catch (const std::exception&) {
    }
    return LoggingMode::SingleFile;
}

// ---- Pause --------------------------------------------------------------------------

Pause::Pause(const rpc::Struct& kw) {
    set_value("tag", "pause");
    // The clock is read on both sides of the two stores so that starttime, stoptime and runtime
    // all hold typed values from construction on; the runtime is then close to zero.
    const rpc::DateTime start_at = now();
    set_value("starttime", start_at);
    set_value("condition", or_empty(kw, "condition"));
    set_value("pausefile", or_empty(kw, "pausefile"));
    const rpc::DateTime stop_at = now();
    set_value("stoptime", stop_at);
    set_value("runtime", rpc::Duration(stop_at.t - start_at.t));
}

void Pause::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"condition", 0, ArgType::Str}, {"pausefile", 0, ArgType::Str}}, false, kw);
    set_given(kw, {"condition", "pausefile"});
    // The guard lets a later set_args change the condition or the pause file without starting a
    // running pause again.
    if (!isstarted()) start();
}

// ---- Checkpoint -----------------------------------------------------------------

Checkpoint::Checkpoint(const rpc::Struct& kw) {
    set_value("tag", "checkpoint");
    set_value("name", or_empty(kw, "name"));
    set_value("result", or_empty(kw, "result"));
}

void Checkpoint::set_args(const rpc::Struct& kw) {
    ParamGuard::validate({{"name", 0, ArgType::Str}, {"result", 0, ArgType::Str}}, false, kw);
    set_given(kw, {"name", "result"});
}

// ---- ErrorType ---------------------------------------------------------------------

ErrorType::ErrorType(const rpc::Struct& kw) {
    // The cause is stored unchecked here; only set_args holds it against the options. The log
    // window gets the tag "info", which becomes its element name in the output.
    set_value("tag", "error");
    const rpc::Value* cause = kw.find("cause");
    set_value("cause", cause ? *cause : rpc::Value("info"));
    set_element("logfile", std::make_unique<LogFile>(rpc::Struct{}, "info"));
    set_value("_cause_options", rpc::Array{"script", "device", "info"});
}

void ErrorType::set_args(const rpc::Struct& kw) {
    std::vector<std::string> options;
    // Kept in a local so that the array being looped over lives until the loop ends.
    const rpc::Value cause_options = value("_cause_options");
    for (const auto& o : cause_options.as_array()) options.push_back(o.as_string());
    ParamGuard::validate({{"cause", 1, ArgType::Str, options}, {"directory", 0, ArgType::Str}}, false, kw);
    // Read without a find first, which relies on the check above having demanded a cause.
    set_value("cause", kw.get("cause"));
    if (const rpc::Value* v = kw.find("directory")) set_value("directory", *v);
}

// Writes only the tag and the log window inside it; cause and directory do not appear in this
// output.
void ErrorType::generate(XmlSink& out) const {
    out.open(get_tag().c_str());
    if (LumoReportElement* lf = element("logfile")) lf->generate(out);
    out.close();
}

// ---- Image ----------------------------------------------------------------------------

Image::Image(const rpc::Struct& kw) {
    set_value("tag", "image");
    set_value("name", or_empty(kw, "name"));
    set_value("directory", or_empty(kw, "directory"));
}

void Image::set_args(const rpc::Struct& kw) {
    // The name is marked 1 and the directory 0, so a request must bring a name even though the
    // constructor accepts none.
    ParamGuard::validate({{"name", 1, ArgType::Str}, {"directory", 0, ArgType::Str}}, false, kw);
    set_given(kw, {"name", "directory"});
}

}  // namespace halq::lumoreport
