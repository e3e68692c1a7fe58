/*
 * Escapes text byte by byte, copying printable and non-ASCII bytes unchanged.
 */
#include "support/control_characters.hpp"

#include <fmt/format.h>

namespace support {

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and fail the 0x20
        // comparison.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out.push_back(c);
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\x{:02x}", byte);
        }
    }
    return out;
}

}  // namespace support
