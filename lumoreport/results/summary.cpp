/*
 * Keeps each tally in two layers: the number in the inherited ResultCounter and, in held_, a text
 * or boolean exactly as a client sent it. set_args fills both, count advances the number and drops
 * the held form, and counter_value prefers the held form when reading. The two writers list the
 * counters with the total and success rate, each in its own order and under its own names.
 */
#include "lumoreport/results/summary.h"

#include <limits>

#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"

namespace halq::lumoreport {

namespace {

using halq::results::ResultCounter;

// Built once, on the first call. Text is admitted by type here; whether it holds a usable number
// is decided later in set_args.
const ArgsDef& summary_rules() {
    static const ArgsDef rules = [] {
        ArgsDef r;
        for (const char* n : {"aborted", "passed", "passx", "failed", "blocked", "skipped", "errored",
                              "never_ran", "unknown"})
            r.emplace_back(n, 0, TypeEntry{ArgType::Str, ArgType::Int});
        return r;
    }();
    return rules;
}

// The largest counter a client may set: nine of them, and every result still
// to come, add up without overflow.
constexpr std::int64_t kMaxCounter = std::numeric_limits<std::int64_t>::max() / 16;

// Child names of the results-details form, paired with the counter they show.
constexpr std::pair<const char*, const char*> kDetailsForm[] = {
    {"abort", "aborted"}, {"pass", "passed"},   {"passx", "passx"},         {"fail", "failed"},
    {"block", "blocked"}, {"skip", "skipped"},  {"error", "errored"},       {"never_ran", "never_ran"},
    {"unknown", "unknown"}, {"total", "total"}, {"success_rate", "success_rate"}};

constexpr const char* kSummaryForm[] = {"aborted", "passed",    "passx", "failed",      "blocked", "skipped",
                                        "errored", "unknown", "never_ran", "total", "success_rate"};

}  // namespace

Summary::Summary() { set_value("tag", "summary"); }

// The position doubles as the slot in held_, so the nine names in COUNTERS and the size of held_
// must stay in step. Derived names such as "total" give -1.
int Summary::index_of(std::string_view name) {
    for (int i = 0; i < 9; ++i)
        if (name == ResultCounter::COUNTERS[i]) return i;
    return -1;
}

void Summary::set_args(const rpc::Struct& kw) {
    // Every counter is read as a number later (counting on, totals, success
    // rate): each one sent must be a whole number from 0, or a text of one.
    ParamGuard::validate_given(summary_rules(), kw);
    // All numbers are parsed into this buffer before the second loop stores any, because parsing
    // can throw. The unchecked index relies on each rule name also being in COUNTERS.
    std::array<std::optional<std::int64_t>, 9> numbers;
    for (const auto& rule : summary_rules())
        if (const rpc::Value* v = kw.find(rule.name))
            numbers[index_of(rule.name)] = ParamGuard::whole_number(*v, rule.name, 0, kMaxCounter);
    for (const auto& rule : summary_rules()) {
        const int i = index_of(rule.name);
        if (!numbers[i]) continue;
        const rpc::Value& v = kw.get(rule.name);
        *counter(rule.name) = *numbers[i];
        // A sent 7 clears the held form; a sent "7" sets the number to 7 and keeps the text for
        // reading back.
        if (v.is_int()) held_[i].reset();
        else held_[i] = v;  // a text or a boolean kept as sent
    }
}

bool Summary::count(std::string_view word) {
    const int i = index_of(word);
    if (i < 0) return false;
    *counter(word) += 1;
    // The held text is out of date once the number moves: after "7", one more result must read as
    // 8.
    held_[i].reset();
    return true;
}

rpc::Value Summary::counter_value(std::string_view name) const {
    const int i = index_of(name);
    // Must not return, since the next line would index held_ with -1.
    if (i < 0) no_attribute(name);
    if (held_[i]) return *held_[i];
    return rpc::Value(static_cast<long long>(*counter(name)));
}

rpc::Struct Summary::counters() const {
    rpc::Struct out;
    for (const char* n : ResultCounter::COUNTERS) out.set(n, counter_value(n));
    return out;
}

std::optional<rpc::Value> Summary::computed_field(std::string_view name) const {
    if (index_of(name) >= 0) return counter_value(name);
    if (name == "total") return rpc::Value(static_cast<long long>(total()));
    if (name == "success_rate") return rpc::Value(success_rate());
    return std::nullopt;
}

void Summary::generate(XmlSink& out) const {
    out.open(get_tag().c_str());
    for (const auto& [k, v] : get_unicode_attrs()) out.attribute(k.c_str(), v.c_str());
    const std::string fmt = date_format();
    for (const auto& [child, field] : kDetailsForm) {
        const std::string text = simple_text(value(field), fmt);
        out.open(child);
        // An empty text leaves the child element in place but without content.
        if (!text.empty()) out.text(text.c_str());
        out.close();
    }
    out.close();
}

void Summary::generate_resultsonly_dom(pugi::xml_node parent) const {
    for (const char* name : kSummaryForm) generate_simple_elt_dom(parent, name);
}

}  // namespace halq::lumoreport
