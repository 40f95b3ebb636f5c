// What the server answers about a run while it goes and at its end: the
// result counters of the caller's context, a record per test, the rerun
// information, the per-script report of the batch run and the diagnostics
// report of the test suite. All of them only read the report tree and build
// a new answer on every call.
#include <algorithm>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/lumorunner/requests.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/testscript/trialstride.h"
#include "lumoreport/testsuite/batchrun.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/toplevel/plainseq.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"
#include "rpc/keyed_hash.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

using namespace requests;

using rpc::Array;
using rpc::Struct;
using rpc::Value;


// Steps nest at most kMaxStepDepth levels; a deeper tree (built other than
// by requests) ends the request with an error instead of exhausting the stack.
void check_depth(int depth) { strides::check_depth(depth); }

// The common sections and testcases of a test script, in report order.
constexpr const char* kAllContainers[] = {"commonSetup", "commonVerify", "commonModify", "testcases",
                                          "commonCleanup"};
// The two end-of-run reports walk these three, so the items of commonVerify and commonModify do
// not appear there; the per-test records and the rerun information walk all five above.
constexpr const char* kRunContainers[] = {"commonSetup", "testcases", "commonCleanup"};

// The element held by a field; a nil field fails like reading `next` of None.
const Elt& child(const Elt& e, std::string_view field, std::string_view next) {
    // `next` goes into the error text and nothing else. Callers pass the attribute they read right
    // after, so the message names the read that would have failed.
    const Elt* c = e.element(field);
    if (!c) throw rpc::AttributeError("'NoneType' object has no attribute '" + std::string(next) + "'");
    return *c;
}

// The element a field holds, or nullptr when the field is missing or nil.
const Elt* optional_child(const Elt& e, std::string_view field) {
    // The variant is tested before element() is called, so a field that holds a plain value or a
    // list counts as no element here.
    if (!e.has_field(field)) return nullptr;
    const FieldValue* f = e.find_field(field);
    if (f && !std::holds_alternative<ElementPtr>(*f)) return nullptr;
    return e.element(field);
}

// A list field, or nullptr when the element has none.
const ElementList* optional_list(const Elt& e, std::string_view field) {
    // Testing the alternative first keeps std::get from throwing. The pointer leads into the
    // element itself, so it is good while that field stays as it is.
    const FieldValue* f = e.find_field(field);
    if (!f || !std::holds_alternative<ElementList>(*f)) return nullptr;
    return &std::get<ElementList>(*f);
}

// A result is an element of its own with the verdict in its "value" field, hence the two steps; a
// nil result fails the request.
Value result_value(const Elt& e) { return child(e, "result", "value").value("value"); }

// The reports send results in upper case through this. A result that is not text, null included,
// ends the request and is not sent as an empty string.
Value upper(const Value& v) {
    if (!v.is_string())
        throw rpc::AttributeError("'" + rpc::bare_type_name(v.kind()) + "' object has no attribute 'upper'");
    return Value(rpc::to_upper(v.as_string()));
}

// The reference returned leads into `v`. When `v` is a temporary, the text must be used within the
// same full expression, as in base_name(text_of(...)), which returns a copy.
const std::string& text_of(const Value& v, std::string_view what) {
    if (!v.is_string())
        throw rpc::TypeError(std::string(what) + " must be str, not " + rpc::bare_type_name(v.kind()));
    return v.as_string();
}

// The text after the last "/"; "" for a path ending in "/".
std::string base_name(const std::string& path) {
    // For "/a/b/job.py" the last slash is at 4 and the text from 5 on, "job.py", is returned.
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Drops the last extension of a base name, unless every character before its
// dot is a dot too (".profile", "..x" stay whole).
std::string cut_extension(const std::string& base) {
    // "job.tar.gz" has its last dot at 7 and becomes "job.tar": one extension goes, not both.
    const std::size_t dot = base.rfind('.');
    if (dot == std::string::npos) return base;
    // In "..x" the first other character is at 2 and the last dot at 1, so the name stays whole. A
    // name of dots alone gives npos, which also passes this test.
    if (base.find_first_not_of('.') >= dot) return base;
    return base.substr(0, dot);
}

// White space as the report's text rules know it (the Unicode space
// separators, the line and paragraph separators and the C0 separators).
bool is_space(char32_t c) {
    // The replacement value 0xfffd that decode_at returns for a malformed byte is not in this set,
    // so strip keeps such bytes.
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Decodes the code point starting at s[i]; len gets its length (1 for a byte
// that starts no valid sequence, which then never counts as space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    // Plain char may be signed; without the cast a byte such as 0xe2 could be negative and pass
    // the ASCII test below.
    const auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b < 0x80) return b;
    // The lead byte tells the length of the sequence. A continuation byte (0x80 to 0xbf) starts
    // none and gives 0.
    std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
    // A sequence cut off by the end of the text is refused before its missing bytes are read. len
    // is still 1, so the caller moves on by one byte.
    if (n == 0 || i + n > s.size()) return 0xfffd;
    // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes.
    // For e2 80 83 the value goes 0x2, 0x80, 0x2003, which is_space accepts.
    char32_t c = b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xc0) != 0x80) return 0xfffd;
        c = (c << 6) | (cb & 0x3f);
    }
    // Set after all continuation bytes have passed; a broken sequence leaves len at 1 and the next
    // call starts at the byte after the lead.
    len = n;
    return c;
}

