// Local messages: reading their MIME and parts, importing without duplicates, drafts, copies, moves,
// deletions to Trash or for good, flags and keywords. Each is a short sequence of store operations;
// a change is final when its store transaction commits, and nothing is queued for a server.

#include "quorvane/local/provider.hpp"

#include "pool.hpp"

#include <quorvane/contracts/account_guard.hpp>
#include <quorvane/mime/parse.hpp>
#include <quorvane/mime/parts.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/folders.hpp>
#include <quorvane/store/mail_moves.hpp>
#include <quorvane/store/messages.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::local {

namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
template <class T>
using Async = contracts::Async<T>;

std::expected<std::pair<store::messages::StoredMessage, contracts::Bytes>, ProviderError> message_with_mime(
    const store::Store& store, const RemoteRef& reference) {
    auto message = detail::mapped(store::messages::resolve_message(store, reference));
    if (!message) return std::unexpected(std::move(message.error()));
    // The blob store checks the content against its hash: a changed file is a Conflict.
    auto mime = detail::mapped(store::blobs::read_blob(store, message->blob_hash));
    if (!mime) return std::unexpected(std::move(mime.error()));
    return std::pair{std::move(*message), std::move(*mime)};
}

// Each message's id, in list order; the first unknown one ends the lookup.
std::expected<std::vector<contracts::LocalId>, ProviderError> message_ids(
    const store::Store& store, const std::vector<RemoteRef>& messages) {
    std::vector<contracts::LocalId> ids;
    ids.reserve(messages.size());
    for (const auto& reference : messages) {
        auto message = detail::mapped(store::messages::resolve_message(store, reference));
        if (!message) return std::unexpected(std::move(message.error()));
        ids.push_back(message->id);
    }
    return ids;
}

store::records::FlagsPatch store_patch(const contracts::FlagsPatch& change) {
    return store::records::FlagsPatch{.seen = change.seen,
                                      .flagged = change.flagged,
                                      .answered = change.answered,
                                      .forwarded = change.forwarded,
                                      .draft = change.draft,
                                      .deleted = change.deleted,
                                      .junk = change.junk};
}

}  // namespace

