#pragma once
// Adding a Gmail account, or signing an existing one in again, through a Google browser sign-in:
// one sign-in per core at a time; the authorization request (state, PKCE's S256 challenge, the
// login hint) opened in the system browser with the redirect to a loopback listener, while the
// second half (GoogleAuthorization::finish_sign_in) already listens, under a deadline of 300 seconds
// for both; then the account saved with
// its Google identity and, on a desktop core, started. Also the answer to google_availability.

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
#include "quorvane/store/setup_profiles.hpp"

namespace quorvane::core::google_accounts {

// The user has this long to finish in the browser.
inline constexpr std::chrono::seconds sign_in_deadline{300};

inline constexpr std::string_view not_configured = "Google sign-in is not configured in this build";
inline constexpr std::string_view already_open =
    "Google sign-in is already open. Complete it in your browser.";
inline constexpr std::string_view expired = "Google sign-in expired. Start sign-in again.";

struct SignInRequest {
    std::optional<contracts::LocalId> id;  // the account signed in again; none adds one
    std::string display_name;              // of a new account; blank takes the signed-in address
    std::string colour;                    // of a new account: "#" and six hexadecimal digits
    std::string email;                     // the login hint when the account has no stored identity
    std::optional<store::account_setup_profiles::AccountProfileSelection> profiles;  // new accounts only
    contracts::SyncWindow sync_window = contracts::SyncWindow::All{};
};

// The saved account, or the first failure: see the texts above and finish_sign_in's. A second
// sign-in while one waits fails at once and leaves the first running.
[[nodiscard]] asio::awaitable<std::expected<contracts::Account, CoreError>> sign_in_google_account(
    Core core, SignInRequest request);

// Available when the core has a Google runtime; else "Google sign-in is not configured in this build."
[[nodiscard]] GoogleAvailability google_availability(const Core& core);

// The authorization request's URL (RFC 6749 section 4.1.1 with RFC 7636's challenge): the client's
// authorization endpoint with response_type, client_id, state, code_challenge, its method S256,
// redirect_uri, the scopes, access_type offline, and prompt "consent" with login_hint when there is a
// hint, "consent select_account" without one.
[[nodiscard]] std::string authorization_url(const google_oauth::OAuthClient& client, std::string_view state,
                                            std::string_view challenge, std::string_view redirect,
                                            google_oauth::ScopeSet scopes, std::string_view hint);

// The hint trimmed, or nullopt when it is not an address Google could sign in as (InvalidInput
// "Enter a valid Google email address."); an empty hint means none.
[[nodiscard]] std::expected<std::string, CoreError> checked_hint(std::string_view hint);

}  // namespace quorvane::core::google_accounts
