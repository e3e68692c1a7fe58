/*
 * Checks how percent_format fills its %s and %r places and how records reach the sink: filtered by
 * level, message first, trace after it, with a priority prefix on each line when that is switched
 * on. Sink, level and prefixes are state shared by the whole process, so the tests that change
 * them set them back before their local stream is destroyed.
 */
#include "quarnsync/service/log.hpp"

#include "quarnsync/records/json_values.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace quarnsync::log {
namespace {

TEST(Log, PercentPlacesShowTextAndPrintableForms) {
    struct Case {
        std::string_view templ;
        std::string expected;
    };
    const boost::json::value record = boost::json::parse(R"({"id":"7","on":true,"n":null,"x":[1,2.5,1.0]})");
    EXPECT_EQ(percent_format("Data received: %r", {"Codes"}), "Data received: 'Codes'");
    EXPECT_EQ(percent_format("Error: %s (Version: %s)", {"boom", "1.1.6"}), "Error: boom (Version: 1.1.6)");
    EXPECT_EQ(percent_format("%r", {record}), "{'id': '7', 'on': True, 'n': None, 'x': [1, 2.5, 1.0]}");
    EXPECT_EQ(percent_format("%s", {record}), "{'id': '7', 'on': True, 'n': None, 'x': [1, 2.5, 1.0]}");
    // A doubled percent sign becomes one, and a place without an argument stays as written instead
    // of failing.
    EXPECT_EQ(percent_format("100%% of %s %s", {"one"}), "100% of one %s");
    // Quoting follows Python's repr: double quotes if the text holds just a single quote, and
    // single quotes with the inner one escaped if it holds both kinds, as in the next case.
    EXPECT_EQ(percent_format("%r", {"it's"}), "\"it's\"");
    EXPECT_EQ(percent_format("%r", {"a'b\"\n"}), "'a\\'b\"\\n'");
    EXPECT_EQ(percent_format("%s=%s", {3, false}), "3=False");
    // Numbers of the server's rows as the server wrote them.
    const boost::json::value far = written_number("1e400");
    // 1e400 is beyond the range of a double, so it can come out like this only if the number's own
    // text is kept.
    EXPECT_EQ(percent_format("%s %r", {far, far}), "1e400 1e400");
    const boost::json::value list = boost::json::array{written_number("1.50"), "x"};
    EXPECT_EQ(percent_format("%r", {list}), "[1.50, 'x']");
}

TEST(Log, TextPlacesEscapeControlCharactersAndChangeNothingElse) {
    EXPECT_EQ(percent_format("Error: %s (Version: %s)", {"busy\nError: forged line (Version: 1.1.6)", "1.1.6"}),
              "Error: busy\\nError: forged line (Version: 1.1.6) (Version: 1.1.6)");
    EXPECT_EQ(percent_format("Server address: %s", {"http://127.0.0.1:1\r\n"}),
              "Server address: http://127.0.0.1:1\\r\\n");
    EXPECT_EQ(percent_format("%s", {"\x1b[2J\t\x7f"}), "\\x1b[2J\\t\\x7f");
    EXPECT_EQ(percent_format("%s", {"C:\\x 'q' \"d\" 50%"}), "C:\\x 'q' \"d\" 50%");
    const boost::json::value list = boost::json::parse(R"(["a\nb"])");
    // Strings inside a list get their quoted, printable form even under %s.
    EXPECT_EQ(percent_format("%s", {list}), "['a\\nb']");
}

TEST(Log, PriorityPrefixesMarkEveryLineOfARecordWithItsLevel) {
    std::ostringstream sink;
    set_sink(sink);
    set_level(Level::DEBUG);
    set_priority_prefixes(true);
    // The numbers are syslog severities, where a lower one is more urgent; 5, notice, has no level
    // here.
    for (const Level level : {Level::DEBUG, Level::INFO, Level::WARNING, Level::ERROR, Level::CRITICAL}) {
        write(level, level_name(level));
    }
    // Two message lines and two trace lines give four prefixed lines, since a reader that takes
    // the level line by line would lose it on the later ones.
    write(Level::ERROR, "two\nlines", "trace 1\ntrace 2");
    set_priority_prefixes(false);
    write(Level::WARNING, "plain");
    set_sink(std::cerr);
    set_level(Level::WARNING);
    EXPECT_EQ(sink.str(),
              "<7>DEBUG\n<6>INFO\n<4>WARNING\n<3>ERROR\n<2>CRITICAL\n"
              "<3>two\n<3>lines\n<3>trace 1\n<3>trace 2\n"
              "plain\n");
}

TEST(Log, LevelFiltersRecordsAndTraceFollowsMessage) {
    std::ostringstream sink;
    set_sink(sink);
    set_level(Level::ERROR);
    info("hidden %s", "x");
    error("shown %s", "y");
    write(Level::CRITICAL, "with trace", "line 1\nline 2");
    set_sink(std::cerr);
    set_level(Level::WARNING);
    EXPECT_EQ(sink.str(), "shown y\nwith trace\nline 1\nline 2\n");
}

}  // namespace
}  // namespace quarnsync::log
