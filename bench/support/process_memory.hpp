#pragma once

#include <cstddef>
#include <string_view>

// The memory of the benchmark's own process, as the benchmarks measure it.
namespace bench {

// A /proc/self/status line such as "VmHWM:  123456 kB", in bytes; 0 without one.
std::size_t status_bytes(std::string_view field);

// The bytes the heap hands out now (small blocks and mapped ones): unlike the
// resident size, it drops when a stage frees what it used, so its change
// over a stage is what the stage keeps.
std::size_t heap_bytes();

// Starts the peak anew from the current resident size, after the heap gave
// back what it could; false where the kernel does not allow it.
bool reset_peak_memory();

}  // namespace bench
