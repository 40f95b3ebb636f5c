// Small pieces the server's operation files share: the client identity rules
// every request is checked against, reading a key of a request, and calling
// a published operation from another one.
#pragma once

#include <string>
#include <string_view>

#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/toplevel/decorators.h"
#include "lumoreport/utils/paramguard.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"
#include "rpc/value.h"

namespace halq::lumoreport {
class Result;
class Summary;
}  // namespace halq::lumoreport

namespace halq::lumoreport::requests {

using Req = rpc::Struct;
using Elt = LumoReportElement;

// The caller's identity: both mandatory texts.
inline const ArgRule kPid{"pid", 1, ArgType::Str};
inline const ArgRule kHost{"clienthost", 1, ArgType::Str};

// An element as a context reference; nothing for nullptr.
inline CtxRef ref(const Elt* e) { return e ? CtxRef(e) : CtxRef(); }

// A value the operation reads by key; a missing key is the caller's mistake
// (KeyError). A copy: the request may change (defaults, lower-casing) after it
// is read.
inline rpc::Value need_key(const Req& req, std::string_view key) {
    const rpc::Value* v = req.find(key);
    if (!v) throw rpc::KeyError(std::string(key));
    return *v;
}

// The published operation `name` of the server object (published());
// AttributeError when there is none.
const rpc::Operation& published_op(LumoRunner& r, std::string_view name);

// Runs `work` as a call of the published operation `op` with `params` (the
// call's values, or the one request struct) runs: traced when the operation
// is. A client's call (the dispatcher's tracer) and an operation's call of
// another one both run through here, so both write the same lines.
template <class Params, class Work>
rpc::Value run_as_call(LumoRunner& r, const rpc::Operation& op, const Params& params, Work&& work) {
    if (!op.traced) return work();
    return log_it(op.name, call_args_text(r.server_text(), params), std::string(no_named_args), work);
}

// Calls the published operation `name` with one request struct as a client's
// call of it runs (without the count of values: there is one).
rpc::Value call_published(LumoRunner& r, std::string_view name, rpc::Struct request);

// Python's truth value of a request value.
inline bool truthy(const rpc::Value& v) { return v.truthy(); }

// What recording one result changes, worked out before anything changes:
// every check that can refuse the result runs while the plan is made, so
// committing it cannot fail. A stop makes its plan first and commits it only
// once the stop itself has been carried out.
struct ResultPlan {
    Result* own = nullptr;  // the context's Result that takes the values; none: nothing stored
    rpc::Struct values;     // what it takes (the word lower-cased where recorded)
    // The counter of `word` goes up in both summaries, or in neither.
    Summary* script = nullptr;
    Summary* suite = nullptr;
    std::string_view word;

    void commit() const;
};

// The plan of set_result for a request: the result stored in the caller's
// current context and counted by the counting rule. Throws what set_result
// answers; changes nothing.
ResultPlan plan_result(LumoRunner& r, const Req& request);
// The plan of a result a context keeps as sent and never counts (a step's).
ResultPlan plan_own_result(Elt& ctx, const rpc::Value& result);

}  // namespace halq::lumoreport::requests
