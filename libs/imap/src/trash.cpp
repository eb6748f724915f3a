// Removing for good what lies in Trash: its messages, and the folders beneath it, deepest first.
// Nothing is copied beforehand. Work done before a failure stays done; a repeated call lists the
// folders anew and continues with what is left.

#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/provider.hpp"

#include <algorithm>

namespace quorvane::imap {
namespace {

using contracts::ProviderError;
using contracts::RemoteFolder;
using contracts::RemoteRef;

// Bounds the length of each STORE and EXPUNGE line.
constexpr std::size_t uids_per_command = 200;

ProviderError permission_denied() {
    return ProviderError::auth(contracts::AuthKind::PermissionDenied);
}

}  // namespace

contracts::Async<void> ImapProvider::empty_trash(RemoteRef trash) {
    co_return co_await purge_trash_tree(std::move(trash), false);
}

contracts::Async<void> ImapProvider::delete_folder_permanently(RemoteRef folder) {
    co_return co_await purge_trash_tree(std::move(folder), true);
}

contracts::Async<void> ImapProvider::purge_trash_tree(RemoteRef folder, bool delete_root) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (auto ok = check(folder); !ok) co_return std::unexpected(ok.error());
    auto listing = co_await message_folders();
    if (!listing) co_return std::unexpected(listing.error());
    const auto root = std::find_if(listing->begin(), listing->end(), [&](const RemoteFolder& f) {
        return f.remote.remote_id == folder.remote_id;
    });
    if (root == listing->end()) {
        // Already gone is what a permanent deletion wants; an unlisted Trash is an error.
        if (delete_root) co_return std::expected<void, ProviderError>{};
        co_return std::unexpected(ProviderError::not_found());
    }
    const auto trash = std::find_if(listing->begin(), listing->end(), [](const RemoteFolder& f) {
        return f.role == contracts::FolderRole::Trash;
    });
    if (trash == listing->end()) co_return std::unexpected(ProviderError::conflict());
    const std::string trash_name = trash->remote.remote_id;
    auto delimiter = co_await hierarchy_delimiter(trash_name);
    if (!delimiter) co_return std::unexpected(delimiter.error());
    if (delete_root) {
        if (root->role || !folder_actions::beneath(root->remote.remote_id, trash_name, *delimiter))
            co_return std::unexpected(permission_denied());
    } else if (root->remote.remote_id != trash_name) {
        co_return std::unexpected(permission_denied());
    }
    auto tree = folder_actions::subtree(*listing, root->remote.remote_id, *delimiter);
    if (folder_actions::has_other_role_folder(tree, trash_name))
        co_return std::unexpected(permission_denied());
    // A sub-folder's name is longer than its parent's, so children come first.
    std::stable_sort(tree.begin(), tree.end(), [](const RemoteFolder& a, const RemoteFolder& b) {
        return a.remote.remote_id.size() > b.remote.remote_id.size();
    });
    for (const auto& f : tree) {
        const std::string& name = f.remote.remote_id;
        {
            auto selected = co_await mail::select_folder(*self, name, mail::Access::read_write);
            if (!selected) co_return std::unexpected(selected.error());
            auto uids = co_await mail::search_all(selected->session);
            if (!uids) co_return std::unexpected(uids.error());
            for (std::size_t at = 0; at < uids->size(); at += uids_per_command) {
                const std::string set =
                    mail::uid_list(uids->data() + at, std::min(uids_per_command, uids->size() - at));
                auto stored = co_await mail::store(selected->session, set, "+FLAGS.SILENT (\\Deleted)");
                if (!stored) co_return std::unexpected(stored.error());
                auto expunged = co_await mail::expunge(selected->session, set);
                if (!expunged) co_return std::unexpected(expunged.error());
            }
        }
        if (!delete_root && name == root->remote.remote_id) continue;  // Trash itself stays
        auto session = co_await this->session();
        if (!session) co_return std::unexpected(session.error());
        protocol::Command remove("DELETE");
        remove.string(name);
        auto removed = co_await session->run(std::move(remove), mail::command_limit);
        if (!removed) co_return std::unexpected(removed.error());
    }
    co_return std::expected<void, ProviderError>{};
}

}  // namespace quorvane::imap