// Trims both ends in one forward pass over code points and leaves inner space alone. With "  a b "
// begin stops at 2, end becomes 3 after "a" and 5 after "b", and the last space does not move it,
// which gives "a b".
std::string strip(std::string_view s) {
    std::size_t begin = 0, len = 0;
    while (begin < s.size() && is_space(decode_at(s, begin, len))) begin += len;
    // For text that is all space, begin has reached the size, the loop below does not run and the
    // result is empty.
    std::size_t end = begin;  // one past the last code point that is not space
    for (std::size_t i = begin; i < s.size(); i += len)
        if (!is_space(decode_at(s, i, len))) end = i + len;
    return std::string(s.substr(begin, end - begin));
}

// "2016-03-01 10:15:07", with ".482113" when the microsecond is not zero.
std::string datetime_text(const Value& v) { return rpc::plain(v); }

// The texts of a run-information sequence (diags, comments).
Array seq_items(const Elt& runinfo, std::string_view name) {
    const Elt& seq = child(runinfo, name, "items");
    // A PlainSeq hands out its items directly; another kind of sequence is read through its
    // "items" field, which has to hold an array.
    if (const auto* plain = dynamic_cast<const PlainSeq*>(&seq)) return plain->items();
    return seq.value("items").as_array();
}

// An element on the wire: its fields by name (bookkeeping fields left out),
// elements as structs, lists of elements as arrays.
Value element_value(const Elt& e, int depth = 0) {
    // Checked on entry, before the fields are read, so that a tree that is too deep stops here and
    // does not recurse further.
    check_depth(depth);
    Struct out;
    for (const std::string& name : e.field_names()) {
        // "tag" is dropped along with the underscore names, so a reader of the reply cannot find
        // an element by its tag.
        if (name.empty() || name[0] == '_' || name == "tag") continue;
        const FieldValue& f = *e.find_field(name);
        if (const auto* v = std::get_if<Value>(&f)) {
            // Durations are sent as text; other plain values go out as they are.
            out.set(name, v->is_duration() ? Value(rpc::plain(*v)) : *v);
        } else if (const auto* p = std::get_if<ElementPtr>(&f)) {
            // A nil element keeps its member name and is sent as a null value, so the reader can
            // tell it from a field that does not exist.
            out.set(name, *p ? element_value(**p, depth + 1) : Value());
        } else {
            Array items;
            // A list adds no level of its own: its entries count one level below the element that
            // holds it, just as a single child element does.
            for (const auto& item : std::get<ElementList>(f)) items.push_back(element_value(*item, depth + 1));
            out.set(name, std::move(items));
        }
    }
    return out;
}

}  // namespace

