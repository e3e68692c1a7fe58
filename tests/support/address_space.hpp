#pragma once

#include <cstddef>

namespace testing_support {

// Caps the address space of this process at what it maps now plus
// `headroom` bytes, so that reserving more memory than that fails at once
// instead of passing unnoticed. For the child of a death test: the cap stays
// until the process ends.
void cap_address_space(std::size_t headroom);

}  // namespace testing_support
