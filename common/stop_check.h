// The question a plain unit's long waits ask between their slices: should the work stop now?
// The op glue answers it from Python's pending signals; benchmarks and tests answer as they need.
#pragma once

#include <functional>

namespace tarnwell {

using stop_check = std::function<bool()>;

}  // namespace tarnwell
