#include <quorvane/store/transfer_targets.hpp>

#include <quorvane/sqlite/transaction.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/statements.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::store::transfer_projection {

namespace {

using contracts::LocalId;

template <class... Params>
std::expected<void, StoreError> execute(sqlite::Connection& connection, std::string_view text,
                                        const Params&... params) {
    auto statement = connection.prepare(text);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    int index = 0;
    std::expected<void, sqlite::Error> bound;
    ((bound = bound ? statements::detail::bind_one(*statement, ++index, params) : bound), ...);
    if (!bound) return std::unexpected(StoreError(std::move(bound.error())));
    if (auto ran = statement->execute(); !ran) return std::unexpected(StoreError(std::move(ran.error())));
    return {};
}

struct Destination {
    std::int64_t id = 0;
    std::optional<sqlite::Bytes> blob_hash;
    std::int64_t folder_id = 0;
    bool busy = false;
};

std::expected<std::optional<Destination>, StoreError> find_destination(sqlite::Connection& connection,
                                                                       const ProjectedTarget& input) {
    auto row = statements::query_row<std::int64_t, std::optional<sqlite::Bytes>, std::int64_t, bool>(
        connection,
        "SELECT id,blob_hash,folder_id,(in_flight_job_id IS NOT NULL AND in_flight_job_id<>?3) OR "
        "json_type(sidecar_json,'$.draft') IS NOT NULL OR json_type(sidecar_json,'$.submission') IS NOT NULL "
        "FROM messages WHERE account_id=?1 AND remote_id=?2",
        input.target.account_id, input.target.remote_id, input.job_id);
    if (!row) {
        return statements::absent_when_no_row<Destination>(std::unexpected(std::move(row.error())));
    }
    auto& [id, blob_hash, folder_id, busy] = *row;
    return std::optional<Destination>(Destination{id, std::move(blob_hash), folder_id, busy});
}

// The contentless full-text table removes an entry only when given the texts it was made of, which the
// sidecar keeps; the new texts replace them in both places.
std::expected<void, StoreError> attach_canonical_mime(sqlite::Connection& connection, LocalId message,
                                                      const ProjectedTarget& input) {
    auto text = statements::query_row<std::string>(connection,
                                                   "SELECT sidecar_json FROM messages WHERE id=?1", message);
    if (!text) return std::unexpected(StoreError(std::move(text.error())));
    auto sidecar = records::from_json<records::MessageSidecar>(std::get<0>(*text));
    if (!sidecar) return std::unexpected(StoreError::Json{std::move(sidecar.error().message)});
    if (!sidecar->index) return std::unexpected(StoreError::invalid(search_index_missing));
    if (auto removed = messages::remove_search_document(connection, message, *sidecar->index); !removed) {
        return removed;
    }
    const auto& document = input.search_document;
    if (auto indexed = messages::index_search_document(connection, message, document); !indexed) {
        return indexed;
    }
    sidecar->index = document;
    return execute(
        connection,
        "UPDATE messages SET blob_hash=?2,fingerprint=?2,body_cached=1,sidecar_json=?3 WHERE id=?1", message,
        input.fingerprint, records::to_json(*sidecar));
}

std::expected<Projection, StoreError> project(sqlite::Connection& connection, const ProjectedTarget& input,
                                              const InsertMessage& insert_message) {
    auto existing = find_destination(connection, input);
    if (!existing) return std::unexpected(std::move(existing.error()));
    std::optional<Projection> projection;
    if (*existing) {
        const auto& row = **existing;
        if (row.busy) return std::unexpected(StoreError::conflict(destination_busy));
        auto message = LocalId::from_row_id(row.id);
        if (!message) return std::unexpected(StoreError::invalid(id_not_positive));
        if (row.blob_hash && !std::ranges::equal(*row.blob_hash, input.fingerprint.bytes)) {
            return std::unexpected(StoreError::conflict(canonical_mime_fixed));
        }
        if (row.folder_id != input.folder_id.value()) {
            if (auto filed = execute(
                    connection, "INSERT OR IGNORE INTO message_folders(message_id,folder_id) VALUES(?1,?2)",
                    *message, input.folder_id);
                !filed) {
                return std::unexpected(filed.error());
            }
        }
        if (row.blob_hash) {
            projection = Projection{*message, false};
        } else {
            if (auto attached = attach_canonical_mime(connection, *message, input); !attached) {
                return std::unexpected(attached.error());
            }
            projection = Projection{*message, true};
        }
    } else {
        auto message = insert_message(connection);
        if (!message) return std::unexpected(std::move(message.error()));
        if (auto revised = execute(connection, "UPDATE messages SET remote_rev=?2 WHERE id=?1", *message,
                                   input.revision);
            !revised) {
            return std::unexpected(revised.error());
        }
        projection = Projection{*message, true};
    }
    const LocalId message = projection->message_id;
    for (const auto category : input.categories) {
        if (auto added =
                execute(connection,
                        "INSERT OR IGNORE INTO message_categories(message_id,category_id) SELECT ?1,id FROM "
                        "categories WHERE id=?2",
                        message, category);
            !added) {
            return std::unexpected(added.error());
        }
    }
    // The destination keeps a follow-up and an importance it already has; it is always re-indexed.
    if (auto marked =
            execute(connection,
                    "UPDATE messages SET followup_done=CASE WHEN followup_due IS NULL THEN ?3 ELSE "
                    "followup_done END,followup_due=COALESCE(followup_due,?2),importance=CASE WHEN "
                    "importance=0 THEN ?4 ELSE importance END,os_index_state='stale',os_index_at=NULL "
                    "WHERE id=?1",
                    message, input.followup_due, input.followup_done, importance_value(input.importance));
        !marked) {
        return std::unexpected(marked.error());
    }
    if (auto counted = remote::counts(connection, input.folder_account_id); !counted) {
        return std::unexpected(counted.error());
    }
    return *projection;
}

}  // namespace

std::int64_t importance_value(contracts::Importance importance) {
    return static_cast<std::int64_t>(importance) - 1;
}

std::expected<Projection, StoreError> write_projected_target(const Store& store, const ProjectedTarget& input,
                                                             const InsertMessage& insert_message) {
    std::expected<Projection, StoreError> projected = [&]() -> std::expected<Projection, StoreError> {
        auto connection = store.write_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto transaction = sqlite::Transaction::begin_immediate(**connection);
        if (!transaction) return std::unexpected(StoreError(std::move(transaction.error())));
        // Any return before the commit rolls back with `transaction`.
        auto result = project(**connection, input, insert_message);
        if (!result) return result;
        if (auto committed = transaction->commit(); !committed) {
            return std::unexpected(StoreError(std::move(committed.error())));
        }
        return result;
    }();  // connection and writer turn given back before the notice
    if (!projected) return projected;
    store.notify_change(StoreChange{.folder_id = input.folder_id,
                                    .ids = {projected->message_id},
                                    .account_id = input.folder_account_id,
                                    .action = ChangeAction::Stored,
                                    .area = ChangeArea::Messages});
    return projected;
}

}  // namespace quorvane::store::transfer_projection
