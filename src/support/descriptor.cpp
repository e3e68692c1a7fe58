/*
 * Closes the held descriptor on destruction; a negative value is skipped.
 */
#include "support/descriptor.hpp"

#include <unistd.h>

namespace support {

Descriptor::~Descriptor() {
    if (_fd >= 0) ::close(_fd);
}

}  // namespace support
