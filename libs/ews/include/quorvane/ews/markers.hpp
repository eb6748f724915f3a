#pragma once
// Markers of sends that cannot be repeated safely. A send that creates and delivers its message in
// one request leaves nothing on the server to find it by, so a retry after a lost answer would
// deliver the message twice; the marker "submission:{hex}" (hex: the SHA-256 of the MIME bytes) is
// reserved before that request and marked accepted after it, and a later send of the same bytes
// that finds it refuses instead of sending again.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/contracts/state_store.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace quorvane::ews::markers {

// What a later send of the same bytes answers while the marker stands.
inline constexpr std::string_view unconfirmed_delivery =
    "Delivery is not confirmed. Check Sent before sending again to avoid duplicate delivery.";

// A state store in memory, for a provider made without one: markers last as long as the provider.
[[nodiscard]] std::shared_ptr<contracts::StateStore> memory_store();

[[nodiscard]] std::string submission_key(std::string_view fingerprint_hex);

}  // namespace quorvane::ews::markers
