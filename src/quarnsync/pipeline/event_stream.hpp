#pragma once

#include "rx/observable.hpp"
#include "rx/scheduler.hpp"
#include "rx/subscription.hpp"

#include <string>

namespace quarnsync {

// The change batching of the data pipeline, a stream of model names. Each
// subscription collects the names pushed into `changes` until none has come
// for `idle_time`, then emits each distinct name of that burst once, in the
// order of first notification, within one loop callback. Not shared: every
// subscription runs its own batching.
rx::Observable<std::string> event_stream(const rx::Observable<std::string>& changes,
                                         rx::Scheduler::Duration idle_time);

// The names of `events`, and those pushed into `reloads` as they come, with
// no idle time: a reload fetches at once what it names.
rx::Observable<std::string> with_reloads(const rx::Observable<std::string>& events,
                                         const rx::Observable<std::string>& reloads);

// The debug subscribers of the pipeline's front: "Data received: %r" for every
// name pushed into the change subject, at the moment it is pushed, and
// "Data processing: %r" for every name of every batch.
rx::Subscription log_received(const rx::Observable<std::string>& changes,
                              const rx::SchedulerPtr& scheduler);
rx::Subscription log_processing(const rx::Observable<std::string>& events,
                                const rx::SchedulerPtr& scheduler);

}  // namespace quarnsync
