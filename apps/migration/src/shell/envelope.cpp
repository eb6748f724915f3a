#include "envelope.hpp"

#include <variant>

#include "quorvane/json/codec.hpp"
#include "quorvane/shell/bridge.hpp"

namespace quorvane::program {

std::string envelope_of(const app::Answer& answer) {
    if (const auto* success = std::get_if<app::Success>(&answer)) return shell::ok_envelope(success->body);
    return shell::error_envelope(json::to_text(std::get<app::Failure>(answer).value));
}

}  // namespace quorvane::program
