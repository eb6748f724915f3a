#pragma once
// Incremental synchronisation of the items of one folder with SyncFolderItems: the request, the
// reader of one answer page, and the checkpoint text callers keep between synchronisations. The
// server issues the synchronisation state and alone interprets it; the checkpoint pairs it with the
// folder it belongs to, so a state is never sent for another folder.

#include <quorvane/ews/xml.hpp>

#include <quorvane/contracts/provider_error.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::ews::item_sync {

using contracts::ProviderError;

// Each request asks for at most this many changes (the most Exchange returns in one answer).
inline constexpr std::size_t max_changes_per_page = 512;
// A synchronisation that has not reached the server's last page after this many requests fails.
inline constexpr std::size_t max_sync_requests = 100'000;
// The shape used when the caller asks for none: ids and change keys only.
inline constexpr std::string_view id_only_shape = "<t:BaseShape>IdOnly</t:BaseShape>";

// A Create, Update or ReadFlagChange: the item exists, with this change key.
struct Upsert {
    std::string id;
    std::optional<std::string> change_key;
    friend bool operator==(const Upsert&, const Upsert&) = default;
};
// A Delete: the item left the folder. A change key in it is not kept.
struct Delete {
    std::string id;
    friend bool operator==(const Delete&, const Delete&) = default;
};
using ItemChange = std::variant<Upsert, Delete>;

// One SyncFolderItems answer.
struct ItemSyncPage {
    std::vector<ItemChange> changes;  // in document order
    std::string sync_state;           // never empty
    bool includes_last = false;       // IncludesLastItemInRange is "true"
    friend bool operator==(const ItemSyncPage&, const ItemSyncPage&) = default;
};

// The complete SOAP request. `shape` is the inner XML of ItemShape, inserted as given; the folder id
// and the state are escaped. No state (or an empty one) asks for the folder from its beginning.
[[nodiscard]] std::string sync_folder_items_request_with_shape(std::string_view folder_id,
                                                               const std::optional<std::string>& sync_state,
                                                               std::string_view shape);

// Reads one answer as a stream of events, without a tree: the changes with their item ids, the new
// state and whether it reached the last change. Fails with the texts "Invalid EWS item sync XML",
// "Invalid EWS item change", "EWS item change has no id", "EWS SyncFolderItems failed: {code}" and
// "Incomplete EWS item sync response".
[[nodiscard]] std::expected<ItemSyncPage, ProviderError> parse_item_sync_page(std::string_view body);

// The checkpoint callers store: the folder's id (empty matches any folder) and the last state the
// server issued (empty starts from the beginning).
struct Checkpoint {
    std::string folder;
    std::string state;
    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// {"folder":"…","state":"…"} in compact JSON; none when a text is not UTF-8 and so has no JSON form.
[[nodiscard]] std::optional<std::string> write_checkpoint(const Checkpoint& checkpoint);
// The object form (keys in any order, other keys ignored, each of the two exactly once) or the array
// of the two texts; none for anything else, trailing text included.
[[nodiscard]] std::optional<Checkpoint> read_checkpoint(std::string_view text);

}  // namespace quorvane::ews::item_sync

namespace quorvane::ews::provider {

// What a folder synchronisation found since its checkpoint, one entry per item: the last change of
// each item decides whether it is an upsert or a deletion.
struct ItemSyncResult {
    std::vector<item_sync::Upsert> upserts;  // ascending by id (byte order)
    std::vector<std::string> deleted;        // ascending
    std::string checkpoint;                  // the next checkpoint, naming the folder
    // Only with a shape: the item element of an upsert's last change, when that was a Create or
    // Update whose item carries DateTimeReceived, Size and IsRead.
    std::map<std::string, xml::Node> envelopes;
    friend bool operator==(const ItemSyncResult&, const ItemSyncResult&) = default;
};

}  // namespace quorvane::ews::provider
