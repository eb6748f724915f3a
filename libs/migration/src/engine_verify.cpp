// Whether the destination now stores the source item, before the item may count as verified. A
// difference never touches the source; the failure text tells the user the original stays as it
// was. A calendar event the migration itself created earlier may be repaired in place once.
#include "quorvane/migration/engine.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "quorvane/contracts/mail_keyword.hpp"
#include "quorvane/contracts/remote_records.hpp"
#include "quorvane/migration/verification.hpp"

namespace quorvane::migration::engine {

namespace {

using contracts::RemoteRef;
using journal::PendingItem;
using model::DataKind;

template <class T>
using VerifyResult = std::expected<T, Error>;

asio::awaitable<VerifyResult<void>> verify_mail(const PendingItem& item,
                                                const std::vector<RemoteRef>& destinations,
                                                EngineContext& context) {
    auto* mail = context.destination->mail();
    if (!mail) co_return std::unexpected(invalid("Mail destination unavailable"));
    const RemoteRef& target = *item.target;
    auto exported = co_await mail->export_mime_with_memberships(target, destinations);
    if (!exported)
        co_return std::unexpected(
            provider_step(std::move(exported.error()), side::destination, operation::verify));
    if (!item.payload || exported->message.mime != item.payload->view())
        co_return std::unexpected(invalid("Destination MIME differs from the source; original retained"));
    if (!item.meta) co_return std::unexpected(invalid("Missing message metadata"));
    if (!contracts::passes_as_copy(*item.meta, exported->message.meta))
        co_return std::unexpected(
            invalid("Destination message metadata differs from the source; original retained"));

    // A message selected in several folders was imported into the first; the others are added
    // here. A folder that already holds it is skipped, so repeating this is harmless.
    for (const auto& folder : destinations) {
        if (std::ranges::any_of(exported->memberships,
                                [&](const RemoteRef& m) { return contracts::same_remote_object(m, folder); }))
            continue;
        auto failed = [](contracts::ProviderError error) {
            return std::unexpected(provider_step(std::move(error), side::destination, operation::membership));
        };
        // Named vectors: GCC 12 mishandles braced lists in the arguments of an awaited call.
        std::vector<RemoteRef> messages(1, target);
        std::vector<std::string> ids(1, target.remote_id);
        auto copied = co_await mail->copy_messages(std::move(messages), folder);
        if (!copied) co_return failed(std::move(copied.error()));
        auto listed = co_await mail->fetch_envelopes(folder, std::move(ids));
        if (!listed) co_return failed(std::move(listed.error()));
        const bool shown = std::ranges::any_of(*listed, [&](const contracts::RemoteEnvelope& envelope) {
            return envelope.remote.remote_id == target.remote_id &&
                   envelope.folder.remote_id == folder.remote_id;
        });
        if (!shown) co_return std::unexpected(invalid("Destination folder membership could not be verified"));
    }
    co_return VerifyResult<void>{};
}

// The stored text of a calendar event, contact or task at `target`.
asio::awaitable<VerifyResult<std::string>> export_resource(DataKind kind, const RemoteRef& target,
                                                           EngineContext& context) {
    std::expected<std::string, contracts::ProviderError> exported;
    switch (kind) {
        case DataKind::Calendar: {
            auto* calendar = context.destination->calendar();
            if (!calendar) co_return std::unexpected(invalid("Calendar destination unavailable"));
            exported = co_await calendar->export_ical(target);
            break;
        }
        case DataKind::Contacts: {
            auto* contacts = context.destination->contacts();
            if (!contacts) co_return std::unexpected(invalid("Contacts destination unavailable"));
            exported = co_await contacts->export_vcard(target);
            break;
        }
        case DataKind::Tasks: {
            auto* tasks = context.destination->tasks();
            if (!tasks) co_return std::unexpected(invalid("Tasks destination unavailable"));
            exported = co_await tasks->export_vtodo(target);
            break;
        }
        case DataKind::Mail:
            co_return std::unexpected(invalid("Mail destination unavailable"));
    }
    if (!exported)
        co_return std::unexpected(
            provider_step(std::move(exported.error()), side::destination, operation::verify));
    co_return std::move(*exported);
}

asio::awaitable<VerifyResult<void>> compare_resource(const PendingItem& item, EngineContext& context) {
    auto exported = co_await export_resource(item.kind, *item.target, context);
    if (!exported) co_return std::unexpected(std::move(exported.error()));
    if (!item.payload) co_return std::unexpected(invalid("Missing staged resource"));
    auto source = text(item.payload->view());
    if (!source) co_return std::unexpected(std::move(source.error()));
    co_return verify::resource(item.kind, *source, *exported);
}

// Failures a repair can mend: the stored event differs or cannot be read back as what was sent.
bool repairable(const Error& failure) {
    if (failure.is<Error::Invalid>() || failure.is<Error::Journal>() || failure.is<Error::WorkerStopped>())
        return true;
    const auto* provider = failure.provider_error();
    return provider && (provider->is<contracts::ProviderError::Conflict>() ||
                        provider->is<contracts::ProviderError::Invalid>());
}

// Repairs the event only when the journal proves the migration created it from this very payload
// at this very place: an event someone else made or changed is never overwritten.
asio::awaitable<VerifyResult<void>> repair_event(PendingItem& item, const RemoteRef& primary, Error first,
                                                 EngineContext& context, const std::string& run,
                                                 const Plan& plan) {
    // A named query: GCC 12 destroys an aggregate temporary inside an awaited call twice.
    journal::CalendarReceiptQuery query{.run = run,
                                        .key = item.key,
                                        .source = item.source,
                                        .plan_source = plan.source,
                                        .plan_target = plan.target,
                                        .destination_collection = primary,
                                        .payload = *item.payload,
                                        .expected_target = *item.target};
    auto receipt = co_await journal::calendar_receipt(context.journal, std::move(query));
    if (!receipt) co_return std::unexpected(std::move(receipt.error()));
    if (!*receipt) co_return std::unexpected(std::move(first));

    auto source = text(item.payload->view());
    if (!source) co_return std::unexpected(std::move(source.error()));
    auto* calendar = context.destination->calendar();
    if (!calendar) co_return std::unexpected(invalid("Calendar destination unavailable"));
    auto repaired = co_await calendar->repair_imported_ical(**receipt, std::string(*source), primary);
    if (!repaired)
        co_return std::unexpected(
            provider_step(std::move(repaired.error()), side::destination, operation::repair));
    if (!*repaired) co_return std::unexpected(std::move(first));
    if (!contracts::same_remote_object(**repaired, *item.target))
        co_return std::unexpected(invalid("Calendar repair changed the destination identity"));
    item.target = std::move(**repaired);
    auto recorded =
        co_await journal::set_item_target(context.journal, run, item.key, item.target, item.present);
    if (!recorded) co_return recorded;
    co_return co_await compare_resource(item, context);
}

}  // namespace

asio::awaitable<std::expected<void, Error>> verify_copy(PendingItem& item,
                                                        const std::vector<RemoteRef>& destinations,
                                                        EngineContext& context, const std::string& run,
                                                        const Plan& plan, bool repair) {
    if (!item.target) co_return std::unexpected(invalid("Missing import receipt"));
    if (destinations.empty()) co_return std::unexpected(invalid("Missing destination"));
    if (item.kind == DataKind::Mail) co_return co_await verify_mail(item, destinations, context);
    auto compared = co_await compare_resource(item, context);
    if (compared) co_return compared;
    if (!repair || item.kind != DataKind::Calendar || !item.payload || !repairable(compared.error()))
        co_return compared;
    co_return co_await repair_event(item, destinations.front(), std::move(compared.error()), context, run,
                                    plan);
}

}  // namespace quorvane::migration::engine
