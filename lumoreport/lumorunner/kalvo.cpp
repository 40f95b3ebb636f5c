// The results-database output: the suite's and the tests' settings
// (set_kalvo, set_kalvoextra), the records built from the report tree, the
// results file and the upload. The record library is bound at run time; the
// operations are published only when it loads.
#include "lumoreport/lumorunner/kalvo.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "halq/log/log.h"
#include "lumoreport/kalvo/kalvo.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/lumorunner/requests.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/testscript/basetrialverdict.h"
#include "lumoreport/testscript/subtrialverdict.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/testsuite/batchrun.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/toplevel/plainseq.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/dispatch.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace kv = halq::norvik::kalvo;

namespace {

using namespace requests;



template <class Fn>
bool bind(void* handle, const char* name, Fn& out, std::string* why) {
    out = reinterpret_cast<Fn>(::dlsym(handle, name));
    if (!out && why) *why = std::string("missing entry point ") + name;
    return out != nullptr;
}

// The directory of the library this code lives in.
std::string own_directory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&own_directory), &info) == 0 || !info.dli_fname) return {};
    const std::string file = info.dli_fname;
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

void require_kalvo(const char* op) {
    if (!kalvo_library()) throw rpc::AttributeError(std::string("'LumoRunner' object has no attribute '") + op + "'");
}

rpc::Value invalid_operation(LumoRunner& r, const Elt* cur, const char* operation, const rpc::Struct& req) {
    PolicyArgs a;
    a.cur_ctx = cur ? CtxRef(cur) : CtxRef();
    a.operation = rpc::Value(operation);
    a.clienthost = req.get("clienthost");
    a.pid = req.get("pid");
    return r._handle_invalid_request("invalid_operation", a);
}

rpc::Struct without_client(rpc::Struct req) {
    req.erase("clienthost");
    req.erase("pid");
    return req;
}

rpc::Value pop(rpc::Struct& req, std::string_view key, rpc::Value dflt) {
    if (const rpc::Value* v = req.find(key)) {
        rpc::Value out = *v;
        req.erase(key);
        return out;
    }
    return dflt;
}

std::string two(unsigned n) {
    return std::string(1, static_cast<char>('0' + n / 10 % 10)) + static_cast<char>('0' + n % 10);
}

// "%b-%d-%y %H:%M:%S" with English month names, whatever the locale.
std::string summary_time(const rpc::Value& v) {
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    using namespace std::chrono;
    const auto t = v.as_datetime().t;
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> hms{t - day};
    const int year = int(ymd.year());
    return std::string(kMonths[unsigned(ymd.month()) - 1]) + "-" + two(unsigned(ymd.day())) + "-" +
           two(static_cast<unsigned>((year % 100 + 100) % 100)) + " " + two(unsigned(hms.hours().count())) + ":" +
           two(unsigned(hms.minutes().count())) + ":" + two(unsigned(hms.seconds().count()));
}

std::string result_time(const rpc::Value& v) { return rpc::format_datetime(v.as_datetime(), "%Y-%m-%d %H:%M:%S"); }

rpc::Value id_text(const Elt& test) {
    const Elt* id = test.element("initinfo")->element("id");
    const rpc::Struct* attrs = id->get_attrs();
    const rpc::Value* name = attrs ? attrs->find("name") : nullptr;
    if (!name) throw rpc::KeyError("name");
    return *name;
}

void add_texts(const Elt& holder, std::vector<std::string>& out) {
    const auto* diags = holder.element("runinfo")->element_as<PlainSeq>("diags");
    if (!diags) throw rpc::AttributeError("'NoneType' object has no attribute 'items'");
    for (const rpc::Value& d : diags->items()) {
        if (!d.is_string())
            throw rpc::TypeError("sequence item " + std::to_string(out.size()) + ": expected str instance, " +
                                 rpc::bare_type_name(d.kind()) + " found");
        out.push_back(d.as_string());
    }
}

const ElementList* list_or_none(const Elt& e, std::string_view name) {
    const FieldValue* f = e.find_field(name);
    if (!f || std::holds_alternative<rpc::Value>(*f)) return nullptr;  // nil counts as empty
    return &e.list(name);
}

// Depth first: every step's descendants' texts, then its own. The steps
// being walked are kept in a list, not in one call per level.
void step_texts(const Elt& e, std::vector<std::string>& out) {
    struct Open {
        const ElementList* steps;
        std::size_t next;
    };
    std::vector<Open> open;
    if (const ElementList* steps = list_or_none(e, "trialstrides")) open.push_back({steps, 0});
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next == top.steps->size()) {
            open.pop_back();
            // The step whose children are done adds its own texts.
            if (!open.empty()) add_texts(*(*open.back().steps)[open.back().next - 1], out);
            continue;
        }
        const Elt& step = *(*top.steps)[top.next++];
        if (const ElementList* below = list_or_none(step, "trialstrides"))
            open.push_back({below, 0});
        else
            add_texts(step, out);
    }
}

