#pragma once
// The small rules every part of the Google sign-in shares: the scope sets it asks for and how a
// granted list satisfies one, what a Google identity and a profile namespace must look like, which
// texts may be tokens, and the errors a sign-in reports. Pure functions, no input or output.

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quorvane/core/core_error.hpp"

namespace quorvane::core::google_oauth {

// Scopes are Google's published identifiers, not addresses: the same in every build.
inline constexpr std::string_view scope_prefix = "https://www.googleapis.com/auth/";
// Full access to the mailbox, which alone allows deleting mail permanently.
inline constexpr std::string_view full_mail_scope = "https://mail.google.com/";
// What Google may grant for "email".
inline constexpr std::string_view userinfo_email_scope = "https://www.googleapis.com/auth/userinfo.email";
inline constexpr std::string_view gmail_modify_scope = "https://www.googleapis.com/auth/gmail.modify";

// An ordered scope set; the order is the one sent to Google.
using ScopeSet = std::span<const std::string_view>;

// The desktop client's set: mail that can be changed, calendars, contacts and tasks.
inline constexpr std::array<std::string_view, 7> read_write_scopes = {
    "openid",
    "email",
    "https://www.googleapis.com/auth/gmail.modify",
    "https://www.googleapis.com/auth/calendar.calendarlist.readonly",
    "https://www.googleapis.com/auth/calendar.events",
    "https://www.googleapis.com/auth/contacts",
    "https://www.googleapis.com/auth/tasks"};
// A migration only reads its source: a token of this set cannot change the Google account.
inline constexpr std::array<std::string_view, 7> migration_scopes = {
    "openid",
    "email",
    "https://www.googleapis.com/auth/gmail.readonly",
    "https://www.googleapis.com/auth/calendar.calendarlist.readonly",
    "https://www.googleapis.com/auth/calendar.events.readonly",
    "https://www.googleapis.com/auth/contacts.readonly",
    "https://www.googleapis.com/auth/tasks.readonly"};
// The read-write set and full mail access.
inline constexpr std::array<std::string_view, 8> permanent_deletion_scopes = [] {
    std::array<std::string_view, 8> scopes{};
    std::ranges::copy(read_write_scopes, scopes.begin());
    scopes.back() = full_mail_scope;
    return scopes;
}();

// Google's issuer identifier for its accounts service, written into every grant and part of every
// grant's keychain key; a setting of the build (QUORVANE_GOOGLE_ISSUER) whose default is the value
// Google publishes, as the endpoints are (google_oauth_transport.hpp).
[[nodiscard]] std::string_view google_issuer();

// Whether `set` is the read-write set, entry by entry.
[[nodiscard]] bool is_read_write_set(ScopeSet set);

// A Google token can carry many scopes, but more than this is not an answer to our requests.
inline constexpr std::size_t max_granted_scopes = 32;

// Whether the granted scopes satisfy the required ones: at most max_granted_scopes granted; nothing
// required is satisfied by any such list, something required never by an empty one; each required
// scope is granted as such, or as full_mail_scope for gmail.modify, or as userinfo.email for "email".
// Compared exactly.
[[nodiscard]] bool scopes_valid(std::span<const std::string> granted, ScopeSet required);

// 1 to 16,384 bytes, each visible ASCII (0x21 to 0x7E): what Google issues as access and refresh
// tokens, and what goes into a form body or an Authorization header without surprises.
inline constexpr std::size_t max_token_size = 16384;
[[nodiscard]] bool is_token_text(std::string_view token);

// A profile namespace: 64 lower-case hexadecimal digits (the store's profile_namespace).
[[nodiscard]] bool is_profile_namespace(std::string_view text);

// A Google user as a sign-in established it.
struct GoogleIdentity {
    std::string subject;  // Google's stable account id ("sub")
    std::string email;

    // subject: 1 to 255 bytes of ASCII letters, digits, '_' and '-'. email: at most 320 bytes, one
    // '@' with something on both sides, no Unicode white space and no control character (C0, DEL
    // and C1), valid UTF-8. Anything else is invalid().
    [[nodiscard]] std::expected<void, CoreError> validate() const;

    friend bool operator==(const GoogleIdentity&, const GoogleIdentity&) = default;
};

inline constexpr std::size_t max_subject_size = 255;
inline constexpr std::size_t max_email_size = 320;

// The error texts of the Google sign-in. None names a value it refused.
inline constexpr std::string_view invalid_text = "Google sign-in configuration or response is invalid.";
inline constexpr std::string_view vault_text =
    "Could not access the local Google sign-in in the OS keychain.";
inline constexpr std::string_view expired_or_revoked_text =
    "Google access has expired or was revoked. Sign in again.";
inline constexpr std::string_view grant_mismatch_text =
    "Stored Google sign-in does not match this account. Sign in again.";
inline constexpr std::string_view permissions_unconfirmed_text =
    "Google did not confirm the required permissions.";
inline constexpr std::string_view mail_permission_missing_text =
    "Google mail permission was not granted. Sign in again to enable mail.";
// A re-sign-in that ended on another address than the account's.
inline constexpr std::string_view other_address =
    "Google signed in to a different account. Choose the existing account's email address.";
// The texts of a failed request to Google: no answer; Google throttled or failed (429, 5xx); Google
// refused a permission; Google reported a passing outage in an error object.
inline constexpr std::string_view unreachable_text = "Could not contact Google. Try again.";
inline constexpr std::string_view unavailable_text = "Google is temporarily unavailable. Try again later.";
inline constexpr std::string_view access_denied_text =
    "Google access was denied. Check permissions or contact your administrator.";
inline constexpr std::string_view outage_text = "Google sign-in is temporarily unavailable. Try again later.";

// A CoreError with these texts.
[[nodiscard]] CoreError error(std::string_view code, std::string_view message, bool retryable);
// {"Protocol", invalid_text, not retryable}: a client file, namespace, identity, stored grant or
// Google answer that cannot be used.
[[nodiscard]] CoreError invalid();
// {"CredentialStorage", vault_text, not retryable}: the keychain failed; its own report is not shown.
[[nodiscard]] CoreError vault_error();
// {"AuthRequired", expired_or_revoked_text, not retryable}: no grant, or Google refused it.
[[nodiscard]] CoreError expired_or_revoked();
// {"AuthRequired", grant_mismatch_text, not retryable}: the stored grant belongs to someone else.
[[nodiscard]] CoreError grant_mismatch();

}  // namespace quorvane::core::google_oauth
