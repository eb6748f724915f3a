#pragma once
// PasswordRecord: the keychain payload of a password account's credentials, its reading and
// writing, the check of a shared copy, and the keychain key of the account's item. Deciding when
// credentials are loaded, shared or replaced is the account manager's work, not this file's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <tuple>

#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::core::accounts {

inline constexpr std::uint8_t password_record_version = 1;

// A shared copy arrives from another device: the bound keeps a damaged item from costing more
// than a glance before it is refused.
inline constexpr std::size_t max_shared_record_size = 65536;

struct PasswordRecord {
    std::uint8_t version = password_record_version;  // the reader takes 0..255; only 1 is usable
    contracts::SecretString username;                // exactly as entered, not trimmed
    contracts::SecretString password;

    // Reads the object form (members in any order, unknown members skipped) or the array form
    // [version, username, password]. Any refusal is {"Protocol", "Stored credentials could not be
    // decoded; sign in again"}; the reader's own message is dropped, so no part of the text
    // reaches the error.
    [[nodiscard]] static std::expected<PasswordRecord, CoreError> from_json(std::string_view text);

    // The compact object {"version":..,"username":..,"password":..}. A user name or password that
    // is not UTF-8 could never be read back and fails with {"Protocol", "Could not prepare
    // keychain credentials"}.
    [[nodiscard]] std::expected<contracts::SecretString, CoreError> to_json() const;

    // Version 1 with a non-empty user name and password. A record that is not usable means the
    // account must be signed in again.
    [[nodiscard]] bool is_usable() const;

    friend bool operator==(const PasswordRecord&, const PasswordRecord&) = default;
};

// Names the version only: the user name and password never reach a test's output.
void PrintTo(const PasswordRecord& record, std::ostream* out);

// The check a shared copy passes in both directions: at most max_shared_record_size bytes
// ({"Protocol", "Shared sign-in is too large; sign in again"}), then a usable record
// ({"Protocol", "Shared sign-in could not be read; sign in again"}).
[[nodiscard]] std::expected<void, CoreError> check_shared_record(std::string_view text);

// The keychain key of an account's password record:
// "quorvane/profile-{profile namespace}/{account id}/credentials-v1".
[[nodiscard]] std::string credential_key(std::string_view profile_namespace, contracts::LocalId account_id);

}  // namespace quorvane::core::accounts

// Read only: the record is written by PasswordRecord::to_json alone, never by the generic writer,
// so it cannot be turned into loggable text by accident.
template <>
struct quorvane::json::Codec<quorvane::core::accounts::PasswordRecord>
    : RecordCodec<quorvane::core::accounts::PasswordRecord> {
    using R = quorvane::core::accounts::PasswordRecord;
    static constexpr bool secret = true;
    static constexpr std::string_view name = "PasswordRecord";
    static constexpr auto fields =
        std::tuple{field("version", &R::version), field("username", &R::username, {.secret = true}),
                   field("password", &R::password, {.secret = true})};
    static void write(Writer&, const R&) = delete;
};