rpc::Struct global_keywords(const TestSuite& suite) {
    rpc::Struct kw{{"test_suite", suite.element("initinfo")->value("name")}};
    for (const ElementPtr& attr : suite.kalvo()->list("attributes")) {
        const rpc::Struct* attrs = attr->get_attrs();
        const rpc::Value* name = attrs ? attrs->find("name") : nullptr;
        if (!name) throw rpc::KeyError("name");
        if (!name->is_string()) throw rpc::TypeError("keywords must be strings");
        kw.set(name->as_string(), attr->value("value"));
    }
    return kw;
}

rpc::Struct summary_keywords(const TestSuite& suite) {
    const Elt* info = suite.element("initinfo");
    const Summary& s = *suite.summary();
    const std::int64_t scripts = s.passed + s.passx + s.aborted + s.errored + s.skipped + s.failed + s.blocked;
    utsname u{};
    ::uname(&u);
    const rpc::Value submitter = info->value("submitter");
    return rpc::Struct{
        {"halq_user", submitter},
        {"halq_version", info->element("halq")->value("version")},
        {"cli_arguments", info->element("params")->value("cli")},
        {"test_bed", info->value("testbed")},
        {"suite_file_name", info->value("jobid")},
        {"submitter", submitter},
        {"test_host", std::string(u.nodename)},
        {"arch_file", suite.value("archivefile")},
        {"start_time", summary_time(suite.value("starttime"))},
        {"num_scripts", static_cast<long long>(scripts)},
        {"num_successes", static_cast<long long>(s.passed + s.passx)},
        {"num_failures", static_cast<long long>(s.failed)},
        {"num_aborted", static_cast<long long>(s.aborted)},
        {"num_never_ran", static_cast<long long>(s.blocked)},
        {"num_crashes", static_cast<long long>(s.errored)},
        {"num_pauses", 0},
        {"num_reloads", 0},
        {"num_skipped", static_cast<long long>(s.skipped)},
        {"end_time", summary_time(suite.value("stoptime"))},
    };
}

}  // namespace

std::optional<KalvoLibrary> load_kalvo_library(const std::string& path, std::string* why) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (why) *why = ::dlerror();
        return std::nullopt;
    }
    KalvoLibrary lib;
    lib.path = path;
    kv::InitFn init = nullptr;
    // A library that is missing a name, or refuses or fails to initialise,
    // counts as absent. It stays loaded: closing code that may have run is
    // not worth the risk.
    if (!bind(handle, kv::INIT_SYMBOL, init, why) || !bind(handle, "GlobalRecord", lib.global_record, why) ||
        !bind(handle, "ResultRecord", lib.result_record, why) ||
        !bind(handle, "SummaryRecord", lib.summary_record, why) ||
        !bind(handle, "write_kalvo_file", lib.write_kalvo_file, why) ||
        !bind(handle, "call_importer", lib.call_importer, why) ||
        !bind(handle, "start_importer", lib.start_importer, why) ||
        !bind(handle, "check_importer", lib.check_importer, why))
        return std::nullopt;
    char message[256] = "";
    int rc = 1;
    try {
        rc = init(kv::ABI_VERSION, message, sizeof message);
    } catch (const std::exception& e) {
        if (why) *why = e.what();
        return std::nullopt;
    } catch (...) {
        if (why) *why = "unknown error while initialising";
        return std::nullopt;
    }
    if (rc != 0) {
        if (why) *why = message;
        return std::nullopt;
    }
    return lib;
}

const KalvoLibrary* kalvo_library() {
    static const std::optional<KalvoLibrary> lib = []() -> std::optional<KalvoLibrary> {
        if (const char* setting = std::getenv("LUMO_KALVO_LIBRARY")) {
            if (!*setting) return std::nullopt;
            return load_kalvo_library(setting);
        }
        const std::string dir = own_directory();
        const std::string beside = dir.empty() ? std::string() : dir + "/liblumo_halqkalvo.so";
        struct stat st {};
        if (!beside.empty() && ::stat(beside.c_str(), &st) == 0) return load_kalvo_library(beside);
        return load_kalvo_library("liblumo_halqkalvo.so");
    }();
    return lib ? &*lib : nullptr;
}

bool LumoRunner::kalvo_available() { return kalvo_library() != nullptr; }

