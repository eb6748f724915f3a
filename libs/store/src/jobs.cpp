#include <quorvane/store/jobs.hpp>

#include <quorvane/sqlite/transaction.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/connection_settings.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/row_readers.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::store::records {

namespace {

template <class T>
std::expected<T, sqlite::Error> column(const sqlite::Statement& row, std::string_view name) {
    return row.get<T>(name);
}

// A JSON text column read as `T`; unreadable text is a conversion failure of that column.
template <class T>
std::expected<T, sqlite::Error> json_column(const sqlite::Statement& row, std::string_view name) {
    auto index = row.column_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    auto text = row.text(*index);
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = from_json<T>(*text);
    if (!value) return std::unexpected(sqlite::Statement::conversion_error(*index, value.error().message));
    return std::move(*value);
}

std::expected<text::Instant, sqlite::Error> time_column(const sqlite::Statement& row, std::string_view name) {
    auto secs = column<std::int64_t>(row, name);
    if (!secs) return std::unexpected(std::move(secs.error()));
    return utc_from_secs(*secs);
}

}  // namespace

std::expected<Job, sqlite::Error> job_from_row(const sqlite::Statement& row) {
    auto id_index = row.column_index("id");
    if (!id_index) return std::unexpected(std::move(id_index.error()));
    auto id = local_id(row, *id_index);
    if (!id) return std::unexpected(std::move(id.error()));
    auto kind = json_column<JobKind>(row, "kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto source = json_column<Scope>(row, "source_json");
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = json_column<Scope>(row, "target_json");
    if (!target) return std::unexpected(std::move(target.error()));
    auto options = json_column<json::Value>(row, "options_json");
    if (!options) return std::unexpected(std::move(options.error()));
    auto state_index = row.column_index("state");
    if (!state_index) return std::unexpected(std::move(state_index.error()));
    auto state_text = row.text(*state_index);
    if (!state_text) return std::unexpected(std::move(state_text.error()));
    auto state = job_state_from_column(*state_text);
    if (!state)
        return std::unexpected(sqlite::Statement::conversion_error(*state_index, state.error().message));
    auto created_at = time_column(row, "created_at");
    if (!created_at) return std::unexpected(std::move(created_at.error()));
    auto updated_at = time_column(row, "updated_at");
    if (!updated_at) return std::unexpected(std::move(updated_at.error()));
    auto total = column<std::uint32_t>(row, "total");
    if (!total) return std::unexpected(std::move(total.error()));
    auto done = column<std::uint32_t>(row, "done");
    if (!done) return std::unexpected(std::move(done.error()));
    auto failed = column<std::uint32_t>(row, "failed");
    if (!failed) return std::unexpected(std::move(failed.error()));
    auto skipped = column<std::uint32_t>(row, "skipped");
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    auto error = column<std::optional<std::string>>(row, "error");
    if (!error) return std::unexpected(std::move(error.error()));
    return Job{.id = *id,
               .kind = *kind,
               .source = std::move(*source),
               .target = std::move(*target),
               .options = std::move(*options),
               .state = *state,
               .created_at = *created_at,
               .updated_at = *updated_at,
               .total = *total,
               .done = *done,
               .failed = *failed,
               .skipped = *skipped,
               .error = std::move(*error)};
}

std::expected<Job, StoreError> job(const Store& store, contracts::LocalId id) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto select = (*connection)->prepare("SELECT * FROM jobs WHERE id=?1");
    if (!select) return std::unexpected(StoreError(std::move(select.error())));
    if (auto bound = select->bind(1, id.value()); !bound) return std::unexpected(StoreError(bound.error()));
    auto row = select->step();
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    if (!*row) return std::unexpected(StoreError::not_found());
    auto read = job_from_row(*select);
    if (!read) return std::unexpected(StoreError(std::move(read.error())));
    return std::move(*read);
}

std::expected<std::vector<Job>, StoreError> jobs(const Store& store, std::uint32_t offset,
                                                 std::uint32_t limit) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto select = (*connection)->prepare("SELECT * FROM jobs ORDER BY id DESC LIMIT ?1 OFFSET ?2");
    if (!select) return std::unexpected(StoreError(std::move(select.error())));
    if (auto bound = select->bind(1, std::min(limit, max_jobs_page)); !bound) {
        return std::unexpected(StoreError(bound.error()));
    }
    if (auto bound = select->bind(2, offset); !bound) return std::unexpected(StoreError(bound.error()));
    auto read = read_rows(*select, job_from_row);
    if (!read) return std::unexpected(StoreError(std::move(read.error())));
    return std::move(*read);
}

