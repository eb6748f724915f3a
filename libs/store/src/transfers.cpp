#include <quorvane/store/transfers.hpp>

#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/records/jobs.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/statements.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace quorvane::store::transfers {

namespace {

using contracts::LocalId;
using contracts::TransferPlan;

constexpr std::array<std::string_view, 6> journal_step_names{"pending",  "staged",         "imported",
                                                             "verified", "source_deleted", "done"};

std::optional<TransferItemStep> journal_step_from_name(std::string_view name) {
    for (std::size_t i = 0; i < journal_step_names.size(); ++i) {
        if (journal_step_names[i] == name) return static_cast<TransferItemStep>(i);
    }
    return std::nullopt;
}

struct LoadedPlan {
    bool move = false;
    TransferPlan plan;
};

}  // namespace

std::expected<StoredJobPlan, StoreError> stored_job_plan(sqlite::Connection& connection, LocalId job) {
    auto row = statements::query_row<std::string, std::string>(
        connection, "SELECT kind,options_json FROM jobs WHERE id=?1", job);
    if (!row) {
        if (row.error().kind == sqlite::ErrorKind::no_rows) return std::unexpected(StoreError::not_found());
        return std::unexpected(StoreError(std::move(row.error())));
    }
    auto kind = records::from_json<records::JobKind>(std::get<0>(*row));
    if (!kind) return std::unexpected(StoreError(std::move(kind.error())));
    return StoredJobPlan{*kind, std::move(std::get<1>(*row))};
}

namespace {

// The plan of a message transfer job, read inside the caller's transaction.
std::expected<LoadedPlan, StoreError> load_transfer_plan(sqlite::Connection& connection, LocalId job) {
    auto stored = stored_job_plan(connection, job);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!records::is_message_transfer(stored->kind)) {
        return std::unexpected(StoreError::invalid(not_a_message_transfer));
    }
    auto plan = records::from_json<TransferPlan>(stored->options);
    if (!plan) return std::unexpected(StoreError(std::move(plan.error())));
    if (auto usable = contracts::check_usable(*plan); !usable) {
        return std::unexpected(StoreError::invalid(usable.error()));
    }
    return LoadedPlan{stored->kind == records::JobKind::MoveMessages, std::move(*plan)};
}

// The job first (for its destination account), then every planned message (for the source account).
std::vector<StoreChange> journal_changes(LocalId job, const TransferPlan& plan) {
    std::vector<LocalId> messages;
    messages.reserve(plan.sources.size());
    for (const auto& source : plan.sources)
        messages.push_back(source.id);
    return {StoreChange{.folder_id = std::nullopt,
                        .ids = {job},
                        .account_id = plan.target.account_id,
                        .action = ChangeAction::Changed,
                        .area = ChangeArea::Jobs},
            StoreChange{.folder_id = std::nullopt,
                        .ids = std::move(messages),
                        .account_id = plan.sources.front().remote.account_id,
                        .action = ChangeAction::Changed,
                        .area = ChangeArea::Messages}};
}

std::expected<std::int64_t, StoreError> run_journal(std::expected<std::int64_t, sqlite::Error> ran) {
    if (!ran) return std::unexpected(StoreError(std::move(ran.error())));
    return *ran;
}

// Gives back what one item holds: its staged blob reference, the in-flight mark of its message and the
// fingerprint itself. An item without a fingerprint releases nothing, so releasing twice is harmless.
std::expected<void, StoreError> release_item_staging(sqlite::Connection& connection, LocalId job,
                                                     std::uint32_t seq) {
    static constexpr std::string_view steps[] = {
        "UPDATE blobs SET refcount=refcount-1 WHERE refcount>0 AND hash=(SELECT fingerprint FROM job_items "
        "WHERE job_id=?1 AND seq=?2)",
        "UPDATE messages SET in_flight_job_id=NULL WHERE in_flight_job_id=?1 AND id=(SELECT local_id FROM "
        "job_items WHERE job_id=?1 AND seq=?2)",
        "UPDATE job_items SET fingerprint=NULL WHERE job_id=?1 AND seq=?2"};
    for (const auto sql : steps) {
        if (auto ran = run_journal(statements::execute(connection, sql, job, seq)); !ran) {
            return std::unexpected(std::move(ran.error()));
        }
    }
    return {};
}

