#include <quorvane/store/account_removal.hpp>

#include <quorvane/sqlite/transaction.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/configuration.hpp>
#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/outbound_lease.hpp>
#include <quorvane/store/records/collaboration.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/records/enumerations.hpp>
#include <quorvane/store/records/message_columns.hpp>
#include <quorvane/store/records/operations.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/settings.hpp>
#include <quorvane/store/statements.hpp>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

namespace quorvane::store::account_removal {

namespace {

using contracts::LocalId;
using sqlite::Bytes;

// Both statements name the account's jobs by the same clause: the source or the target scope names the
// account (?1) through its `account_id` member.
constexpr std::string_view active_transfers_sql =
    "SELECT EXISTS(SELECT 1 FROM jobs WHERE (CAST(json_extract(source_json,'$.account_id') AS INTEGER)=?1 OR "
    "CAST(json_extract(target_json,'$.account_id') AS INTEGER)=?1) AND\n"
    "        (state NOT IN('done','cancelled') OR EXISTS(SELECT 1 FROM job_items WHERE job_id=jobs.id AND "
    "fingerprint IS NOT NULL)))";
constexpr std::string_view delete_jobs_sql =
    "DELETE FROM jobs WHERE CAST(json_extract(source_json,'$.account_id') AS INTEGER)=?1 OR "
    "CAST(json_extract(target_json,'$.account_id') AS INTEGER)=?1";

constexpr std::string_view marker_exists_sql = "SELECT EXISTS(SELECT 1 FROM settings WHERE key=?1)";

StoreError sql(sqlite::Error error) {
    return StoreError(std::move(error));
}

// Runs a statement that returns no rows of interest, with `?1` bound to the account.
template <class... Params>
std::expected<void, StoreError> execute(sqlite::Connection& connection, std::string_view text,
                                        const Params&... params) {
    auto statement = connection.prepare(text);
    if (!statement) return std::unexpected(sql(std::move(statement.error())));
    int index = 0;
    std::expected<void, sqlite::Error> bound;
    ((bound = bound ? statements::detail::bind_one(*statement, ++index, params) : bound), ...);
    if (!bound) return std::unexpected(sql(std::move(bound.error())));
    if (auto ran = statement->execute(); !ran) return std::unexpected(sql(std::move(ran.error())));
    return {};
}

// Every row's first column; all rows are read before the caller acts on them.
template <class T>
std::expected<std::vector<T>, StoreError> column_values(sqlite::Connection& connection, std::string_view text,
                                                        LocalId account) {
    auto statement = connection.prepare(text);
    if (!statement) return std::unexpected(sql(std::move(statement.error())));
    if (auto bound = statement->bind(1, account.value()); !bound) return std::unexpected(sql(bound.error()));
    auto values = read_rows(*statement, [](const sqlite::Statement& row) { return row.get<T>(0); });
    if (!values) return std::unexpected(sql(std::move(values.error())));
    return std::move(*values);
}

std::expected<bool, StoreError> marker_exists(sqlite::Connection& connection, LocalId account) {
    auto row = statements::query_row<bool>(connection, marker_exists_sql, marker_key(account));
    if (!row) return std::unexpected(sql(std::move(row.error())));
    return std::get<0>(*row);
}

// A job of the account still running, or one holding staged content, would lose its work.
std::expected<void, StoreError> ensure_no_active_transfers(sqlite::Connection& connection, LocalId account) {
    auto row = statements::query_row<bool>(connection, active_transfers_sql, account);
    if (!row) return std::unexpected(sql(std::move(row.error())));
    if (std::get<0>(*row)) return std::unexpected(StoreError::conflict(transfers_active));
    return {};
}

// Takes one reference off a blob; the account's rows held exactly one each, so a missing one means the
// counts are already wrong and removing on would hide it.
std::expected<void, StoreError> release_account_blob(sqlite::Connection& connection,
                                                     std::span<const std::uint8_t> hash) {
    auto update = connection.prepare("UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0");
    if (!update) return std::unexpected(sql(std::move(update.error())));
    if (auto bound = update->bind(1, sqlite::Blob{hash}); !bound) return std::unexpected(sql(bound.error()));
    if (auto ran = update->execute(); !ran) return std::unexpected(sql(std::move(ran.error())));
    if (connection.changes() != 1) return std::unexpected(StoreError::conflict(cache_reference_missing));
    return {};
}

// The full-text table is contentless: an entry is removed only by repeating the texts it was made of,
// which the message's sidecar keeps.
std::expected<void, StoreError> drop_search_terms(sqlite::Connection& connection, LocalId message) {
    auto indexed = statements::query_row<bool>(
        connection, "SELECT EXISTS(SELECT 1 FROM messages_fts_map WHERE message_id=?1)", message);
    if (!indexed) return std::unexpected(sql(std::move(indexed.error())));
    if (!std::get<0>(*indexed)) return {};
    auto text = statements::query_row<std::string>(connection,
                                                   "SELECT sidecar_json FROM messages WHERE id=?1", message);
    if (!text) return std::unexpected(sql(std::move(text.error())));
    auto sidecar = records::from_json<records::MessageSidecar>(std::get<0>(*text));
    if (!sidecar) return std::unexpected(StoreError::Json{std::move(sidecar.error().message)});
    if (!sidecar->index) return std::unexpected(StoreError::conflict(search_terms_missing));
    return messages::remove_search_document(connection, message, *sidecar->index);
}

template <class Payload, class Member>
std::expected<void, StoreError> release_payload(sqlite::Connection& connection,
                                                const std::string& payload_json, Member member) {
    auto payload = records::from_json<Payload>(payload_json);
    if (!payload) return std::unexpected(StoreError::Json{std::move(payload.error().message)});
    return release_account_blob(connection, ((*payload).*member).bytes);
}

// A queued operation that is not done holds one reference through its payload, by its kind.
std::expected<void, StoreError> release_queued_payloads(sqlite::Connection& connection, LocalId account) {
    struct Queued {
        records::LocalOpKind kind;
        std::string payload_json;
        std::optional<std::string> last_error;
    };
    auto select = connection.prepare(
        "SELECT kind,payload_json,last_error FROM local_ops WHERE account_id=?1 AND state<>'done'");
    if (!select) return std::unexpected(sql(std::move(select.error())));
    if (auto bound = select->bind(1, account.value()); !bound) return std::unexpected(sql(bound.error()));
    auto rows = read_rows(*select, [](const sqlite::Statement& row) -> std::expected<Queued, sqlite::Error> {
        auto kind_text = row.text(0);
        if (!kind_text) return std::unexpected(std::move(kind_text.error()));
        auto kind = records::from_json<records::LocalOpKind>(*kind_text);
        if (!kind) return std::unexpected(sqlite::Statement::conversion_error(0, kind.error().message));
        auto payload = row.text(1);
        if (!payload) return std::unexpected(std::move(payload.error()));
        auto last_error = row.get<std::optional<std::string>>(2);
        if (!last_error) return std::unexpected(std::move(last_error.error()));
        return Queued{*kind, std::move(*payload), std::move(*last_error)};
    });
    if (!rows) return std::unexpected(sql(std::move(rows.error())));
    using K = records::LocalOpKind;
    for (const auto& row : *rows) {
        std::expected<void, StoreError> released;
        switch (row.kind) {
            case K::CreateDraft:
            case K::UpdateDraft:
                released = release_payload<records::DraftPayload>(connection, row.payload_json,
                                                                  &records::DraftPayload::blob_ref);
                break;
            case K::Send:
                if (row.last_error == send_cancelled_before_submission) continue;
                released = release_payload<records::SendPayload>(connection, row.payload_json,
                                                                 &records::SendPayload::blob_ref);
                break;
            case K::UpsertEvent:
            case K::DeleteEvent:
            case K::UpsertContact:
            case K::DeleteContact:
            case K::UpsertTask:
            case K::DeleteTask:
                released = release_payload<records::CollaborationOperation>(
                    connection, row.payload_json, &records::CollaborationOperation::blob);
                break;
            default:
                continue;  // no content of its own
        }
        if (!released) return released;
    }
    return {};
}

constexpr std::array<std::string_view, 4> account_hash_queries = {
    "SELECT blob_hash FROM messages WHERE account_id=?1 AND blob_hash IS NOT NULL",
    "SELECT ical_blob_hash FROM events JOIN calendars c ON c.id=events.calendar_id WHERE c.account_id=?1 AND "
    "ical_blob_hash IS NOT NULL",
    "SELECT vcard_blob_hash FROM contacts JOIN addressbooks b ON b.id=contacts.addressbook_id WHERE "
    "b.account_id=?1 AND vcard_blob_hash IS NOT NULL",
    "SELECT photo_blob_hash FROM contacts JOIN addressbooks b ON b.id=contacts.addressbook_id WHERE "
    "b.account_id=?1 AND photo_blob_hash IS NOT NULL",
};

struct CreationRecords {
    std::string_view table;
    std::string_view prefix;
    std::string_view separator;
};

// The table names are fixed here, never outside input.
constexpr std::array<CreationRecords, 3> creation_records = {{
    {"calendars", "internal.event_creation.", "."},
    {"addressbooks", "internal.contact_creation.", ":"},
    {"task_lists", "internal.task_creation.", ":"},
}};

// The sequences of the tables whose rows go with the account, pinned before the rows go so that their
// ids are never handed out again.
constexpr std::array<ids::LocalIdSequence, 8> pinned_sequences = {
    ids::LocalIdSequence::Draft,    ids::LocalIdSequence::Operation, ids::LocalIdSequence::Event,
    ids::LocalIdSequence::Calendar, ids::LocalIdSequence::Contact,   ids::LocalIdSequence::Addressbook,
    ids::LocalIdSequence::Task,     ids::LocalIdSequence::Tasklist,
};

enum class Outcome { removed, already_removed };

// Steps 3 to 19 of the removal, inside the open transaction.
std::expected<Outcome, StoreError> remove_in_transaction(sqlite::Connection& connection, LocalId account,
                                                         std::optional<std::int64_t> remote_generation) {
    auto kind =
        statements::query_row<std::string>(connection, "SELECT kind FROM accounts WHERE id=?1", account);
    if (!kind) {
        if (kind.error().kind != sqlite::ErrorKind::no_rows)
            return std::unexpected(sql(std::move(kind.error())));
        // Without a row, the marker tells a finished removal from an account that never was.
        auto marked = marker_exists(connection, account);
        if (!marked) return std::unexpected(std::move(marked.error()));
        if (*marked) return Outcome::already_removed;
        return std::unexpected(StoreError::not_found());
    }
    if (std::get<0>(*kind) == "local")
        return std::unexpected(StoreError::conflict(local_folders_cannot_be_removed));
    if (remote_generation) {
        if (auto allowed = configuration::ensure_shared_removal(connection, account, *remote_generation);
            !allowed) {
            return std::unexpected(std::move(allowed.error()));
        }
    }
    if (auto idle = ensure_no_active_transfers(connection, account); !idle)
        return std::unexpected(idle.error());
    if (auto released = release_queued_payloads(connection, account); !released) {
        return std::unexpected(released.error());
    }

    auto messages =
        column_values<std::int64_t>(connection, "SELECT id FROM messages WHERE account_id=?1", account);
    if (!messages) return std::unexpected(std::move(messages.error()));
    for (const auto id : *messages) {
        auto message = LocalId::from_row_id(id);
        if (!message) return std::unexpected(StoreError::invalid(id_not_positive));
        if (auto dropped = drop_search_terms(connection, *message); !dropped)
            return std::unexpected(dropped.error());
    }
    for (const auto query : account_hash_queries) {
        auto hashes = column_values<Bytes>(connection, query, account);
        if (!hashes) return std::unexpected(std::move(hashes.error()));
        for (const auto& hash : *hashes) {
            if (auto released = release_account_blob(connection, hash); !released) {
                return std::unexpected(released.error());
            }
        }
    }

    const auto id_text = std::to_string(account.value());
    if (auto removed = execute(connection, "DELETE FROM settings WHERE key IN(?1,?2)",
                               "internal.mail_download.v1." + id_text, "internal.all_headers.v1." + id_text);
        !removed) {
        return std::unexpected(removed.error());
    }
    if (auto removed =
            execute(connection,
                    "DELETE FROM reminder_states WHERE key IN(SELECT "
                    "substr(key,length('internal.reminder_owner.')+1) FROM settings WHERE key LIKE "
                    "'internal.reminder_owner.%' AND CAST(value_json AS INTEGER)=?1)",
                    account);
        !removed) {
        return std::unexpected(removed.error());
    }
    if (auto removed = execute(connection,
                               "DELETE FROM settings WHERE key LIKE 'internal.reminder_owner.%' AND "
                               "CAST(value_json AS INTEGER)=?1",
                               account);
        !removed) {
        return std::unexpected(removed.error());
    }
    for (const auto& records : creation_records) {
        const auto text = fmt::format(
            "DELETE FROM settings WHERE EXISTS(SELECT 1 FROM {} c WHERE c.account_id=?1 AND "
            "substr(settings.key,1,length(?2||c.id||?3))=?2||c.id||?3)",
            records.table);
        if (auto removed = execute(connection, text, account, records.prefix, records.separator); !removed) {
            return std::unexpected(removed.error());
        }
    }
    for (const auto sequence : pinned_sequences) {
        if (auto pinned = ids::reserve_local_ids(connection, sequence, 0); !pinned) {
            return std::unexpected(std::move(pinned.error()));
        }
    }
    if (auto removed = execute(connection, delete_jobs_sql, account); !removed)
        return std::unexpected(removed.error());
    if (auto marked = execute(connection, "INSERT OR IGNORE INTO settings(key,value_json) VALUES(?1,'true')",
                              marker_key(account));
        !marked) {
        return std::unexpected(marked.error());
    }
    // Before the row goes: afterwards the account's configuration UUID no longer names it.
    if (auto tombstone = configuration::write_deletion_record(connection, account); !tombstone) {
        return std::unexpected(tombstone.error());
    }
    if (auto removed = execute(connection, "DELETE FROM accounts WHERE id=?1", account); !removed) {
        return std::unexpected(removed.error());
    }
    return Outcome::removed;
}

enum class BatchOutcome { deleted_some, none_left };

std::expected<BatchOutcome, StoreError> delete_batch(sqlite::Connection& connection, LocalId account) {
    auto marked = marker_exists(connection, account);
    if (!marked) return std::unexpected(std::move(marked.error()));
    if (!*marked) return std::unexpected(StoreError::conflict(removal_not_queued));
    if (auto idle = ensure_no_active_transfers(connection, account); !idle)
        return std::unexpected(idle.error());
    auto ids = column_values<std::int64_t>(
        connection,
        fmt::format("SELECT id FROM messages WHERE account_id=?1 ORDER BY id LIMIT {}", batch_size), account);
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (ids->empty()) return BatchOutcome::none_left;
    if (auto pinned = ids::reserve_local_ids(connection, ids::LocalIdSequence::Draft, 0); !pinned) {
        return std::unexpected(std::move(pinned.error()));
    }
    for (const auto id : *ids) {
        auto message = LocalId::from_row_id(id);
        if (!message) return std::unexpected(StoreError::invalid(id_not_positive));
        if (auto dropped = drop_search_terms(connection, *message); !dropped)
            return std::unexpected(dropped.error());
        auto hash = statements::query_row<std::optional<Bytes>>(
            connection, "SELECT blob_hash FROM messages WHERE id=?1", *message);
        if (!hash) return std::unexpected(sql(std::move(hash.error())));
        if (const auto& bytes = std::get<0>(*hash)) {
            if (auto released = release_account_blob(connection, *bytes); !released) {
                return std::unexpected(released.error());
            }
        }
        if (auto removed = execute(connection, "DELETE FROM messages WHERE id=?1", *message); !removed) {
            return std::unexpected(removed.error());
        }
    }
    return BatchOutcome::deleted_some;
}

// The marker's suffix: unsigned decimal digits with at most one leading '+', between 1 and 2^63-1.
std::optional<LocalId> receipt_account(std::string_view key) {
    if (!key.starts_with(marker_prefix)) return std::nullopt;
    std::string_view digits = key.substr(marker_prefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    if (value > static_cast<std::uint64_t>(LocalId::max_value)) return std::nullopt;
    return LocalId::from_row_id(static_cast<std::int64_t>(value));
}

}  // namespace

std::string marker_key(contracts::LocalId account) {
    return fmt::format("{}{}", marker_prefix, account.value());
}

std::expected<void, StoreError> remove_account(const Store& store, contracts::LocalId account,
                                               std::optional<std::int64_t> remote_generation) {
    auto lease = outbound::try_outbound_lease(store, account);
    if (!lease) return std::unexpected(std::move(lease.error()));
    std::expected<Outcome, StoreError> outcome = [&]() -> std::expected<Outcome, StoreError> {
        auto connection = store.write_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto transaction = sqlite::Transaction::begin_immediate(**connection);
        if (!transaction) return std::unexpected(sql(std::move(transaction.error())));
        // Any return before the commit rolls back with `transaction`.
        auto removed = remove_in_transaction(**connection, account, remote_generation);
        if (!removed || *removed == Outcome::already_removed) return removed;
        if (auto committed = transaction->commit(); !committed)
            return std::unexpected(sql(std::move(committed.error())));
        return removed;
    }();  // the connection and the writer turn are given back here
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (*outcome == Outcome::removed) {
        store.notify_change(StoreChange{.folder_id = std::nullopt,
                                        .ids = {account},
                                        .account_id = account,
                                        .action = ChangeAction::Removed,
                                        .area = ChangeArea::Accounts});
    }
    return {};  // the lease goes last
}

std::expected<bool, StoreError> remove_account_batch(const Store& store, contracts::LocalId account) {
    {
        auto lease = outbound::try_outbound_lease(store, account);
        if (!lease) return std::unexpected(std::move(lease.error()));
        auto connection = store.write_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto transaction = sqlite::Transaction::begin_immediate(**connection);
        if (!transaction) return std::unexpected(sql(std::move(transaction.error())));
        auto batch = delete_batch(**connection, account);
        if (!batch) return std::unexpected(std::move(batch.error()));
        if (*batch == BatchOutcome::deleted_some) {
            if (auto committed = transaction->commit(); !committed) {
                return std::unexpected(sql(std::move(committed.error())));
            }
            return false;
        }
        // Nothing left to delete in batches: roll back and give back connection, turn and lease (in that
        // order, by declaration) before remove_account takes them again.
        transaction->rollback();
    }
    auto removed = remove_account(store, account, std::nullopt);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return true;
}

std::expected<void, StoreError> finish_account_removal(const Store& store, contracts::LocalId account) {
    if (auto collected = blobs::collect_blobs(store); !collected)
        return std::unexpected(std::move(collected.error()));
    return records::remove_setting(store, marker_key(account));
}

std::expected<std::vector<contracts::LocalId>, StoreError> pending_account_removals(const Store& store) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto select =
        (*connection)->prepare("SELECT key FROM settings WHERE key LIKE 'internal.account_removal.%'");
    if (!select) return std::unexpected(sql(std::move(select.error())));
    auto keys = read_rows(*select, [](const sqlite::Statement& row) { return row.text(0); });
    if (!keys) return std::unexpected(sql(std::move(keys.error())));
    std::vector<LocalId> accounts;
    accounts.reserve(keys->size());
    for (const auto& key : *keys) {
        // LIKE ignores ASCII case and reads '_' as any character, so the prefix is checked exactly here.
        auto account = receipt_account(key);
        if (!account) return std::unexpected(StoreError::invalid(invalid_receipt));
        accounts.push_back(*account);
    }
    return accounts;
}

std::expected<void, StoreError> ensure_not_removing(sqlite::Connection& connection,
                                                    contracts::LocalId account) {
    auto marked = marker_exists(connection, account);
    if (!marked) return std::unexpected(std::move(marked.error()));
    if (*marked) return std::unexpected(StoreError::conflict(being_removed));
    return {};
}

}  // namespace quorvane::store::account_removal
