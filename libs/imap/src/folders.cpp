#include "quorvane/imap/folders.hpp"

#include "quorvane/imap/folder_names.hpp"
#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/provider.hpp"

#include <quorvane/text/ascii.hpp>
#include <quorvane/text/utf8.hpp>

#include <locale.h>
#include <algorithm>
#include <clocale>
#include <cwctype>
#include <set>
#include <utility>

namespace quorvane::imap {
namespace mail {
namespace {

using contracts::FolderRole;
using contracts::ProviderError;

struct KnownName {
    std::string_view name;
    FolderRole role;
};

// Matched against the lower-cased last piece of the shown name, byte for byte.
constexpr KnownName known_names[] = {
    {"inbox", FolderRole::Inbox},
    {"drafts", FolderRole::Drafts},
    {"concepten", FolderRole::Drafts},
    {"entwürfe", FolderRole::Drafts},
    {"brouillons", FolderRole::Drafts},
    {"sent", FolderRole::Sent},
    {"sent mail", FolderRole::Sent},
    {"sent items", FolderRole::Sent},
    {"sentmessages", FolderRole::Sent},
    {"sent messages", FolderRole::Sent},
    {"gesendet", FolderRole::Sent},
    {"envoyés", FolderRole::Sent},
    {"verzonden items", FolderRole::Sent},
    {"junk", FolderRole::Junk},
    {"spam", FolderRole::Junk},
    {"junk e-mail", FolderRole::Junk},
    {"ongewenste e-mail", FolderRole::Junk},
    {"trash", FolderRole::Trash},
    {"deleted items", FolderRole::Trash},
    {"deleted messages", FolderRole::Trash},
    {"deletedmessages", FolderRole::Trash},
    {"verwijderde items", FolderRole::Trash},
    {"papierkorb", FolderRole::Trash},
    {"corbeille", FolderRole::Trash},
    {"archive", FolderRole::Archive},
    {"archief", FolderRole::Archive},
};

struct SpecialUse {
    std::string_view attribute;
    FolderRole role;
};

constexpr SpecialUse special_uses[] = {
    {"\\All", FolderRole::All},         {"\\Archive", FolderRole::Archive}, {"\\Drafts", FolderRole::Drafts},
    {"\\Flagged", FolderRole::Flagged}, {"\\Junk", FolderRole::Junk},       {"\\Sent", FolderRole::Sent},
    {"\\Trash", FolderRole::Trash},
};

// The Unicode lower-case mapping of valid UTF-8 text. glibc's C.UTF-8 locale carries the Unicode
// simple case mapping whatever locale the program runs in; the one character whose full mapping
// differs from its simple one (U+0130, capital I with dot above) is mapped here.
std::string to_lower(std::string_view text) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto c = text::decode_next(text);
        if (!c) break;  // shown names are valid UTF-8: the decoder checked them
        if (*c == 0x130) {
            out += "i\xCC\x87";
            continue;
        }
        char32_t lower = *c;
        if (*c < 0x80) {
            if (*c >= 'A' && *c <= 'Z') lower = *c + 32;
        } else if (utf8 != locale_t{}) {
            lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(*c), utf8));
        }
        text::append_utf8(out, lower);
    }
    return out;
}

// RFC 3501's \Noselect, and RFC 5258's \NonExistent, which implies it.
bool is_container(const protocol::data::List& entry) {
    return std::any_of(entry.flags.begin(), entry.flags.end(), [](const std::string& f) {
        return text::equals_ignoring_ascii_case(f, "\\Noselect") ||
               text::equals_ignoring_ascii_case(f, "\\NonExistent");
    });
}

// The server name of the folder directly above `name`: what comes before the last occurrence of the
// delimiter. None without a delimiter, at the top level, or when nothing comes before it.
std::optional<std::string_view> parent_name(std::string_view name,
                                            const std::optional<std::string>& delimiter) {
    if (!delimiter || delimiter->empty()) return std::nullopt;
    const auto cut = name.rfind(*delimiter);
    if (cut == std::string_view::npos || cut == 0) return std::nullopt;
    return name.substr(0, cut);
}

// Server names compared byte for byte, held sorted so that a listing of many thousands of folders
// stays cheap to look up in.
class NameSet {
  public:
    void add(std::string_view name) { names_.push_back(name); }
    void seal() {
        std::sort(names_.begin(), names_.end());
        names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
    }
    [[nodiscard]] bool contains(std::string_view name) const {
        return std::binary_search(names_.begin(), names_.end(), name);
    }

  private:
    std::vector<std::string_view> names_;
};

