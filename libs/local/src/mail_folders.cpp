// Local mail folders as a server would show them: stored folders as RemoteFolder records, stored
// messages as RemoteEnvelope records, and each folder's synchronisation by token (delta.hpp).

#include "quorvane/local/delta.hpp"
#include "quorvane/local/provider.hpp"

#include "pool.hpp"

#include <quorvane/contracts/account_guard.hpp>
#include <quorvane/json/json.hpp>
#include <quorvane/store/folders.hpp>
#include <quorvane/store/messages.hpp>

#include <utility>

namespace quorvane::local {

namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
template <class T>
using Async = contracts::Async<T>;

RemoteRef folder_reference(const store::folders::Folder& folder) {
    return RemoteRef{
        .account_id = folder.account_id, .remote_id = folder.remote_id, .remote_rev = folder.remote_rev};
}

// `parent` is the reference of the listed folder whose id is the folder's parent; none when the parent
// is not among `listed`.
contracts::RemoteFolder remote_folder(const store::folders::Folder& folder,
                                      const std::vector<store::folders::Folder>& listed) {
    std::optional<RemoteRef> parent;
    if (folder.parent_id) {
        for (const auto& candidate : listed) {
            if (candidate.id == *folder.parent_id) {
                parent = folder_reference(candidate);
                break;
            }
        }
    }
    return contracts::RemoteFolder{.remote = folder_reference(folder),
                                   .parent = std::move(parent),
                                   .name = folder.name,
                                   .full_path = folder.full_path,
                                   .role = folder.role,
                                   .counts = {.total = folder.total_count, .unread = folder.unread_count},
                                   .is_subscribed = folder.is_subscribed};
}

// The message as seen in the folder the caller named, `folder` copied as given.
contracts::RemoteEnvelope envelope_of(store::messages::StoredMessage message, const RemoteRef& folder) {
    return contracts::RemoteEnvelope{
        .remote = {message.account_id, std::move(message.remote_id), std::move(message.remote_rev)},
        .folder = folder,
        .message_id = std::move(message.message_id),
        .thread_id = std::to_string(message.thread_id.value()),
        .size = message.size,
        .received_at = message.received_at,
        .sent_at = message.sent_at,
        .from = std::move(message.from),
        .to = std::move(message.to),
        .cc = std::move(message.cc),
        .bcc = std::move(message.bcc),
        .reply_to = std::move(message.reply_to),
        .subject = std::move(message.subject),
        .snippet = std::move(message.snippet),
        .flags = message.flags,
        .keywords = {message.keywords.begin(), message.keywords.end()},  // the set is ascending
        .importance = message.importance,
        .has_attachments = message.has_attachments,
        .attachments = std::move(message.attachments)};
}

// Every message of the folder, newest first, read in the store's largest pages.
std::expected<std::vector<store::messages::StoredMessage>, store::StoreError> whole_folder(
    const store::Store& store, contracts::LocalId folder) {
    std::vector<store::messages::StoredMessage> out;
    for (;;) {
        auto page =
            store::messages::messages(store, folder, std::nullopt, static_cast<std::uint32_t>(out.size()),
                                      store::messages::max_page_size);
        if (!page) return std::unexpected(std::move(page.error()));
        const bool empty = page->messages.empty();
        for (auto& message : page->messages)
            out.push_back(std::move(message));
        if (empty || out.size() >= page->total) return out;
    }
}

// The folder's current envelopes and their token step.
std::expected<contracts::MailSyncBatch, ProviderError> synchronise_folder(const store::Store& store,
                                                                          RemoteRef folder,
                                                                          std::optional<std::string> token) {
    auto stored = detail::mapped(store::folders::resolve_folder(store, folder));
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto messages = detail::mapped(whole_folder(store, stored->id));
    if (!messages) return std::unexpected(std::move(messages.error()));

    std::vector<contracts::RemoteEnvelope> envelopes;
    std::vector<DeltaItem> items;
    envelopes.reserve(messages->size());
    items.reserve(messages->size());
    for (auto& message : *messages) {
        envelopes.push_back(envelope_of(std::move(message), folder));
        items.push_back(
            DeltaItem{.key = envelopes.back().remote.remote_id, .json = json::to_text(envelopes.back())});
    }
    auto changes = delta(store, mail_prefix(stored->id), items, token);
    if (!changes) return std::unexpected(std::move(changes.error()));

    contracts::MailSyncBatch batch;
    for (auto index : changes->added)
        batch.envelopes.push_back(std::move(envelopes[index]));
    for (auto index : changes->changed) {
        auto& changed = envelopes[index];
        batch.flag_updates.push_back(contracts::RemoteFlagsUpdate{.remote = std::move(changed.remote),
                                                                  .keywords = std::move(changed.keywords),
                                                                  .flags = changed.flags});
    }
    batch.removed = std::move(changes->removed);
    batch.checkpoint = std::move(changes->token);
    return batch;
}

// The most entries of one migration page; the engine's own bound is the same.
constexpr std::uint32_t migration_page_size = 200;

}  // namespace

