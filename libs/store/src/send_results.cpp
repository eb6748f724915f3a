#include <quorvane/store/send_results.hpp>

#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/statements.hpp>

#include <limits>
#include <optional>
#include <tuple>
#include <utility>

namespace quorvane::store::send_results {

namespace {

// Joined with accounts so that the operations of an account removed in the meantime (their rows go with
// it by cascade, but a crash between steps must not matter) never hold the floor down.
constexpr std::string_view lowest_unsettled_send_sql =
    "SELECT min(o.id) FROM accounts a CROSS JOIN local_ops o\n"
    "            WHERE o.account_id=a.id AND o.state IN('pending','inflight') AND o.kind='\"Send\"'";

}  // namespace

std::expected<contracts::LocalId, StoreError> submission_event_floor(const Store& store) {
    return store.write(
        [](sqlite::Connection& connection) -> std::expected<Written<contracts::LocalId>, StoreError> {
            // Pinning the counter first means an id reported as "not queued yet" can only be handed out
            // later.
            auto high = ids::reserve_local_ids(connection, ids::LocalIdSequence::Operation, 0);
            if (!high) return std::unexpected(std::move(high.error()));
            auto lowest =
                statements::query_row<std::optional<std::int64_t>>(connection, lowest_unsettled_send_sql);
            if (!lowest) return std::unexpected(StoreError(std::move(lowest.error())));
            std::int64_t floor = 0;
            if (const auto& found = std::get<0>(*lowest)) {
                floor = *found;
            } else {
                floor = *high == std::numeric_limits<std::int64_t>::max() ? *high : *high + 1;
            }
            auto id = contracts::LocalId::from_row_id(floor);
            if (!id) return std::unexpected(StoreError::invalid(id_not_positive));
            return Written<contracts::LocalId>{.value = *id, .changes = {}};
        });
}

}  // namespace quorvane::store::send_results
