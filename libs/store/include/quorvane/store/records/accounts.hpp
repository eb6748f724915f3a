#pragma once
// Account-level records the store keeps as JSON: the set-up Receipt with its NewAccountProfile
// (a `settings` value), the shareable PortableProfile (a configuration record), the
// MailDownloadPolicy (a `settings` value), the test of an account configuration identifier and
// find_account. AccountSettings (`settings_json`) and CapabilitySet (`capabilities_json`) are
// kept exactly as their contracts write them; neither ever holds a secret.

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/capabilities.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/store/records/conventions.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorvane::store::records {

// The profile an account set-up was asked to create.
struct NewAccountProfile {
    std::string request_id;
    std::string name;
    std::string icon;
    std::string colour;
    friend bool operator==(const NewAccountProfile&, const NewAccountProfile&) = default;
};

// That the request `intent` was applied to `account` and produced `profile`: a repeated request
// finds the profile it already created instead of creating a second one.
struct Receipt {
    contracts::LocalId account;
    contracts::LocalId profile;
    NewAccountProfile intent;
    friend bool operator==(const Receipt&, const Receipt&) = default;
};

// A profile shared between devices. It is built as a generic value, so its text lists `accounts`,
// `colour`, `icon`, `name` in that order.
struct PortableProfile {
    std::string name;
    std::string icon;
    std::string colour;
    std::vector<std::string> accounts;  // configuration identifiers of the member accounts
    friend bool operator==(const PortableProfile&, const PortableProfile&) = default;
};

struct MailDownloadPolicy {
    bool download_on_open = false;
    contracts::SyncWindow window;
    friend bool operator==(const MailDownloadPolicy&, const MailDownloadPolicy&) = default;
};

inline constexpr std::string_view invalid_shared_profile = "Invalid shared profile";

// A lower-case random (version 4) UUID: 36 characters, hyphens at 8, 13, 18 and 23, the digit 4
// at 14, one of 8, 9, a, b at 19, lower-case hexadecimal digits elsewhere.
[[nodiscard]] bool is_account_config_id(std::string_view text);
// Every member identifier of the profile is one; a profile that fails is refused as a whole
// ("Invalid shared profile"), none of its accounts applied.
[[nodiscard]] bool has_valid_accounts(const PortableProfile& profile);

// The first account of `accounts` whose id is `id`.
[[nodiscard]] std::optional<contracts::Account> find_account(std::vector<contracts::Account> accounts,
                                                             contracts::LocalId id);

struct PortableProfileRecord : json::RecordCodec<PortableProfile, PortableProfileRecord> {
    using T = PortableProfile;
    static constexpr std::string_view name = "PortableProfile";
    static constexpr auto fields =
        std::tuple{json::field("name", &T::name), json::field("icon", &T::icon),
                   json::field("colour", &T::colour), json::field("accounts", &T::accounts)};
    static constexpr json::UnknownFields unknown_fields = json::UnknownFields::refuse;
};

template <>
struct StoredForm<PortableProfile> {
    using codec = AssembledAsValue<PortableProfile, PortableProfileRecord>;
};

}  // namespace quorvane::store::records

template <>
struct quorvane::json::Codec<quorvane::store::records::NewAccountProfile>
    : RecordCodec<quorvane::store::records::NewAccountProfile> {
    using T = quorvane::store::records::NewAccountProfile;
    static constexpr std::string_view name = "NewAccountProfile";
    static constexpr auto fields = std::tuple{field("request_id", &T::request_id), field("name", &T::name),
                                              field("icon", &T::icon), field("colour", &T::colour)};
};

template <>
struct quorvane::json::Codec<quorvane::store::records::Receipt>
    : RecordCodec<quorvane::store::records::Receipt> {
    using T = quorvane::store::records::Receipt;
    static constexpr std::string_view name = "Receipt";
    static constexpr auto fields =
        std::tuple{field("account", &T::account), field("profile", &T::profile), field("intent", &T::intent)};
};

template <>
struct quorvane::json::Codec<quorvane::store::records::MailDownloadPolicy>
    : RecordCodec<quorvane::store::records::MailDownloadPolicy> {
    using T = quorvane::store::records::MailDownloadPolicy;
    static constexpr std::string_view name = "MailDownloadPolicy";
    static constexpr auto fields =
        std::tuple{field("download_on_open", &T::download_on_open), field("window", &T::window)};
    static constexpr UnknownFields unknown_fields = UnknownFields::refuse;
};
