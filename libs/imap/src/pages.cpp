#include "quorvane/imap/pages.hpp"

#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::imap {
namespace mail {

contracts::MigrationPage page_after(contracts::LocalId account, const std::string& folder,
                                    std::uint32_t uidvalidity, std::vector<std::uint32_t> found,
                                    std::uint32_t start) {
    std::erase_if(found, [&](std::uint32_t uid) { return uid <= start; });
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    contracts::MigrationPage page;
    const bool more = found.size() > migration_page_size;
    if (more) found.resize(migration_page_size);
    page.entries.reserve(found.size());
    for (const auto uid : found)
        page.entries.push_back({.account_id = account, .remote_id = message_id(folder, uidvalidity, uid)});
    if (more) page.next = page.entries.back().remote_id;
    return page;
}

}  // namespace mail

contracts::Async<contracts::MigrationPage> ImapProvider::migration_page(contracts::RemoteRef folder,
                                                                        std::optional<std::string> cursor) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (auto checked = check(folder); !checked) co_return std::unexpected(checked.error());
    std::optional<mail::MessageRef> after;
    if (cursor) {
        auto read = mail::parse_message_id(*cursor);
        if (!read) co_return std::unexpected(contracts::ProviderError::conflict());
        after = std::move(*read);
    }
    auto selected = co_await mail::select_folder(*this, folder.remote_id, mail::Access::read_only);
    if (!selected) {
        // A container (a parent that exists only as the path of the folders below it) is refused by
        // the server and has no messages. Asked only after a refusal: a page normally costs no LIST.
        auto listed = co_await listed_folders();
        if (listed && std::ranges::any_of(*listed, [&](const mail::ListedFolder& f) {
                return !f.holds_messages && f.folder.remote.remote_id == folder.remote_id;
            }))
            co_return contracts::MigrationPage{};
        co_return std::unexpected(selected.error());
    }
    if (after && (after->folder != folder.remote_id || after->uidvalidity != selected->uidvalidity))
        co_return std::unexpected(contracts::ProviderError::conflict());
    protocol::Command search("UID SEARCH");
    search.raw("ALL");
    auto searched = co_await selected->session.run(std::move(search), mail::command_limit);
    if (!searched) co_return std::unexpected(searched.error());
    co_return mail::page_after(account_id_, folder.remote_id, selected->uidvalidity,
                               mail::search_results(*searched), after ? after->uid : 0);
}

}  // namespace quorvane::imap
