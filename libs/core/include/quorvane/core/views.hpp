#pragma once
// Records the core hands to the front end as command results.

#include "quorvane/contracts/probe_result.hpp"

namespace quorvane::core {

// What server detection found; shared with detection, which lives outside the core.
using ProbeResult = contracts::ProbeResult;

}  // namespace quorvane::core