namespace {

// ---- per-test records -------------------------------------------------------------

// index, name, result and the step maps of the children, depth first.
Struct step_record(const Elt& step, int depth) {
    check_depth(depth);
    // A step without children gets an empty array under "steps", where the two report walkers
    // below send an empty struct. The result also keeps its own case here.
    Array children;
    for (const auto& c : step.list("trialstrides")) children.push_back(step_record(*c, depth + 1));
    return Struct{{"index", step.value("index")},
                  {"name", step.value("name")},
                  {"result", result_value(step)},
                  {"steps", std::move(children)}};
}

// The sections of a test (a testcase's or subtest's sections, a common
// section's shared subsections), or nullptr when it has neither.
const ElementList* sections_of(const Elt& e) {
    // A "sections" list wins even when it is empty, since the pointer to it is not null; the
    // shared subsections are then not looked at.
    if (const ElementList* l = optional_list(e, "sections")) return l;
    return optional_list(e, "sharedsubparts");
}

// A copy of the sections, earliest start first; equal start times keep
// their order.
std::vector<const Elt*> by_start_time(const ElementList& sections) {
    // Start times are read and checked once, before sorting, so the comparison works on plain
    // date-times and has no error to raise halfway through.
    std::vector<std::pair<rpc::DateTime, const Elt*>> keyed;
    keyed.reserve(sections.size());
    for (const auto& s : sections) {
        // The check does not wait for a comparison: even a single section without a start time
        // fails the call.
        const Value start = s->value("starttime");
        if (!start.is_datetime())
            throw rpc::TypeError("'<' not supported between instances of '" + rpc::bare_type_name(start.kind()) +
                                 "' and 'datetime.datetime'");
        // These pointers lead into the caller's list and own nothing; the tree must not change
        // while the result is in use.
        keyed.emplace_back(start.as_datetime(), s.get());
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Elt*> out;
    out.reserve(keyed.size());
    for (const auto& [start, s] : keyed) out.push_back(s);
    return out;
}

}  // namespace

// Builds the record that get_summary_test and get_rerun_info share. Most members have a chain of
// sources (the element itself, its "extra" values, its init information), and the chains differ in
// order and in whether an empty value moves on to the next source. It raises an error when no
// source for the path exists or the result is nil.
rpc::Struct LumoRunner::_summary_information(const LumoReportElement& element) {
    const Elt& e = element;
    const Elt* initinfo = optional_child(e, "initinfo");

    Value name;
    // The tag steps in for an empty name of the element's own. A name taken from the init
    // information is used as it is, even when empty.
    if (e.has_field("name")) {
        name = e.value("name");
        if (!name.truthy()) name = e.value("tag");
    } else if (initinfo) {
        name = initinfo->value("name");
    } else {
        name = e.value("tag");
    }

    // The name stands as uid unless the init information has an id whose attributes hold a "name".
    // A break anywhere along that path leaves the name in place without an error.
    Value uid = name;
    if (initinfo)
        if (const Elt* id = optional_child(*initinfo, "id"); id && id->has_field("attrs")) {
            const Value attrs = id->value("attrs");
            if (attrs.is_struct())
                if (const Value* n = attrs.as_struct().find("name")) uid = *n;
        }

    const Value extra = e.has_field("extra") ? e.value("extra") : Value();
    // This points into `extra`, which therefore has to stay a local that lives as long as the
    // pointer is used.
    const Value* extra_description = extra.is_struct() ? extra.as_struct().find("description") : nullptr;

    // Presence decides, not content: an empty description in "extra" still hides the one in the
    // init information, and that one hides the element's own.
    Value description;
    if (extra_description)
        description = *extra_description;
    else if (initinfo && initinfo->has_field("description"))
        description = initinfo->value("description");
    else
        description = e.value("description");

    // An xref of the element's own counts if it has a "file" field. Otherwise the init information
    // must supply one: a nil xref there, or no init information at all, is an error.
    Value path;
    if (const Elt* xref = optional_child(e, "xref"); xref && xref->has_field("file"))
        path = xref->value("file");
    else if (initinfo)
        path = child(*initinfo, "xref", "file").value("file");
    else
        throw rpc::AttributeError("'" + e._get_type_as_str() + "' object has no attribute 'xref'");

    // Without a module in "extra" the reader gets an empty string, not null.
    Value module("");
    if (extra.is_struct())
        if (const Value* m = extra.as_struct().find("module")) module = *m;

    const Value result = result_value(e);

    Array sections;
    if (const ElementList* source = sections_of(e))
        for (const Elt* s : by_start_time(*source)) {
            Array steps;
            // Depth starts at 1 because the section is the level above. Sections are put in order
            // of start time, but steps stay in the order of their list.
            for (const auto& st : s->list("trialstrides")) steps.push_back(step_record(*st, 1));
            sections.push_back(Struct{{"name", s->value("name")}, {"result", result_value(*s)}, {"steps", steps}});
        }

    return Struct{{"uid", uid},     {"name", name},     {"description", description}, {"path", path},
                  {"module", module}, {"result", result}, {"sections", std::move(sections)}};
}

namespace {

// The list returned is the tree's own, not a copy. A report without a suite or a batch run is an
// error here, not an empty list.
const ElementList& testscripts_of(const LumoReport& root) {
    const TestSuite* suite = root.testsuite();
    if (!suite) throw rpc::AttributeError("'NoneType' object has no attribute 'batchrun'");
    return child(*suite, "batchrun", "testscripts").list("testscripts");
}

Value taskid_of(const Elt& script) { return child(script, "initinfo", "taskid").value("taskid"); }

// The member name a task id gets in a reply next to "order".
const std::string& member_name(const Value& taskid) {
    // The task id becomes a member name of the reply, hence the demand for text. The reference
    // returned leads into `taskid`, so callers keep that value in a local while they use the key.
    if (!taskid.is_string())
        throw rpc::TypeError("dictionary key must be string, not " + rpc::bare_type_name(taskid.kind()));
    if (taskid.as_string() == "order")
        throw rpc::ValueError("task id 'order' collides with the list of task ids in the reply");
    return taskid.as_string();
}

}  // namespace

// The reply holds "order" plus one member per task id: scripts "T1" and "T2" give "order" with
// both ids in run order, "T1" with its records and "T2" with its own. Records follow the container
// order, and those of subtests come right after their testcase.
rpc::Value LumoRunner::get_summary_test(const rpc::Value&) {
    Array order;
    // Gathered apart from the reply because "order" is complete only once all scripts have been
    // walked, and it goes in first.
    Struct members;
    for (const auto& script : testscripts_of(*_lumoreport)) {
        const Value taskid = taskid_of(*script);
        // Checked before the records of this script are built; an unusable task id fails the whole
        // request.
        const std::string& key = member_name(taskid);
        order.push_back(taskid);
        Array records;
        for (const char* container : kAllContainers)
            for (const auto& item : script->list(container)) {
                records.push_back(_summary_information(*item));
                const ElementList* subtests = optional_list(*item, "subtests");
                if (!subtests) continue;
                // A subtest that cannot be described ends the subtests of its
                // testcase; the records made so far stay. Any other failure
                // (a failed allocation) ends the request: a reply is never
                // short of records for it.
                try {
                    for (const auto& sub : *subtests) {
                        Struct rec = _summary_information(*sub);
                        // Read inside the try, so a testcase without init information loses its
                        // subtests but keeps its own record. The prefix comes from the init
                        // information and may differ from the name in that record. "login" and
                        // "retry" give "login.retry".
                        const Value prefix = child(*item, "initinfo", "name").value("name");
                        rec.set("name", text_of(prefix, "name") + "." + text_of(rec.get("name"), "name"));
                        // Added after the name has been joined, so a failure above leaves no
                        // half-finished record in the list.
                        records.push_back(std::move(rec));
                    }
                } catch (const rpc::PyError&) {
                }
            }
        members.set(key, std::move(records));
    }
    Struct reply{{"order", std::move(order)}};
    for (auto&& [k, v] : members) reply.set(k, std::move(v));
    return reply;
}

// Works in two passes: the first collects the records of each script by task id, the second turns
// them into short name and result pairs and picks the script's path. "commonSetup" and
// "commonCleanup" are single structs in the reply, "testcases" is a list.
rpc::Value LumoRunner::get_rerun_info(const rpc::Value&) {
    struct Collected {
        // These hold one record each, so if a container has several items the last one stays.
        // Empty means that the script had none.
        std::optional<Struct> setup, cleanup;
        std::vector<Struct> tests;
    };
    // The map has no order to rely on; this list drives the second pass.
    std::vector<std::string> order;
    Array order_values;
    std::unordered_map<std::string, Collected, rpc::KeyedHash> collected;  // keyed by task ids sent
    for (const auto& script : testscripts_of(*_lumoreport)) {
        const Value taskid = taskid_of(*script);
        const std::string& key = member_name(taskid);
        order.push_back(key);
        order_values.push_back(taskid);
        Collected entry;
        for (const char* container : kAllContainers)
            for (const auto& item : script->list(container)) {
                Struct rec = _summary_information(*item);
                // What is neither setup nor cleanup lands in `tests`, so the items of commonVerify
                // and commonModify are answered among the testcases.
                if (std::string_view(container) == "commonSetup")
                    entry.setup = std::move(rec);
                else if (std::string_view(container) == "commonCleanup")
                    entry.cleanup = std::move(rec);
                else
                    entry.tests.push_back(std::move(rec));
            }
        // When two scripts share a task id the later one replaces the earlier, while the id stands
        // twice in "order".
        collected[key] = std::move(entry);
    }

    Struct reply{{"order", std::move(order_values)}};
    for (const std::string& key : order) {
        // Read without moving anything out, because an id that stands twice in `order` comes by
        // here twice and must give the same answer.
        const Collected& c = collected.at(key);
        Value testscript;
        // The first path that is not empty wins, offered in the order setup, cleanup, tests. If
        // all are empty, the last one offered remains.
        auto offer = [&](const Struct& rec) {
            if (!testscript.truthy()) testscript = rec.get("path");
        };
        // A script without a setup or cleanup section answers with an empty struct for it, not
        // with null.
        Struct setup, cleanup;
        Array tests;
        if (c.setup) {
            // The name is a fixed word here and the section's own name is not sent; testcases
            // below do send theirs.
            setup = Struct{{"name", "common_setup"}, {"result", upper(c.setup->get("result"))}};
            offer(*c.setup);
        }
        if (c.cleanup) {
            cleanup = Struct{{"name", "common_cleanup"}, {"result", upper(c.cleanup->get("result"))}};
            offer(*c.cleanup);
        }
        for (const Struct& rec : c.tests) {
            tests.push_back(Struct{{"name", rec.get("name")}, {"result", upper(rec.get("result"))}});
            offer(rec);
        }
        reply.set(key, Struct{{"commonSetup", std::move(setup)},
                              {"testcases", std::move(tests)},
                              {"commonCleanup", std::move(cleanup)},
                              {"testscript", testscript}});
    }
    return reply;
}

// ---- summary counters ---------------------------------------------------------------

namespace {

// The counters of a context that carries a summary; nullptr otherwise.
const Summary* summary_of(const Elt* ctx) {
    // No context, no "summary" field, a field that holds no element, a nil element and an element
    // of another class all end as nullptr, so callers have one case to handle.
    if (!ctx || !ctx->has_field("summary")) return nullptr;
    const FieldValue* f = ctx->find_field("summary");
    if (!f || !std::holds_alternative<ElementPtr>(*f)) return nullptr;
    return dynamic_cast<const Summary*>(std::get<ElementPtr>(*f).get());
}

}  // namespace

rpc::Value LumoRunner::get_summary(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost}, false, kwargs);
    const Elt* cur = _get_current_context(need_key(kwargs, "clienthost"), need_key(kwargs, "pid"));
    if (const Summary* s = summary_of(cur)) return s->counters();
    // Without a summary the caller gets the counters of a newly made ResultCounter, so the answer
    // has the shape of counters either way.
    return halq::results::ResultCounter().to_dict();
}

