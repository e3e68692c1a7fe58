#include "quarnsync/command_line.hpp"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/variables_map.hpp>

#include <array>
#include <set>
#include <sstream>
#include <string_view>

namespace po = boost::program_options;

namespace quarnsync {

namespace {

constexpr std::string_view description = "Synchronize Vantic/Controller";
constexpr std::string_view default_port_suffix = ":8332";

// A type of its own lets the parser pick the validate() below, which is chosen by its unused
// pointer argument.
struct LevelChoice {
    log::Level level = log::Level::WARNING;
};

constexpr std::array<log::Level, 5> level_choices{log::Level::DEBUG, log::Level::INFO,
                                                   log::Level::WARNING, log::Level::ERROR,
                                                   log::Level::CRITICAL};

// Found by the option parser through argument-dependent lookup.
[[maybe_unused]] void validate(boost::any& store, const std::vector<std::string>& values, LevelChoice*,
                               int) {
    // Throws when the store already holds a value. Repeated options do not get that far, as
    // keep_last_occurrences() has dropped the earlier ones.
    po::validators::check_first_occurrence(store);
    const std::string& given = po::validators::get_single_string(values);
    for (const log::Level level : level_choices) {
        if (given == log::level_name(level)) {  // exact: "debug" is no level
            store = LevelChoice{level};
            return;
        }
    }
    // Only the value is known here; the option's name is added to the error on its way out of
    // po::store.
    po::error_with_option_name rejection(
        "invalid choice '%value%' for option '%canonical_option%' "
        "(choose from DEBUG, INFO, WARNING, ERROR, CRITICAL)");
    rejection.set_substitute("value", given);
    throw rejection;
}

po::options_description make_options(const PasswordPrompt& prompt) {
    po::options_description options("options", 100, 50);
    // clang-format off
    options.add_options()
        ("help,h", "show this help message and exit")
        ("user,u", po::value<std::string>()->value_name("USER")->default_value("rpc"), "")
        ("password,p", new AskPasswordAction(prompt), "")
        ("delay,d", po::value<long long>()->value_name("DELAY")->default_value(15000),
            "Set the needed idle time in milliseconds")
        ("host", po::value<std::string>()->value_name("HOST")->default_value("http://127.0.0.1:8332"), "")
        ("name", po::value<std::string>()->value_name("NAME"), "")
        ("keep-inexistent-authpoints", po::bool_switch(), "")
        ("keep-default-authpoint", po::bool_switch(), "")
        ("client-timeout", po::value<long long>()->value_name("CLIENT_TIMEOUT")->default_value(3600),
            "Set the timeout in seconds of a client connection")
        ("parallel-deliveries", po::value<long long>()->value_name("N")->default_value(1),
            "Deliver to up to N controllers at once, so that unreachable ones do not hold up the others")
        ("log,l", po::value<LevelChoice>()->value_name("{DEBUG,INFO,WARNING,ERROR,CRITICAL}")->default_value(LevelChoice{}, "WARNING"),
            "Set the logging level");
    // clang-format on
    return options;
}

// A repeated option counts with its last occurrence, as users expect when
// they append an override to a stored command line.
void keep_last_occurrences(std::vector<po::option>& parsed) {
    std::set<std::string> seen;
    std::vector<po::option> kept;
    // Seen from the end, the first sight of a key is its last occurrence: "-d 100 -u a -d 200"
    // keeps "-d 200" and "-u a". The parser has already put the long name in the key, so "-d" and
    // "--delay" count as one option.
    for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
        if (it->string_key.empty() || seen.insert(it->string_key).second) kept.push_back(*it);
    }
    // The kept options were collected backwards; this restores the order given.
    parsed.assign(kept.rbegin(), kept.rend());
}

// The option parser refuses "--name=" with nothing after the sign; an empty
// value given that way is as valid as `--name ""`, so it is split into two words.
std::vector<std::string> split_empty_assignments(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    bool options_ended = false;
    for (const std::string& arg : args) {
        // Words after "--" are plain arguments and must pass unchanged.
        if (arg == "--") options_ended = true;
        // The only equals sign must be the last character: "--name=" becomes "--name" and an empty
        // word, while "--name=a=" has a value and stays whole.
        if (!options_ended && arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' &&
            arg.find('=') == arg.size() - 1) {
            words.push_back(arg.substr(0, arg.size() - 1));
            words.emplace_back();
        } else {
            words.push_back(arg);
        }
    }
    return words;
}

// --parallel-deliveries came after --password: the prefixes the two share
// ("--p", "--pa") keep naming the password, as stored command lines expect.
std::vector<std::string> keep_password_prefixes(std::vector<std::string> words) {
    for (std::string& word : words) {
        if (word == "--") break;
        // Without a sign this is npos, and the name below is then the whole word. With one, the
        // value is kept: "--pa=x" becomes "--password=x".
        const std::size_t sign = word.find('=');
        const std::string_view name = std::string_view(word).substr(0, sign);
        // Longer prefixes such as "--pas" and "--par" fit one option each, so the parser resolves
        // them itself.
        if (name == "--p" || name == "--pa") {
            word = "--password" + (sign == std::string::npos ? std::string() : word.substr(sign));
        }
    }
    return words;
}

CommandLineSettings to_settings(const po::variables_map& values) {
    CommandLineSettings settings;
    settings.user = values["user"].as<std::string>();
    if (values.count("password")) settings.password = values["password"].as<std::string>();
    settings.delay = std::chrono::milliseconds(values["delay"].as<long long>());
    settings.host = values["host"].as<std::string>();
    if (values.count("name")) settings.name = values["name"].as<std::string>();
    settings.keep_inexistent_authpoints = values["keep-inexistent-authpoints"].as<bool>();
    settings.keep_default_authpoint = values["keep-default-authpoint"].as<bool>();
    settings.client_timeout = std::chrono::seconds(values["client-timeout"].as<long long>());
    const long long parallel_deliveries = values["parallel-deliveries"].as<long long>();
    if (parallel_deliveries < 1) {
        throw CommandLineError("argument --parallel-deliveries: must be at least 1");
    }
    settings.parallel_deliveries = static_cast<std::size_t>(parallel_deliveries);
    settings.log_level = values["log"].as<LevelChoice>().level;
    return settings;
}

}  // namespace

