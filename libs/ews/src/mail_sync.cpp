// Message envelopes and folder synchronisation for the account synchronisation: envelopes of given
// ids, the newest messages of the Inbox, and a folder's changes since a checkpoint, optionally bounded
// to a window of days. Exchange refuses the envelope properties for some items that are not mail (an
// appointment filed in a mail folder); such an item is read again with ids only and left out, while a
// message that refuses them fails the operation.

#include <quorvane/ews/envelopes.hpp>
#include <quorvane/ews/mail.hpp>
#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/soap.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace quorvane::ews::provider {

using contracts::MailSyncBatch;
using contracts::RemoteEnvelope;

namespace {

// Seconds in one day of a mail window.
constexpr std::int64_t window_day_seconds = 86'400;

// `now` less `days` days, or the earliest instant there is.
text::Instant days_before(text::Instant now, std::uint16_t days) {
    const auto back = std::chrono::seconds(static_cast<std::int64_t>(days) * window_day_seconds);
    if (auto cutoff = now.plus(-std::chrono::duration_cast<std::chrono::nanoseconds>(back))) return *cutoff;
    return *text::Instant::from_unix(text::Instant::min_unix_seconds);
}

bool refuses_envelope_properties(const ProviderError& error) {
    const auto* invalid = std::get_if<ProviderError::Invalid>(&error.value());
    return invalid != nullptr &&
           (invalid->detail.find("ErrorInvalidPropertyRequest") != std::string::npos ||
            invalid->detail.find("ErrorInvalidPropertyForOperation") != std::string::npos);
}

}  // namespace

std::expected<RemoteEnvelope, ProviderError> EwsProvider::envelope_node(const RemoteRef& folder,
                                                                        const xml::Node& item) const {
    auto meta = mail::message_meta(item);
    if (!meta) return std::unexpected(meta.error());
    auto remote = reference(item);
    if (!remote) return std::unexpected(remote.error());
    return mail::envelope_of(item, std::move(*remote), folder, std::move(*meta));
}

Async<std::vector<std::optional<xml::Node>>> EwsProvider::envelope_items(
    std::shared_ptr<const Session> session, std::vector<std::string> ids) {
    auto messages = co_await get_item_responses(session, ids, mail::mail_envelope_shape());
    if (!messages) co_return std::unexpected(messages.error());
    std::vector<std::optional<xml::Node>> entries;
    entries.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const xml::Node& message = (*messages)[i];
        const xml::Node* code = message.child("ResponseCode");
        if (code != nullptr && code->text == "ErrorInvalidPropertyRequest") {
            // Refused for this item: what is it?
            std::vector<std::string> one{ids[i]};
            std::string bare(item_sync::id_only_shape);
            auto bare_items = co_await get_items(session, std::move(one), std::move(bare));
            if (!bare_items) co_return std::unexpected(bare_items.error());
            std::optional<xml::Node> bare_item = std::move(bare_items->front());
            if (bare_item && mail::is_message_element(*bare_item)) {
                auto refused = item_from_response(message, ids[i]);
                if (!refused) co_return std::unexpected(refused.error());
                co_return std::unexpected(
                    xml::invalid("EWS rejected the operation: ErrorInvalidPropertyRequest"));
            }
            entries.push_back(std::move(bare_item));
            continue;
        }
        auto item = item_from_response(message, ids[i]);
        if (!item) co_return std::unexpected(item.error());
        entries.push_back(std::move(*item));
    }
    co_return entries;
}