// A move into the destination account's Trash hides its messages from the source folders' counts
// while their items are unsettled, so every change of such a job recounts the source account.
std::expected<std::monostate, StoreError> recount_trash_move(sqlite::Connection& connection,
                                                             const TransferPlan& plan) {
    auto trash = statements::query_row<bool>(
        connection,
        "SELECT EXISTS(SELECT 1 FROM folders WHERE account_id=?1 AND remote_id=?2 AND role='trash')",
        plan.target.account_id, plan.target.remote_id);
    if (!trash) return std::unexpected(StoreError(std::move(trash.error())));
    if (std::get<0>(*trash)) {
        if (auto counted = remote::counts(connection, plan.sources.front().remote.account_id); !counted) {
            return std::unexpected(std::move(counted.error()));
        }
    }
    return std::monostate{};
}

// The job's counters recounted from its items by `sql` (the job as ?1), then the trash-move recount.
std::expected<std::monostate, StoreError> recount_job(sqlite::Connection& connection,
                                                      const TransferPlan& plan, LocalId job,
                                                      std::string_view sql) {
    if (auto counted = run_journal(statements::execute(connection, sql, job)); !counted) {
        return std::unexpected(std::move(counted.error()));
    }
    return recount_trash_move(connection, plan);
}

// One write of the journal: the plan loaded in the transaction, `body(connection, loaded)` returning
// std::expected<T, StoreError>, and the journal's notices after the commit unless `notify` is false.
template <class Body>
auto journal_write(const Store& store, LocalId job, bool notify, Body body) {
    using Result = std::invoke_result_t<Body, sqlite::Connection&, const LoadedPlan&>;
    using T = typename Result::value_type;
    return store.write([&](sqlite::Connection& connection) -> std::expected<Written<T>, StoreError> {
        auto loaded = load_transfer_plan(connection, job);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        auto value = body(connection, *loaded);
        if (!value) return std::unexpected(std::move(value.error()));
        std::vector<StoreChange> changes;
        if (notify) changes = journal_changes(job, loaded->plan);
        return Written<T>{std::move(*value), std::move(changes)};
    });
}

std::expected<std::monostate, StoreError> guarded(std::expected<std::int64_t, sqlite::Error> ran,
                                                  std::string_view conflict) {
    if (!ran) return std::unexpected(StoreError(std::move(ran.error())));
    if (*ran != 1) return std::unexpected(StoreError::conflict(conflict));
    return std::monostate{};
}

std::expected<void, StoreError> as_void(std::expected<std::monostate, StoreError> result) {
    return statements::discard_value(std::move(result));
}

sqlite::Error bad_journal_row(std::string_view detail) {
    return sqlite::Statement::invalid_query_error(detail);
}

