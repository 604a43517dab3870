#include "config/descriptor_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace descriptor_limits {

namespace {
std::uint64_t Capped(rlim_t value) {
    if (value == RLIM_INFINITY) return Descriptor_Ceiling;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(value), Descriptor_Ceiling);
}
}  // namespace

TLimits Current() {
    rlimit limit{};
    // getrlimit cannot fail for this resource; should it, the old select
    // set's size is a safe guess.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return TLimits{1024, 1024};
    return TLimits{Capped(limit.rlim_cur), Capped(limit.rlim_max)};
}

}  // namespace descriptor_limits
