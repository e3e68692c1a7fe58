// The command line: the input is the argument list, words separated by NUL
// bytes. A rejection is a CommandLineError; the help and the settings read
// back consistently; the version is asked for only by a word that can be
// --version (or an abbreviation of it); nothing ever prompts.
#include "quarnsync/service/command_line.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

// Stands in for the terminal: the target must never wait for a typed password.
std::string typed_password() { return "typed"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }

    try {
        const auto parsed = quarnsync::parse_command_line(args, "quarnsync", typed_password);
        if (const auto* help = std::get_if<quarnsync::HelpRequested>(&parsed)) {
            if (!help->text.starts_with(quarnsync::usage("quarnsync"))) std::abort();
            return 0;
        }
        if (std::holds_alternative<quarnsync::VersionRequested>(parsed)) {
            const bool asked = std::any_of(args.begin(), args.end(), [](const std::string& word) {
                return word.size() > 2 && std::string_view("--version").starts_with(word.substr(0, word.find('=')));
            });
            if (!asked) std::abort();
            return 0;
        }
        const auto& settings = std::get<quarnsync::CommandLineSettings>(parsed);
        const std::string address = quarnsync::apply_host_rule(settings.host);
        // The rule is idempotent: an address it made has a colon.
        if (quarnsync::apply_host_rule(address) != address) std::abort();
    } catch (const quarnsync::CommandLineError&) {
    }
    return 0;
}