std::expected<TransferItem, sqlite::Error> item_from_row(const sqlite::Statement& row,
                                                         const TransferPlan& plan) {
    auto seq = row.get<std::uint32_t>(0);
    if (!seq) return std::unexpected(std::move(seq.error()));
    if (*seq >= plan.sources.size())
        return std::unexpected(bad_journal_row("transfer item outside the plan"));
    auto state = row.get<std::string>(1);
    if (!state) return std::unexpected(std::move(state.error()));
    auto fingerprint = row.get<std::optional<sqlite::Bytes>>(2);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    auto target = row.get<std::optional<std::string>>(3);
    if (!target) return std::unexpected(std::move(target.error()));
    auto attempts = row.get<std::uint32_t>(4);
    if (!attempts) return std::unexpected(std::move(attempts.error()));
    auto last_error = row.get<std::optional<std::string>>(5);
    if (!last_error) return std::unexpected(std::move(last_error.error()));
    auto reason = row.get<std::optional<std::string>>(6);
    if (!reason) return std::unexpected(std::move(reason.error()));

    TransferItem item{.seq = *seq, .source = plan.sources[*seq], .attempts = *attempts};
    item.failed = *state == "failed";
    item.skipped = *state == "skipped";
    std::string_view step_text = *state;
    if (item.failed || item.skipped) {
        if (!*reason) return std::unexpected(bad_journal_row("settled transfer item without its step"));
        step_text = **reason;
    }
    auto step = journal_step_from_name(step_text);
    if (!step) return std::unexpected(bad_journal_row("unknown transfer item step"));
    item.step = *step;
    if (*fingerprint) {
        if ((*fingerprint)->size() != 32)
            return std::unexpected(sqlite::Statement::conversion_error(2, "digest length"));
        contracts::Fingerprint digest;
        std::ranges::copy(**fingerprint, digest.bytes.begin());
        item.fingerprint = digest;
    }
    if (*target)
        item.target = contracts::RemoteRef{plan.target.account_id, std::move(**target), std::nullopt};
    item.last_error = std::move(*last_error);
    return item;
}

std::expected<std::vector<TransferItem>, StoreError> read_journal(sqlite::Connection& connection,
                                                                  LocalId job) {
    auto loaded = load_transfer_plan(connection, job);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto select = statements::prepare(
        connection,
        "SELECT seq,state,fingerprint,target_remote_id,attempts,last_error,reason FROM job_items WHERE "
        "job_id=?1 ORDER BY seq",
        job);
    if (!select) return std::unexpected(StoreError(std::move(select.error())));
    std::vector<TransferItem> items;
    for (;;) {
        auto next = select->step();
        if (!next) return std::unexpected(StoreError(std::move(next.error())));
        if (!*next) break;
        auto item = item_from_row(*select, loaded->plan);
        if (!item) return std::unexpected(StoreError(std::move(item.error())));
        items.push_back(std::move(*item));
    }
    if (items.size() != loaded->plan.sources.size())
        return std::unexpected(StoreError::invalid(incomplete_journal));
    return items;
}

// Servers that generate the MIME they export (Gmail's raw form, Exchange's MIME content) may give other
// bytes than the size planned from their listing; without a planned fingerprint their copy is taken.
bool generates_export(std::string_view account_kind) {
    return account_kind == "gmail" || account_kind == "ews";
}

std::expected<std::monostate, StoreError> record_staging(sqlite::Connection& connection,
                                                         const LoadedPlan& loaded, LocalId job,
                                                         std::uint32_t seq, std::size_t size,
                                                         const contracts::Fingerprint& staged) {
    if (seq >= loaded.plan.sources.size()) return std::unexpected(StoreError::invalid(invalid_item));
    const auto& source = loaded.plan.sources[seq];
    auto kind = statements::query_row<std::string>(connection, "SELECT kind FROM accounts WHERE id=?1",
                                                   source.remote.account_id);
    if (!kind) return std::unexpected(StoreError(std::move(kind.error())));
    const bool planned = size == source.size ? (!source.cached || *source.cached == staged)
                                             : (!source.cached && generates_export(std::get<0>(*kind)));
    if (!planned) return std::unexpected(StoreError::conflict(source_mime_changed));
    return guarded(
        statements::execute(connection,
                            "UPDATE job_items SET state='staged',fingerprint=?3,last_error=NULL WHERE "
                            "job_id=?1 AND seq=?2 AND state='pending'",
                            job, seq, staged),
        checkpoint_changed);
}

// The forward steps a checkpoint may take, and whether the step carries the destination receipt.
std::expected<bool, StoreError> check_transition(bool move, TransferItemStep from, TransferItemStep to) {
    using S = TransferItemStep;
    if (from == S::staged && to == S::imported) return true;
    if (from == S::imported && to == S::verified) return false;
    if (from == S::verified && to == (move ? S::source_deleted : S::done)) return false;
    if (from == S::source_deleted && to == S::done) return false;
    return std::unexpected(StoreError::invalid(invalid_transition));
}

