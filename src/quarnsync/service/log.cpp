/*
 * Formats and writes log records. Templates are filled by percent_format from JSON values in their
 * str or repr form; write then adds the trace and the optional priority prefixes and sends the
 * finished record to the sink. The level, the sink and the prefix switch are process-wide state,
 * and a change applies to the records written after it. Printable forms look like Python's and are
 * built recursively over nested values.
 */
#include "quarnsync/service/log.hpp"

#include "quarnsync/records/json_values.hpp"
#include "support/control_characters.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iostream>

namespace quarnsync::log {

namespace {

Level g_level = Level::WARNING;
// Borrowed, not owned: a stream given to set_sink must outlive the records written to it.
std::ostream* g_sink = &std::cerr;
bool g_priority_prefixes = false;

int syslog_priority(Level level) {
    switch (level) {
    case Level::DEBUG: return 7;
    case Level::INFO: return 6;
    case Level::WARNING: return 4;
    case Level::ERROR: return 3;
    case Level::CRITICAL: return 2;
    }
    return 4;
}

// The journal takes the priority line by line: each line of a record gets it.
std::string with_priority_prefixes(Level level, std::string_view record) {
    const std::string prefix = fmt::format("<{}>", syslog_priority(level));
    std::string prefixed;
    prefixed.reserve(record.size() + prefix.size());
    std::size_t start = 0;
    while (start < record.size()) {
        std::size_t end = record.find('\n', start);
        // The line feed stays with its line, so at ERROR "a\nb\n" becomes "<3>a\n<3>b\n", with no
        // stray prefix after the last line feed.
        end = end == std::string_view::npos ? record.size() : end + 1;
        prefixed += prefix;
        prefixed += record.substr(start, end - start);
        start = end;
    }
    return prefixed;
}

void append_repr_text(std::string& out, std::string_view text) {
    // Single quotes unless the text holds a single quote and no double quote.
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // The text it's is shown as "it's"; one that holds both kinds of quote goes in single quotes,
    // with its single quotes escaped below.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    out.push_back(quote);
    for (const char c : text) {
        // Where char is signed, the bytes of a UTF-8 character are negative and would pass for
        // control characters; as unsigned values they are 0x80 or more and are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c == quote) {
                out.push_back('\\');
                out.push_back(c);
            } else if (byte < 0x20 || byte == 0x7f) {
                out += fmt::format("\\x{:02x}", byte);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back(quote);
}

void append_number(std::string& out, double number) {
    if (std::isnan(number)) {
        out += "nan";
    } else if (std::isinf(number)) {
        out += number < 0 ? "-inf" : "inf";
    } else {
        std::string text = fmt::format("{}", number);
        // A whole double may be formatted without a point: "3" becomes "3.0", so that it differs
        // from an integer, while "1e+20" stays as it is.
        if (text.find_first_of(".eEn") == std::string::npos) {
            text += ".0";
        }
        out += text;
    }
}

// Arrays and objects call this again for their members, so {"a": [1, null]} reads {'a': [1,
// None]}.
void append_repr(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
    case boost::json::kind::null: out += "None"; break;
    case boost::json::kind::bool_: out += value.get_bool() ? "True" : "False"; break;
    case boost::json::kind::int64: out += fmt::format("{}", value.get_int64()); break;
    case boost::json::kind::uint64: out += fmt::format("{}", value.get_uint64()); break;
    case boost::json::kind::double_: append_number(out, value.get_double()); break;
    case boost::json::kind::string:
        // A number of the server's rows kept as it was written reads as that number.
        if (const auto number = written_number_text(value)) {
            out += *number;
        } else {
            append_repr_text(out, value.get_string());
        }
        break;
    case boost::json::kind::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value.get_array()) {
            if (!first) out += ", ";
            first = false;
            append_repr(out, item);
        }
        out.push_back(']');
        break;
    }
    case boost::json::kind::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& member : value.get_object()) {
            if (!first) out += ", ";
            first = false;
            append_repr_text(out, member.key());
            out += ": ";
            append_repr(out, member.value());
        }
        out.push_back('}');
        break;
    }
    }
}

}  // namespace

void set_level(Level level) { g_level = level; }
Level level() { return g_level; }
// Levels compare by number: with the threshold at WARNING (30), ERROR (40) passes and INFO (20)
// does not.
bool enabled(Level level) { return static_cast<int>(level) >= static_cast<int>(g_level); }
void set_sink(std::ostream& sink) { g_sink = &sink; }
void set_priority_prefixes(bool on) { g_priority_prefixes = on; }

void write(Level level, std::string_view text, std::string_view trace) {
    if (!enabled(level)) {
        return;
    }
    std::string record(text);
    record.push_back('\n');
    if (!trace.empty()) {
        record += trace;
        // failure_trace ends without a line feed; one is added only where it is lacking, so that
        // no blank line follows the record.
        if (record.back() != '\n') {
            record.push_back('\n');
        }
    }
    // This comes after the trace is appended, so that the trace's lines get the prefix too.
    if (g_priority_prefixes) record = with_priority_prefixes(level, record);
    *g_sink << record << std::flush;
}

std::string str(const boost::json::value& value) {
    // A string that stands for a written number takes the repr path, which shows the number
    // without quotes.
    if (value.is_string() && !written_number_text(value)) {
        return std::string(value.get_string());
    }
    return repr(value);
}

std::string repr(const boost::json::value& value) {
    std::string out;
    append_repr(out, value);
    return out;
}

// One pass over the template: "%s of %r, 100%%" with 3 and "a" gives "3 of 'a', 100%". Arguments
// go straight to the output and are not scanned again, so a percent sign inside one is not taken
// for a place.
std::string percent_format(std::string_view templ, std::initializer_list<Arg> args) {
    std::string out;
    out.reserve(templ.size());
    auto next = args.begin();
    for (std::size_t i = 0; i < templ.size(); ++i) {
        const char c = templ[i];
        // A percent sign that ends the template has no specifier after it and is copied as text.
        if (c != '%' || i + 1 == templ.size()) {
            out.push_back(c);
            continue;
        }
        const char spec = templ[i + 1];
        if (spec == '%') {
            out.push_back('%');
            ++i;
        } else if ((spec == 's' || spec == 'r') && next != args.end()) {
            out += spec == 's' ? support::escape_control_characters(str(next->value())) : repr(next->value());
            ++next;
            ++i;
        } else {
            // Only the percent sign is copied and i is not moved past the specifier; the next
            // round copies that character, so "%d" comes out as "%d".
            out.push_back(c);
        }
    }
    return out;
}

std::string_view level_name(Level level) {
    switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
    }
    return "WARNING";
}

}  // namespace quarnsync::log
