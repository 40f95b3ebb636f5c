// Checks shared by the elements of this folder. Their set_args change nothing
// unless the whole request can be applied: every nested struct is first
// applied to a scratch element of the same class, and only when all of them
// pass is anything stored.
#pragma once

#include <string>
#include <string_view>

#include "rpc/errors.h"
#include "rpc/pyfmt.h"
#include "rpc/value.h"

namespace halq::lumoreport::argcheck {

// The struct a nested element receives from kw[key] (the key must be
// present); TypeError for anything else, nil included.
inline const rpc::Struct& nested(const rpc::Struct& kw, std::string_view key) {
    const rpc::Value& v = kw.get(key);
    if (!v.is_struct())
        throw rpc::TypeError(std::string(key) + " must be a dict of named values, not " +
                             rpc::bare_type_name(v.kind()));
    return v.as_struct();
}

// Applies values to a fresh T, so that whatever T would refuse is refused
// before the real element changes.
template <class T>
void rehearse(const rpc::Struct& values) {
    T scratch;
    scratch.set_args(values);
}

// Rehearses kw[key] on a fresh T when the key is present.
template <class T>
void rehearse_key(const rpc::Struct& kw, std::string_view key) {
    if (kw.contains(key)) rehearse<T>(nested(kw, key));
}

}  // namespace halq::lumoreport::argcheck
