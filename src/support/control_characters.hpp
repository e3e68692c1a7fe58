#pragma once

#include <string>
#include <string_view>

namespace support {

// `text` with every control character (below 0x20, and DEL) written as an
// escape: "\n", "\r" and "\t" for those three, "\x" and two lowercase hex
// digits for the others ("\x1b"). Nothing else changes, backslashes included.
// Text from outside goes through it before it becomes part of a line of
// output, so that it can neither end that line nor start one of its own.
std::string escape_control_characters(std::string_view text);

}  // namespace support
