#pragma once
// IMAP mailbox names in modified UTF-7 (RFC 3501 section 5.1.3) and the UTF-8 names shown to the
// user. A folder is identified by its server name exactly as LIST gave it; these two functions only
// serve what is shown and what the user types, never the identity.

#include <quorvane/contracts/provider_error.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace quorvane::imap::folder_names {

// The shown name of a server name. Text outside "&...-" runs passes through unchanged (a server
// that lists raw UTF-8 names is read as it is). Fails with Invalid "Invalid IMAP folder encoding" on
// an unclosed run, a run that is not canonical modified Base64 or not whole UTF-16, a broken
// surrogate pair, or a control character anywhere in the result.
[[nodiscard]] std::expected<std::string, contracts::ProviderError> decode(std::string_view server_name);

// The server name of a shown name (UTF-8). Printable ASCII stays, "&" becomes "&-", everything else
// (control characters included) goes into "&...-" runs, consecutive characters sharing one run.
[[nodiscard]] std::string encode(std::string_view display_name);

}  // namespace quorvane::imap::folder_names
