// One appointment of a calendar transfer, from the step its journal records to as far as this run can
// take it. Every server write is followed by its checkpoint before the next server action, and every
// later phase works on the item as read again from the store.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "busy_retry.hpp"
#include "quorvane/contracts/account.hpp"
#include "quorvane/core/calendar_transfers.hpp"
#include "quorvane/ical/transfer.hpp"
#include "quorvane/local/provider.hpp"
#include "quorvane/store/account_rows.hpp"
#include "quorvane/store/blob.hpp"
#include "quorvane/store/event_transfers.hpp"
#include "quorvane/text/utf8.hpp"

namespace quorvane::core::calendar_transfers {

namespace {

using contracts::EventTransferItem;
using contracts::RemoteRef;
using contracts::TransferStep;
using detail::on_store;

// The message constants arrive as views; the text is copied into a string because the error has to
// own it.
CoreError refusal(std::string_view text) {
    return CoreError::invalid(std::string(text));
}

// Bridges the two error types: a provider failure goes through to_core_error, a success passes on
// unchanged. The void case is split off because there is no value to dereference, and `answer` is
// taken by value so its content can be moved out rather than copied.
template <class T>
std::expected<T, CoreError> converted(std::expected<T, contracts::ProviderError> answer) {
    if (!answer) return std::unexpected(to_core_error(answer.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*answer);
}

// Moves the item from `from` to `to`, guarded by the journal.
asio::awaitable<std::expected<void, CoreError>> record_step(store::Store store, contracts::LocalId job,
                                                            std::size_t index, TransferStep from,
                                                            TransferStep to,
                                                            std::optional<RemoteRef> receipt) {
    // The closure holds its own copies of everything, the receipt included, so it does not depend
    // on this coroutine's parameters while the store work is carried out.
    auto write = [store, job, index, from, to, receipt = std::move(receipt)] {
        return store::event_transfers::checkpoint_event_transfer(store, job, index, from, to, receipt);
    };
    co_return co_await on_store(std::move(write));
}

// The item as the journal holds it now.
asio::awaitable<std::expected<EventTransferItem, CoreError>> stored_item(store::Store store,
                                                                         contracts::LocalId job,
                                                                         std::size_t index) {
    // The whole plan is read again and one entry taken from it. The job passed into
    // transfer_appointment is a snapshot from before this run's checkpoints, so the step and
    // receipt they wrote are visible only through a fresh read.
    auto read = [store, job] { return store::event_transfers::event_transfer_plan(store, job); };
    auto plan = co_await on_store(std::move(read));
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    // Valid indexes run from 0 to size - 1: with three sources, index 3 is already refused.
    if (index >= plan->sources.size()) co_return std::unexpected(refusal(missing_item));
    co_return std::move(plan->sources[index]);
}

// The local half of the proof that the source is unchanged: it asks the store, not the server.
// import_copy and finish pair it with a fingerprint comparison of the text the source calendar
// exports at that moment.
asio::awaitable<std::expected<void, CoreError>> source_still_planned(store::Store store,
                                                                     contracts::LocalId job,
                                                                     std::size_t index) {
    auto check = [store, job, index] {
        return store::event_transfers::check_event_transfer_source(store, job, index);
    };
    co_return co_await on_store(std::move(check));
}

// The staged text of the planned source appointment.
asio::awaitable<std::expected<std::string, CoreError>> staged_text(store::Store store,
                                                                   contracts::Fingerprint blob) {
    auto read = [store, blob] { return store::blobs::read_blob_bounded(store, blob, max_resource_bytes); };
    // There are two layers of failure here. The outer one means the blocking worker gave no answer
    // at all, the inner one is the store's own error; they are told apart below so that each gets
    // its own message.
    auto bytes = co_await rt::blocking(std::move(read));
    if (!bytes) co_return std::unexpected(refusal(storage_worker_stopped));
    if (!*bytes) {
        // An oversized blob is reported by the store as Invalid with a particular text. That one
        // case is turned into the same limit message that document() uses; any other store error
        // is converted as it is.
        const auto* invalid = bytes->error().get_if<store::StoreError::Invalid>();
        if (invalid && invalid->text == store::blobs::exceeds_size_limit)
            co_return std::unexpected(refusal(exceeds_limit));
        co_return std::unexpected(to_core_error(bytes->error()));
    }
    co_return std::move(**bytes);
}

// The destination account's own addresses: its address, then each identity's, in stored order.
asio::awaitable<std::expected<std::vector<std::string>, CoreError>> own_addresses(
    store::Store store, contracts::LocalId account) {
    auto read = [store] { return store::account_rows::list_accounts(store); };
    auto accounts = co_await on_store(std::move(read));
    if (!accounts) co_return std::unexpected(std::move(accounts.error()));
    const auto found =
        std::ranges::find_if(*accounts, [&](const contracts::Account& a) { return a.id == account; });
    // An account missing from the list is an error rather than an empty address list, so
    // verification never runs without knowing whose copy it is judging.
    if (found == accounts->end()) co_return std::unexpected(to_core_error(store::StoreError::not_found()));
    std::vector<std::string> addresses{found->email};
    for (const auto& identity : found->identities)
        addresses.push_back(identity.email);
    co_return addresses;
}

// The revision is left out of the comparison on purpose: a receipt with the source's account and
// remote id names the same appointment even when its revision differs.
bool is_original(const RemoteRef& receipt, const RemoteRef& source) {
    return receipt.account_id == source.account_id && receipt.remote_id == source.remote_id;
}

// The text the destination holds for `receipt`, parsed.
struct DestinationCopy {
    // Kept beside the parsed form because both are needed: repair_copy compares against this exact
    // text and verify_copy records it locally, while verification works on the document.
    std::string text;
    ical::CalendarDocument document;
};

// Asks the destination for what it really holds instead of assuming it kept what was sent. The
// answer passes through document(), so an empty or oversized export fails here and is not
// compared.
asio::awaitable<std::expected<DestinationCopy, CoreError>> read_back(contracts::CalendarProvider* calendar,
                                                                     RemoteRef receipt) {
    auto exported = co_await calendar->export_ical(std::move(receipt));
    if (!exported) co_return std::unexpected(to_core_error(exported.error()));
    auto parsed = document(*exported);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    co_return DestinationCopy{std::move(*exported), std::move(*parsed)};
}

// What the step works with besides the item: the job, both calendars and the source document.
struct Appointment {
    // Built once per run and passed on as const, so the phases share these inputs unchanged. What
    // does change, the step and the receipt, lives in the separate EventTransferItem.
    Core core;
    store::records::Job job;
    // Shared ownership keeps the providers alive across all suspensions; the two raw calendar
    // pointers below were obtained from them and own nothing.
    std::shared_ptr<contracts::Provider> source;
    std::shared_ptr<contracts::Provider> destination;
    contracts::CalendarProvider* source_calendar = nullptr;
    contracts::CalendarProvider* destination_calendar = nullptr;
    contracts::Calendar target;
    // Position in the plan's sources. Together with the job id it addresses the item in the
    // journal, so it must stay the same for the whole run.
    std::size_t index = 0;
    // The exact text that import_copy sends to the destination.
    std::string staged;
    // Parsed from the staged text, not from a new export. It is the yardstick that the copy is
    // verified against and the origin of the conference properties in a repair.
    ical::CalendarDocument source_document;
};

// Import phase: the staged text into the destination, once the source is proven to be the planned one.
// Answers false when the job stopped being active before the write.
asio::awaitable<std::expected<bool, CoreError>> import_copy(const Appointment& a, EventTransferItem& item) {
    // Refers into `item`, which is overwritten at the end of this function; use it only before
    // that assignment.
    const auto& planned = item.source;
    auto planned_locally = co_await source_still_planned(a.core.store, a.job.id, a.index);
    if (!planned_locally) co_return std::unexpected(std::move(planned_locally.error()));
    auto current = co_await a.source_calendar->export_ical(planned.remote);
    if (!current) co_return std::unexpected(to_core_error(current.error()));
    // The fingerprint is taken over the exported text as it stands, so a difference of one byte
    // refuses the import. The same reference was the key for loading the staged text, which ties
    // the text about to be written to what the source holds now.
    if (contracts::Fingerprint::sha256(*current) != planned.ical_blob_ref)
        co_return std::unexpected(refusal(source_changed));
    // A source whose copy could never be verified is refused before anything is written, so a failed
    // item leaves no copy behind that a retry would write again.
    if (auto texts = canonical_texts(a.source_document.events); !texts)
        co_return std::unexpected(std::move(texts.error()));
    if (auto extras = converted(a.source_document.transfer_extras()); !extras)
        co_return std::unexpected(std::move(extras.error()));
    // Asked after the checks and directly before the write, because the export above may have
    // taken a while and the job can stop in the meantime. Stopping here leaves the item at staged
    // with nothing written.
    auto active = co_await job_active(a.core, a.job.id);
    if (!active) co_return std::unexpected(std::move(active.error()));
    if (!*active) co_return false;
    auto imported = co_await a.destination_calendar->import_ical(a.target.remote, a.staged, planned.uid);
    if (!imported) co_return std::unexpected(to_core_error(imported.error()));
    // If the destination answers with the source's own identity, no separate copy exists.
    // Recording it would let a move go on to delete that very appointment, so the item is refused
    // before the checkpoint.
    if (is_original(imported->target, planned.remote)) co_return std::unexpected(refusal(original_identity));
    // Stores the receipt together with the step. A later run that finds the item at imported skips
    // the import and verifies the copy this receipt names, instead of writing a second one.
    auto recorded = co_await record_step(a.core.store, a.job.id, a.index, TransferStep::staged,
                                         TransferStep::imported, imported->target);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    auto reread = co_await stored_item(a.core.store, a.job.id, a.index);
    if (!reread) co_return std::unexpected(std::move(reread.error()));
    item = std::move(*reread);
    co_return true;
}

// The repair of an Exchange copy that lost its conference properties: the destination text with them
// put back is written over the copy (no meeting updates sent), but only when that text would verify.
// Answers the repaired copy as read back, or `failure` when nothing can be repaired; nullopt when the
// job stopped being active before the write.
asio::awaitable<std::expected<std::optional<DestinationCopy>, CoreError>> repair_copy(
    const Appointment& a, EventTransferItem& item, const DestinationCopy& copy,
    const std::vector<std::string>& addresses, CoreError failure) {
    // A copy that already reached verified is not rewritten: if it no longer matches, the caller's
    // original failure is returned. The same holds for a destination of any other kind.
    if (a.destination->kind() != contracts::AccountKind::ExchangeEws || item.step != TransferStep::imported)
        co_return std::unexpected(std::move(failure));
    auto repaired = converted(copy.document.restore_conference_properties(a.source_document));
    if (!repaired) co_return std::unexpected(std::move(repaired.error()));
    // Identical text means there was nothing to put back, so the mismatch has another cause and a
    // write could not cure it.
    if (*repaired == copy.text) co_return std::unexpected(std::move(failure));
    auto trial = document(*repaired);
    if (!trial) co_return std::unexpected(std::move(trial.error()));
    // The repaired text is proven before it is sent, so a write that could not pass verification
    // is never made. The target can be dereferenced because verify_copy has refused items without
    // one; without a revision in it, no overwrite is attempted.
    if (!verified(a.source_document, *trial, addresses) || !item.target->remote_rev)
        co_return std::unexpected(std::move(failure));
    // Asked again because reading the copy and the addresses came after the check in verify_copy.
    auto active = co_await job_active(a.core, a.job.id);
    if (!active) co_return std::unexpected(std::move(active.error()));
    if (!*active) co_return std::optional<DestinationCopy>();
    auto rewritten = co_await a.destination_calendar->upsert_event(a.target.remote, std::move(*repaired),
                                                                   item.target, false);
    if (!rewritten) co_return std::unexpected(to_core_error(rewritten.error()));
    // The step stays at imported, but the receipt is replaced by the one the rewrite returned, so
    // the read-back below and any later run use the current one.
    auto recorded = co_await record_step(a.core.store, a.job.id, a.index, TransferStep::imported,
                                         TransferStep::imported, std::move(*rewritten));
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    auto reread = co_await stored_item(a.core.store, a.job.id, a.index);
    if (!reread) co_return std::unexpected(std::move(reread.error()));
    item = std::move(*reread);
    if (!item.target) co_return std::unexpected(refusal(missing_repaired_receipt));
    // The trial above proved only the text that was sent. Since this server has already dropped
    // properties once, the stored result is read and verified again, and a mismatch now returns
    // its own error.
    auto again = co_await read_back(a.destination_calendar, *item.target);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (auto proven = verified(a.source_document, again->document, addresses); !proven)
        co_return std::unexpected(std::move(proven.error()));
    co_return std::optional<DestinationCopy>(std::move(*again));
}

// Verification and projection: the copy read back, proven equal (repaired where that applies), recorded
// locally, and the item moved to verified. Answers false when the job stopped being active.
asio::awaitable<std::expected<bool, CoreError>> verify_copy(const Appointment& a, EventTransferItem& item) {
    auto active = co_await job_active(a.core, a.job.id);
    if (!active) co_return std::unexpected(std::move(active.error()));
    if (!*active) co_return false;
    // Items at staged cannot get here, as import_copy moves them on or ends the run. An item
    // already done stops at this point, and the caller reports success without touching either
    // calendar.
    if (item.step != TransferStep::imported && item.step != TransferStep::verified) co_return false;
    if (!item.target) co_return std::unexpected(refusal(missing_receipt));
    auto copy = co_await read_back(a.destination_calendar, *item.target);
    if (!copy) co_return std::unexpected(std::move(copy.error()));
    auto addresses = co_await own_addresses(a.core.store, a.job.target.account_id);
    if (!addresses) co_return std::unexpected(std::move(addresses.error()));
    // A resumed item at verified goes through this comparison again, so finish never relies on a
    // proof from an earlier run.
    if (auto proven = verified(a.source_document, copy->document, *addresses); !proven) {
        auto repaired = co_await repair_copy(a, item, *copy, *addresses, std::move(proven.error()));
        if (!repaired) co_return std::unexpected(std::move(repaired.error()));
        // An empty optional is not a failure: the job stopped before the rewrite, and the item
        // stays at imported.
        if (!*repaired) co_return false;
        *copy = std::move(**repaired);
    }
    // Taken after a possible repair, so the local record describes the copy as the destination
    // holds it, not the staged source.
    auto event = input(copy->document);
    if (!event) co_return std::unexpected(std::move(event.error()));
    auto project = [store = a.core.store, job = a.job.id, index = a.index, text = copy->text,
                    event = std::move(*event)] {
        return store::event_transfers::project_event_transfer_target(store, job, index, text, event);
    };
    auto projected = co_await on_store(std::move(project));
    if (!projected) co_return std::unexpected(std::move(projected.error()));
    // The checkpoint follows the projection, so a verified step implies that the local record was
    // written. An item resumed at verified is projected again but has no step left to record.
    if (item.step == TransferStep::imported) {
        auto recorded = co_await record_step(a.core.store, a.job.id, a.index, TransferStep::imported,
                                             TransferStep::verified, std::nullopt);
        if (!recorded) co_return std::unexpected(std::move(recorded.error()));
        // Set in memory without another read from the store: finish uses nothing of the item but
        // its source.
        item.step = TransferStep::verified;
    }
    co_return true;
}

// Finishing: a copy is done; a move first deletes the source, once it is proven unchanged since the plan
// (no cancellations sent). A source already gone is not deleted again.
asio::awaitable<std::expected<void, CoreError>> finish(const Appointment& a, const EventTransferItem& item) {
    auto active = co_await job_active(a.core, a.job.id);
    if (!active) co_return std::unexpected(std::move(active.error()));
    // Stopping is reported as success with the item still at verified; a later run verifies the
    // copy once more and then continues here.
    if (!*active) co_return std::expected<void, CoreError>{};
    if (a.job.kind != store::records::JobKind::MoveEvents)
        co_return co_await record_step(a.core.store, a.job.id, a.index, TransferStep::verified,
                                       TransferStep::done, std::nullopt);
    const auto& planned = item.source;
    auto current = co_await a.source_calendar->export_ical(planned.remote);
    const bool present = current.has_value();
    // Only NotFound proves that the source is gone. After any other error its state is unknown, so
    // the item must not advance to source_deleted.
    if (!current && !current.error().is<contracts::ProviderError::NotFound>())
        co_return std::unexpected(to_core_error(current.error()));
    if (present) {
        // The source may have been edited since import_copy compared it, or since an earlier run.
        // Deleting it then would lose the edit, which the copy does not contain, so both
        // appointments are left in place.
        if (contracts::Fingerprint::sha256(*current) != planned.ical_blob_ref)
            co_return std::unexpected(refusal(changed_after_copy));
        auto planned_locally = co_await source_still_planned(a.core.store, a.job.id, a.index);
        if (!planned_locally) co_return std::unexpected(std::move(planned_locally.error()));
    }
    // The last question before the irreversible step: the export and the store check above leave
    // time for the job to be stopped.
    auto still_active = co_await job_active(a.core, a.job.id);
    if (!still_active) co_return std::unexpected(std::move(still_active.error()));
    if (!*still_active) co_return std::expected<void, CoreError>{};
    // The local copy of a Local Folders source is removed by the journal's last checkpoint.
    if (present && a.source->kind() != contracts::AccountKind::Local) {
        auto deleted = co_await a.source_calendar->delete_event(planned.remote, false);
        // The source can vanish between the export and this call. NotFound is then the wanted
        // outcome, and the journal moves on as if the deletion had happened here.
        if (!deleted && !deleted.error().is<contracts::ProviderError::NotFound>())
            co_return std::unexpected(to_core_error(deleted.error()));
    }
    // Deletion and completion are recorded as two steps, and this one must come first because the
    // last checkpoint expects to find source_deleted.
    auto recorded = co_await record_step(a.core.store, a.job.id, a.index, TransferStep::verified,
                                         TransferStep::source_deleted, std::nullopt);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    co_return co_await record_step(a.core.store, a.job.id, a.index, TransferStep::source_deleted,
                                   TransferStep::done, std::nullopt);
}

}  // namespace

// Used for the staged source, the copy read back and the repaired trial text alike, so all of them
// obey the same size limit. A text of exactly max_resource_bytes passes; an empty one is refused
// with the same message as an oversized one.
std::expected<ical::CalendarDocument, CoreError> document(std::string_view text) {
    if (text.empty() || text.size() > max_resource_bytes) return std::unexpected(refusal(exceeds_limit));
    return converted(ical::transfer::parse_for_comparison(text));
}

std::expected<store::collections::EventInput, CoreError> input(const ical::CalendarDocument& document) {
    const auto& events = document.events;
    if (events.empty()) return std::unexpected(refusal(no_appointment));
    // The main event is the one without a recurrence id; with a changed occurrence listed first
    // and the series second, the series is chosen. If only single occurrences are present, the
    // first of them stands in.
    const auto main = std::ranges::find_if(events, [](const ical::IcalEvent& e) { return !e.recurrence_id; });
    const ical::IcalEvent& chosen = main != events.end() ? *main : events.front();
    // The chosen event serves only to bring its metadata error to light before the conversion,
    // which then works on the whole document.
    if (!chosen.metadata) return std::unexpected(to_core_error(chosen.metadata.error()));
    return converted(local::event_input(document));
}

// Resumes at the step found in the job's plan: staged items are imported, then verification and
// finishing follow. A stopped job ends the run with success, so a caller cannot take a successful
// result as proof that the item is done.
asio::awaitable<std::expected<void, CoreError>> transfer_appointment(
    Core core, store::records::Job job, std::shared_ptr<contracts::Provider> source,
    std::shared_ptr<contracts::Provider> destination, std::size_t index) {
    auto decoded = plan(job);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    if (index >= decoded->sources.size()) co_return std::unexpected(refusal(missing_item));
    // A copy of its own, because import_copy and repair_copy replace it with the item reread from
    // the store.
    EventTransferItem item = decoded->sources[index];

    // Loaded on every run, even when the import is long finished, since verification always
    // compares against the staged source.
    auto staged = co_await staged_text(core.store, item.source.ical_blob_ref);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    if (!text::is_valid_utf8(*staged)) co_return std::unexpected(refusal(not_utf8));
    auto source_document = document(*staged);
    if (!source_document) co_return std::unexpected(std::move(source_document.error()));
    // Both calendar views are checked before any phase starts, so a provider without a calendar is
    // refused before anything is written.
    auto* destination_view = destination->calendar();
    if (!destination_view)
        co_return std::unexpected(
            to_core_error(contracts::ProviderError::unsupported(std::string(destination_calendar))));
    auto* source_view = source->calendar();
    if (!source_view)
        co_return std::unexpected(
            to_core_error(contracts::ProviderError::unsupported(std::string(source_calendar))));

    // The views were taken before the shared pointers are moved in; moving those transfers
    // ownership but leaves the providers where they are, so the raw pointers still hold.
    const Appointment a{.core = std::move(core),
                        .job = std::move(job),
                        .source = std::move(source),
                        .destination = std::move(destination),
                        .source_calendar = source_view,
                        .destination_calendar = destination_view,
                        .target = std::move(decoded->target),
                        .index = index,
                        .staged = std::move(*staged),
                        .source_document = std::move(*source_document)};
    if (item.step == TransferStep::staged) {
        auto imported = co_await import_copy(a, item);
        if (!imported) co_return std::unexpected(std::move(imported.error()));
        if (!*imported) co_return std::expected<void, CoreError>{};
    }
    auto kept = co_await verify_copy(a, item);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    if (!*kept) co_return std::expected<void, CoreError>{};
    co_return co_await finish(a, item);
}

}  // namespace quorvane::core::calendar_transfers
