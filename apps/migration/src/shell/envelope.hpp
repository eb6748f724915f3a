#pragma once
// The answer of a command call as the page's bridge receives it (platform/shell's bridge.hpp):
// a success body as {"status":"ok","data":...}, a failure value (the command's error object, or
// the plain text of a refused call) as {"status":"error","error":...}.

#include <string>

#include "quorvane/app/registry.hpp"

namespace quorvane::program {

[[nodiscard]] std::string envelope_of(const app::Answer& answer);

}  // namespace quorvane::program
