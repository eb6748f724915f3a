#include <quorvane/store/event_transfers.hpp>

#include <quorvane/store/blob.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/collaboration.hpp>
#include <quorvane/store/collections.hpp>
#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/records/collaboration.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/records/jobs.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/statements.hpp>
#include <quorvane/store/transfers.hpp>
#include <quorvane/text/utf8.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

namespace quorvane::store::event_transfers {

namespace {

using contracts::EventTransferItem;
using contracts::EventTransferPlan;
using contracts::LocalId;
using contracts::TransferStep;

struct EventPlanLoad {
    bool move = false;
    EventTransferPlan plan;
};

std::expected<EventPlanLoad, StoreError> load_event_transfer_plan(sqlite::Connection& connection,
                                                                  LocalId job) {
    auto stored = transfers::stored_job_plan(connection, job);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!records::is_calendar_transfer(stored->kind))
        return std::unexpected(StoreError::invalid(not_a_calendar_transfer));
    auto plan = records::from_json<EventTransferPlan>(stored->options);
    if (!plan) return std::unexpected(StoreError(std::move(plan.error())));
    if (auto usable = contracts::check_usable(*plan); !usable)
        return std::unexpected(StoreError::invalid(usable.error()));
    return EventPlanLoad{stored->kind == records::JobKind::MoveEvents, std::move(*plan)};
}

// The plan is the record: it is written back whole, the job's counters are recounted from it and every
// item is mirrored into its `job_items` row.
std::expected<void, StoreError> store_event_transfer_plan(sqlite::Connection& connection, LocalId job,
                                                          const EventTransferPlan& plan) {
    std::int64_t done = 0;
    std::int64_t failed = 0;
    std::int64_t skipped = 0;
    for (const auto& item : plan.sources) {
        done += item.step == TransferStep::done;
        skipped += item.step == TransferStep::skipped;
        failed += item.error.has_value();
    }
    auto written = statements::execute(
        connection,
        "UPDATE jobs SET options_json=?2,done=?3,failed=?4,skipped=?5,updated_at=unixepoch() WHERE id=?1",
        job, records::to_json(plan), done, failed, skipped);
    if (!written) return std::unexpected(StoreError(std::move(written.error())));
    for (std::size_t index = 0; index < plan.sources.size(); ++index) {
        const auto& item = plan.sources[index];
        const std::optional<std::string> target =
            item.target ? std::optional<std::string>(item.target->remote_id) : std::nullopt;
        auto mirrored =
            statements::execute(connection,
                                "UPDATE job_items SET state=?3,target_remote_id=?4,attempts=?5,last_error=?6 "
                                "WHERE job_id=?1 AND seq=?2",
                                job, static_cast<std::int64_t>(index), records::job_item_state(item), target,
                                item.attempts, item.error);
        if (!mirrored) return std::unexpected(StoreError(std::move(mirrored.error())));
    }
    return {};
}

// Gives back the item's staged blob and forgets it; an item without one releases nothing.
std::expected<void, StoreError> release_event_item_staging(sqlite::Connection& connection, LocalId job,
                                                           std::size_t index) {
    for (const auto sql :
         {"UPDATE blobs SET refcount=refcount-1 WHERE refcount>0 AND hash=(SELECT fingerprint FROM "
          "job_items WHERE job_id=?1 AND seq=?2)",
          "UPDATE job_items SET fingerprint=NULL WHERE job_id=?1 AND seq=?2"}) {
        if (auto ran = statements::execute(connection, sql, job, static_cast<std::int64_t>(index)); !ran)
            return std::unexpected(StoreError(std::move(ran.error())));
    }
    return {};
}

// The job, then the events of the destination's and the source's accounts, each account once.
std::vector<StoreChange> notify_event_transfer(LocalId job, const EventTransferPlan& plan) {
    std::vector<StoreChange> changes{StoreChange{.folder_id = std::nullopt,
                                                 .ids = {job},
                                                 .account_id = plan.target.account_id,
                                                 .action = ChangeAction::Changed,
                                                 .area = ChangeArea::Jobs}};
    std::set<std::int64_t> accounts{plan.target.account_id.value(),
                                    plan.sources.front().source.remote.account_id.value()};
    for (const auto account : accounts) {
        changes.push_back(StoreChange{.folder_id = std::nullopt,
                                      .ids = {},
                                      .account_id = *LocalId::from_row_id(account),
                                      .action = ChangeAction::Stored,
                                      .area = ChangeArea::Events});
    }
    return changes;
}

// One write of the journal: `body(connection, load)` may change load.plan and answers
// std::expected<T, StoreError> and whether the plan and notices are to be written.
template <class T>
struct EventPlanStep {
    T value;
    bool changed = true;  // store the plan and publish the notices
};

template <class T, class Body>
std::expected<T, StoreError> event_plan_write(const Store& store, LocalId job, Body body) {
    return store.write([&](sqlite::Connection& connection) -> std::expected<Written<T>, StoreError> {
        auto load = load_event_transfer_plan(connection, job);
        if (!load) return std::unexpected(std::move(load.error()));
        std::expected<EventPlanStep<T>, StoreError> step = body(connection, *load);
        if (!step) return std::unexpected(std::move(step.error()));
        if (!step->changed) return Written<T>{std::move(step->value), {}};
        return Written<T>{std::move(step->value), notify_event_transfer(job, load->plan)};
    });
}

// Whether the step takes a receipt; Invalid for a step outside the table.
std::expected<bool, StoreError> event_transition_takes_receipt(bool move, TransferStep from,
                                                               TransferStep to) {
    using S = TransferStep;
    if (from == S::staged && to == S::imported) return true;
    if (from == S::imported && to == S::imported) return true;
    if (from == S::imported && to == S::verified) return false;
    if (from == S::verified && to == (move ? S::source_deleted : S::done)) return false;
    if (from == S::source_deleted && to == S::done) return false;
    return std::unexpected(StoreError::invalid(invalid_checkpoint));
}

// A moved source's local copy goes only while it is still the planned appointment.
std::expected<void, StoreError> delete_moved_source_event(sqlite::Connection& connection,
                                                          const contracts::Event& source) {
    auto row = event_blob_and_remote_id(connection, source.id, source.calendar_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    if (!std::ranges::equal((*row)->ical_blob_hash, source.ical_blob_ref.bytes) ||
        (*row)->remote_id != source.remote.remote_id) {
        return std::unexpected(StoreError::conflict(source_changed_before_cleanup));
    }
    if (auto deleted = statements::execute(connection, "DELETE FROM events WHERE id=?1", source.id); !deleted)
        return std::unexpected(StoreError(std::move(deleted.error())));
    if (auto released = blobs::release_blob_ref(connection, (*row)->ical_blob_hash); !released)
        return std::unexpected(std::move(released.error()));
    return {};
}

std::expected<EventPlanStep<std::monostate>, StoreError> record_event_checkpoint(
    sqlite::Connection& connection, EventPlanLoad& load, LocalId job, std::size_t index, TransferStep from,
    TransferStep to, const std::optional<contracts::RemoteRef>& receipt) {
    auto takes_receipt = event_transition_takes_receipt(load.move, from, to);
    if (!takes_receipt) return std::unexpected(std::move(takes_receipt.error()));
    if (to == TransferStep::imported && (!receipt || receipt->account_id != load.plan.target.account_id ||
                                         !remote::valid_remote_id(receipt->remote_id))) {
        return std::unexpected(StoreError::invalid(invalid_receipt));
    }
    if (index >= load.plan.sources.size()) return std::unexpected(StoreError::not_found());
    auto& item = load.plan.sources[index];
    if (item.step != from || item.error) return std::unexpected(StoreError::conflict(transfer_changed));
    if (from == TransferStep::imported && to == TransferStep::imported) {
        if (!item.target || item.target->account_id != receipt->account_id ||
            item.target->remote_id != receipt->remote_id) {
            return std::unexpected(StoreError::invalid(repair_changes_identity));
        }
        item.target = receipt;
    } else if (to == TransferStep::imported) {
        item.target = receipt;
    } else if (receipt) {
        return std::unexpected(StoreError::invalid(receipt_immutable));
    }
    if (to == TransferStep::done) {
        if (from == TransferStep::source_deleted) {
            if (auto deleted = delete_moved_source_event(connection, item.source); !deleted)
                return std::unexpected(std::move(deleted.error()));
        }
        if (auto released = release_event_item_staging(connection, job, index); !released)
            return std::unexpected(std::move(released.error()));
    }
    item.step = to;
    if (auto stored = store_event_transfer_plan(connection, job, load.plan); !stored)
        return std::unexpected(std::move(stored.error()));
    return EventPlanStep<std::monostate>{};
}

// The destination row: the one the destination's server id already names, whose old text reference is
// given back, or a new one from the event sequence.
std::expected<LocalId, StoreError> projection_row(sqlite::Connection& connection, LocalId calendar,
                                                  std::string_view remote_id,
                                                  const collections::EventInput& input) {
    auto found = event_by_remote_id(connection, calendar, remote_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
        auto existing = LocalId::from_row_id((*found)->id);
        if (!existing) return std::unexpected(StoreError::invalid(id_not_positive));
        // An appointment another transfer still holds, or whose server change is not settled, is not
        // ours to overwrite.
        if (auto editable = collaboration::ensure_event_editable(connection, *existing); !editable)
            return std::unexpected(std::move(editable.error()));
        if (auto released = blobs::release_blob_ref(connection, (*found)->ical_blob_hash); !released)
            return std::unexpected(std::move(released.error()));
        return *existing;
    }
    auto next = ids::next_local_id(connection, ids::LocalIdSequence::Event);
    if (!next) return std::unexpected(std::move(next.error()));
    auto inserted = statements::execute(
        connection, "INSERT INTO events(id,calendar_id,uid,start_utc,end_utc) VALUES(?1,?2,?3,?4,?5)", *next,
        calendar, input.uid, input.start.unix_seconds(), input.end.unix_seconds());
    if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
    return *next;
}

std::expected<EventPlanStep<std::monostate>, StoreError> record_event_projection(
    sqlite::Connection& connection, const EventPlanLoad& load, std::size_t index,
    const contracts::Fingerprint& text, const collections::EventInput& input) {
    if (index >= load.plan.sources.size()) return std::unexpected(StoreError::not_found());
    const auto& item = load.plan.sources[index];
    if (item.step != TransferStep::imported && item.step != TransferStep::verified)
        return std::unexpected(StoreError::conflict(not_imported));
    if (!item.target) return std::unexpected(StoreError::not_found());
    // The destination keeps the source's UID.
    if (input.uid != item.source.uid) return std::unexpected(StoreError::conflict(uid_changed));
    auto row = projection_row(connection, load.plan.target.id, item.target->remote_id, input);
    if (!row) return std::unexpected(std::move(row.error()));
    if (auto written = collections::update_event_content(connection, *row, text, input); !written)
        return std::unexpected(std::move(written.error()));
    auto identity = statements::execute(
        connection, "UPDATE events SET remote_id=?2,remote_rev=?3,recurrence_id=?4 WHERE id=?1", *row,
        item.target->remote_id, item.target->remote_rev, input.recurrence_id);
    if (!identity) return std::unexpected(StoreError(std::move(identity.error())));
    return EventPlanStep<std::monostate>{};
}

// The first `max` characters of `text`; a byte that is no UTF-8 counts as one character.
std::string first_characters(std::string_view text, std::size_t max) {
    std::string_view rest = text;
    for (std::size_t count = 0; count < max && !rest.empty(); ++count) {
        if (!text::decode_next(rest)) rest.remove_prefix(1);
    }
    return std::string(text.substr(0, text.size() - rest.size()));
}

bool is_finished(const EventTransferItem& item) {
    return item.step == TransferStep::done || item.step == TransferStep::skipped || item.error.has_value();
}

std::expected<EventPlanStep<bool>, StoreError> record_event_settlement(sqlite::Connection& connection,
                                                                       EventPlanLoad& load, LocalId job) {
    auto state = statements::query_row<std::string>(connection, "SELECT state FROM jobs WHERE id=?1", job);
    if (!state) return std::unexpected(StoreError(std::move(state.error())));
    const std::string& now = std::get<0>(*state);
    const bool cancelled = now == "cancelled";
    if (cancelled) {
        for (const auto& item : load.plan.sources) {
            // The source is deleted at the server: the item must reach done, not be skipped.
            if (item.step == TransferStep::source_deleted && !item.error)
                return std::unexpected(StoreError::conflict(finish_deletion_first));
        }
        for (std::size_t index = 0; index < load.plan.sources.size(); ++index) {
            auto& item = load.plan.sources[index];
            if (item.step == TransferStep::done) continue;
            // A failed item stays failed with its error, so the reasons can still be read.
            if (!item.error) item.step = TransferStep::skipped;
            if (auto released = release_event_item_staging(connection, job, index); !released)
                return std::unexpected(std::move(released.error()));
        }
        if (auto stored = store_event_transfer_plan(connection, job, load.plan); !stored)
            return std::unexpected(std::move(stored.error()));
    }
    const bool unfinished =
        std::ranges::any_of(load.plan.sources, [](const auto& item) { return !is_finished(item); });
    const bool active = now == "running" || now == "queued";
    if (!unfinished && active) {
        auto closed =
            statements::execute(connection,
                                "UPDATE jobs SET state='done',error=CASE WHEN failed>0 THEN ?2 ELSE NULL "
                                "END,updated_at=unixepoch() WHERE id=?1",
                                job, incomplete_warning);
        if (!closed) return std::unexpected(StoreError(std::move(closed.error())));
    }
    const bool settled = !unfinished || cancelled || now == "done" || now == "paused" || now == "failed";
    return EventPlanStep<bool>{settled, !unfinished || cancelled};
}

}  // namespace

std::expected<EventTransferPlan, StoreError> event_transfer_plan(const Store& store, LocalId job) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (auto begun = (*connection)->execute_batch("BEGIN"); !begun)
        return std::unexpected(StoreError(std::move(begun.error())));
    auto load = load_event_transfer_plan(**connection, job);
    if ((*connection)->in_transaction()) (void)(*connection)->execute_batch("ROLLBACK");
    if (!load) return std::unexpected(std::move(load.error()));
    return std::move(load->plan);
}