rpc::Value LumoRunner::get_summary_detail(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost}, false, kwargs);
    const Elt* cur = _get_current_context(need_key(kwargs, "clienthost"), need_key(kwargs, "pid"));
    if (const Summary* s = summary_of(cur)) return s->counters();
    // Differs from get_summary in this case alone: an empty value tells the caller that the
    // context has no summary, which fresh counters would hide.
    return {};
}

// ---- script and diagnostics reports --------------------------------------------------

namespace {

// The log file of an item or section: its init information's, else its own.
const Elt* window_of(const Elt& e) {
    // Init information without a log file does not end the search; the element's own log file is
    // tried next.
    if (const Elt* init = optional_child(e, "initinfo"))
        if (const Elt* lf = optional_child(*init, "logfile")) return lf;
    return optional_child(e, "logfile");
}

// Adds the place of an element's output in its log: file name, begin and size. An element without
// a log file leaves `out` as it was, so readers must expect these members to be missing.
void add_window(Struct& out, const Elt& e) {
    const Elt* lf = window_of(e);
    if (!lf) return;
    const Value attrs = lf->value("attrs");
    if (!attrs.is_struct()) throw rpc::TypeError("log file attributes must be a dict, not " +
                                                 rpc::bare_type_name(attrs.kind()));
    // The directory is cut off and the bare file name is sent.
    const std::string name = base_name(text_of(lf->value("filepath"), "log file path"));
    // All three values are read before the first is set, so `out` gets the whole window or nothing
    // of it.
    const Value begin = need_key(attrs.as_struct(), "begin");
    const Value size = need_key(attrs.as_struct(), "size");
    out.set("logfile", name);
    out.set("begin", begin);
    out.set("size", size);
}

// The items whose sections a report lists: a testcase's sections, a common
// section's shared subsections.
const ElementList* report_sections(const Elt& item) {
    // The presence of the field decides here, without the test for a list that optional_list
    // makes.
    if (item.has_field("sections")) return &item.list("sections");
    if (item.has_field("sharedsubparts")) return &item.list("sharedsubparts");
    return nullptr;
}

// Step trees of the two reports: a list at the top, and below it either a
// non-empty list or an empty struct.
Array script_steps(const Elt& holder, int depth) {
    check_depth(depth);
    Array out;
    for (const auto& st : holder.list("trialstrides")) {
        // Step "a" with one child "b" has an array with "b" under "steps", and "b" has an empty
        // struct there. Readers have to accept both shapes.
        Value below = st->list("trialstrides").empty() ? Value(Struct{}) : Value(script_steps(*st, depth + 1));
        out.push_back(Struct{{"name", st->value("name")}, {"result", upper(result_value(*st))}, {"steps", below}});
    }
    return out;
}

// The same walk as script_steps with times and diags added. It asks more of the tree: a step whose
// run information is nil fails the whole report.
Array diagnostic_steps(const Elt& holder, int depth) {
    check_depth(depth);
    Array out;
    for (const auto& st : holder.list("trialstrides")) {
        Value below = st->list("trialstrides").empty() ? Value(Struct{}) : Value(diagnostic_steps(*st, depth + 1));
        out.push_back(Struct{{"name", st->value("name")},
                             {"result", upper(result_value(*st))},
                             {"starttime", datetime_text(st->value("starttime"))},
                             {"stoptime", datetime_text(st->value("stoptime"))},
                             {"diags", seq_items(child(*st, "runinfo", "diags"), "diags")},
                             {"steps", below}});
    }
    return out;
}

}  // namespace

