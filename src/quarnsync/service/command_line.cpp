#include "quarnsync/service/command_line.hpp"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/variables_map.hpp>

#include <array>
#include <charconv>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <string_view>

namespace po = boost::program_options;

namespace quarnsync {

namespace {

constexpr std::string_view description = "Synchronize Vantic/Controller";
constexpr std::string_view default_port_suffix = ":8332";

// After the options in the help: where the passwords and the controllers'
// trust come from, which the command line does not give.
constexpr std::string_view environment_help =
    "environment (the deployment settings):\n"
    "  USER_PASSWORD                  password of the server user; wins over -p\n"
    "  QUARNSYNC_SERVER_PASSWORD      default server password, without -p and USER_PASSWORD\n"
    "  QUARNSYNC_CONTROLLER_PASSWORD  default controller password, for access points without one\n"
    "  QUARNSYNC_CONTROLLER_CA_FILE   trusted certificates (PEM) of the controllers; unset: the system's\n"
    "  CREDENTIALS_DIRECTORY          systemd's credentials: the files server-password and\n"
    "                                 controller-password in it win over the two password variables\n"
    "  NOTIFY_SOCKET, JOURNAL_STREAM  set by systemd: readiness reports, log priorities\n";

struct LevelChoice {
    log::Level level = log::Level::WARNING;
};

constexpr std::array<log::Level, 5> level_choices{log::Level::DEBUG, log::Level::INFO,
                                                   log::Level::WARNING, log::Level::ERROR,
                                                   log::Level::CRITICAL};

// Found by the option parser through argument-dependent lookup.
[[maybe_unused]] void validate(boost::any& store, const std::vector<std::string>& values, LevelChoice*,
                               int) {
    po::validators::check_first_occurrence(store);
    const std::string& given = po::validators::get_single_string(values);
    for (const log::Level level : level_choices) {
        if (given == log::level_name(level)) {  // exact: "debug" is no level
            store = LevelChoice{level};
            return;
        }
    }
    po::error_with_option_name rejection(
        "invalid choice '%value%' for option '%canonical_option%' "
        "(choose from DEBUG, INFO, WARNING, ERROR, CRITICAL)");
    rejection.set_substitute("value", given);
    throw rejection;
}

[[noreturn]] void reject_argument(const std::string& given, const std::string& reason) {
    po::error_with_option_name rejection("the argument ('%value%') for option '%canonical_option%' is invalid" +
                                         reason);
    rejection.set_substitute("value", given);
    throw rejection;
}

// A whole number, with an optional "+"; anything else is refused with
// `not_a_number` after the parser's own words.
long long whole_number(const std::string& given, const std::string& not_a_number) {
    const std::string_view digits = given.starts_with('+') ? std::string_view(given).substr(1) : given;
    long long number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        reject_argument(given, not_a_number);
    }
    return number;
}

struct IdleTime {
    long long milliseconds = 15000;
};

// The longest idle time and controller time-out, about 31 years each: in the
// clocks' nanoseconds, added to the present, they still fit 64 bits. A longer
// one would wrap around and fire at once.
constexpr long long longest_idle_time_ms = 1'000'000'000'000;
constexpr long long longest_client_timeout_s = 1'000'000'000;

// Found by the option parser through argument-dependent lookup. The idle time
// is a count of milliseconds: "1s" or "1.5" are refused with the unit spelled
// out, and a negative time would make the batching fire before any change.
[[maybe_unused]] void validate(boost::any& store, const std::vector<std::string>& values, IdleTime*, int) {
    po::validators::check_first_occurrence(store);
    const std::string& given = po::validators::get_single_string(values);
    const long long milliseconds = whole_number(given, ": give the idle time in whole milliseconds, such as 15000");
    if (milliseconds < 0) reject_argument(given, ": the idle time cannot be negative");
    if (milliseconds > longest_idle_time_ms) {
        reject_argument(given, ": the idle time can be at most " + std::to_string(longest_idle_time_ms) + " milliseconds");
    }
    store = IdleTime{milliseconds};
}

struct ClientTimeout {
    long long seconds = 3600;
};

// Found by the option parser through argument-dependent lookup. A time-out of
// zero or less would give up every controller call before it could start.
[[maybe_unused]] void validate(boost::any& store, const std::vector<std::string>& values, ClientTimeout*, int) {
    po::validators::check_first_occurrence(store);
    const std::string& given = po::validators::get_single_string(values);
    const long long seconds = whole_number(given, "");
    if (seconds < 1) reject_argument(given, ": the time-out must be at least 1 second");
    if (seconds > longest_client_timeout_s) {
        reject_argument(given, ": the time-out can be at most " + std::to_string(longest_client_timeout_s) + " seconds");
    }
    store = ClientTimeout{seconds};
}

po::options_description make_options(const PasswordPrompt& prompt) {
    po::options_description options("options", 100, 50);
    // clang-format off
    options.add_options()
        ("help,h", "show this help message and exit")
        ("version", "show the program's version and exit")
        ("user,u", po::value<std::string>()->value_name("USER")->default_value("rpc"),
            "User name at the management server")
        ("password,p", new AskPasswordAction(prompt),
            "Password of that user; asked for when no value")
        ("delay,d", po::value<IdleTime>()->value_name("DELAY")->default_value(IdleTime{}, "15000"),
            "Set the needed idle time in milliseconds")
        ("host", po::value<std::string>()->value_name("HOST")->default_value("http://127.0.0.1:8332"),
            "Server address; port 8332 when it has no colon")
        ("name", po::value<std::string>()->value_name("NAME"),
            "Extension name registered with the server")
        ("keep-inexistent-authpoints", po::bool_switch(),
            "Keep authpoints the controller does not report")
        ("keep-default-authpoint", po::bool_switch(),
            "Keep authpoints without an access object")
        ("client-timeout", po::value<ClientTimeout>()->value_name("CLIENT_TIMEOUT")->default_value(ClientTimeout{}, "3600"),
            "Set the timeout in seconds of a client connection")
        ("parallel-deliveries", po::value<long long>()->value_name("N")->default_value(1),
            "Deliver to up to N controllers at once")
        ("log,l", po::value<LevelChoice>()->value_name("{DEBUG,INFO,WARNING,ERROR,CRITICAL}")->default_value(LevelChoice{}, "WARNING"),
            "Set the logging level")
        ("status-address", po::value<std::string>()->value_name("HOST:PORT"),
            "Serve /metrics and /status there over HTTP")
        ("retry-failed", po::value<long long>()->value_name("SECONDS"),
            "Deliver failed controllers again after SECONDS")
        ("check", po::bool_switch(),
            "Check the site, deliver nothing, and exit");
    // clang-format on
    return options;
}

// A repeated option counts with its last occurrence, as users expect when
// they append an override to a stored command line.
void keep_last_occurrences(std::vector<po::option>& parsed) {
    std::set<std::string> seen;
    std::vector<po::option> kept;
    for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
        if (it->string_key.empty() || seen.insert(it->string_key).second) kept.push_back(*it);
    }
    parsed.assign(kept.rbegin(), kept.rend());
}

