/*
 * Raises the soft limit of open descriptors and keeps the limit first read for started programs.
 */
#include "rpc/fdlimit.h"

namespace rpc {

namespace {
bool saved = false;
rlimit original{};
}  // namespace

void raise_descriptor_limit() noexcept {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    if (!saved) {
        // Kept on the first call alone: a later one would read the raised limit.
        original = lim;
        saved = true;
    }
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

rlimit inherited_descriptor_limit() noexcept {
    if (saved) return original;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    return lim;
}

}  // namespace rpc
