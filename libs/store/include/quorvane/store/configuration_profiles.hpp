#pragma once
// Portable account profiles: the record "profile/{uuid}" that publishes a profile (name, icon, colour
// and the configuration UUIDs of its member accounts) to the configuration exchange. Members that this
// device does not know and that carry no tombstone stay in the record when it is rebuilt, so a profile
// shared between devices does not lose the accounts of the others.
//
// Both writers run on the caller's connection inside its write transaction; neither notifies.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/records/accounts.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace quorvane::store::configuration_profiles {

inline constexpr std::size_t max_profile_accounts = 256;

// True as soon as one text is not a configuration UUID text (false for an empty list).
[[nodiscard]] bool any_invalid_uuid(const std::vector<std::string>& texts);

// Reads and checks a profile value: Json for a wrong shape (the reader's message), Invalid
// "Invalid shared profile" for a name with surrounding white space, empty, too long or with a control
// character, an icon or colour outside the catalogues, more than 256 accounts, an account that is not
// a UUID text, or an account listed twice.
[[nodiscard]] std::expected<records::PortableProfile, StoreError> read_portable_profile(
    const json::Value& value);

// Rebuilds the profile's record from its row and members (giving it a UUID on first use) and writes it
// when it changed. A missing profile is the SQL no-rows failure.
[[nodiscard]] std::expected<void, StoreError> write_profile_record(sqlite::Connection& connection,
                                                                   contracts::LocalId profile);

// Inside the transaction of schema step 20: the record of every profile, in ascending id order.
[[nodiscard]] std::expected<void, StoreError> initialize(sqlite::Connection& connection);

}  // namespace quorvane::store::configuration_profiles
