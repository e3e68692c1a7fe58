/*
 * Reads how many pages the process has mapped, converts them to bytes and sets the soft
 * address-space limit to that size plus the headroom, throwing if the size cannot be read or a
 * limit call fails.
 */
#include "support/address_space.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testing_support {

void cap_address_space(std::size_t headroom) {
    // The first field of statm is the size of the address space in pages.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    if (!(statm >> pages)) throw std::runtime_error("cannot read the size of this process's address space");
    const std::size_t mapped = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) {
        throw std::runtime_error(fmt::format("getrlimit: {}", std::strerror(errno)));
    }
    // The hard limit goes back as it was read; a sum above it makes setrlimit fail.
    limit.rlim_cur = static_cast<rlim_t>(mapped + headroom);
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        throw std::runtime_error(fmt::format("setrlimit: {}", std::strerror(errno)));
    }
}

}  // namespace testing_support
