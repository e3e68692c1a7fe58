/*
 * Follows one failed delivery into the three outputs: metrics page, JSON status page and status
 * line. ControllerStatus is fed the events of a delivery in their order, and PipelineStatistics
 * the timings of a pass that dispatched() closes; the page functions then read both along with
 * ServiceStatus. The clock is a fixed function, so times can be compared exactly.
 */
#include "quarnsync/service/status_pages.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace quarnsync {
namespace {

namespace json = boost::json;

TEST(StatusPages, FailedControllerAsMetricsStatusAndLine) {
    // In milliseconds; the metrics show it as 1798875127.5 seconds and the status page as
    // 2027-01-02T07:32:07.500Z.
    const auto at = ControllerStatus::Clock::time_point(std::chrono::milliseconds(1798875127500));
    ControllerStatus controllers([at] { return at; });
    const auto job = controllers.delivery_scheduled("10.0.0.1:8443", "7");
    controllers.attempt_started("10.0.0.1:8443", job);
    controllers.dataset_sent("10.0.0.1:8443", 4097);
    // The quotes and the newline are there to test both pages: the metrics have to leave the text
    // out, and the status page has to keep it on one line.
    controllers.delivery_failed("10.0.0.1:8443", job,
                                std::make_exception_ptr(std::runtime_error("HTTP status 401 \"refused\"\n")));
    // These counts stay out of the controller totals, which remain 0 in sync, 0 pending and 1
    // failing.
    controllers.unserved({.invalid_host = 3, .shared_host = 2});
    ServiceStatus service;
    service.started = at;
    service.channel_registered = true;

    PipelineStatistics pipeline;
    pipeline.fetched("UsersGroups", 0.25, 1000, false);
    // The failed fetch counts in the totals too: 2 fetches, 0.25 + 0.5 = 0.75 seconds and 1000 +
    // 24 = 1024 bytes. The times are binary fractions, so their sums are exact and can be compared
    // as text.
    pipeline.fetched("UsersGroups", 0.5, 24, true);
    pipeline.computed("prepare_users_groups", 0.125);
    pipeline.computed("combine_controllers", 0.0625);
    // Ends the pass and gives the time of its change_detection stage; the figures of the last pass
    // are those collected up to here.
    pipeline.dispatched(0.5);
    pipeline.fetched("Codes", 1, 1, false);  // of the next pass, which has not ended
    const std::string metrics = metrics_page(controllers, service, pipeline, 1234);
    // The newline at the end of each line makes the whole value count, as "} 1" would also be
    // found in "} 12". The state metric has a sample for a state that does not apply as well, with
    // the value 0.
    for (const char* line :
         {"quarnsync_controller_in_sync{host=\"10.0.0.1:8443\",accesspoint=\"7\"} 0\n",
          "quarnsync_controller_state{host=\"10.0.0.1:8443\",accesspoint=\"7\",state=\"failed\"} 1\n",
          "quarnsync_controller_state{host=\"10.0.0.1:8443\",accesspoint=\"7\",state=\"in_sync\"} 0\n",
          "quarnsync_controller_consecutive_failures{host=\"10.0.0.1:8443\",accesspoint=\"7\"} 1\n",
          "quarnsync_controller_delivery_attempts{host=\"10.0.0.1:8443\",accesspoint=\"7\"} 1\n",
          "quarnsync_controller_dataset_bytes{host=\"10.0.0.1:8443\",accesspoint=\"7\"} 4097\n",
          "quarnsync_deliveries_total{outcome=\"failed\"} 1\n", "quarnsync_channel_registered 1\n",
          "process_start_time_seconds 1798875127.5\n", "process_resident_memory_bytes 1234\n",
          "quarnsync_pipeline_last_pass_seconds{stage=\"fetch\"} 0.75\n",
          "quarnsync_pipeline_last_pass_seconds{stage=\"preparation\"} 0.125\n",
          "quarnsync_pipeline_last_pass_seconds{stage=\"assembly\"} 0.0625\n",
          "quarnsync_pipeline_last_pass_seconds{stage=\"change_detection\"} 0.5\n",
          "quarnsync_model_fetches_total{model=\"UsersGroups\"} 2\n",
          "quarnsync_model_fetch_failures_total{model=\"UsersGroups\"} 1\n",
          "quarnsync_model_fetch_seconds_total{model=\"UsersGroups\"} 0.75\n",
          "quarnsync_model_fetch_bytes_total{model=\"UsersGroups\"} 1024\n",
          "quarnsync_model_fetches_total{model=\"Codes\"} 1\n",
          "quarnsync_controllers_unserved{reason=\"invalid_host\"} 3\n",
          "quarnsync_controllers_unserved{reason=\"shared_host\"} 2\n"}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    }
    // The brace limits the search to samples with labels, so HELP and TYPE lines with the bare
    // name would not match.
    EXPECT_EQ(metrics.find("last_confirmation_timestamp_seconds{"), std::string::npos)
        << "no confirmation, no sample";
    EXPECT_EQ(metrics.find("401"), std::string::npos) << "error texts are no label values";

    const json::value status = json::parse(status_page(controllers, service));
    const json::value& entry = status.at("controllers").at(0);
    EXPECT_EQ(entry.at("state"), "failed");
    EXPECT_EQ(entry.at("since"), "2027-01-02T07:32:07.500Z");
    // Parsing has already undone JSON's own escapes, so the backslash and n seen here were put
    // into the text before it became JSON.
    EXPECT_EQ(entry.at("last_error"), "HTTP status 401 \"refused\"\\n");
    EXPECT_EQ(entry.at("last_confirmation"), nullptr);
    EXPECT_EQ(status.at("service").at("controllers"), json::parse(R"({"in_sync":0,"pending":0,"failing":1})"));
    EXPECT_EQ(status.at("service").at("last_notification"), nullptr);
    EXPECT_EQ(status.at("service").at("unserved_accesspoints"),
              json::parse(R"({"invalid_host":3,"shared_host":2})"));

    EXPECT_EQ(status_line(controllers.summary()), "0 in sync, 0 pending, 1 failing");
}

}  // namespace
}  // namespace quarnsync
