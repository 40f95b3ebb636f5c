// Checks shared by the elements of this folder. Their set_args change nothing
// unless the whole request can be applied: every nested struct is first
// applied to a scratch element of the same class, and only when all of them
// pass is anything stored.
#pragma once

#include <string_view>

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport::argcheck {

// The struct a nested element receives from kw[key] (the key must be
// present); TypeError for anything else, nil included.
inline const rpc::Struct& nested(const rpc::Struct& kw, std::string_view key) {
    return struct_arg(kw.get(key), key);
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