rpc::Value LumoRunner::generate_script_report(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost}, false, kwargs);
    const Elt* cur = _get_current_context(need_key(kwargs, "clienthost"), need_key(kwargs, "pid"));
    const auto* batchrun = dynamic_cast<const BatchRun*>(cur);
    // Outside a batch run the answer is empty; the diagnostics report, in contrast, passes a wrong
    // context to the invalid-request handler.
    if (!batchrun) return {};

    Array scripts;
    for (const auto& script : batchrun->testscripts()) {
        Value name = child(child(*script, "initinfo", "script"), "script", "name").value("name");
        Array tests;
        for (const char* container : kRunContainers)
            for (const auto& item : script->list(container)) {
                // A script without a name takes it from its items: "/a/job.py" gives "job". Once a
                // name is found, later paths are not read; until then an item's path must be text.
                // A script without items keeps the empty name.
                if (!name.truthy()) name = cut_extension(base_name(text_of(item->value("path"), "path")));
                Struct test{{"name", item->value("name")}, {"result", upper(result_value(*item))}};
                Array sections;
                if (const ElementList* list = report_sections(*item))
                    for (const auto& s : *list) {
                        Struct sec{{"name", s->value("name")},
                                   {"result", upper(result_value(*s))},
                                   {"steps", script_steps(*s, 1)}};
                        add_window(sec, *s);
                        sections.push_back(std::move(sec));
                    }
                // Set even when the item has neither kind of section, so "sections" is present as
                // an empty array.
                test.set("sections", std::move(sections));
                add_window(test, *item);
                tests.push_back(std::move(test));
            }
        scripts.push_back(Struct{{"name", name}, {"testcases", std::move(tests)}});
    }
    return Struct{{"batchrun", std::move(scripts)}};
}

