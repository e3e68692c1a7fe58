#pragma once

// The reactive facility of the data pipeline in one include: subjects, the
// loop scheduler and every operator.
#include "rx/combine.hpp"
#include "rx/debounce.hpp"
#include "rx/observable.hpp"
#include "rx/observer.hpp"
#include "rx/scheduler.hpp"
#include "rx/share.hpp"
#include "rx/sources.hpp"
#include "rx/subject.hpp"
#include "rx/subscription.hpp"
#include "rx/transform.hpp"
