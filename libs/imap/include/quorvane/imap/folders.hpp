#pragma once
// The folders of an IMAP account: one LIST of the whole hierarchy turned into RemoteFolders with
// their parents, shown names and roles. A folder is identified by its server name exactly as LIST
// gave it (modified UTF-7, never re-encoded); only `name` and `full_path` are decoded for showing.
//
// Roles come from the special-use attributes of RFC 6154 first, then from a table of well-known
// names in English, Dutch, German and French, so that servers without SPECIAL-USE still have their
// Sent, Trash and Junk found.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/folder.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/imap/response.hpp>
#include <quorvane/imap/session.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::imap::mail {

// The role of a listed folder: the first special-use attribute among `attributes` (in the server's
// order), else the last piece of `full_path` (split at every '/' and '.') lower-cased and looked up
// in the well-known names; absent otherwise.
[[nodiscard]] std::optional<contracts::FolderRole> folder_role(const std::vector<std::string>& attributes,
                                                               std::string_view full_path);

// The folders of LIST answers, in the server's order. An entry marked \Noselect is left out unless
// the same name was also listed without it; a folder hangs under its nearest selectable ancestor.
// Fails as a whole with Invalid "Invalid IMAP folder encoding" when a name does not decode.
[[nodiscard]] std::expected<std::vector<contracts::RemoteFolder>, contracts::ProviderError> folders_from_list(
    contracts::LocalId account, const std::vector<protocol::data::List>& entries);

// LIST "" * on a signed-in session: every LIST answer in the server's order. Any failure is Network
// "IMAP operation failed; check the account connection and retry".
[[nodiscard]] asio::awaitable<std::expected<std::vector<protocol::data::List>, contracts::ProviderError>>
list_mailboxes(ImapSession& session);

}  // namespace quorvane::imap::mail
