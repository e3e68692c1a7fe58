#pragma once

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

// The service log: one logger with one handler on standard error that prints
// each record as its message text alone, followed by a failure's trace where
// the record carries one.
//
// A record is one line. Text from outside (the server, a controller, the
// command line, a failure's message) cannot break it: the %s places of a
// template show control characters (below 0x20, and DEL) as escapes, "\n",
// "\r" and "\t" for those three and "\x1b" style for the others; %r shows its
// printable form, which escapes them too. Callers that write a record with
// `write` escape outside text themselves (support/control_characters.hpp).
namespace quarnsync::log {

enum class Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

void set_level(Level level);
Level level();
bool enabled(Level level);

// Where records go; standard error unless a test redirects it.
void set_sink(std::ostream& sink);

// With prefixes on, every line of a record, trace lines included, starts with
// "<N>", the syslog priority of the record's level (DEBUG 7, INFO 6, WARNING 4,
// ERROR 3, CRITICAL 2): the form in which systemd's journal reads the level of
// a line written to its stream.
void set_priority_prefixes(bool on);

// Writes one record when `level` is enabled: the text, then the trace on the
// following lines when one is given.
void write(Level level, std::string_view text, std::string_view trace = {});

// Printable forms of values, as the %s and %r places of a template show them.
// str: a text as it is, other JSON values in their printable form.
// repr: a text in single quotes with escapes ('Codes'), None/True/False,
// lists and maps with their members' printable forms.
std::string str(const boost::json::value& value);
std::string repr(const boost::json::value& value);

// One argument of a %-template, converted eagerly to both forms' source.
class Arg {
public:
    Arg(const boost::json::value& value) : _value(value) {}
    Arg(boost::json::value&& value) : _value(std::move(value)) {}
    Arg(std::string_view text) : _value(boost::json::string(text)) {}
    Arg(const std::string& text) : _value(boost::json::string(text)) {}
    Arg(const char* text) : _value(boost::json::string(text)) {}
    Arg(const boost::json::string& text) : _value(text) {}
    Arg(bool flag) : _value(flag) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Arg(T number) : _value(static_cast<std::int64_t>(number)) {}
    template <std::floating_point T>
    Arg(T number) : _value(static_cast<double>(number)) {}

    const boost::json::value& value() const { return _value; }

private:
    boost::json::value _value;
};

// Fills a template's %s and %r places in order; "%%" is a literal percent.
// Places without an argument stay as they are; extra arguments are dropped.
// Control characters of a %s argument are escaped, as the %r form does.
std::string percent_format(std::string_view templ, std::initializer_list<Arg> args);

template <typename... Args>
void log(Level level, std::string_view templ, const Args&... args) {
    if (enabled(level)) {
        write(level, percent_format(templ, {Arg(args)...}));
    }
}

template <typename... Args>
void debug(std::string_view templ, const Args&... args) { log(Level::DEBUG, templ, args...); }
template <typename... Args>
void info(std::string_view templ, const Args&... args) { log(Level::INFO, templ, args...); }
template <typename... Args>
void warning(std::string_view templ, const Args&... args) { log(Level::WARNING, templ, args...); }
template <typename... Args>
void error(std::string_view templ, const Args&... args) { log(Level::ERROR, templ, args...); }
template <typename... Args>
void critical(std::string_view templ, const Args&... args) { log(Level::CRITICAL, templ, args...); }

// Names of the levels as the command line spells them.
std::string_view level_name(Level level);

}  // namespace quarnsync::log
