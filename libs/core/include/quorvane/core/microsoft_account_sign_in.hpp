#pragma once
// Adding a Microsoft 365 work or school account, or signing an existing one in again, through the
// system browser: an OAuth 2.0 authorization-code grant with PKCE (S256) of a public client against
// the identity platform's organizations tenant, the redirect received on a loopback listener
// (microsoft_callback.hpp). The code is exchanged, Graph's own profile names the signed-in user, a
// Graph provider is connected with the fresh token, and only then are the grant (keychain) and the
// account with its Microsoft identity (store) saved; a desktop core then starts the account.
//
// A desktop core uses the read-write registration and scopes, a migration core the read-only ones,
// so a migration can never hold a token that may change the source mailbox. Nothing is stored before
// the save: every earlier failure leaves keychain and store as they were.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/core.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/google_availability.hpp"

namespace quorvane::core::microsoft {

// The user has this long, from the moment the browser is being opened, to finish there.
inline constexpr std::chrono::seconds sign_in_deadline{300};
// A login hint longer than this is left out.
inline constexpr std::size_t max_login_hint = 320;

inline constexpr std::string_view desktop_sign_in_required = "Microsoft desktop sign-in required";
inline constexpr std::string_view unavailable_detail = "Microsoft sign-in is currently available on desktop";
inline constexpr std::string_view already_open = "Microsoft sign-in is already open";
inline constexpr std::string_view timed_out = "Microsoft sign-in timed out. Try again.";
inline constexpr std::string_view other_user =
    "Choose the original Microsoft account. Your saved data is unchanged.";
// A new account's colour.
inline constexpr std::string_view new_account_colour = "#2f6db5";

// Available when this build has the registration of the core's mode; the registration's own error
// is not shown.
[[nodiscard]] google_accounts::GoogleAvailability microsoft_availability(const Core& core);

// Appends "login_hint" = `email` to `query` (form-urlencoded, "&" in front when `query` holds a pair)
// when the address is at most max_login_hint bytes and holds no control character (C0, DEL, C1, or
// bytes that are not UTF-8); otherwise leaves `query` as it is. An empty address is sent as an empty
// hint.
void append_login_hint(std::string& query, std::string_view email);

// The saved account, or the first failure:
//   - no registration for the core's mode: Unsupported desktop_sign_in_required, converted;
//   - another Microsoft sign-in running: {"Protocol", already_open};
//   - `id` without a Microsoft identity of this registration: auth_required(), before any browser;
//   - no usable redirect within sign_in_deadline: {"Cancelled", timed_out}; a refusal in the
//     browser: {"Cancelled", callback::not_authorized};
//   - the token request's errors (token_request), the Graph profile's and connection's converted;
//   - another user than the stored one: {"IdentityMismatch", other_user};
//   - no refresh token: auth_required();
//   - the save's and the start's errors.
[[nodiscard]] asio::awaitable<std::expected<contracts::Account, CoreError>> sign_in_microsoft_account(
    Core core, std::optional<contracts::LocalId> id, std::optional<std::string> email);

}  // namespace quorvane::core::microsoft
