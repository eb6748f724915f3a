#pragma once
// What server detection found for an e-mail address, and what the user still has to give: the answer
// of the probe commands. A record of its own among the contracts so that detection, which runs
// without the core, and the core's views share it.

#include <optional>
#include <string>
#include <vector>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/type_description.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::contracts {

struct ProbeResult {
    AccountKind kind = AccountKind::Imap;
    AccountSettings settings;
    std::optional<std::string> suggested_username;
    std::vector<std::string> needs;  // e.g. "password"
    friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

}  // namespace quorvane::contracts

template <>
struct quorvane::json::Codec<quorvane::contracts::ProbeResult>
    : RecordCodec<quorvane::contracts::ProbeResult> {
    using T = quorvane::contracts::ProbeResult;
    static constexpr std::string_view name = "ProbeResult";
    static constexpr auto fields =
        std::tuple{field("kind", &T::kind), field("settings", &T::settings),
                   field("suggested_username", &T::suggested_username), field("needs", &T::needs)};
};

// The front end knows the record from the core's views, whose commands answer it.
template <>
struct quorvane::contracts::Describe<quorvane::contracts::ProbeResult> {
    static constexpr TypeName name{"ProbeResult", "quorvane_core::views"};
    static TypeDescription describe() { return describe_record<quorvane::contracts::ProbeResult>(name); }
};
