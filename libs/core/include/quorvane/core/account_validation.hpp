#pragma once
// Whether account settings and sign-in credentials from the front end may be used at all, before
// anything is stored or any server is contacted. Pure: no store, keychain or network, and the
// inputs are never changed. Every refusal is code "Protocol" with one of the texts below.

#include <expected>
#include <string_view>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/core/core_error.hpp"

namespace quorvane::core::accounts {

inline constexpr std::string_view local_folders_exists = "Local Folders already exists";
inline constexpr std::string_view enter_valid_email = "Enter a valid email address";
inline constexpr std::string_view invalid_unencrypted_allowance = "Invalid unencrypted connection allowance";
inline constexpr std::string_view invalid_server_url = "Invalid server URL";
inline constexpr std::string_view server_urls_must_use_tls =
    "Server URLs must use TLS and contain no credentials or query secrets";
inline constexpr std::string_view hostname_does_not_match = "Server hostname does not match the account type";

// The kind (never Local), an e-mail address with an "@" and no control character, and every
// endpoint in ascending key order: `allow_unencrypted` only as "true" for IMAP and POP3, every other
// value an absolute URL with a host, an encrypted scheme (or the plain scheme of its own protocol
// under the allowance), and no user name, password, query or fragment, which could carry secrets
// into stored settings. The first failing step decides the text.
[[nodiscard]] std::expected<void, CoreError> validate_settings(const contracts::AccountSettings& settings);

// The set-up form's looser shape: `imap_host`, `pop3_host` and `smtp_host` name servers by host
// alone. Each must fit the kind and stands, in a private copy, for a placeholder URL of its
// protocol; then validate_settings on the copy.
[[nodiscard]] std::expected<void, CoreError> validate_setup_settings(
    const contracts::AccountSettings& settings);

// A user name and password that password_secret accepts; None is refused too.
[[nodiscard]] std::expected<void, CoreError> validate_credentials(const contracts::Credentials& credentials);

}  // namespace quorvane::core::accounts
