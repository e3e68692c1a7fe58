#pragma once

#include <cstdint>

namespace support {

// The highest soft limit asked for by default: room for tens of thousands of
// controllers, while code that walks every possible descriptor stays quick.
inline constexpr std::uint64_t most_descriptors = 65536;

// Raises the process's soft limit of open descriptors towards its hard limit,
// up to `most`. Every controller client keeps its connection open
// between calls, so a site of a thousand controllers outgrows the soft limit
// of 1024 that most systems start a process with. Nothing here waits on
// descriptors with select(), which that soft limit protects.
//
// Returns the soft limit in force afterwards (0 when it cannot be read). A
// system that refuses the change keeps the limit it had.
std::uint64_t raise_descriptor_limit(std::uint64_t most = most_descriptors);

}  // namespace support
