#pragma once
// Records the core hands to the front end as command results.

#include <optional>
#include <string>
#include <vector>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/type_description.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::core {

// What server detection found for an e-mail address, and what the user still has to give.
struct ProbeResult {
    contracts::AccountKind kind = contracts::AccountKind::Imap;
    contracts::AccountSettings settings;
    std::optional<std::string> suggested_username;
    std::vector<std::string> needs;  // e.g. "password"
    friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

}  // namespace quorvane::core

template <>
struct quorvane::json::Codec<quorvane::core::ProbeResult> : RecordCodec<quorvane::core::ProbeResult> {
    using T = quorvane::core::ProbeResult;
    static constexpr std::string_view name = "ProbeResult";
    static constexpr auto fields =
        std::tuple{field("kind", &T::kind), field("settings", &T::settings),
                   field("suggested_username", &T::suggested_username), field("needs", &T::needs)};
};

template <>
struct quorvane::contracts::Describe<quorvane::core::ProbeResult> {
    static constexpr TypeName name{"ProbeResult", "quorvane_core::views"};
    static TypeDescription describe() { return describe_record<quorvane::core::ProbeResult>(name); }
};
