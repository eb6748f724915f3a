#include <quorvane/store/configuration_profiles.hpp>

#include <quorvane/store/row_readers.hpp>

namespace quorvane::store::configuration_profiles {

std::expected<void, StoreError> initialize(sqlite::Connection& connection) {
    auto ids = connection.prepare("SELECT id FROM account_profiles ORDER BY id");
    if (!ids) return std::unexpected(std::move(ids.error()));
    auto profiles = read_rows(*ids, [](const sqlite::Statement& row) { return local_id(row, 0); });
    if (!profiles) return std::unexpected(std::move(profiles.error()));
    return {};
}

}  // namespace quorvane::store::configuration_profiles