rpc::Value LumoRunner::generate_diagnostics_report(const rpc::Struct& kwargs) {
    ParamGuard::validate({kPid, kHost}, false, kwargs);
    const Elt* cur = _get_current_context(need_key(kwargs, "clienthost"), need_key(kwargs, "pid"));
    const auto* suite = dynamic_cast<const TestSuite*>(cur);
    if (!suite) {
        PolicyArgs a;
        // A caller without any context is passed on as an empty reference, so `cur` is not
        // dereferenced when it is null.
        a.cur_ctx = cur ? CtxRef(cur) : CtxRef();
        a.operation = Value(" generate diagnostics report ");
        a.clienthost = need_key(kwargs, "clienthost");
        a.pid = need_key(kwargs, "pid");
        return _handle_invalid_request("invalid_operation", a);
    }
    // Tested before the init information is read: a suite that has no batch run yet answers empty
    // even if its init information is nil.
    const Elt* batchrun = optional_child(*suite, "batchrun");
    if (!batchrun) return {};

    const Elt& init = child(*suite, "initinfo", "name");
    const Struct suite_struct{{"name", init.value("name")},
                              {"params", child(init, "params", "cli").value("cli")},
                              {"testbed", init.value("testbed")},
                              {"release", init.value("release")},
                              {"image", init.value("image")}};

    Array scripts;
    for (const auto& script : batchrun->list("testscripts")) {
        const Elt& sinit = child(*script, "initinfo", "script");
        const Elt& record = child(sinit, "script", "name");
        Value name = record.value("name");
        Value path = record.value("path");
        // Name and path stay null until the items have been walked, since an item may still supply
        // them; both are set after the loop.
        Struct out{{"name", Value()},
                   {"path", Value()},
                   {"version", record.value("version")},
                   {"pargs", sinit.value("pargs")},
                   {"logfile", child(sinit, "logfile", "filepath").value("filepath")}};
        Array cases;
        for (const char* container : kRunContainers)
            for (const auto& item : script->list(container)) {
                // Name and path are replaced together, so they describe the same file; a path from
                // the script record is given up when its name is empty. Items with no path or an
                // empty one are passed over, and the first usable one settles it.
                if (!name.truthy() && item->has_field("path")) {
                    const Value item_path = item->value("path");
                    if (item_path.truthy()) {
                        name = cut_extension(base_name(text_of(item_path, "path")));
                        path = item_path;
                    }
                }
                // The description must be text: a null one ends the request at this point and is
                // not sent as empty.
                Struct c{{"name", item->value("name")},
                         {"tag", item->value("tag")},
                         {"description", strip(text_of(item->value("description"), "description"))},
                         {"result", upper(result_value(*item))},
                         {"starttime", datetime_text(item->value("starttime"))},
                         {"stoptime", datetime_text(item->value("stoptime"))}};
                const ElementList* list = nullptr;
                // Having "sections" is what marks an item as one with versions and an id. Those
                // members are left out for common sections, so readers cannot count on them in all
                // entries.
                if (item->has_field("sections")) {
                    list = &item->list("sections");
                    const Elt& tinit = child(*item, "initinfo", "swversion");
                    for (const char* v : {"swversion", "hwversion", "fwversion", "tstversion"})
                        c.set(v, tinit.value(v));
                    const Value attrs = child(tinit, "id", "attrs").value("attrs");
                    if (!attrs.is_struct())
                        throw rpc::TypeError("id attributes must be a dict, not " + rpc::bare_type_name(attrs.kind()));
                    c.set("id", need_key(attrs.as_struct(), "name"));
                } else {
                    list = &item->list("sharedsubparts");
                }
                Array sections;
                // Sections go out in the order of their list; the sorting by start time belongs to
                // the summary records alone.
                for (const auto& s : *list) {
                    // Diags, comments, errors and pauses all come from this one record, so a
                    // section with nil run information fails the report.
                    const Elt& run = child(*s, "runinfo", "diags");
                    Array errors;
                    // Errors are sent whole, with the fields they happen to have, whereas pauses
                    // below are cut down to two named fields.
                    for (const auto& err : run.list("errors")) errors.push_back(element_value(*err));
                    Array pauses;
                    for (const auto& p : run.list("pauses"))
                        pauses.push_back(Struct{{"condition", p->value("condition")}, {"pausefile", p->value("pausefile")}});
                    sections.push_back(Struct{{"name", s->value("name")},
                                              {"result", upper(result_value(*s))},
                                              {"diags", seq_items(run, "diags")},
                                              {"comments", seq_items(run, "comments")},
                                              {"errors", std::move(errors)},
                                              {"steps", diagnostic_steps(*s, 1)},
                                              {"pauses", std::move(pauses)}});
                }
                c.set("sections", std::move(sections));
                cases.push_back(std::move(c));
            }
        // Replaces the nulls set above, now that no further item can change the two values.
        out.set("name", name);
        out.set("path", path);
        out.set("testcases", std::move(cases));
        scripts.push_back(std::move(out));
    }
    return Struct{{"suite", suite_struct}, {"batchrun", std::move(scripts)}};
}

}  // namespace halq::lumoreport