Async<contracts::Bytes> LocalProvider::fetch_mime(RemoteRef message) {
    if (auto own = contracts::check_account(account_, message); !own) co_return std::unexpected(own.error());
    auto work = [store = store_,
                 message = std::move(message)]() -> std::expected<contracts::Bytes, ProviderError> {
        auto found = message_with_mime(store, message);
        if (!found) return std::unexpected(std::move(found.error()));
        return std::move(found->second);
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<contracts::Bytes> LocalProvider::fetch_part(RemoteRef message, std::string part_id) {
    auto mime = co_await fetch_mime(std::move(message));
    if (!mime) co_return std::unexpected(std::move(mime.error()));
    auto extract = [mime = std::move(*mime), part_id = std::move(part_id)] {
        return mime::part(std::as_bytes(std::span(mime.data(), mime.size())), part_id);
    };
    co_return co_await detail::on_pool(std::move(extract));
}

Async<contracts::MimeExport> LocalProvider::export_mime(RemoteRef message) {
    if (auto own = contracts::check_account(account_, message); !own) co_return std::unexpected(own.error());
    auto work = [store = store_,
                 message = std::move(message)]() -> std::expected<contracts::MimeExport, ProviderError> {
        auto found = message_with_mime(store, message);
        if (!found) return std::unexpected(std::move(found.error()));
        auto& [stored, mime] = *found;
        return contracts::MimeExport{.mime = std::move(mime),
                                     .meta = {.received_at = stored.received_at,
                                              .flags = stored.flags,
                                              .keywords = {stored.keywords.begin(), stored.keywords.end()}}};
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<contracts::ImportOutcome> LocalProvider::import_mime(RemoteRef folder, contracts::MimeImport message) {
    if (auto own = contracts::check_account(account_, folder); !own) co_return std::unexpected(own.error());
    auto work = [store = store_, folder = std::move(folder),
                 message = std::move(message)]() -> std::expected<contracts::ImportOutcome, ProviderError> {
        auto target = detail::mapped(store::folders::resolve_folder(store, folder));
        if (!target) return std::unexpected(std::move(target.error()));
        auto parsed = mime::parse(message.mime.span(), folder, message.meta);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        const auto document =
            store::messages::SearchDocument::from_envelope(parsed->envelope, std::move(parsed->text));
        const store::messages::MessageImport content{.mime = message.mime.bytes(),
                                                     .fingerprint = message.fingerprint,
                                                     .received_at = message.meta.received_at,
                                                     .flags = message.meta.flags,
                                                     .keywords = message.meta.keywords};
        // The caller's copies of other source messages are never this one's, whatever their bytes; a
        // reference of another account names nothing in this folder.
        std::vector<std::string> copies_of_others;
        for (const auto& copy : message.copies_of_others)
            if (copy.account_id == folder.account_id) copies_of_others.push_back(copy.remote_id);
        auto imported = detail::mapped(store::messages::import_message(
            store, target->id, content, parsed->envelope, document, copies_of_others));
        if (!imported) return std::unexpected(std::move(imported.error()));
        return contracts::ImportOutcome{.kind = imported->kind == store::messages::ImportKind::Existing
                                                    ? contracts::ImportKind::AlreadyPresent
                                                    : contracts::ImportKind::Imported,
                                        .target = std::move(imported->message)};
    };
    co_return co_await detail::on_pool(std::move(work));
}

// Any folder of the account takes a draft; it need not have the drafts role.
Async<RemoteRef> LocalProvider::save_draft(RemoteRef drafts, contracts::SharedBytes mime,
                                           std::optional<RemoteRef> replaces) {
    if (auto own = contracts::check_account(account_, replaces); !own) co_return std::unexpected(own.error());
    const auto now = text::Instant::from_system(std::chrono::system_clock::now()).value_or(text::Instant{});
    contracts::MessageMeta meta{.received_at = now, .flags = {.draft = true}, .keywords = {}};
    auto request = contracts::MimeImport::of(std::move(meta), std::move(mime));
    auto saved = co_await import_mime(std::move(drafts), std::move(request));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (replaces && replaces->remote_id != saved->target.remote_id) {
        std::vector<RemoteRef> replaced{std::move(*replaces)};
        auto deleted = co_await delete_messages(std::move(replaced), true);
        if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    }
    co_return std::move(saved->target);
}

// One message after the other, each a copy with the source's received time, flags and keywords; the
// copies made before a failure stay.
Async<std::vector<RemoteRef>> LocalProvider::copy_messages(std::vector<RemoteRef> messages,
                                                           RemoteRef target) {
    if (auto own = contracts::check_account(account_, target, messages); !own)
        co_return std::unexpected(own.error());
    std::vector<RemoteRef> copies;
    copies.reserve(messages.size());
    for (auto& message : messages) {
        auto exported = co_await export_mime(std::move(message));
        if (!exported) co_return std::unexpected(std::move(exported.error()));
        auto request = contracts::MimeImport::of(std::move(exported->meta),
                                                 contracts::SharedBytes(std::move(exported->mime)));
        auto copied = co_await import_mime(target, std::move(request));
        if (!copied) co_return std::unexpected(std::move(copied.error()));
        copies.push_back(std::move(copied->target));
    }
    co_return copies;
}

// All or none, in one store transaction; a message already in the target stays as it is. A move keeps
// each message's reference.
Async<std::vector<RemoteRef>> LocalProvider::move_messages(std::vector<RemoteRef> messages,
                                                           RemoteRef target) {
    if (auto own = contracts::check_account(account_, target, messages); !own)
        co_return std::unexpected(own.error());
    auto work = [store = store_, messages = std::move(messages),
                 target =
                     std::move(target)]() mutable -> std::expected<std::vector<RemoteRef>, ProviderError> {
        auto folder = detail::mapped(store::folders::resolve_folder(store, target));
        if (!folder) return std::unexpected(std::move(folder.error()));
        auto ids = message_ids(store, messages);
        if (!ids) return std::unexpected(std::move(ids.error()));
        auto moved = detail::mapped(store::mail_moves::move_local_messages(store, *ids, folder->id));
        if (!moved) return std::unexpected(std::move(moved.error()));
        return std::move(messages);
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<void> LocalProvider::delete_messages(std::vector<RemoteRef> messages, bool permanently) {
    if (auto own = contracts::check_account(account_, messages); !own) co_return std::unexpected(own.error());
    if (!permanently) {
        auto folders = co_await list_folders();
        if (!folders) co_return std::unexpected(std::move(folders.error()));
        const auto trash = std::ranges::find(*folders, std::optional(contracts::FolderRole::Trash),
                                             &contracts::RemoteFolder::role);
        if (trash == folders->end()) co_return std::unexpected(ProviderError::not_found());
        auto moved = co_await move_messages(std::move(messages), trash->remote);
        if (!moved) co_return std::unexpected(std::move(moved.error()));
        co_return std::expected<void, ProviderError>{};
    }
    // One message at a time; those deleted before a failure stay deleted. The full-text entry goes with
    // the texts the store kept for it when the message was indexed, not with texts made again from the
    // MIME, which another parser version could make differently.
    auto work = [store = store_, messages = std::move(messages)]() -> std::expected<void, ProviderError> {
        for (const auto& reference : messages) {
            auto message = detail::mapped(store::messages::resolve_message(store, reference));
            if (!message) return std::unexpected(std::move(message.error()));
            auto deleted = detail::mapped(
                store::messages::delete_moved_source(store, message->id, store::messages::SearchDocument{},
                                                     store::ChangeAction::Removed, std::nullopt));
            if (!deleted) return deleted;
        }
        return {};
    };
    co_return co_await detail::on_pool(std::move(work));
}

// Each message in its own transaction; those changed before a failure keep their new flags.
Async<void> LocalProvider::set_flags(std::vector<RemoteRef> messages, contracts::FlagsPatch change) {
    if (auto own = contracts::check_account(account_, messages); !own) co_return std::unexpected(own.error());
    auto work = [store = store_, messages = std::move(messages),
                 patch = store_patch(change)]() -> std::expected<void, ProviderError> {
        for (const auto& reference : messages) {
            auto message = detail::mapped(store::messages::resolve_message(store, reference));
            if (!message) return std::unexpected(std::move(message.error()));
            const std::array<contracts::LocalId, 1> one{message->id};
            auto set = detail::mapped(store::messages::set_message_flags(store, one, patch, false));
            if (!set) return std::unexpected(std::move(set.error()));
        }
        return {};
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<void> LocalProvider::set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                                        std::vector<std::string> remove) {
    if (auto own = contracts::check_account(account_, messages); !own) co_return std::unexpected(own.error());
    auto work = [store = store_, messages = std::move(messages), add = std::move(add),
                 remove = std::move(remove)]() -> std::expected<void, ProviderError> {
        for (const auto& reference : messages) {
            auto message = detail::mapped(store::messages::resolve_message(store, reference));
            if (!message) return std::unexpected(std::move(message.error()));
            auto set = detail::mapped(store::messages::set_message_keywords(store, message->id, add, remove));
            if (!set) return set;
        }
        return {};
    };
    co_return co_await detail::on_pool(std::move(work));
}

}  // namespace quorvane::local