kv::Record kalvo_resultrecord(const LumoReportElement* test) {
    const KalvoLibrary* lib = kalvo_library();
    if (!lib) throw rpc::RuntimeError("the results-database record library is not loaded");
    const auto* tv = dynamic_cast<const BaseTrialVerdict*>(test);
    if (!tv)
        throw rpc::TypeError("a result record is made for a testcase or subtest, not " +
                             (test ? test->_get_type_as_str() : std::string("NoneType")));

    // Test id: a subtest's joins its testcase's, with its variance in parentheses.
    rpc::Value id = id_text(*tv);
    const Elt* parent = tv->get_parent();
    if (dynamic_cast<const SubTrialVerdict*>(tv)) {
        if (!parent) throw rpc::AttributeError("'NoneType' object has no attribute 'initinfo'");
        std::string text = rpc::plain(id_text(*parent)) + "." + rpc::plain(id);
        const rpc::Value variance = tv->element("initinfo")->element("id")->value("variance");
        if (variance.truthy()) text += "(" + rpc::plain(variance) + ")";
        id = text;
    } else if (!dynamic_cast<const TrialVerdict*>(tv)) {
        throw rpc::TypeError("a result record is made for a testcase or subtest, not " + tv->_get_type_as_str());
    }

    const Elt* info = tv->element("initinfo");
    const rpc::Value pargs = info->value("pargs");
    const Elt* script = dynamic_cast<const TestScript*>(parent) ? parent : parent ? parent->get_parent() : nullptr;
    if (!script) throw rpc::AttributeError("'NoneType' object has no attribute 'initinfo'");
    const Elt* script_record = script->element("initinfo")->element("script");

    std::vector<std::string> diags;
    if (const ElementList* sections = list_or_none(*tv, "sections"))
        for (const ElementPtr& section : *sections) {
            step_texts(*section, diags);
            add_texts(*section, diags);
        }

    rpc::Struct kw{
        {"descr", info->value("description")},
        {"id", id},
        {"starttime", result_time(tv->value("starttime"))},
        {"stoptime", result_time(tv->value("stoptime"))},
        {"logfile", info->element("logfile")->value("filepath")},
        {"name", info->value("name")},
        {"pargs", pargs.truthy() ? pargs : rpc::Value("")},
        {"result", rpc::to_upper(tv->element("result")->value("value").as_string())},
        {"script", script_record->value("path")},
        {"script_version", script_record->value("version")},
        {"swversion", info->value("swversion")},
        {"hwversion", info->value("hwversion")},
        {"fwversion", info->value("fwversion")},
        {"tstversion", info->value("tstversion")},
        {"diag", rpc::join(diags, "\n")},
    };
    const rpc::Value extra = tv->value("kalvoextra");
    if (extra.is_struct())
        for (const auto& [k, v] : extra.as_struct()) kw.set(k, v);
    return lib->result_record(kw);
}

KalvoRecords kalvo_records(LumoRunner& runner) {
    const KalvoLibrary* lib = kalvo_library();
    if (!lib) throw rpc::RuntimeError("the results-database record library is not loaded");
    const TestSuite* suite = runner._lumoreport->testsuite();
    if (!suite) throw rpc::AttributeError("'NoneType' object has no attribute 'initinfo'");

    kv::Record global = lib->global_record(global_keywords(*suite));
    std::vector<kv::Record> results;
    for (const ElementPtr& script : suite->batchrun()->testscripts())
        for (const ElementPtr& tc : script->list("testcases")) {
            for (const ElementPtr& sub : tc->list("subtests")) results.push_back(kalvo_resultrecord(sub.get()));
            results.push_back(kalvo_resultrecord(tc.get()));
        }
    kv::Record summary = lib->summary_record(summary_keywords(*suite));
    return KalvoRecords{std::move(global), std::move(results), std::move(summary)};
}

rpc::Value LumoRunner::set_kalvo(const rpc::Struct& kwargs) {
    require_kalvo("set_kalvo");
    ParamGuard::validate({kPid, kHost}, false, kwargs);
    Elt* cur = _get_current_context(kwargs.get("clienthost"), kwargs.get("pid"));
    // Settings may come from anywhere inside the suite: climb to it.
    Elt* e = cur;
    while (e && !dynamic_cast<TestSuite*>(e)) e = e->get_parent();
    if (auto* suite = dynamic_cast<TestSuite*>(e)) {
        suite->kalvo()->set_args(without_client(kwargs));
        return {};
    }
    return invalid_operation(*this, cur, " set kalvo ", kwargs);
}