// The option parser refuses "--name=" with nothing after the sign; an empty
// value given that way is as valid as `--name ""`, so it is split into two words.
std::vector<std::string> split_empty_assignments(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    bool options_ended = false;
    for (const std::string& arg : args) {
        if (arg == "--") options_ended = true;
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

// Every `from` in `text` replaced by `to`, in one pass.
std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
        out.append(text, done, at - done);
        out += to;
        done = at + from.size();
    }
    out.append(text, done);
    return out;
}

// The parser's own text of a rejection replaces each placeholder until none
// is left, so an argument that holds a placeholder ("%value%") makes it
// replace for ever. The text is made here in one pass over the template
// instead: what is put in is never read again, and the argument shows as
// given. Derived only to read the parts of an error the parser keeps protected.
class RejectionText : po::error_with_option_name {
public:
    static std::string of(const po::error_with_option_name& rejection) {
        std::map<std::string, std::string> values = rejection.*(&RejectionText::m_substitutions);
        values["canonical_option"] = rejection.get_option_name();
        values["prefix"] = (rejection.*(&RejectionText::get_canonical_option_prefix))();

        std::string templ = rejection.m_error_template;
        if (const auto* ambiguous = dynamic_cast<const po::ambiguous_option*>(&rejection)) {
            append_alternatives(templ, *ambiguous);
        }
        // Where a value is missing, its part of the template has a shorter form.
        for (const auto& [name, forms] : rejection.*(&RejectionText::m_substitution_defaults)) {
            const auto value = values.find(name);
            if (value == values.end() || value->second.empty()) templ = replaced(templ, forms.first, forms.second);
        }

        std::string text;
        std::size_t done = 0;
        for (std::size_t open = templ.find('%'); open != std::string::npos; open = templ.find('%', done)) {
            const std::size_t close = templ.find('%', open + 1);
            if (close == std::string::npos) break;
            const auto value = values.find(templ.substr(open + 1, close - open - 1));
            if (value == values.end()) {
                text.append(templ, done, close - done);
                done = close;
                continue;
            }
            text.append(templ, done, open - done);
            text += value->second;
            done = close + 1;
        }
        text.append(templ, done);
        return text;
    }

private:
    // "... and matches '--keep-default-authpoint', and '--keep-inexistent-authpoints'",
    // as the parser words it for long options.
    static void append_alternatives(std::string& templ, const po::ambiguous_option& rejection) {
        const int style = rejection.*(&RejectionText::m_option_style);
        if (style == po::command_line_style::allow_dash_for_short ||
            style == po::command_line_style::allow_slash_for_short) {
            return;
        }
        const std::set<std::string> alternatives(rejection.alternatives().begin(), rejection.alternatives().end());
        if (alternatives.empty()) return;
        templ += " and matches ";
        std::size_t left = alternatives.size();
        for (const std::string& alternative : alternatives) {
            if (--left == 0) {
                if (alternatives.size() > 1) templ += "and ";
                if (rejection.alternatives().size() > 1 && alternatives.size() == 1) templ += "different versions of ";
                templ += "'%prefix%" + alternative + "'";
            } else {
                templ += "'%prefix%" + alternative + "', ";
            }
        }
    }
};