// The folder of `server_name`; a container when there are no `attributes` to build it from.
std::expected<ListedFolder, contracts::ProviderError> build_folder(
    contracts::LocalId account, std::string_view server_name, const std::optional<std::string>& delimiter,
    const std::vector<std::string>* attributes) {
    ListedFolder listed{.folder = {.remote = {.account_id = account, .remote_id = std::string(server_name)}},
                        .holds_messages = attributes != nullptr};
    contracts::RemoteFolder& folder = listed.folder;
    std::string_view last = server_name;
    if (delimiter && !delimiter->empty()) {
        if (const auto at = server_name.rfind(*delimiter); at != std::string_view::npos)
            last = server_name.substr(at + delimiter->size());
    }
    const auto parent = parent_name(server_name, delimiter);
    if (parent)
        folder.parent = contracts::RemoteRef{.account_id = account, .remote_id = std::string(*parent)};
    auto full_path = folder_names::decode(server_name);
    if (!full_path) return std::unexpected(full_path.error());
    auto name = folder_names::decode(last);
    if (!name) return std::unexpected(name.error());
    folder.full_path = std::move(*full_path);
    folder.name = std::move(*name);
    if (attributes) folder.role = folder_role(*attributes, folder.full_path, parent);
    folder.counts = {};
    folder.is_subscribed = true;
    return listed;
}

}  // namespace

std::optional<FolderRole> folder_role(const std::vector<std::string>& attributes, std::string_view full_path,
                                      std::optional<std::string_view> parent) {
    // Attribute names are case-insensitive atoms (RFC 3501 flag-extension); servers write them as above.
    for (const auto& attribute : attributes) {
        for (const auto& use : special_uses)
            if (text::equals_ignoring_ascii_case(attribute, use.attribute)) return use.role;
    }
    // A user's own "Projecten/Inbox" is not the Inbox: mail programs keep the folders they name
    // themselves at the top (or, on an "INBOX." namespace, directly below INBOX).
    if (parent && !text::equals_ignoring_ascii_case(*parent, "INBOX")) return std::nullopt;
    const auto cut = full_path.find_last_of("/.");
    const std::string last = to_lower(cut == std::string_view::npos ? full_path : full_path.substr(cut + 1));
    for (const auto& known : known_names)
        if (last == known.name) return known.role;
    return std::nullopt;
}

std::expected<std::vector<ListedFolder>, contracts::ProviderError> folders_from_list(
    contracts::LocalId account, const std::vector<protocol::data::List>& entries) {
    NameSet selectable;
    NameSet listed;
    for (const auto& entry : entries) {
        listed.add(entry.mailbox);
        if (!is_container(entry)) selectable.add(entry.mailbox);
    }
    selectable.seal();
    listed.seal();

    std::vector<ListedFolder> folders;
    std::set<std::string, std::less<>> containers;  // the containers added so far
    const auto add_container =
        [&](std::string_view name,
            const std::optional<std::string>& delimiter) -> std::expected<void, ProviderError> {
        auto container = build_folder(account, name, delimiter, nullptr);
        if (!container) return std::unexpected(container.error());
        containers.emplace(name);
        folders.push_back(std::move(*container));
        return {};
    };
    for (const auto& entry : entries) {
        // Ancestors the server did not list at all, top-most first.
        std::vector<std::string_view> missing;
        for (auto above = parent_name(entry.mailbox, entry.delimiter);
             above && !listed.contains(*above) && !containers.contains(*above);
             above = parent_name(*above, entry.delimiter))
            missing.push_back(*above);
        for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
            if (auto added = add_container(*at, entry.delimiter); !added)
                return std::unexpected(added.error());
        }
        if (!selectable.contains(entry.mailbox)) {
            if (containers.contains(entry.mailbox)) continue;
            if (auto added = add_container(entry.mailbox, entry.delimiter); !added)
                return std::unexpected(added.error());
            continue;
        }
        auto folder = build_folder(account, entry.mailbox, entry.delimiter, &entry.flags);
        if (!folder) return std::unexpected(folder.error());
        folders.push_back(std::move(*folder));
    }
    return folders;
}

asio::awaitable<std::expected<std::vector<protocol::data::List>, contracts::ProviderError>> list_mailboxes(
    ImapSession& session) {
    protocol::Command command("LIST");
    command.raw("\"\"").raw("*");
    auto listed = co_await session.run(std::move(command), command_limit);
    if (!listed) co_return std::unexpected(listed.error());
    std::vector<protocol::data::List> entries;
    for (auto& response : listed->untagged) {
        if (auto* entry = std::get_if<protocol::data::List>(&response); entry && !entry->lsub)
            entries.push_back(std::move(*entry));
    }
    co_return entries;
}

}  // namespace mail

contracts::Async<std::vector<mail::ListedFolder>> ImapProvider::listed_folders() {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto session = co_await this->session();
    if (!session) co_return std::unexpected(session.error());
    auto entries = co_await mail::list_mailboxes(*session);
    if (!entries) co_return std::unexpected(entries.error());
    co_return mail::folders_from_list(account_id_, *entries);
}

contracts::Async<std::vector<contracts::RemoteFolder>> ImapProvider::list_folders() {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto listed = co_await listed_folders();
    if (!listed) co_return std::unexpected(listed.error());
    std::vector<contracts::RemoteFolder> folders;
    folders.reserve(listed->size());
    for (auto& entry : *listed)
        folders.push_back(std::move(entry.folder));
    co_return folders;
}

contracts::Async<std::vector<contracts::RemoteFolder>> ImapProvider::message_folders() {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto listed = co_await listed_folders();
    if (!listed) co_return std::unexpected(listed.error());
    std::vector<contracts::RemoteFolder> folders;
    for (auto& entry : *listed)
        if (entry.holds_messages) folders.push_back(std::move(entry.folder));
    co_return folders;
}

}  // namespace quorvane::imap