rpc::Value LumoRunner::set_kalvoextra(const rpc::Struct& kwargs) {
    require_kalvo("set_kalvoextra");
    ParamGuard::validate({kPid, kHost}, false, kwargs);
    Elt* cur = _get_current_context(kwargs.get("clienthost"), kwargs.get("pid"));
    auto* test = dynamic_cast<BaseTrialVerdict*>(cur);
    if (!test) return invalid_operation(*this, cur, " set custom kalvo attributes ", kwargs);
    test->set_kalvoextra(without_client(kwargs));
    return {};
}

rpc::Value LumoRunner::generate_kalvo_results() {
    require_kalvo("generate_kalvo_results");
    // Remotely the records travel as their keyword values.
    KalvoRecords r = kalvo_records(*this);
    rpc::Array results;
    for (auto& rec : r.results) results.emplace_back(std::move(rec.fields));
    return rpc::Array{rpc::Value(std::move(r.global.fields)), rpc::Value(std::move(results)),
                      rpc::Value(std::move(r.summary.fields))};
}

rpc::Value LumoRunner::get_kalvo_resultrecord(const rpc::Value& test) {
    require_kalvo("get_kalvo_resultrecord");
    throw rpc::TypeError("get_kalvo_resultrecord() needs a testcase or subtest of the report tree, which a "
                         "request cannot carry; got " + rpc::bare_type_name(test.kind()));
}

namespace {

// What an upload hands the importer.
struct Upload {
    std::string results_file;
    rpc::Value dns, user, commands, folder, config_id, options;
    rpc::Struct named;  // the rest of the request

    // Calls an importer entry point with these values.
    template <class Fn>
    auto to(Fn importer) const {
        return importer(results_file, dns, user, commands, folder, config_id, options, named);
    }
};

// generate_kalvo_report up to the upload: the request checked, the results
// file written and, when post is asked for, the upload announced and what it
// hands the importer. nullopt: no upload.
std::optional<Upload> write_kalvo_report(LumoRunner& r, const rpc::Value& kwargs) {
    require_kalvo("generate_kalvo_report");
    const KalvoLibrary* lib = kalvo_library();
    if (!kwargs.is_struct())
        throw rpc::AttributeError("'" + rpc::bare_type_name(kwargs.kind()) + "' object has no attribute 'pop'");
    rpc::Struct req = without_client(kwargs.as_struct());
    // The file's name: text, or the default when none is sent.
    ParamGuard::validate_given({{"filename", 0, ArgType::Str}}, req);
    const std::string prefix = rpc::plain(pop(req, "filename", "kalvo"));
    // The file lies directly in the log directory.
    if (prefix.find('/') != std::string::npos || prefix.find('\0') != std::string::npos)
        throw rpc::ValueError("filename must be a plain name without '/': " + rpc::quote(prefix));

    KalvoRecords records = kalvo_records(r);
    lib->write_kalvo_file(r._logsdir, prefix, records.global, records.results, records.summary);
    if (!pop(req, "post", false).truthy()) return std::nullopt;

    r._log->info("Uploading results to KALVO. Might take some time...");
    Upload up;
    up.results_file = r._logsdir + "/" + prefix + ".results";
    up.dns = pop(req, "dns", rpc::Value());
    if (!up.dns.truthy()) {
        try {
            const TestSuite* suite = r._lumoreport->testsuite();
            if (!suite || !suite->kalvo()) throw rpc::AttributeError("no results-database settings");
            up.dns = suite->kalvo()->value("dnsname");
        } catch (const rpc::PyError&) {  // no such setting: the importer's own default
            up.dns = rpc::Value();
        }
    }
    up.user = pop(req, "kalvo_user", rpc::Value());
    if (!up.user.truthy()) {
        const TestSuite* suite = r._lumoreport->testsuite();
        if (!suite) throw rpc::AttributeError("'NoneType' object has no attribute 'initinfo'");
        up.user = suite->element("initinfo")->value("submitter");
    }
    up.commands = pop(req, "norvos_commands_file", rpc::Value());
    up.folder = pop(req, "folder", rpc::Value());
    up.config_id = pop(req, "config_id", rpc::Value());
    up.options = pop(req, "importer_options", rpc::Value());
    up.named = std::move(req);
    return up;
}

}  // namespace

std::size_t kalvo_importer_limit() {
    const char* v = std::getenv("KALVO_IMPORTERS");
    if (!v || !*v) return 4;
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    if (end == v || *end || errno == ERANGE || n < 1)
        throw rpc::ValueError("KALVO_IMPORTERS must be a positive whole number of importers");
    return static_cast<std::size_t>(n);
}

