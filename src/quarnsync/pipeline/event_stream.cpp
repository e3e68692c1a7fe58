#include "quarnsync/pipeline/event_stream.hpp"

#include "quarnsync/service/log.hpp"
#include "rx/combine.hpp"
#include "rx/debounce.hpp"
#include "rx/sources.hpp"
#include "rx/transform.hpp"

#include <vector>

namespace quarnsync {

rx::Observable<std::string> event_stream(const rx::Observable<std::string>& changes,
                                         rx::Scheduler::Duration idle_time) {
    // The buffer subscribes to the names before its boundary does, so each
    // name is in the open list before it restarts the idle timer.
    return changes | rx::buffer(changes | rx::debounce(idle_time)) |
           rx::flat_map([](const std::vector<std::string>& burst) {
               return rx::from_iterable(burst) | rx::distinct();
           });
}

rx::Observable<std::string> with_reloads(const rx::Observable<std::string>& events,
                                         const rx::Observable<std::string>& reloads) {
    return rx::Observable<std::string>([events, reloads](const rx::Observer<std::string>& observer) {
        events.subscribe(observer);
        reloads.subscribe(observer);
    });
}

rx::Subscription log_received(const rx::Observable<std::string>& changes,
                              const rx::SchedulerPtr& scheduler) {
    return changes.subscribe([](const std::string& name) { log::debug("Data received: %r", name); },
                             {}, scheduler);
}

rx::Subscription log_processing(const rx::Observable<std::string>& events,
                                const rx::SchedulerPtr& scheduler) {
    return events.subscribe(
        [](const std::string& name) { log::debug("Data processing: %r", name); }, {}, scheduler);
}

}  // namespace quarnsync
