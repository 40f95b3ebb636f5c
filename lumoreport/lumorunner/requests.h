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
    if (!v) throw rpc::KeyError(rpc::quote(std::string(key)));
    return *v;
}

// Python's truth value of a request value.
inline bool truthy(const rpc::Value& v) { return v.truthy(); }

}  // namespace halq::lumoreport::requests
