#pragma once

#include "quarnsync/delivery/controller_status.hpp"
#include "quarnsync/pipeline/pipeline_statistics.hpp"
#include "quarnsync/service/service_status.hpp"

#include <cstdint>
#include <string>

namespace quarnsync {

// The documents of the status server. Neither holds a password, a code or a
// dataset: only hosts, access point ids, states, times, counts and the
// escaped texts of failures, as the log shows them.

// /metrics in the Prometheus text exposition format.
std::string metrics_page(const ControllerStatus& controllers, const ServiceStatus& service,
                         const PipelineStatistics& pipeline, std::uint64_t resident_memory_bytes);

// /status as JSON: the service's own state and one entry per controller.
std::string status_page(const ControllerStatus& controllers, const ServiceStatus& service);

// The readiness status line: "3 in sync, 1 pending, 0 failing".
std::string status_line(const ControllerStatus::Summary& summary);

// The memory the process holds now, in bytes; 0 when it cannot be read.
std::uint64_t resident_memory_bytes();

}  // namespace quarnsync
