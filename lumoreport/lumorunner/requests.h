// Small pieces the server's operation files share: the client identity rules
// every request is checked against, and reading a key of a request.
#pragma once

#include <string>
#include <string_view>

#include "lumoreport/lumorunner/lumorunner.h"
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
