// A desktop account's mail synchronisation: each folder's message list kept current through Graph's
// delta query, the envelopes of given messages, and where given messages now are. A read-only
// migration source refuses the first two and cannot answer the third.

#include "quorvane/graph/cursor.hpp"
#include "quorvane/graph/mail.hpp"
#include "quorvane/graph/provider.hpp"

#include <map>
#include <set>
#include <utility>

namespace quorvane::graph {

using contracts::RemoteEnvelope;
using contracts::RemoteRef;

contracts::Async<contracts::MailSyncBatch> GraphProvider::sync_folder(RemoteRef folder,
                                                                      std::optional<std::string> checkpoint,
                                                                      contracts::SyncWindow) {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    if (auto own = check(folder); !own) co_return std::unexpected(own.error());
    auto first = url({"me", "mailFolders", folder.remote_id, "messages", "delta"});
    if (!first) co_return std::unexpected(first.error());
    first->append_query_pair("$select", envelope_selection);
    first->append_query_pair("$top", std::to_string(inventory_page_size));
    auto resumed = resume(checkpoint, folder, *first);
    if (!resumed) co_return std::unexpected(resumed.error());
    url::Url page = std::move(*resumed);

    // Within one call the last report of an id wins: a message changed and then removed is removed.
    std::map<std::string, RemoteEnvelope> kept;
    std::set<std::string> removed;
    std::set<std::string> requested;
    for (;;) {
        auto body = co_await get_page(requested, page, max_sync_pages, invalid());
        if (!body) co_return std::unexpected(body.error());
        for (const auto& entry : *(*body)["value"].as_array()) {
            if (!entry.is_object()) co_return std::unexpected(invalid());
            auto id = string(entry, "id");
            if (!id) co_return std::unexpected(id.error());
            if (entry.find("@removed") != nullptr) {
                kept.erase(*id);
                removed.insert(std::move(*id));
                continue;
            }
            removed.erase(*id);
            auto envelope = desktop::envelope(account_, folder, entry);
            if (!envelope) co_return std::unexpected(envelope.error());
            kept.insert_or_assign(std::move(*id), std::move(*envelope));
        }
        const auto* delta = body->find("@odata.deltaLink");
        auto next = next_link(*body, page);
        if (!next) co_return std::unexpected(next.error());
        if (*next) {
            if (delta != nullptr) co_return std::unexpected(invalid());
            page = std::move(**next);
            continue;
        }
        const std::string* link = delta != nullptr ? delta->as_string() : nullptr;
        if (link == nullptr || link->empty()) co_return std::unexpected(invalid());
        auto checked = continuation(*link, page);
        if (!checked) co_return std::unexpected(checked.error());
        contracts::MailSyncBatch out;
        out.envelopes.reserve(kept.size());
        for (auto& [id, envelope] : kept)
            out.envelopes.push_back(std::move(envelope));
        out.removed.assign(removed.begin(), removed.end());
        out.checkpoint = write_cursor(
            Cursor{.account = account_, .user = user_, .folder = folder.remote_id, .url = checked->href()});
        co_return out;
    }
}

contracts::Async<json::Value> GraphProvider::envelope_message(std::string id) const {
    if (id.empty() || id.size() > max_remote_id) co_return std::unexpected(invalid());
    auto target = url({"me", "messages", id});
    if (!target) co_return std::unexpected(target.error());
    target->append_query_pair("$select", envelope_selection);
    co_return co_await get_json(std::move(*target));
}

contracts::Async<std::vector<RemoteEnvelope>> GraphProvider::fetch_envelopes(
    RemoteRef folder, std::vector<std::string> message_ids) {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    if (auto own = check(folder); !own) co_return std::unexpected(own.error());
    if (message_ids.size() > max_envelope_ids) co_return std::unexpected(invalid());
    std::vector<RemoteEnvelope> out;
    for (const auto& id : message_ids) {
        auto message = co_await envelope_message(id);
        if (!message && message.error().is<ProviderError::NotFound>()) continue;
        if (!message) co_return std::unexpected(message.error());
        // A message that moved elsewhere is no longer this folder's.
        const std::string* parent = (*message)["parentFolderId"].as_string();
        if (parent == nullptr || *parent != folder.remote_id) continue;
        auto own_id = string(*message, "id");
        if (!own_id || *own_id != id) co_return std::unexpected(invalid());
        auto envelope = desktop::envelope(account_, folder, *message);
        if (!envelope) co_return std::unexpected(envelope.error());
        out.push_back(std::move(*envelope));
    }
    co_return out;
}

contracts::Async<std::optional<std::vector<contracts::ReconciledMessage>>> GraphProvider::reconcile_messages(
    std::vector<RemoteRef> folders, std::vector<std::string> message_ids) {
    auto self = shared_from_this();
    // A migration source cannot answer; the caller then relies on each folder's own listing.
    if (!desktop_mode_) co_return std::nullopt;
    if (message_ids.size() > max_envelope_ids) co_return std::unexpected(invalid());
    if (std::set<std::string>(message_ids.begin(), message_ids.end()).size() != message_ids.size())
        co_return std::unexpected(invalid());
    for (const auto& folder : folders)
        if (auto own = check(folder); !own) co_return std::unexpected(own.error());
    std::vector<contracts::ReconciledMessage> out;
    for (const auto& id : message_ids) {
        auto message = co_await envelope_message(id);
        if (!message && message.error().is<ProviderError::NotFound>()) {
            out.push_back(contracts::ReconciledMessage{.remote_id = id, .envelopes = {}});
            continue;
        }
        if (!message) co_return std::unexpected(message.error());
        auto own_id = string(*message, "id");
        if (!own_id || *own_id != id) co_return std::unexpected(invalid());
        const std::string* parent = (*message)["parentFolderId"].as_string();
        const RemoteRef* holder = nullptr;
        for (const auto& folder : folders)
            if (parent != nullptr && folder.remote_id == *parent && holder == nullptr) holder = &folder;
        if (holder == nullptr) co_return std::unexpected(ProviderError::conflict());
        auto envelope = desktop::envelope(account_, *holder, *message);
        if (!envelope) co_return std::unexpected(envelope.error());
        out.push_back(contracts::ReconciledMessage{.remote_id = id, .envelopes = {std::move(*envelope)}});
    }
    co_return out;
}

}  // namespace quorvane::graph
