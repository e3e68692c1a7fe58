#include "support/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace support {

std::uint64_t raise_descriptor_limit(std::uint64_t most) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, most);
    if (limit.rlim_cur >= wanted) return limit.rlim_cur;
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    // A service manager's system call filter may refuse: the unit then sets the limit.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
    return wanted;
}

}  // namespace support