std::expected<std::monostate, StoreError> record_checkpoint(
    sqlite::Connection& connection, const LoadedPlan& loaded, LocalId job, std::uint32_t seq,
    TransferItemStep from, TransferItemStep to, const std::optional<contracts::RemoteRef>& receipt) {
    auto takes_receipt = check_transition(loaded.move, from, to);
    if (!takes_receipt) return std::unexpected(std::move(takes_receipt.error()));
    if (*takes_receipt) {
        if (!receipt || receipt->account_id != loaded.plan.target.account_id ||
            !remote::valid_remote_id(receipt->remote_id)) {
            return std::unexpected(StoreError::invalid(invalid_receipt));
        }
    } else if (receipt) {
        return std::unexpected(StoreError::invalid(receipt_immutable));
    }
    const std::optional<std::string> remote_id =
        receipt ? std::optional<std::string>(receipt->remote_id) : std::nullopt;
    auto stepped =
        guarded(statements::execute(connection,
                                    "UPDATE job_items SET state=?4,target_remote_id=COALESCE(?5,target_"
                                    "remote_id),last_error=NULL WHERE job_id=?1 AND seq=?2 AND state=?3",
                                    job, seq, step_name(from), step_name(to), remote_id),
                checkpoint_changed);
    if (!stepped || to != TransferItemStep::done) return stepped;
    if (auto released = release_item_staging(connection, job, seq); !released) {
        return std::unexpected(std::move(released.error()));
    }
    return recount_job(
        connection, loaded.plan, job,
        "UPDATE jobs SET done=(SELECT count(*) FROM job_items WHERE job_id=?1 AND state='done'),"
        "updated_at=unixepoch() WHERE id=?1");
}

std::expected<std::monostate, StoreError> record_failure(sqlite::Connection& connection,
                                                         const LoadedPlan& loaded, LocalId job,
                                                         std::uint32_t seq, TransferItemStep from,
                                                         std::string_view error, bool skip) {
    if (from == TransferItemStep::done) return std::unexpected(StoreError::invalid(completed_cannot_fail));
    const std::string_view state = skip ? "skipped" : "failed";
    auto ended = guarded(statements::execute(connection,
                                             "UPDATE job_items SET state=?4,reason=?3,last_error=?5 WHERE "
                                             "job_id=?1 AND seq=?2 AND state=?3",
                                             job, seq, step_name(from), state, error),
                         checkpoint_changed);
    if (!ended) return ended;
    if (skip) {
        if (auto released = release_item_staging(connection, job, seq); !released) {
            return std::unexpected(std::move(released.error()));
        }
    }
    return recount_job(
        connection, loaded.plan, job,
        "UPDATE jobs SET failed=(SELECT count(*) FROM job_items WHERE job_id=?1 AND state='failed'),"
        "skipped=(SELECT count(*) FROM job_items WHERE job_id=?1 AND state='skipped'),"
        "updated_at=unixepoch() WHERE id=?1");
}

std::expected<std::monostate, StoreError> record_control(sqlite::Connection& connection,
                                                         const LoadedPlan& loaded, LocalId job,
                                                         records::JobState state) {
    auto current = statements::query_row<std::string>(connection, "SELECT state FROM jobs WHERE id=?1", job);
    if (!current) return std::unexpected(StoreError(std::move(current.error())));
    const auto& now = std::get<0>(*current);
    if (now == "cancelled" || (now == "done" && state != records::JobState::cancelled)) {
        return std::unexpected(StoreError::conflict(already_finished));
    }
    if (auto set = run_journal(statements::execute(
            connection, "UPDATE jobs SET state=?2,error=NULL,updated_at=unixepoch() WHERE id=?1", job,
            records::job_state_column_text(state)));
        !set) {
        return std::unexpected(std::move(set.error()));
    }
    if (state == records::JobState::queued) {
        if (auto reset =
                run_journal(statements::execute(connection,
                                                "UPDATE job_items SET attempts=0 WHERE job_id=?1 AND "
                                                "state NOT IN('done','failed','skipped')",
                                                job));
            !reset) {
            return std::unexpected(std::move(reset.error()));
        }
    }
    return recount_trash_move(connection, loaded.plan);
}