std::expected<void, StoreError> start_event_transfer(const Store& store, LocalId job) {
    auto started = event_plan_write<std::monostate>(
        store, job,
        [&](sqlite::Connection& connection,
            EventPlanLoad&) -> std::expected<EventPlanStep<std::monostate>, StoreError> {
            auto ran = statements::execute(
                connection,
                "UPDATE jobs SET state='running',updated_at=unixepoch() WHERE id=?1 AND state='queued'", job);
            if (!ran) return std::unexpected(StoreError(std::move(ran.error())));
            return EventPlanStep<std::monostate>{};
        });
    return statements::discard_value(std::move(started));
}

std::expected<void, StoreError> checkpoint_event_transfer(
    const Store& store, LocalId job, std::size_t index, TransferStep from, TransferStep to,
    const std::optional<contracts::RemoteRef>& receipt) {
    return statements::discard_value(event_plan_write<std::monostate>(
        store, job, [&](sqlite::Connection& connection, EventPlanLoad& load) {
            return record_event_checkpoint(connection, load, job, index, from, to, receipt);
        }));
}

std::expected<void, StoreError> fail_event_transfer(const Store& store, LocalId job, std::size_t index,
                                                    std::string_view error) {
    return statements::discard_value(event_plan_write<std::monostate>(
        store, job,
        [&](sqlite::Connection& connection,
            EventPlanLoad& load) -> std::expected<EventPlanStep<std::monostate>, StoreError> {
            if (index >= load.plan.sources.size()) return std::unexpected(StoreError::not_found());
            auto& item = load.plan.sources[index];
            item.error = first_characters(error, max_error_chars);
            ++item.attempts;
            if (auto stored = store_event_transfer_plan(connection, job, load.plan); !stored)
                return std::unexpected(std::move(stored.error()));
            return EventPlanStep<std::monostate>{};
        }));
}

