#pragma once
// What the calendar and contacts operations share: the reading of an item's remote id and of the item
// it names, the stored text of an item, and a store save's outcome as an import outcome.

#include "quorvane/local/delta.hpp"
#include "quorvane/local/provider.hpp"

#include "pool.hpp"

#include <quorvane/store/blob.hpp>
#include <quorvane/store/collections.hpp>
#include <quorvane/text/utf8.hpp>

#include <string>
#include <utility>

namespace quorvane::local::detail {

// An item's remote id is its LocalId in decimal; any other text names no item.
inline std::expected<contracts::LocalId, contracts::ProviderError> item_id(
    const contracts::RemoteRef& reference) {
    auto id = contracts::LocalId::parse(reference.remote_id);
    if (!id) return std::unexpected(contracts::ProviderError::not_found());
    return *id;
}

// The stored item `reference` names, read by `find` (the store's reading of one event or contact).
template <class Find>
auto stored_item(const store::Store& store, const contracts::RemoteRef& reference, Find find)
    -> decltype(mapped(find(store, std::declval<contracts::LocalId>()))) {
    auto id = item_id(reference);
    if (!id) return std::unexpected(std::move(id.error()));
    return mapped(find(store, *id));
}

// As stored_item, for an item that must belong to `account`.
template <class Find>
auto own_item(const store::Store& store, const contracts::RemoteRef& reference, contracts::LocalId account,
              Find find) -> decltype(stored_item(store, reference, find)) {
    auto item = stored_item(store, reference, find);
    if (item && item->remote.account_id != account)
        return std::unexpected(contracts::ProviderError::auth(contracts::AuthKind::PermissionDenied));
    return item;
}

// The text an item was stored with; the blob store checks it against its digest.
inline std::expected<std::string, contracts::ProviderError> stored_text(const store::Store& store,
                                                                        const contracts::Fingerprint& blob) {
    auto bytes = mapped(store::blobs::read_blob(store, blob));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!text::is_valid_utf8(*bytes))
        return std::unexpected(contracts::ProviderError::invalid(std::string(stored_item_not_utf8)));
    return std::move(*bytes);
}

inline contracts::ImportOutcome import_outcome(store::collections::SaveOutcome saved) {
    return contracts::ImportOutcome{.kind = saved.kind == store::collections::SaveKind::Existing
                                                ? contracts::ImportKind::AlreadyPresent
                                                : contracts::ImportKind::Imported,
                                    .target = std::move(saved.item)};
}

// Every item of a calendar or an address book with its stored text, as an Item {remote, uid, text}:
// `read_page(offset)` reads the store's rows from `offset`, at most max_page_rows of them, and `blob`
// is the member of a row naming its text.
template <class Item, class ReadPage, class Row>
std::expected<std::vector<Item>, contracts::ProviderError> items_with_text(
    const store::Store& store, ReadPage read_page, contracts::Fingerprint Row::*blob) {
    std::vector<Item> items;
    for (std::uint32_t offset = 0;;) {
        auto page = mapped(read_page(offset));
        if (!page) return std::unexpected(std::move(page.error()));
        for (Row& row : *page) {
            auto text = stored_text(store, row.*blob);
            if (!text) return std::unexpected(std::move(text.error()));
            items.push_back(Item{std::move(row.remote), std::move(row.uid), std::move(*text)});
        }
        if (page->size() < store::collections::max_page_rows) break;
        offset += static_cast<std::uint32_t>(page->size());
    }
    return items;
}

// The changes of a calendar or an address book since `token`, its items given in listing order and
// keyed by their remote ids.
template <class Item>
std::expected<contracts::CollectionChanges<Item>, contracts::ProviderError> changes_since(
    const store::Store& store, std::string_view prefix, std::vector<Item> items,
    const std::optional<std::string>& token) {
    std::vector<DeltaItem> keyed;
    keyed.reserve(items.size());
    for (const auto& item : items)
        keyed.push_back(DeltaItem{.key = item.remote.remote_id, .json = item_json(item)});
    auto changes = delta(store, prefix, keyed, token);
    if (!changes) return std::unexpected(std::move(changes.error()));
    contracts::CollectionChanges<Item> out;
    for (auto index : changes->added)
        out.created.push_back(std::move(items[index]));
    for (auto index : changes->changed)
        out.updated.push_back(std::move(items[index]));
    out.removed = std::move(changes->removed);
    out.checkpoint = std::move(changes->token);
    return out;
}

}  // namespace quorvane::local::detail