std::expected<std::monostate, StoreError> record_settlement(sqlite::Connection& connection,
                                                            const LoadedPlan& loaded, LocalId job) {
    auto cancelled =
        statements::query_row<bool>(connection, "SELECT state='cancelled' FROM jobs WHERE id=?1", job);
    if (!cancelled) return std::unexpected(StoreError(std::move(cancelled.error())));
    if (!std::get<0>(*cancelled)) return std::unexpected(StoreError::conflict(not_cancelled));
    // A source already deleted at the server has its copy verified: the item must reach done, never
    // skipped, or the journal would deny a copy that exists.
    auto deleted = statements::query_row<bool>(
        connection, "SELECT EXISTS(SELECT 1 FROM job_items WHERE job_id=?1 AND state='source_deleted')", job);
    if (!deleted) return std::unexpected(StoreError(std::move(deleted.error())));
    if (std::get<0>(*deleted)) return std::unexpected(StoreError::conflict(finish_source_cleanup));
    for (std::uint32_t seq = 0; seq < loaded.plan.sources.size(); ++seq) {
        if (auto released = release_item_staging(connection, job, seq); !released) {
            return std::unexpected(std::move(released.error()));
        }
    }
    for (const auto sql :
         {"UPDATE job_items SET reason=state,state='skipped',last_error='Transfer cancelled' WHERE job_id=?1 "
          "AND state NOT IN('done','failed','skipped')",
          "UPDATE jobs SET skipped=(SELECT count(*) FROM job_items WHERE job_id=?1 AND state='skipped') "
          "WHERE "
          "id=?1"}) {
        if (auto ran = run_journal(statements::execute(connection, sql, job)); !ran) {
            return std::unexpected(std::move(ran.error()));
        }
    }
    return recount_trash_move(connection, loaded.plan);
}

}  // namespace

std::string_view step_name(TransferItemStep step) {
    return journal_step_names[static_cast<std::size_t>(step)];
}

std::expected<std::vector<TransferItem>, StoreError> transfer_items(const Store& store, LocalId job) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    // Plan and rows from one snapshot: a step committed between the two reads would otherwise show a
    // journal that never existed.
    if (auto begun = (*connection)->execute_batch("BEGIN DEFERRED"); !begun) {
        return std::unexpected(StoreError(std::move(begun.error())));
    }
    auto items = read_journal(**connection, job);
    if ((*connection)->in_transaction()) (void)(*connection)->execute_batch("ROLLBACK");
    return items;
}

std::expected<void, StoreError> stage_transfer_item(const Store& store, LocalId job, std::uint32_t seq,
                                                    std::string_view mime) {
    auto staged = blobs::put_blob(store, mime);
    if (!staged) return std::unexpected(std::move(staged.error()));
    auto recorded =
        journal_write(store, job, true, [&](sqlite::Connection& connection, const LoadedPlan& loaded) {
            return record_staging(connection, loaded, job, seq, mime.size(), *staged);
        });
    if (recorded) return {};
    // The item did not take the reference over.
    if (auto released = blobs::release_blob(store, *staged); !released) return released;
    return std::unexpected(std::move(recorded.error()));
}

std::expected<std::uint32_t, StoreError> begin_transfer_attempt(const Store& store, LocalId job,
                                                                std::uint32_t seq) {
    return journal_write(store, job, false, [&](sqlite::Connection& connection, const LoadedPlan&) {
        auto counted = statements::query_row<std::uint32_t>(
            connection,
            "UPDATE job_items SET attempts=attempts+1 WHERE job_id=?1 AND seq=?2 AND state NOT "
            "IN('done','failed','skipped') RETURNING attempts",
            job, seq);
        if (!counted) {
            if (counted.error().kind == sqlite::ErrorKind::no_rows) {
                return std::expected<std::uint32_t, StoreError>(
                    std::unexpected(StoreError::conflict(item_already_settled)));
            }
            return std::expected<std::uint32_t, StoreError>(
                std::unexpected(StoreError(std::move(counted.error()))));
        }
        return std::expected<std::uint32_t, StoreError>(std::get<0>(*counted));
    });
}