AskPasswordAction::AskPasswordAction(PasswordPrompt prompt) : _prompt(std::move(prompt)) {}

// Stands for the value in the help text; the brackets show that it may be left out.
std::string AskPasswordAction::name() const { return "[PASSWORD]"; }

// Runs during po::store. Only a missing value asks for the password: an empty word given as the
// value is taken as an empty password. What is stored must be a std::string, as to_settings()
// reads it as one.
void AskPasswordAction::parse(boost::any& value_store, const std::vector<std::string>& new_tokens,
                              bool /*utf8*/) const {
    value_store = new_tokens.empty() ? _prompt() : new_tokens.front();
}

std::variant<CommandLineSettings, HelpRequested> parse_command_line(
    const std::vector<std::string>& args, const std::string& program, const PasswordPrompt& prompt) {
    const po::options_description options = make_options(prompt);
    const po::positional_options_description no_positionals;
    po::variables_map values;
    try {
        po::parsed_options parsed = po::command_line_parser(keep_password_prefixes(split_empty_assignments(args)))
                                        .options(options)
                                        .positional(no_positionals)
                                        .style(po::command_line_style::default_style)
                                        .run();
        keep_last_occurrences(parsed.options);
        for (const po::option& option : parsed.options) {
            if (option.string_key == "help") {
                std::ostringstream text;
                text << usage(program) << '\n' << description << "\n\n" << options;
                return HelpRequested{text.str()};
            }
        }
        po::store(parsed, values);
        po::notify(values);
    } catch (const po::too_many_positional_options_error&) {
        throw CommandLineError("no positional arguments are accepted");
    } catch (const po::error& rejection) {
        throw CommandLineError(rejection.what());
    }
    return to_settings(values);
}

std::string usage(const std::string& program) {
    // Written by hand, so an option added to make_options() does not appear here by itself.
    static constexpr std::array<std::string_view, 11> parts{
        "[-h]", "[-u USER]", "[-p [PASSWORD]]", "[-d DELAY]", "[--host HOST]", "[--name NAME]",
        "[--keep-inexistent-authpoints]", "[--keep-default-authpoint]",
        "[--client-timeout CLIENT_TIMEOUT]", "[--parallel-deliveries N]",
        "[-l {DEBUG,INFO,WARNING,ERROR,CRITICAL}]"};
    constexpr std::size_t width = 80;
    const std::string head = "usage: " + program;
    // One wider than the head, so that continued lines start under the first part, which follows a
    // space.
    const std::string indent(head.size() + 1, ' ');
    std::string text = head;
    std::size_t line_length = head.size();
    for (const std::string_view part : parts) {
        // A part that would pass column 80 starts a new line. For a program named "sync" the line
        // is 67 long after the host part; the name part would make it 81, so it moves down. The
        // second condition fails only for the first part, which stays beside the program's name
        // however long that is.
        if (line_length + 1 + part.size() > width && line_length > indent.size()) {
            text += '\n';
            text += indent;
            line_length = indent.size();
        } else {
            text += ' ';
            ++line_length;
        }
        text += part;
        line_length += part.size();
    }
    return text + '\n';
}

std::string apply_host_rule(const std::string& host) {
    // A colon anywhere counts, that of a scheme included, so such a host is returned unchanged;
    // "server" becomes "server:8332".
    if (host.find(':') != std::string::npos) return host;
    return host + std::string(default_port_suffix);
}

}  // namespace quarnsync
