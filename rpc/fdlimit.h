// The process's limit of open descriptors: raised once when a server starts
// (many connections), and given back as it was to the programs it starts.
#pragma once

#include <sys/resource.h>

namespace rpc {

// Raises the soft limit of open descriptors to the hard one. The first call
// remembers the limit as it was; later calls only raise again.
void raise_descriptor_limit() noexcept;

// The limit the process had before raise_descriptor_limit() first ran (the
// current one when it never ran): what a started program is given.
rlimit inherited_descriptor_limit() noexcept;

}  // namespace rpc