std::expected<void, StoreError> check_event_transfer_source(const Store& store, LocalId job,
                                                            std::size_t index) {
    auto plan = event_transfer_plan(store, job);
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (index >= plan->sources.size()) return std::unexpected(StoreError::not_found());
    const auto& planned = plan->sources[index].source;
    auto stored = collections::event(store, planned.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->ical_blob_ref != planned.ical_blob_ref ||
        stored->remote.account_id != planned.remote.account_id ||
        stored->remote.remote_id != planned.remote.remote_id ||
        stored->remote.remote_rev != planned.remote.remote_rev ||
        stored->calendar_id != planned.calendar_id) {
        return std::unexpected(StoreError::conflict(source_changed));
    }
    return {};
}

std::expected<void, StoreError> project_event_transfer_target(const Store& store, LocalId job,
                                                              std::size_t index, std::string_view ical,
                                                              const collections::EventInput& input) {
    auto text = blobs::put_blob(store, ical);
    if (!text) return std::unexpected(std::move(text.error()));
    auto projected = event_plan_write<std::monostate>(
        store, job, [&](sqlite::Connection& connection, EventPlanLoad& load) {
            return record_event_projection(connection, load, index, *text, input);
        });
    if (projected) return {};
    // The row did not take the reference over.
    if (auto released = blobs::release_blob(store, *text); !released) return released;
    return std::unexpected(std::move(projected.error()));
}

std::expected<bool, StoreError> settle_event_transfer(const Store& store, LocalId job) {
    return event_plan_write<bool>(store, job, [&](sqlite::Connection& connection, EventPlanLoad& load) {
        return record_event_settlement(connection, load, job);
    });
}

}  // namespace quorvane::store::event_transfers
