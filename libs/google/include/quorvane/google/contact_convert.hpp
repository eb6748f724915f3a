#pragma once
// Google People persons and vCard text, both ways. Every person this system writes carries two
// client-data entries: its UID ("quorvane.uid") and the whole vCard as last written
// ("quorvane.vcard"). Reading a person back merges Google's current values into that stored card, so
// the properties Google does not represent come back as they were written.
//
// A person without a name (made on Google from an address or a number alone) is still a contact: it
// is named by its organisation, else its first e-mail address, else its first telephone number.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/json/value.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::google::contacts {

using contracts::ProviderError;

// Larger cards are refused (TooLarge) before they are read: the card travels whole in client data.
inline constexpr std::size_t max_vcard_bytes = 16384;
inline constexpr std::string_view uid_key = "quorvane.uid";
inline constexpr std::string_view vcard_key = "quorvane.vcard";

// The body of a create (no existing person) or an update (carrying over what only Google knows of
// `existing`). Failures: TooLarge (16384), the vCard reader's.
[[nodiscard]] std::expected<json::Value, ProviderError> contact_body(
    std::string_view vcard, const std::optional<json::Value>& existing);

// The vCard text of a person, with the UID of its "quorvane.uid" entry, or (without one, or with an
// empty one) its resource name and "@google". Failures: Invalid "Incomplete Google response" without a
// resource name; the vCard reader's ("Contact formatted name is required" for a person with nothing to name
// it by); merge_edit's ("Contact UID cannot change").
[[nodiscard]] std::expected<std::string, ProviderError> contact_vcard(const json::Value& person);

// The value of the person's first client-data entry with `key`; nothing when there is none.
[[nodiscard]] std::optional<std::string> custom(const json::Value& person, std::string_view key);

// False only for the two entries this system writes.
[[nodiscard]] bool is_foreign_entry(const json::Value& entry);

}  // namespace quorvane::google::contacts
