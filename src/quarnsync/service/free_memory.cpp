#include "quarnsync/service/free_memory.hpp"

// Tells whether the C library is glibc, whose heap gives back what lies
// between the pieces in use only when asked.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quarnsync {

void give_back_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace quarnsync
