/*
 * Decides whether standard error is the stream that JOURNAL_STREAM names, by parsing the
 * variable's two numbers and comparing them with what fstat reports. A missing or malformed
 * variable, or a failed fstat, gives false.
 */
#include "quarnsync/service/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>
#include <system_error>

namespace quarnsync {

namespace {

std::optional<unsigned long long> whole_number(std::string_view text) {
    unsigned long long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars stops at the first character it cannot use, so the end is compared too: "12x" is
    // refused, as are an empty text and a number too large for the type.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

}  // namespace

bool standard_error_is_journal(const Environment& environment) {
    const std::optional<std::string> stream = environment("JOURNAL_STREAM");
    if (!stream) return false;
    const std::size_t colon = stream->find(':');
    if (colon == std::string::npos) return false;
    const auto device = whole_number(std::string_view(*stream).substr(0, colon));
    const auto inode = whole_number(std::string_view(*stream).substr(colon + 1));
    if (!device || !inode) return false;

    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0) return false;
    return static_cast<unsigned long long>(status.st_dev) == *device &&
           static_cast<unsigned long long>(status.st_ino) == *inode;
}

}  // namespace quarnsync
