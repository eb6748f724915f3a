// Calendar, contact and task changes replayed on the server: the item's queued text is read back,
// written to or deleted from the server through the provider's view for its kind, and the row settled
// under the lease. A server that reports a conflict (another client changed the item meanwhile) is not
// overruled: the row fails, the local content stays as the user left it, and the replay stops with a
// notice while mail synchronisation goes on.

#include "replay_branches.hpp"

#include <quorvane/contracts/calendar_provider.hpp>
#include <quorvane/contracts/contacts_provider.hpp>
#include <quorvane/contracts/task_provider.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/text/utf8.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::sync::outbound::detail {

namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
using store::records::CollaborationOperation;

// One replayed item's text is never held beyond this, whatever the blob store holds.
constexpr std::uint64_t max_item_text = 4'194'304;

// The server's answer: the written item's reference, nothing for a deletion.
using ServerOutcome = std::expected<std::optional<RemoteRef>, ProviderError>;

std::expected<std::string, store::StoreError> read_item_text(const store::Store& store,
                                                             const contracts::Fingerprint& blob) {
    auto bytes = store::blobs::read_blob_bounded(store, blob, max_item_text);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!text::is_valid_utf8(*bytes))
        return std::unexpected(store::StoreError::invalid("Invalid collaboration encoding"));
    return std::move(*bytes);
}

// The answers of a write and of a deletion, as the settlement takes them.
asio::awaitable<ServerOutcome> write_outcome(contracts::Async<RemoteRef> write) {
    auto answer = co_await std::move(write);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::optional<RemoteRef>(std::move(*answer));
}

asio::awaitable<ServerOutcome> deletion_outcome(contracts::Async<void> deletion) {
    auto answer = co_await std::move(deletion);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::optional<RemoteRef>();
}

// A deletion needs the item's server copy; one that never reached the server is a conflict the user
// resolves, not something to ask the server about.
ServerOutcome without_server_copy() {
    return std::unexpected(ProviderError::conflict());
}

// Events carry the scheduling flag to both calls.
asio::awaitable<ServerOutcome> replay_event_change(std::shared_ptr<contracts::CalendarProvider> view,
                                                   CollaborationOperation operation, std::string text) {
    const bool scheduling = operation.send_scheduling_messages;
    if (!operation.delete_item) {
        auto write = view->upsert_event(std::move(operation.collection), std::move(text),
                                        std::move(operation.existing), scheduling);
        co_return co_await write_outcome(std::move(write));
    }
    if (!operation.existing) co_return without_server_copy();
    auto deletion = view->delete_event(std::move(*operation.existing), scheduling);
    co_return co_await deletion_outcome(std::move(deletion));
}

// Contacts and tasks: the same two calls, each on its own view.
template <class View>
asio::awaitable<ServerOutcome> replay_contact_or_task(
    std::shared_ptr<View> view,
    contracts::Async<RemoteRef> (View::*upsert)(RemoteRef, std::string, std::optional<RemoteRef>),
    contracts::Async<void> (View::*remove)(RemoteRef), CollaborationOperation operation, std::string text) {
    if (!operation.delete_item) {
        auto write = ((*view).*upsert)(std::move(operation.collection), std::move(text),
                                       std::move(operation.existing));
        co_return co_await write_outcome(std::move(write));
    }
    if (!operation.existing) co_return without_server_copy();
    auto deletion = ((*view).*remove)(std::move(*operation.existing));
    co_return co_await deletion_outcome(std::move(deletion));
}

// The view of the item's kind (`events` wins over `tasks` when a row sets both), Unsupported with the
// view's label when the provider has none.
asio::awaitable<ServerOutcome> replay_on_server(std::shared_ptr<contracts::Provider> provider,
                                                CollaborationOperation operation, std::string text) {
    if (operation.events) {
        auto view = contracts::share_view(provider, &contracts::Provider::calendar);
        if (!view) co_return std::unexpected(ProviderError::unsupported("Calendar provider"));
        co_return co_await replay_event_change(std::move(view), std::move(operation), std::move(text));
    }
    if (operation.tasks) {
        auto view = contracts::share_view(provider, &contracts::Provider::tasks);
        if (!view) co_return std::unexpected(ProviderError::unsupported("Task provider"));
        co_return co_await replay_contact_or_task(std::move(view), &contracts::TaskProvider::upsert_task,
                                                  &contracts::TaskProvider::delete_task, std::move(operation),
                                                  std::move(text));
    }
    auto view = contracts::share_view(provider, &contracts::Provider::contacts);
    if (!view) co_return std::unexpected(ProviderError::unsupported("Contact provider"));
    co_return co_await replay_contact_or_task(std::move(view), &contracts::ContactsProvider::upsert_contact,
                                              &contracts::ContactsProvider::delete_contact,
                                              std::move(operation), std::move(text));
}

}  // namespace

asio::awaitable<BranchResult> replay_collaboration(Lease lease, store::Store store,
                                                   std::shared_ptr<contracts::Provider> provider,
                                                   store::outbound::Collaboration change) {
    // The text is read, deletions included, before the server is asked for anything.
    auto read = [store, blob = change.operation.blob] { return read_item_text(store, blob); };
    auto item_text = co_await run_blocking(std::move(read));
    if (!item_text) co_return std::unexpected(std::move(item_text.error()));

    auto outcome =
        co_await replay_on_server(std::move(provider), std::move(change.operation), std::move(*item_text));
    if (outcome) {
        auto acknowledge = [receipt = std::move(*outcome)](store::outbound::OutboundLease& held) {
            return held.acknowledge_collaboration(receipt);
        };
        auto acknowledged = co_await run_lease_step(lease, std::move(acknowledge));
        if (!acknowledged) co_return std::unexpected(std::move(acknowledged.error()));
        co_return BranchResult();
    }
    if (!outcome.error().is<ProviderError::Conflict>())
        co_return std::unexpected(SyncError(std::move(outcome.error())));
    auto reject = [](store::outbound::OutboundLease& held) { return held.reject_collaboration(); };
    auto rejected = co_await run_lease_step(lease, std::move(reject));
    if (!rejected) co_return std::unexpected(std::move(rejected.error()));
    co_return std::unexpected(SyncError::notice(std::string(collaboration_conflict)));
}

}  // namespace quorvane::sync::outbound::detail