Async<std::vector<RemoteEnvelope>> EwsProvider::fetch_envelopes(RemoteRef folder,
                                                                std::vector<std::string> message_ids) {
    auto self = shared_from_this();
    if (auto own = check(folder); !own) co_return std::unexpected(own.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    std::vector<RemoteEnvelope> envelopes;
    for (std::size_t at = 0; at < message_ids.size(); at += get_item_batch) {
        const std::size_t end = std::min(message_ids.size(), at + get_item_batch);
        std::vector<std::string> chunk(message_ids.begin() + static_cast<std::ptrdiff_t>(at),
                                       message_ids.begin() + static_cast<std::ptrdiff_t>(end));
        auto entries = co_await envelope_items(*current, std::move(chunk));
        if (!entries) co_return std::unexpected(entries.error());
        for (const auto& entry : *entries) {
            if (!entry || !mail::is_message_element(*entry)) continue;
            auto envelope = envelope_node(folder, *entry);
            if (!envelope) co_return std::unexpected(envelope.error());
            envelopes.push_back(std::move(*envelope));
        }
    }
    co_return envelopes;
}

Async<std::vector<RemoteEnvelope>> EwsProvider::recent_envelopes(RemoteRef inbox, std::uint32_t limit,
                                                                 contracts::SyncWindow window) {
    auto self = shared_from_this();
    if (auto own = check(inbox); !own) co_return std::unexpected(own.error());
    if (limit < 1 || limit > 100)
        co_return std::unexpected(xml::invalid("Recent mail limit must be between 1 and 100"));
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    std::string body =
        "<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>"
        "<m:IndexedPageItemView MaxEntriesReturned=\"" +
        std::to_string(limit) +
        "\" Offset=\"0\" BasePoint=\"Beginning\"/><m:SortOrder><t:FieldOrder Order=\"Descending\">"
        "<t:FieldURI FieldURI=\"item:DateTimeReceived\"/></t:FieldOrder></m:SortOrder><m:ParentFolderIds>"
        "<t:FolderId Id=\"" +
        soap::escape_xml(inbox.remote_id) + "\"/></m:ParentFolderIds></m:FindItem>";
    std::string operation = "FindItem";
    auto message = co_await call((*current)->transport, std::move(operation), std::move(body));
    if (!message) co_return std::unexpected(message.error());
    auto root = message->required("RootFolder");
    if (!root) co_return std::unexpected(root.error());
    auto items = (*root)->required("Items");
    if (!items) co_return std::unexpected(items.error());
    if ((*items)->children.size() > limit)
        co_return std::unexpected(xml::invalid("Exchange exceeded the requested Inbox preview limit"));
    std::vector<std::string> ids;
    for (const xml::Node& item : (*items)->children) {
        auto id = item.required("ItemId");
        if (!id) co_return std::unexpected(id.error());
        const std::string* value = (*id)->attribute("Id");
        ids.push_back(value != nullptr ? *value : std::string());
    }
    auto envelopes = co_await fetch_envelopes(inbox, std::move(ids));
    if (!envelopes) co_return std::unexpected(envelopes.error());
    if (const auto days = window.days()) {
        const text::Instant cutoff = days_before(reach_.clock->now(), *days);
        std::erase_if(*envelopes, [&cutoff](const RemoteEnvelope& e) { return e.received_at < cutoff; });
    }
    std::stable_sort(
        envelopes->begin(), envelopes->end(),
        [](const RemoteEnvelope& a, const RemoteEnvelope& b) { return b.received_at < a.received_at; });
    co_return std::move(*envelopes);
}

Async<MailSyncBatch> EwsProvider::sync_envelopes(RemoteRef folder, std::optional<std::string> checkpoint,
                                                 std::optional<text::Instant> cutoff) {
    auto self = shared_from_this();
    std::optional<std::string> shape = mail::mail_envelope_shape();
    auto synced = co_await sync_items(folder, checkpoint, std::move(shape));
    if (!synced && refuses_envelope_properties(synced.error()))
        synced = co_await sync_items(folder, std::move(checkpoint), std::nullopt);
    if (!synced) co_return std::unexpected(synced.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());

    MailSyncBatch batch{.envelopes = {},
                        .flag_updates = {},
                        .removed = std::move(synced->deleted),
                        .checkpoint = std::move(synced->checkpoint)};
    // A message received before the cutoff is neither changed nor removed for the caller.
    const auto keep = [&](const xml::Node& item) -> std::expected<void, ProviderError> {
        auto envelope = envelope_node(folder, item);
        if (!envelope) return std::unexpected(envelope.error());
        if (cutoff && envelope->received_at < *cutoff) return {};
        batch.envelopes.push_back(std::move(*envelope));
        return {};
    };
    std::vector<std::string> to_fetch;
    for (const auto& upsert : synced->upserts) {
        const auto found = synced->envelopes.find(upsert.id);
        if (found == synced->envelopes.end()) {
            to_fetch.push_back(upsert.id);
        } else if (!mail::is_message_element(found->second)) {
            batch.removed.push_back(upsert.id);
        } else if (auto kept = keep(found->second); !kept) {
            co_return std::unexpected(kept.error());
        }
    }
    for (std::size_t at = 0; at < to_fetch.size(); at += get_item_batch) {
        const std::size_t end = std::min(to_fetch.size(), at + get_item_batch);
        std::vector<std::string> chunk(to_fetch.begin() + static_cast<std::ptrdiff_t>(at),
                                       to_fetch.begin() + static_cast<std::ptrdiff_t>(end));
        auto entries = co_await envelope_items(*current, chunk);
        if (!entries) co_return std::unexpected(entries.error());
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            const auto& entry = (*entries)[i];
            if (!entry || !mail::is_message_element(*entry)) {
                batch.removed.push_back(chunk[i]);
            } else if (auto kept = keep(*entry); !kept) {
                co_return std::unexpected(kept.error());
            }
        }
    }
    co_return batch;
}

Async<MailSyncBatch> EwsProvider::sync_folder(RemoteRef folder, std::optional<std::string> checkpoint,
                                              contracts::SyncWindow window) {
    auto self = shared_from_this();
    if (auto own = check(folder); !own) co_return std::unexpected(own.error());
    std::optional<text::Instant> cutoff;
    if (const auto days = window.days()) cutoff = days_before(reach_.clock->now(), *days);
    co_return co_await sync_envelopes(std::move(folder), std::move(checkpoint), cutoff);
}

Async<MailSyncBatch> EwsProvider::sync_folder_bounded(RemoteRef folder, std::optional<std::string> checkpoint,
                                                      contracts::SyncBound bound) {
    auto self = shared_from_this();
    if (auto own = check(folder); !own) co_return std::unexpected(own.error());
    std::optional<std::string> token;
    if (checkpoint) {
        // A checkpoint made for another folder or window, or for a later cutoff, cannot be resumed.
        auto stored = mail::read_bounded_checkpoint(*checkpoint);
        if (!stored || stored->folder != folder.remote_id || stored->days != bound.days ||
            bound.cutoff < stored->cutoff)
            co_return std::unexpected(ProviderError::conflict());
        token = std::move(stored->token);
    }
    const std::string folder_id = folder.remote_id;
    auto batch = co_await sync_envelopes(std::move(folder), std::move(token), bound.cutoff);
    if (!batch) co_return std::unexpected(batch.error());
    auto written =
        mail::write_bounded_checkpoint(mail::BoundedCheckpoint{.folder = folder_id,
                                                               .days = bound.days,
                                                               .cutoff = bound.cutoff,
                                                               .token = std::move(batch->checkpoint)});
    if (!written) co_return std::unexpected(xml::invalid("Invalid bounded Exchange checkpoint"));
    batch->checkpoint = std::move(*written);
    co_return std::move(*batch);
}

}  // namespace quorvane::ews::provider
