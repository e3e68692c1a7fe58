/*
 * Checks the text that MetricsText collects in the Prometheus exposition format. Calling family
 * adds the HELP and TYPE lines, calling sample adds one line of name, optional labels and value,
 * and text() returns them all in the order of the calls. A caller therefore has to announce a
 * family before adding its samples.
 */
#include "quarnsync/service/metrics_text.hpp"

#include <gtest/gtest.h>

namespace quarnsync {
namespace {

TEST(MetricsText, FamiliesAndSamplesInTheExpositionFormat) {
    MetricsText out;
    out.family("quarnsync_controller_in_sync", "gauge", "Whether it is in sync");
    out.sample("quarnsync_controller_in_sync", {{"host", "10.0.0.1:8443"}, {"accesspoint", "7"}}, std::uint64_t{1});
    out.family("quarnsync_last_notification_timestamp_seconds", "gauge", "When");
    // This value needs eleven digits; a stream's default precision of six would give 1.79888e+09.
    out.sample("quarnsync_last_notification_timestamp_seconds", 1798875127.5);
    out.family("quarnsync_pipeline_passes_total", "counter", "Passes");
    // The largest 64-bit unsigned value: a detour through double would round it up to
    // 18446744073709551616.
    out.sample("quarnsync_pipeline_passes_total", std::uint64_t{18446744073709551615U});
    EXPECT_EQ(out.text(),
              "# HELP quarnsync_controller_in_sync Whether it is in sync\n"
              "# TYPE quarnsync_controller_in_sync gauge\n"
              "quarnsync_controller_in_sync{host=\"10.0.0.1:8443\",accesspoint=\"7\"} 1\n"
              "# HELP quarnsync_last_notification_timestamp_seconds When\n"
              "# TYPE quarnsync_last_notification_timestamp_seconds gauge\n"
              "quarnsync_last_notification_timestamp_seconds 1798875127.5\n"
              "# HELP quarnsync_pipeline_passes_total Passes\n"
              "# TYPE quarnsync_pipeline_passes_total counter\n"
              "quarnsync_pipeline_passes_total 18446744073709551615\n");
}

// A label value from outside cannot end its quotes or its line.
TEST(MetricsText, LabelValuesAreEscaped) {
    struct Case {
        const char* value;
        const char* written;
    };
    // The last case holds a backslash, a quote and a newline, which become six characters.
    // Escaping the backslash after the other two would double the backslashes they had just
    // gained.
    for (const Case c : {Case{"plain", "plain"}, Case{"a\"b", "a\\\"b"}, Case{"a\\b", "a\\\\b"},
                         Case{"a\nb", "a\\nb"}, Case{"\\\"\n", "\\\\\\\"\\n"}}) {
        MetricsText out;
        out.sample("m", {{"l", c.value}}, std::uint64_t{0});
        EXPECT_EQ(out.text(), std::string("m{l=\"") + c.written + "\"} 0\n") << c.value;
    }
}

TEST(MetricsText, SpecialValuesAsTheFormatSpellsThem) {
    MetricsText out;
    // The format wants +Inf, -Inf and NaN, where printf would write inf, -inf and nan.
    out.sample("a", std::numeric_limits<double>::infinity());
    out.sample("b", -std::numeric_limits<double>::infinity());
    out.sample("c", std::numeric_limits<double>::quiet_NaN());
    out.sample("d", 0.25);
    EXPECT_EQ(out.text(), "a +Inf\nb -Inf\nc NaN\nd 0.25\n");
}

}  // namespace
}  // namespace quarnsync