std::expected<void, StoreError> update_job(const Store& store, contracts::LocalId id, JobState state,
                                           std::uint32_t total, std::uint32_t done, std::uint32_t failed,
                                           std::uint32_t skipped, std::optional<std::string> error) {
    // Read before the writer turn: the notice names the account of the job's target.
    auto current = job(store, id);
    if (!current) return std::unexpected(std::move(current.error()));
    {
        auto connection = store.write_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto update =
            (*connection)
                ->prepare(
                    "UPDATE jobs SET "
                    "state=?1,total=?2,done=?3,failed=?4,skipped=?5,error=?6,updated_at=unixepoch() "
                    "WHERE id=?7");
        if (!update) return std::unexpected(StoreError(std::move(update.error())));
        const std::string word = job_state_column_text(state);
        for (auto bound :
             {update->bind(1, word), update->bind(2, total), update->bind(3, done), update->bind(4, failed),
              update->bind(5, skipped), update->bind(6, error), update->bind(7, id.value())}) {
            if (!bound) return std::unexpected(StoreError(std::move(bound.error())));
        }
        if (auto ran = update->execute(); !ran) return std::unexpected(StoreError(std::move(ran.error())));
    }  // connection and writer turn given back before the notice
    store.notify_change(StoreChange{.folder_id = std::nullopt,
                                    .ids = {id},
                                    .account_id = current->target.account_id,
                                    .action = ChangeAction::Changed,
                                    .area = ChangeArea::Jobs});
    return {};
}

namespace {

std::expected<void, StoreError> write_options(sqlite::Connection& connection, contracts::LocalId id,
                                              const json::Value& options) {
    auto update = connection.prepare("UPDATE jobs SET options_json=?1,updated_at=unixepoch() WHERE id=?2");
    if (!update) return std::unexpected(StoreError(std::move(update.error())));
    const std::string text = to_json(options);
    if (auto bound = update->bind(1, text); !bound) return std::unexpected(StoreError(bound.error()));
    if (auto bound = update->bind(2, id.value()); !bound) return std::unexpected(StoreError(bound.error()));
    if (auto ran = update->execute(); !ran) return std::unexpected(StoreError(std::move(ran.error())));
    return {};
}

}  // namespace

std::expected<void, StoreError> set_job_options(const Store& store, contracts::LocalId id,
                                                const json::Value& options) {
    auto connection = store.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return write_options(**connection, id, options);
}

std::expected<void, StoreError> finish_import_item(const Store& store, contracts::LocalId job,
                                                   std::uint32_t seq, const ImportedMessage& message,
                                                   const json::Value& options) {
    auto connection = store.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto transaction = sqlite::Transaction::begin_immediate(**connection);
    if (!transaction) return std::unexpected(StoreError(std::move(transaction.error())));
    // Any return before commit rolls the transaction back with `transaction`.
    auto insert =
        (*connection)
            ->prepare(
                "INSERT INTO "
                "job_items(job_id,seq,kind,local_id,fingerprint,target_folder_id,state,target_remote_id,"
                "attempts) VALUES(?1,?2,'message',?3,?4,?5,'done',?6,1) ON CONFLICT(job_id,seq) DO NOTHING");
    if (!insert) return std::unexpected(StoreError(std::move(insert.error())));
    for (auto bound :
         {insert->bind(1, job.value()), insert->bind(2, seq), insert->bind(3, message.id.value()),
          insert->bind(4, sqlite::Blob{message.blob_hash.bytes}), insert->bind(5, message.folder_id.value()),
          insert->bind(6, message.remote_id)}) {
        if (!bound) return std::unexpected(StoreError(std::move(bound.error())));
    }
    if (auto ran = insert->execute(); !ran) return std::unexpected(StoreError(std::move(ran.error())));
    if (auto written = write_options(**connection, job, options); !written) return written;
    // The message row now holds the reference the import took on the content.
    auto release =
        (*connection)->prepare("UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0");
    if (!release) return std::unexpected(StoreError(std::move(release.error())));
    if (auto bound = release->bind(1, sqlite::Blob{message.blob_hash.bytes}); !bound) {
        return std::unexpected(StoreError(bound.error()));
    }
    if (auto ran = release->execute(); !ran) return std::unexpected(StoreError(std::move(ran.error())));
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(StoreError(std::move(committed.error())));
    }
    return {};
}

}  // namespace quorvane::store::records
