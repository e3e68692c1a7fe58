#include "quarnsync/pipeline/pipeline_statistics.hpp"

namespace quarnsync {

PipelineStatistics& PipelineStatistics::process() {
    static PipelineStatistics statistics;
    return statistics;
}

void PipelineStatistics::fetched(std::string_view model, double seconds, std::uint64_t bytes, bool failed) {
    auto at = _models.find(model);
    if (at == _models.end()) at = _models.emplace(std::string(model), Model{}).first;
    ++at->second.fetches;
    if (failed) ++at->second.failures;
    at->second.bytes += bytes;
    at->second.seconds += seconds;
    _current.fetch += seconds;
}

void PipelineStatistics::computed(std::string_view step, double seconds) {
    (step == "combine_controllers" ? _current.assembly : _current.preparation) += seconds;
}

void PipelineStatistics::dispatched(double seconds) {
    _current.change_detection = seconds;
    _last_pass = _current;
    _current = Stages{};
}

}  // namespace quarnsync
