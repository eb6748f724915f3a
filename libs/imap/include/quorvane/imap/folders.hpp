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
// in the well-known names; absent otherwise. `parent` is the server name of the folder directly
// above, none at the top level: the well-known names apply only at the top level and directly below
// INBOX, where servers with an "INBOX." namespace keep every folder of the user.
[[nodiscard]] std::optional<contracts::FolderRole> folder_role(const std::vector<std::string>& attributes,
                                                               std::string_view full_path,
                                                               std::optional<std::string_view> parent);

// One folder of the listing and whether it holds messages. A container (listed \Noselect or
// \NonExistent, or not listed at all while folders below it are) cannot be opened and has no role;
// it is listed all the same, so that the folders below it keep their place in the hierarchy.
struct ListedFolder {
    contracts::RemoteFolder folder;
    bool holds_messages = true;
    friend bool operator==(const ListedFolder&, const ListedFolder&) = default;
};

// The folders of LIST answers, in the server's order, each under the folder directly above it. A
// container listed several times is kept once; an ancestor the server did not list is added as a
// container just before the first folder below it. An entry marked \Noselect whose name is also
// listed without it is an ordinary folder built from its own attributes.
// Fails as a whole with Invalid "Invalid IMAP folder encoding" when a name does not decode.
[[nodiscard]] std::expected<std::vector<ListedFolder>, contracts::ProviderError> folders_from_list(
    contracts::LocalId account, const std::vector<protocol::data::List>& entries);

// LIST "" * on a signed-in session: every LIST answer in the server's order. Any failure is Network
// "IMAP operation failed; check the account connection and retry".
[[nodiscard]] asio::awaitable<std::expected<std::vector<protocol::data::List>, contracts::ProviderError>>
list_mailboxes(ImapSession& session);

}  // namespace quorvane::imap::mail