namespace {

// The uploads' turns at running the importer, one line per process: at most
// a limit of importers run at once, and they start in the order their
// uploads came. An upload joins the line when it arrives and takes a slot
// once it is first in line and one is free; its Turn gives back whatever it
// holds (its place or its slot) when it ends or is destroyed, so neither
// outlives the upload, however that ends.
class ImporterQueue {
public:
    class Turn {
    public:
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { end(); }

        // Whether the upload holds a slot, taking one when it is first in
        // line and fewer than its limit run. False once the turn has ended.
        bool take() {
            if (state_ != State::Waiting) return state_ == State::Running;
            if (q_.line_.front() != this || q_.running_ >= limit_) return false;
            q_.line_.erase(place_);
            ++q_.running_;
            state_ = State::Running;
            return true;
        }
        // Leaves the line or gives the slot back; the turn is over.
        void end() {
            if (state_ == State::Waiting) q_.line_.erase(place_);
            if (state_ == State::Running) --q_.running_;
            state_ = State::Ended;
        }

    private:
        friend class ImporterQueue;
        enum class State { Waiting, Running, Ended };
        Turn(ImporterQueue& q, std::size_t limit) : q_(q), limit_(limit) {
            place_ = q_.line_.insert(q_.line_.end(), this);
        }

        ImporterQueue& q_;
        std::size_t limit_;  // as read when the upload came
        std::list<Turn*>::iterator place_;
        State state_ = State::Waiting;
    };

    // The process's line; never destroyed, so that a turn ended during the
    // process's exit still finds it.
    static ImporterQueue& instance() {
        static ImporterQueue* const queue = new ImporterQueue;
        return *queue;
    }
    Turn join(std::size_t limit) { return Turn(*this, limit); }

private:
    std::list<Turn*> line_;  // waiting, first come first
    std::size_t running_ = 0;
};

// An upload that answers later: its turn, then its importer run.
class PendingUpload {
public:
    PendingUpload(const KalvoLibrary* lib, Upload up, std::size_t limit)
        : lib_(lib), up_(std::move(up)), turn_(ImporterQueue::instance().join(limit)) {}

    // Starts the importer once the upload's turn has come: false while it
    // waits. A start that fails ends the upload with False (answer()).
    bool start() {
        if (run_ || answer_) return true;
        if (!turn_.take()) return false;
        try {
            run_ = up_.to(lib_->start_importer);
        } catch (const std::exception&) {
            finish(false);
        }
        return true;
    }
    // The upload's answer: nullopt while it waits for its turn or its
    // importer runs. Any failure of the importer answers False.
    std::optional<rpc::Value> poll() {
        if (!start() || answer_) return answer_;
        try {
            if (lib_->check_importer(*run_)) finish(true);
        } catch (const std::exception&) {
            finish(false);
        }
        return answer_;
    }
    const std::optional<rpc::Value>& answer() const { return answer_; }

private:
    void finish(bool ok) {
        turn_.end();
        answer_ = rpc::Value(ok);
    }

    const KalvoLibrary* lib_;
    Upload up_;
    ImporterQueue::Turn turn_;
    std::optional<kv::ImporterRun> run_;
    std::optional<rpc::Value> answer_;
};

}  // namespace

// Any failure of the importer answers false: the caller learns only that the
// upload failed. This form runs its importer at once, outside the line of
// the uploads that answer later: it holds the process's only thread until
// the importer ends, so no other importer starts meanwhile, and waiting for
// a slot would never end (slots are given back on that same thread).
rpc::Value LumoRunner::generate_kalvo_report(const rpc::Value& kwargs) {
    const std::optional<Upload> up = write_kalvo_report(*this, kwargs);
    if (!up) return {};
    try {
        kalvo_importer_limit();  // a bad setting fails both forms alike
        up->to(kalvo_library()->call_importer);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The upload waits its turn without holding the server up: while it waits
// and while its importer runs, the Later answers nullopt. The importer's
// time counts from its own start.
std::variant<rpc::Value, rpc::Later> LumoRunner::begin_kalvo_report(const rpc::Value& kwargs) {
    std::optional<Upload> up = write_kalvo_report(*this, kwargs);
    if (!up) return rpc::Value();
    std::size_t limit = 0;
    try {
        limit = kalvo_importer_limit();
    } catch (const std::exception&) {
        return rpc::Value(false);
    }
    auto upload = std::make_shared<PendingUpload>(kalvo_library(), std::move(*up), limit);
    if (upload->start() && upload->answer()) return *upload->answer();
    return rpc::Later{[upload]() { return upload->poll(); }};
}

}  // namespace halq::lumoreport