std::expected<void, StoreError> checkpoint_transfer_item(const Store& store, LocalId job, std::uint32_t seq,
                                                         TransferItemStep from, TransferItemStep to,
                                                         const std::optional<contracts::RemoteRef>& receipt) {
    return as_void(
        journal_write(store, job, true, [&](sqlite::Connection& connection, const LoadedPlan& loaded) {
            return record_checkpoint(connection, loaded, job, seq, from, to, receipt);
        }));
}

std::expected<void, StoreError> fail_transfer_item(const Store& store, LocalId job, std::uint32_t seq,
                                                   TransferItemStep from, std::string_view error, bool skip) {
    return as_void(
        journal_write(store, job, true, [&](sqlite::Connection& connection, const LoadedPlan& loaded) {
            return record_failure(connection, loaded, job, seq, from, error, skip);
        }));
}

std::expected<void, StoreError> control_transfer(const Store& store, LocalId job, records::JobState state) {
    if (state != records::JobState::queued && state != records::JobState::paused &&
        state != records::JobState::cancelled) {
        return std::unexpected(StoreError::invalid(invalid_control));
    }
    return as_void(
        journal_write(store, job, true, [&](sqlite::Connection& connection, const LoadedPlan& loaded) {
            return record_control(connection, loaded, job, state);
        }));
}

std::expected<void, StoreError> settle_cancelled_transfer(const Store& store, LocalId job) {
    return as_void(
        journal_write(store, job, true, [&](sqlite::Connection& connection, const LoadedPlan& loaded) {
            return record_settlement(connection, loaded, job);
        }));
}

std::expected<void, StoreError> start_transfer_run(const Store& store, LocalId job) {
    auto connection = store.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto started = statements::execute(
        **connection,
        "UPDATE jobs SET state='running',error=NULL,updated_at=unixepoch() WHERE id=?1 AND "
        "state IN('queued','running')",
        job);
    if (!started) return std::unexpected(StoreError(std::move(started.error())));
    return {};
}

std::expected<void, StoreError> pause_transfer_run(const Store& store, LocalId job, std::string_view error) {
    return as_void(journal_write(
        store, job, true,
        [&](sqlite::Connection& connection,
            const LoadedPlan& loaded) -> std::expected<std::monostate, StoreError> {
            if (auto paused = run_journal(statements::execute(
                    connection,
                    "UPDATE jobs SET state='paused',error=?2,updated_at=unixepoch() WHERE id=?1 AND "
                    "state IN('queued','running')",
                    job, error));
                !paused) {
                return std::unexpected(std::move(paused.error()));
            }
            return recount_trash_move(connection, loaded.plan);
        }));
}

std::expected<void, StoreError> finish_transfer_run(const Store& store, LocalId job) {
    return as_void(journal_write(
        store, job, true,
        [&](sqlite::Connection& connection, const LoadedPlan&) -> std::expected<std::monostate, StoreError> {
            auto open = statements::query_row<bool>(connection,
                                                    "SELECT EXISTS(SELECT 1 FROM job_items WHERE job_id=?1 "
                                                    "AND state NOT IN('done','failed','skipped'))",
                                                    job);
            if (!open) return std::unexpected(StoreError(std::move(open.error())));
            if (std::get<0>(*open)) return std::unexpected(StoreError::conflict(unfinished_items));
            if (auto done = run_journal(statements::execute(
                    connection,
                    "UPDATE jobs SET state='done',error=CASE WHEN failed+skipped>0 THEN ?2 ELSE NULL END,"
                    "updated_at=unixepoch() WHERE id=?1 AND state IN('queued','running')",
                    job, incomplete_warning));
                !done) {
                return std::unexpected(std::move(done.error()));
            }
            return std::monostate{};
        }));
}

}  // namespace quorvane::store::transfers
