#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quarnsync {

// What the passes of the pipeline cost, for the operators' metrics: the
// fetches of each model since the start, and the time each stage of the last
// pass took. The pipeline's steps report here as they run; one per process,
// touched only from the event-loop thread.
class PipelineStatistics {
public:
    struct Model {
        std::uint64_t fetches = 0;
        std::uint64_t failures = 0;
        std::uint64_t bytes = 0;
        double seconds = 0;
    };
    // Seconds spent in each stage.
    struct Stages {
        double fetch = 0;
        double preparation = 0;
        double assembly = 0;
        double change_detection = 0;
    };

    static PipelineStatistics& process();

    void fetched(std::string_view model, double seconds, std::uint64_t bytes, bool failed);
    // A step of the pipeline computed its result; the assembly's step is
    // "combine_controllers", the others prepare.
    void computed(std::string_view step, double seconds);
    // The dispatch pass ends the pass: its stages become the last pass's.
    void dispatched(double seconds);

    const std::map<std::string, Model, std::less<>>& models() const { return _models; }
    const Stages& last_pass() const { return _last_pass; }

private:
    std::map<std::string, Model, std::less<>> _models;
    Stages _current;
    Stages _last_pass;
};

}  // namespace quarnsync
