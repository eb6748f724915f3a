// The page loop of a folder's item synchronisation: from the caller's checkpoint to the server's last
// change, every change folded to one entry per item, and the checkpoint to resume from next time.
// Nothing is kept between calls; a failed call leaves the caller's checkpoint valid.

#include <quorvane/ews/item_sync.hpp>
#include <quorvane/ews/provider.hpp>

#include <utility>

namespace quorvane::ews::provider {

namespace {

// With a shape, the item element that a Create or Update carried, kept for the caller when it holds
// the properties an envelope needs; any later change of the item drops an earlier copy.
void collect_sync_envelopes(const xml::Node& message, std::map<std::string, xml::Node>& envelopes) {
    const xml::Node* changes = message.child("Changes");
    if (changes == nullptr) return;
    for (const xml::Node& change : changes->children) {
        std::vector<const xml::Node*> ids;
        change.descendants("ItemId", ids);
        if (ids.empty()) continue;
        const std::string* id = ids.front()->attribute("Id");
        const std::string key = id != nullptr ? *id : std::string();
        envelopes.erase(key);
        if ((change.name != "Create" && change.name != "Update") || change.children.empty()) continue;
        const xml::Node& item = change.children.front();
        if (item.child("DateTimeReceived") != nullptr && item.child("Size") != nullptr &&
            item.child("IsRead") != nullptr)
            envelopes.insert_or_assign(key, item);
    }
}

}  // namespace

Async<ItemSyncResult> EwsProvider::sync_items(RemoteRef folder, std::optional<std::string> checkpoint,
                                              std::optional<std::string> shape) {
    auto self = shared_from_this();
    if (auto own = check(folder); !own) co_return std::unexpected(own.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());

    std::string state;
    if (checkpoint) {
        auto stored = item_sync::read_checkpoint(*checkpoint);
        if (!stored) co_return std::unexpected(xml::invalid("Invalid EWS sync checkpoint"));
        if (!stored->folder.empty() && stored->folder != folder.remote_id)
            co_return std::unexpected(xml::invalid("EWS checkpoint belongs to another folder"));
        state = std::move(stored->state);
    }
    const std::string item_shape = shape ? *shape : std::string(item_sync::id_only_shape);

    // Keyed by id: a later change of an item replaces its earlier one.
    std::map<std::string, item_sync::ItemChange> folded;
    ItemSyncResult result;
    for (std::size_t requests = 1;; ++requests) {
        std::optional<std::string> sent_state;
        if (!state.empty()) sent_state = state;
        auto answer = co_await (*current)->transport.request(
            item_sync::sync_folder_items_request_with_shape(folder.remote_id, sent_state, item_shape));
        if (!answer) co_return std::unexpected(answer.error());
        auto message = xml::response(*answer, "SyncFolderItems");
        if (!message) co_return std::unexpected(message.error());
        if (shape) collect_sync_envelopes(*message, result.envelopes);
        auto page = item_sync::parse_item_sync_page(*answer);
        if (!page) co_return std::unexpected(page.error());
        if (page->sync_state == state && !page->includes_last)
            co_return std::unexpected(xml::invalid("EWS sync checkpoint did not advance"));
        for (auto& change : page->changes) {
            std::string id = std::visit([](const auto& c) { return c.id; }, change);
            folded.insert_or_assign(std::move(id), std::move(change));
        }
        state = std::move(page->sync_state);
        if (page->includes_last) break;
        if (requests >= item_sync::max_sync_requests)
            co_return std::unexpected(xml::invalid("EWS synchronization exceeds limits"));
    }

    for (auto& [id, change] : folded) {
        if (auto* upsert = std::get_if<item_sync::Upsert>(&change)) {
            result.upserts.push_back(std::move(*upsert));
        } else {
            result.deleted.push_back(id);
        }
    }
    auto written =
        item_sync::write_checkpoint(item_sync::Checkpoint{.folder = folder.remote_id, .state = state});
    if (!written) co_return std::unexpected(xml::invalid("Could not encode EWS checkpoint"));
    result.checkpoint = std::move(*written);
    co_return result;
}

}  // namespace quorvane::ews::provider
