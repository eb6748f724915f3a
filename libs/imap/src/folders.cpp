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
#include <utility>

namespace quorvane::imap {
namespace mail {
namespace {

using contracts::FolderRole;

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

bool is_noselect(const protocol::data::List& entry) {
    return std::any_of(entry.flags.begin(), entry.flags.end(), [](const std::string& f) {
        return text::equals_ignoring_ascii_case(f, "\\Noselect");
    });
}

}  // namespace

std::optional<FolderRole> folder_role(const std::vector<std::string>& attributes,
                                      std::string_view full_path) {
    // Attribute names are case-insensitive atoms (RFC 3501 flag-extension); servers write them as above.
    for (const auto& attribute : attributes) {
        for (const auto& use : special_uses)
            if (text::equals_ignoring_ascii_case(attribute, use.attribute)) return use.role;
    }
    const auto cut = full_path.find_last_of("/.");
    const std::string last = to_lower(cut == std::string_view::npos ? full_path : full_path.substr(cut + 1));
    for (const auto& known : known_names)
        if (last == known.name) return known.role;
    return std::nullopt;
}

std::expected<std::vector<contracts::RemoteFolder>, contracts::ProviderError> folders_from_list(
    contracts::LocalId account, const std::vector<protocol::data::List>& entries) {
    std::vector<std::string_view> selectable;
    for (const auto& entry : entries)
        if (!is_noselect(entry)) selectable.push_back(entry.mailbox);
    std::sort(selectable.begin(), selectable.end());
    selectable.erase(std::unique(selectable.begin(), selectable.end()), selectable.end());
    const auto is_selectable = [&](std::string_view name) {
        return std::binary_search(selectable.begin(), selectable.end(), name);
    };

    std::vector<contracts::RemoteFolder> folders;
    for (const auto& entry : entries) {
        if (!is_selectable(entry.mailbox)) continue;
        const std::string_view server_name = entry.mailbox;
        contracts::RemoteFolder folder{.remote = {.account_id = account, .remote_id = entry.mailbox}};
        std::string_view last = server_name;
        if (entry.delimiter && !entry.delimiter->empty()) {
            const std::string_view delimiter = *entry.delimiter;
            const auto at = server_name.rfind(delimiter);
            if (at != std::string_view::npos) last = server_name.substr(at + delimiter.size());
            std::string_view candidate = server_name;
            for (auto cut = candidate.rfind(delimiter); cut != std::string_view::npos;
                 cut = candidate.rfind(delimiter)) {
                candidate = candidate.substr(0, cut);
                if (is_selectable(candidate)) {
                    folder.parent =
                        contracts::RemoteRef{.account_id = account, .remote_id = std::string(candidate)};
                    break;
                }
            }
        }
        auto full_path = folder_names::decode(server_name);
        if (!full_path) return std::unexpected(full_path.error());
        auto name = folder_names::decode(last);
        if (!name) return std::unexpected(name.error());
        folder.full_path = std::move(*full_path);
        folder.name = std::move(*name);
        folder.role = folder_role(entry.flags, folder.full_path);
        folder.counts = {};
        folder.is_subscribed = true;
        folders.push_back(std::move(folder));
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

contracts::Async<std::vector<contracts::RemoteFolder>> ImapProvider::list_folders() {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto session = co_await this->session();
    if (!session) co_return std::unexpected(session.error());
    auto entries = co_await mail::list_mailboxes(*session);
    if (!entries) co_return std::unexpected(entries.error());
    co_return mail::folders_from_list(account_id_, *entries);
}

}  // namespace quorvane::imap
