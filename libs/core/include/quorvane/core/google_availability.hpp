#pragma once
// Whether Google sign-in can be offered, and why not when it cannot.

#include <optional>
#include <string>

#include "quorvane/contracts/type_description.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::core::google_accounts {

struct GoogleAvailability {
    bool available = false;
    std::optional<std::string> detail;  // a sentence for the user when not available
    friend bool operator==(const GoogleAvailability&, const GoogleAvailability&) = default;
};

}  // namespace quorvane::core::google_accounts

template <>
struct quorvane::json::Codec<quorvane::core::google_accounts::GoogleAvailability>
    : RecordCodec<quorvane::core::google_accounts::GoogleAvailability> {
    using T = quorvane::core::google_accounts::GoogleAvailability;
    static constexpr std::string_view name = "GoogleAvailability";
    static constexpr auto fields = std::tuple{field("available", &T::available), field("detail", &T::detail)};
};

template <>
struct quorvane::contracts::Describe<quorvane::core::google_accounts::GoogleAvailability> {
    static constexpr TypeName name{"GoogleAvailability", "quorvane_core::google_accounts"};
    static TypeDescription describe() {
        return describe_record<quorvane::core::google_accounts::GoogleAvailability>(name);
    }
};
