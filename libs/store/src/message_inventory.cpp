// A folder's messages listed by id for a migration inventory, page after page.

#include <quorvane/store/messages.hpp>

#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>

#include <utility>

namespace quorvane::store::messages {

std::expected<std::vector<InventoryEntry>, StoreError> folder_inventory(
    const Store& store, contracts::LocalId folder, std::optional<contracts::LocalId> after,
    std::uint32_t limit) {
    if (limit < 1 || limit > max_page_size)
        return std::unexpected(StoreError::invalid(page_size_out_of_range));
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    const std::int64_t above = after ? after->value() : 0;
    auto listing =
        statements::prepare(**connection,
                            "SELECT id,COALESCE(remote_id,CAST(id AS TEXT)) FROM messages WHERE "
                            "folder_id=?1 AND id>?2 AND pending_purge IS NULL ORDER BY id LIMIT ?3",
                            folder.value(), above, static_cast<std::int64_t>(limit));
    if (!listing) return std::unexpected(StoreError(std::move(listing.error())));
    auto rows =
        read_rows(*listing, [](const sqlite::Statement& row) -> std::expected<InventoryEntry, sqlite::Error> {
            auto id = local_id(row, 0);
            if (!id) return std::unexpected(std::move(id.error()));
            auto remote_id = row.text(1);
            if (!remote_id) return std::unexpected(std::move(remote_id.error()));
            return InventoryEntry{.id = *id, .remote_id = std::move(*remote_id)};
        });
    if (!rows) return std::unexpected(StoreError(std::move(rows.error())));
    return std::move(*rows);
}

}  // namespace quorvane::store::messages
