#pragma once

#include "quarnsync/service/log.hpp"

#include <boost/program_options/value_semantic.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quarnsync {

// What the command line says; read once at start.
struct CommandLineSettings {
    std::string user = "rpc";
    // Absent when -p/--password was not given; a typed password when it stood
    // without a value; may be empty.
    std::optional<std::string> password;
    std::chrono::milliseconds delay{15000};
    // As given; the host rule turns it into the server address.
    std::string host = "http://127.0.0.1:8332";
    std::optional<std::string> name;
    bool keep_inexistent_authpoints = false;
    bool keep_default_authpoint = false;
    std::chrono::seconds client_timeout{3600};
    // Controller calls in flight at once; 1 delivers one after another.
    std::size_t parallel_deliveries = 1;
    log::Level log_level = log::Level::WARNING;
    // --check: look at the site and the controller hosts, deliver nothing.
    bool check = false;
};

// -h/--help was given: `text` goes to standard output and the process ends with 0.
struct HelpRequested {
    std::string text;
};

// --version was given: the program's name and version go to standard output
// and the process ends with 0.
struct VersionRequested {};

// The parser rejected the command line; the text says why.
class CommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Asks for the password when -p stands without a value.
using PasswordPrompt = std::function<std::string()>;

// Handler of the password option: takes the option's value when it has one and
// asks `prompt` for it when it has none (last word, or followed by another option).
class AskPasswordAction : public boost::program_options::value_semantic {
public:
    explicit AskPasswordAction(PasswordPrompt prompt);

    std::string name() const override;
    unsigned min_tokens() const override { return 0; }
    unsigned max_tokens() const override { return 1; }
    bool is_composing() const override { return false; }
    bool is_required() const override { return false; }
    void parse(boost::any& value_store, const std::vector<std::string>& new_tokens,
               bool utf8) const override;
    bool apply_default(boost::any&) const override { return false; }
    void notify(const boost::any&) const override {}

private:
    PasswordPrompt _prompt;
};

// Reads the arguments that follow the program name. Throws CommandLineError
// when they are rejected; a failing prompt's error passes through unchanged.
std::variant<CommandLineSettings, HelpRequested, VersionRequested> parse_command_line(
    const std::vector<std::string>& args, const std::string& program, const PasswordPrompt& prompt);

// The usage lines printed before a rejection's reason and at the top of the help.
std::string usage(const std::string& program);

// A server address without any colon gets the default port; anything with a
// colon (scheme, port, IPv6 address) is taken as it is.
std::string apply_host_rule(const std::string& host);

}  // namespace quarnsync
