// One pending item to the destination. Each stage that produces something durable (the staged
// payload, the destination reference) is in the journal before the next stage starts, so a step
// cut off anywhere resumes without reading the source twice or creating a second copy.
#include "quorvane/migration/engine.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "engine_destination.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/mail_keyword.hpp"
#include "quorvane/ical/parse.hpp"
#include "quorvane/ical/task.hpp"
#include "quorvane/migration/verification.hpp"
#include "quorvane/mime/parse.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/vcard/card.hpp"

namespace quorvane::migration::engine {

namespace {

using contracts::RemoteRef;
using journal::PendingItem;
using model::DataKind;

template <class T>
using Result = std::expected<T, Error>;

// The UID of an event, contact or task text, as the inventory takes it from a listing; none when
// the text names none (the import then refuses the item for that).
Result<std::optional<std::string>> uid_of(DataKind kind, std::string_view text) {
    switch (kind) {
        case DataKind::Calendar: {
            auto document = ical::parse(text, ical::TimeZone::utc());
            if (!document) return std::unexpected(content(std::move(document.error())));
            if (document->events.empty()) return std::optional<std::string>{};
            return std::optional<std::string>(document->events.front().uid);
        }
        case DataKind::Contacts: {
            auto card = vcard::parse(text);
            if (!card) return std::unexpected(content(std::move(card.error())));
            return std::optional<std::string>(card->uid);
        }
        case DataKind::Tasks: {
            auto task = ical::task::parse_task(text);
            if (!task) return std::unexpected(content(std::move(task.error())));
            return std::optional<std::string>(task->uid);
        }
        case DataKind::Mail:
            break;
    }
    return std::optional<std::string>{};
}

// The text of an event, contact or task read on its own from the source.
asio::awaitable<Result<std::string>> export_item(const PendingItem& item, EngineContext& context) {
    std::expected<std::string, contracts::ProviderError> text;
    switch (item.kind) {
        case DataKind::Calendar: {
            auto* calendar = context.source->calendar();
            if (!calendar) co_return std::unexpected(invalid("Calendar source unavailable"));
            text = co_await calendar->export_ical(item.source);
            break;
        }
        case DataKind::Contacts: {
            auto* contacts = context.source->contacts();
            if (!contacts) co_return std::unexpected(invalid("Contact source unavailable"));
            text = co_await contacts->export_vcard(item.source);
            break;
        }
        case DataKind::Tasks: {
            auto* tasks = context.source->tasks();
            if (!tasks) co_return std::unexpected(invalid("Task source unavailable"));
            text = co_await tasks->export_vtodo(item.source);
            break;
        }
        case DataKind::Mail:
            co_return std::unexpected(invalid("Mail source unavailable"));
    }
    if (!text)
        co_return std::unexpected(provider_step(std::move(text.error()), side::source, operation::read));
    co_return std::move(*text);
}

// Reads the item from the source when nothing is staged yet. Mail is always read here. The other
// kinds carry their payload from the inventory, except an item the source's reader refused while
// listing: it is read on its own, so that its refusal fails this item alone with the reader's own
// text (a permanent failure, never a wait), and an item mended at the source since then is copied
// when the failed items are tried again.
asio::awaitable<Result<void>> read_source(PendingItem& item, EngineContext& context) {
    if (item.payload) co_return Result<void>{};
    if (item.kind != DataKind::Mail) {
        auto text = co_await export_item(item, context);
        if (!text) co_return std::unexpected(std::move(text.error()));
        auto uid = uid_of(item.kind, *text);
        if (!uid) co_return std::unexpected(std::move(uid.error()));
        item.uid = std::move(*uid);
        item.payload = contracts::SharedBytes(std::move(*text));
        co_return Result<void>{};
    }
    auto* mail = context.source->mail();
    if (!mail) co_return std::unexpected(invalid("Mail source unavailable"));
    auto exported = co_await mail->export_mime(item.source);
    if (!exported)
        co_return std::unexpected(provider_step(std::move(exported.error()), side::source, operation::read));
    item.payload = contracts::SharedBytes(std::move(exported->mime));
    item.meta = std::move(exported->meta);
    co_return Result<void>{};
}

// The payload checks and, for mail, the attachment count the run view reports and the fingerprint
// the import is given. A message is parsed and hashed here once, on the blocking pool (a large one
// takes long enough to hold up every other task of the I/O threads), and the destination is told so.
asio::awaitable<Result<std::optional<contracts::Fingerprint>>> check_payload(PendingItem& item,
                                                                             const RemoteRef& primary) {
    using Checked = std::optional<contracts::Fingerprint>;
    if (!item.payload) co_return std::unexpected(invalid("Missing staged resource"));
    const std::uint64_t limit = item.kind == DataKind::Mail ? mail_payload_limit : other_payload_limit;
    if (item.payload->size() > limit)
        co_return std::unexpected(content(contracts::ProviderError::too_large(limit)));
    if (item.kind != DataKind::Mail) {
        // What verification is bound to refuse is refused before anything is written, with the
        // same failure: a failed item must not leave a copy that each retry writes again.
        auto source = text(item.payload->view());
        if (!source) co_return std::unexpected(std::move(source.error()));
        auto verifiable = verify::verifiable(item.kind, *source);
        if (!verifiable) co_return std::unexpected(std::move(verifiable.error()));
        co_return Checked{};
    }
    if (!item.meta) co_return std::unexpected(invalid("Missing message metadata"));
    auto work = [payload = *item.payload, primary,
                 meta = *item.meta]() -> Result<std::pair<std::uint64_t, contracts::Fingerprint>> {
        auto parsed = mime::parse(payload.span(), primary, meta);
        if (!parsed) return std::unexpected(content(std::move(parsed.error())));
        return std::pair{static_cast<std::uint64_t>(parsed->envelope.attachments.size()),
                         contracts::Fingerprint::sha256(payload.view())};
    };
    auto checked = co_await rt::blocking_or(std::move(work), invalid("MIME verification worker stopped"));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    item.attachments = checked->first;
    co_return Checked{checked->second};
}

// The destination's answer to an import, if the copy step may record it: a failure is the import
// step's, and an answer in another account is refused.
Result<contracts::ImportOutcome> accepted(
    std::expected<contracts::ImportOutcome, contracts::ProviderError> answer,
    contracts::LocalId destination_account) {
    if (!answer)
        return std::unexpected(
            provider_step(std::move(answer.error()), side::destination, operation::import));
    if (answer->target.account_id != destination_account)
        return std::unexpected(invalid("Import returned another account"));
    return std::move(*answer);
}

// An accepted answer recorded as the item's target, before anything else happens.
asio::awaitable<Result<contracts::ImportOutcome>> recorded(Result<contracts::ImportOutcome> answer,
                                                           const PendingItem& item, EngineContext& context,
                                                           const std::string& run) {
    if (!answer) co_return answer;
    auto stored = co_await journal::set_item_target(context.journal, run, item.key, answer->target,
                                                    answer->already_present());
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return answer;
}

// Writes the item into its primary destination collection and records where it now lives and
// whether the destination had it already; the answer says the same. `known` names the destination
// copies the journal records for other messages of the item's size, and the twins among them.
asio::awaitable<Result<contracts::ImportOutcome>> import_item(
    const PendingItem& item, const RemoteRef& primary, EngineContext& context, const std::string& run,
    contracts::LocalId destination_account, std::optional<contracts::Fingerprint> fingerprint,
    journal::KnownCopies known) {
    // The payload is shared, never copied, on its way to a mail destination; the other kinds'
    // operations take their text by value (at most 4 MiB).
    const contracts::SharedBytes& payload = *item.payload;
    switch (item.kind) {
        case DataKind::Mail: {
            auto* mail = context.destination->mail();
            if (!mail) co_return std::unexpected(invalid("Mail destination unavailable"));
            if (!item.meta) co_return std::unexpected(invalid("Missing message metadata"));
            if (!fingerprint) co_return std::unexpected(invalid("Missing message fingerprint"));
            // A destination message that the journal records as another source message's copy (in
            // this run or an earlier one between the same accounts) is not this one's, however
            // identical the bytes: the destination is told of those it may find, and a copy of
            // another that it names all the same is not recorded; the import is asked again without
            // it, until the destination names a copy of this item's own or stores a new one. Each
            // answer names a message not asked about before, so the destination's messages bound the
            // rounds. Only a destination that keeps one message per content, and says so, may give
            // two source messages one copy.
            // Label and category names become keywords the destination can hold; verification
            // compares in the same form.
            // Twins of this run (the same bytes) that failed with a copy are named with their flags:
            // a destination that finds this message's flags on such a copy hands it to this message,
            // and the twins are written anew.
            contracts::MessageMeta meta = *item.meta;
            meta.keywords = contracts::to_mail_keywords(meta.keywords);
            std::vector<RemoteRef>& copies_of_others = known.copies_of_others;
            std::vector<contracts::MimeImport::Twin>& twins = known.twins;
            for (auto& twin : twins)
                twin.meta.keywords = contracts::to_mail_keywords(twin.meta.keywords);
            for (;;) {
                // Parsed and hashed by check_payload.
                contracts::MimeImport request{.meta = meta,
                                              .mime = payload,
                                              .fingerprint = *fingerprint,
                                              .copies_of_others = copies_of_others,
                                              .twins = twins,
                                              .checked_by_caller = true};
                auto imported = co_await mail->import_mime(primary, std::move(request));
                auto answer = accepted(std::move(imported), destination_account);
                if (!answer) co_return answer;
                const auto twins_copy = [&](const contracts::MimeImport::Twin& twin) {
                    return twin.copy == answer->target;
                };
                const bool reclaim = !answer->one_per_content && std::ranges::any_of(twins, twins_copy);
                journal::CopyRecord record{.run = run,
                                           .key = item.key,
                                           .source = item.source,
                                           .target = answer->target,
                                           .present = answer->already_present(),
                                           .one_per_content = answer->one_per_content,
                                           .reclaim = reclaim};
                auto stored = co_await journal::record_message_copy(context.journal, std::move(record));
                if (!stored) co_return std::unexpected(std::move(stored.error()));
                if (*stored) co_return answer;
                if (reclaim) {
                    // Another message of this run holds it after all: it is that one's.
                    std::erase_if(twins, twins_copy);
                    continue;
                }
                if (std::ranges::find(copies_of_others, answer->target) != copies_of_others.end())
                    co_return std::unexpected(
                        invalid("Destination offered another message's copy for this one"));
                copies_of_others.push_back(std::move(answer->target));
            }
        }
        case DataKind::Calendar: {
            auto* calendar = context.destination->calendar();
            if (!calendar) co_return std::unexpected(invalid("Calendar destination unavailable"));
            auto source = text(payload.view());
            if (!source) co_return std::unexpected(std::move(source.error()));
            if (!item.uid || item.uid->empty()) co_return std::unexpected(invalid("Missing calendar UID"));
            auto imported = co_await calendar->import_ical(primary, std::string(*source), *item.uid);
            auto answer = accepted(std::move(imported), destination_account);
            co_return co_await recorded(std::move(answer), item, context, run);
        }
        case DataKind::Contacts: {
            auto* contacts = context.destination->contacts();
            if (!contacts) co_return std::unexpected(invalid("Contacts destination unavailable"));
            auto source = text(payload.view());
            if (!source) co_return std::unexpected(std::move(source.error()));
            if (!item.uid || item.uid->empty()) co_return std::unexpected(invalid("Missing contact UID"));
            auto imported = co_await contacts->import_vcard(primary, std::string(*source), *item.uid);
            auto answer = accepted(std::move(imported), destination_account);
            co_return co_await recorded(std::move(answer), item, context, run);
        }
        case DataKind::Tasks: {
            auto* tasks = context.destination->tasks();
            if (!tasks) co_return std::unexpected(invalid("Tasks destination unavailable"));
            auto source = text(payload.view());
            if (!source) co_return std::unexpected(std::move(source.error()));
            auto imported = co_await tasks->import_vtodo(primary, std::string(*source));
            auto answer = accepted(std::move(imported), destination_account);
            co_return co_await recorded(std::move(answer), item, context, run);
        }
    }
    co_return std::unexpected(invalid("Missing destination"));
}

// The receipt, the import and the verification of an item whose payload is staged. True once the
// copy is verified; false when the run stopped running before it was. `pass_over_receipt`: the
// destination no longer has the copy this attempt took, and no receipt is taken in its place.
asio::awaitable<Result<bool>> write_and_verify(PendingItem& item, const std::vector<RemoteRef>& destinations,
                                               EngineContext& context, const std::string& run,
                                               const Plan& plan,
                                               const std::optional<contracts::Fingerprint>& fingerprint,
                                               bool pass_over_receipt) {
    const RemoteRef& primary = destinations.front();
    // A receipt proves that an earlier run of the same two accounts already put this item there; the
    // journal hands none out for a copy that another message of this run has taken.
    journal::KnownCopies copies;
    if (!item.target) {
        // A named query: GCC 12 destroys an aggregate temporary inside an awaited call twice.
        journal::ReceiptQuery query{.run = run,
                                    .key = item.key,
                                    .kind = item.kind,
                                    .source = item.source,
                                    .plan_source = plan.source,
                                    .plan_target = plan.target,
                                    .destination_collection = primary,
                                    .size = item.payload->size(),
                                    .payload = item.payload,
                                    .pass_over_receipt = pass_over_receipt};
        auto known = co_await journal::earlier_receipt(context.journal, std::move(query));
        if (!known) co_return std::unexpected(std::move(known.error()));
        if (known->receipt) {
            item.target = std::move(known->receipt);
            item.present = true;
            auto recorded =
                co_await journal::set_item_target(context.journal, run, item.key, item.target, item.present);
            if (!recorded) co_return std::unexpected(std::move(recorded.error()));
        }
        copies = std::move(*known);
    }

    // The only call that creates something at the destination is bracketed by these two checks: a
    // pause or cancel during the read stops the run before the destination is touched.
    auto running = co_await journal::is_running(context.journal, run);
    if (!running) co_return std::unexpected(std::move(running.error()));
    if (!*running) co_return false;
    // Only an event that existed before this attempt's import may be one the migration made
    // earlier and may need repairing; one imported just now that does not verify is a real mismatch.
    const bool repair = item.kind == DataKind::Calendar && item.target.has_value();

    if (!item.target) {
        auto answer =
            co_await import_item(item, primary, context, run, plan.target, fingerprint, std::move(copies));
        if (!answer) {
            // A copy the destination stored with other bytes stays there: recorded as the item's
            // target, a retry verifies that copy (and fails as before) instead of storing another.
            const auto* refused = answer.error().provider_error();
            if (refused && refused->left_behind() && refused->left_behind()->account_id == plan.target) {
                auto recorded = co_await journal::set_item_target(context.journal, run, item.key,
                                                                  refused->left_behind(), false);
                if (!recorded) co_return std::unexpected(std::move(recorded.error()));
            }
            co_return std::unexpected(std::move(answer.error()));
        }
        item.target = std::move(answer->target);
        item.present = answer->already_present();
    }

    running = co_await journal::is_running(context.journal, run);
    if (!running) co_return std::unexpected(std::move(running.error()));
    if (!*running) co_return false;
    if (!item.target) co_return std::unexpected(invalid("Missing import receipt"));

    auto verified = co_await verify_copy(item, destinations, context, run, plan, repair);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    co_return true;
}

// The item's destination collections, each with its target in the plan's destination account.
Result<std::vector<RemoteRef>> checked_targets(const std::vector<model::Collection>& collections,
                                               const Plan& plan) {
    auto destinations = destination_targets(collections);
    if (!destinations) return std::unexpected(std::move(destinations.error()));
    if (destinations->empty()) return std::unexpected(invalid("Missing destination"));
    for (const auto& destination : *destinations) {
        if (destination.account_id != plan.target)
            return std::unexpected(invalid("Destination account mismatch"));
    }
    return destinations;
}

}  // namespace

asio::awaitable<std::expected<void, Error>> copy_step(PendingItem item, EngineContext& context,
                                                      std::string run, const Plan& plan,
                                                      ListedCollections& listed) {
    auto collections = co_await journal::item_collections(context.journal, run, item.key);
    if (!collections) co_return std::unexpected(std::move(collections.error()));
    auto destinations = checked_targets(*collections, plan);
    if (!destinations) co_return std::unexpected(std::move(destinations.error()));

    // A payload the row holds already (the inventory's, or one staged by an earlier attempt) is not
    // written into the journal again.
    const bool held = item.payload.has_value();
    auto read = co_await read_source(item, context);
    if (!read) co_return read;
    auto checked = co_await check_payload(item, destinations->front());
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    std::expected<void, Error> staged;
    if (held) {
        staged = co_await journal::stage_item_in_place(context.journal, run, item.key, item.meta, item.uid,
                                                       item.attachments);
    } else {
        staged = co_await journal::stage_item(context.journal, run, item.key, item.payload, item.meta,
                                              item.uid, item.attachments);
    }
    if (!staged) co_return staged;

    // The person may have deleted the copy, or the collection it was written into, at the
    // destination. A copy found gone is forgotten (only while it is still the one recorded) and made
    // again; a collection found gone is mapped again and the item written there. Each at most once
    // an attempt. A kill anywhere on this way loses and doubles nothing: a copy made just before it
    // is found again by the import's duplicate probe (by content, or by UID).
    bool copy_made_again = false;
    bool mapped_again = false;
    for (;;) {
        auto written =
            co_await write_and_verify(item, *destinations, context, run, plan, *checked, copy_made_again);
        if (written) {
            if (!*written) co_return std::expected<void, Error>{};
            co_return co_await journal::finish_item(context.journal, std::move(run), item.key, std::nullopt);
        }
        // The collections first: a provider may answer "not found" for a folder it is asked about
        // while verifying, and a copy that is still there must never be made twice.
        if (!mapped_again && refused_by_destination(written.error())) {
            auto mapped = co_await map_missing_destinations(*collections, context, run, plan, listed);
            if (!mapped) co_return std::unexpected(std::move(mapped.error()));
            if (*mapped) {
                destinations = checked_targets(*collections, plan);
                if (!destinations) co_return std::unexpected(std::move(destinations.error()));
                mapped_again = true;
                continue;
            }
        }
        if (!copy_made_again && item.target && copy_gone(written.error())) {
            auto cleared = co_await journal::clear_item_target(context.journal, run, item.key, *item.target);
            if (!cleared) co_return cleared;
            item.target.reset();
            item.present = false;
            copy_made_again = true;
            continue;
        }
        co_return std::unexpected(std::move(written.error()));
    }
}

}  // namespace quorvane::migration::engine
