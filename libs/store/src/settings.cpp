#include <quorvane/store/settings.hpp>

#include <quorvane/store/statements.hpp>

#include <utility>

namespace quorvane::store::records {

std::expected<void, StoreError> put_setting(sqlite::Connection& connection, std::string_view key,
                                            std::string_view value_json) {
    auto upsert = connection.prepare(
        "INSERT INTO settings(key,value_json) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
        "value_json=excluded.value_json");
    if (!upsert) return std::unexpected(StoreError(std::move(upsert.error())));
    if (auto bound = upsert->bind(1, key); !bound) return std::unexpected(StoreError(bound.error()));
    if (auto bound = upsert->bind(2, value_json); !bound) return std::unexpected(StoreError(bound.error()));
    if (auto ran = upsert->execute(); !ran) return std::unexpected(StoreError(std::move(ran.error())));
    return {};
}

std::expected<std::optional<std::string>, StoreError> setting_json(sqlite::Connection& connection,
                                                                   std::string_view key) {
    auto row =
        statements::query_row<std::string>(connection, "SELECT value_json FROM settings WHERE key=?1", key);
    if (!row) return statements::absent_when_no_row<std::string>(std::unexpected(std::move(row.error())));
    return std::optional<std::string>(std::move(std::get<0>(*row)));
}

std::expected<void, StoreError> delete_setting(sqlite::Connection& connection, std::string_view key) {
    auto remove = connection.prepare("DELETE FROM settings WHERE key=?1");
    if (!remove) return std::unexpected(StoreError(std::move(remove.error())));
    if (auto bound = remove->bind(1, key); !bound) return std::unexpected(StoreError(bound.error()));
    if (auto ran = remove->execute(); !ran) return std::unexpected(StoreError(std::move(ran.error())));
    return {};
}

std::expected<void, StoreError> remove_setting(const Store& store, std::string_view key) {
    auto connection = store.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return delete_setting(**connection, key);
}

}  // namespace quorvane::store::records