Async<std::vector<contracts::RemoteFolder>> LocalProvider::list_folders() {
    auto work = [store = store_,
                 account = account_]() -> std::expected<std::vector<contracts::RemoteFolder>, ProviderError> {
        auto folders = detail::mapped(store::folders::folders(store, account));
        if (!folders) return std::unexpected(std::move(folders.error()));
        std::vector<contracts::RemoteFolder> out;
        out.reserve(folders->size());
        for (const auto& folder : *folders)
            out.push_back(remote_folder(folder, *folders));
        return out;
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<contracts::RemoteFolder> LocalProvider::create_folder(std::optional<RemoteRef> parent,
                                                            std::string name) {
    if (auto own = contracts::check_account(account_, parent); !own) co_return std::unexpected(own.error());
    auto work = [store = store_, account = account_, parent = std::move(parent),
                 name = std::move(name)]() mutable -> std::expected<contracts::RemoteFolder, ProviderError> {
        std::optional<contracts::LocalId> parent_id;
        if (parent) {
            auto found = detail::mapped(store::folders::resolve_folder(store, *parent));
            if (!found) return std::unexpected(std::move(found.error()));
            parent_id = found->id;
        }
        auto created =
            detail::mapped(store::folders::create_folder(store, account, parent_id, std::move(name)));
        if (!created) return std::unexpected(std::move(created.error()));
        // The parent is named by its stored reference, not by the one the caller gave.
        auto listed = detail::mapped(store::folders::folders(store, account));
        if (!listed) return std::unexpected(std::move(listed.error()));
        return remote_folder(*created, *listed);
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<void> LocalProvider::rename_folder(RemoteRef folder, std::string new_name) {
    if (auto own = contracts::check_account(account_, folder); !own) co_return std::unexpected(own.error());
    auto work = [store = store_, folder = std::move(folder),
                 name = std::move(new_name)]() mutable -> std::expected<void, ProviderError> {
        auto found = detail::mapped(store::folders::resolve_folder(store, folder));
        if (!found) return std::unexpected(std::move(found.error()));
        return detail::mapped(store::folders::rename_folder(store, found->id, std::move(name)));
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<void> LocalProvider::delete_folder(RemoteRef folder) {
    if (auto own = contracts::check_account(account_, folder); !own) co_return std::unexpected(own.error());
    auto work = [store = store_, folder = std::move(folder)]() -> std::expected<void, ProviderError> {
        auto found = detail::mapped(store::folders::resolve_folder(store, folder));
        if (!found) return std::unexpected(std::move(found.error()));
        return detail::mapped(store::folders::delete_empty_folder(store, found->id));
    };
    co_return co_await detail::on_pool(std::move(work));
}

// A folder's inventory by ascending message id; the cursor is the last id listed, in decimal. A message
// added during the inventory has a higher id and is still listed; one removed is simply not listed.
Async<contracts::MigrationPage> LocalProvider::migration_page(RemoteRef folder,
                                                              std::optional<std::string> cursor) {
    if (auto own = contracts::check_account(account_, folder); !own) co_return std::unexpected(own.error());
    std::optional<contracts::LocalId> after;
    if (cursor) {
        auto id = contracts::LocalId::parse(*cursor);
        if (!id) co_return std::unexpected(ProviderError::invalid(std::string(invalid_migration_cursor)));
        after = *id;
    }
    auto work = [store = store_, folder = std::move(folder),
                 after]() -> std::expected<contracts::MigrationPage, ProviderError> {
        auto found = detail::mapped(store::folders::resolve_folder(store, folder));
        if (!found) return std::unexpected(std::move(found.error()));
        auto entries =
            detail::mapped(store::messages::folder_inventory(store, found->id, after, migration_page_size));
        if (!entries) return std::unexpected(std::move(entries.error()));
        contracts::MigrationPage page;
        for (auto& entry : *entries)
            page.entries.push_back(
                RemoteRef{.account_id = folder.account_id, .remote_id = std::move(entry.remote_id)});
        if (entries->size() == migration_page_size) page.next = std::to_string(entries->back().id.value());
        return page;
    };
    co_return co_await detail::on_pool(std::move(work));
}

// The window is accepted and not used: a local folder is always whole.
Async<contracts::MailSyncBatch> LocalProvider::sync_folder(RemoteRef folder,
                                                           std::optional<std::string> checkpoint,
                                                           contracts::SyncWindow) {
    if (auto own = contracts::check_account(account_, folder); !own) co_return std::unexpected(own.error());
    auto work = [store = store_, folder = std::move(folder), checkpoint = std::move(checkpoint)]() mutable {
        return synchronise_folder(store, std::move(folder), std::move(checkpoint));
    };
    co_return co_await detail::on_pool(std::move(work));
}

// Messages that are not found, or not in this folder, are left out.
Async<std::vector<contracts::RemoteEnvelope>> LocalProvider::fetch_envelopes(
    RemoteRef folder, std::vector<std::string> message_ids) {
    if (auto own = contracts::check_account(account_, folder); !own) co_return std::unexpected(own.error());
    auto work = [store = store_, folder = std::move(folder), ids = std::move(message_ids)]()
        -> std::expected<std::vector<contracts::RemoteEnvelope>, ProviderError> {
        auto found = detail::mapped(store::folders::resolve_folder(store, folder));
        if (!found) return std::unexpected(std::move(found.error()));
        std::vector<contracts::RemoteEnvelope> out;
        for (const auto& id : ids) {
            auto message = store::messages::resolve_message(
                store, RemoteRef{.account_id = folder.account_id, .remote_id = id});
            if (!message) {
                if (message.error().is<store::StoreError::NotFound>()) continue;
                return std::unexpected(error(std::move(message.error())));
            }
            if (message->folder_id != found->id) continue;
            out.push_back(envelope_of(std::move(*message), folder));
        }
        return out;
    };
    co_return co_await detail::on_pool(std::move(work));
}

}  // namespace quorvane::local