// --parallel-deliveries came after --password: the prefixes the two share
// ("--p", "--pa") keep naming the password, as stored command lines expect.
std::vector<std::string> keep_password_prefixes(std::vector<std::string> words) {
    for (std::string& word : words) {
        if (word == "--") break;
        const std::size_t sign = word.find('=');
        const std::string_view name = std::string_view(word).substr(0, sign);
        // Likewise "--c" keeps naming --client-timeout after --check came.
        const char* full_name = name == "--p" || name == "--pa" ? "--password"
                                : name == "--c"                 ? "--client-timeout"
                                                                : nullptr;
        // `name` views `word`: it is not read once `word` is replaced.
        if (full_name) word = full_name + (sign == std::string::npos ? std::string() : word.substr(sign));
    }
    return words;
}

CommandLineSettings to_settings(const po::variables_map& values) {
    CommandLineSettings settings;
    settings.user = values["user"].as<std::string>();
    if (values.count("password")) settings.password = values["password"].as<std::string>();
    settings.delay = std::chrono::milliseconds(values["delay"].as<IdleTime>().milliseconds);
    settings.host = values["host"].as<std::string>();
    if (values.count("name")) settings.name = values["name"].as<std::string>();
    settings.keep_inexistent_authpoints = values["keep-inexistent-authpoints"].as<bool>();
    settings.keep_default_authpoint = values["keep-default-authpoint"].as<bool>();
    settings.client_timeout = std::chrono::seconds(values["client-timeout"].as<ClientTimeout>().seconds);
    const long long parallel_deliveries = values["parallel-deliveries"].as<long long>();
    if (parallel_deliveries < 1) {
        throw CommandLineError("argument --parallel-deliveries: must be at least 1");
    }
    settings.parallel_deliveries = static_cast<std::size_t>(parallel_deliveries);
    settings.log_level = values["log"].as<LevelChoice>().level;
    if (values.count("status-address")) {
        try {
            settings.status_address = parse_status_address(values["status-address"].as<std::string>());
        } catch (const StatusAddressError& refused) {
            throw CommandLineError(std::string("argument --status-address: ") + refused.what());
        }
    }
    if (values.count("retry-failed")) {
        const long long seconds = values["retry-failed"].as<long long>();
        if (seconds < 1 || seconds > 86400) {
            throw CommandLineError("argument --retry-failed: give a number of seconds from 1 to 86400");
        }
        settings.retry_failed = std::chrono::seconds(seconds);
    }
    settings.check = values["check"].as<bool>();
    return settings;
}

}  // namespace

AskPasswordAction::AskPasswordAction(PasswordPrompt prompt) : _prompt(std::move(prompt)) {}

std::string AskPasswordAction::name() const { return "[PASSWORD]"; }

void AskPasswordAction::parse(boost::any& value_store, const std::vector<std::string>& new_tokens,
                              bool /*utf8*/) const {
    value_store = new_tokens.empty() ? _prompt() : new_tokens.front();
}

std::variant<CommandLineSettings, HelpRequested, VersionRequested> parse_command_line(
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
                text << usage(program) << '\n' << description << "\n\n" << options << '\n' << environment_help;
                return HelpRequested{text.str()};
            }
            if (option.string_key == "version") return VersionRequested{};
        }
        po::store(parsed, values);
        po::notify(values);
    } catch (const po::too_many_positional_options_error&) {
        throw CommandLineError("no positional arguments are accepted");
    } catch (const po::error_with_option_name& rejection) {
        throw CommandLineError(RejectionText::of(rejection));
    } catch (const po::error& rejection) {
        throw CommandLineError(rejection.what());
    }
    return to_settings(values);
}

std::string usage(const std::string& program) {
    static constexpr std::array<std::string_view, 14> parts{
        "[-h]", "[-u USER]", "[-p [PASSWORD]]", "[-d DELAY]", "[--host HOST]", "[--name NAME]",
        "[--keep-inexistent-authpoints]", "[--keep-default-authpoint]",
        "[--client-timeout CLIENT_TIMEOUT]", "[--parallel-deliveries N]",
        "[-l {DEBUG,INFO,WARNING,ERROR,CRITICAL}]", "[--status-address HOST:PORT]",
        "[--retry-failed SECONDS]", "[--check]"};
    constexpr std::size_t width = 80;
    const std::string head = "usage: " + program;
    const std::string indent(head.size() + 1, ' ');
    std::string text = head;
    std::size_t line_length = head.size();
    for (const std::string_view part : parts) {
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
    if (host.find(':') != std::string::npos) return host;
    return host + std::string(default_port_suffix);
}

}  // namespace quarnsync
