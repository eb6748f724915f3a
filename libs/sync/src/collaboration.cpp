#include "quorvane/sync/collaboration.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/ical/task.hpp"
#include "quorvane/store/address_books.hpp"
#include "quorvane/store/calendars.hpp"
#include "quorvane/store/outbound_lease.hpp"
#include "quorvane/vcard/card.hpp"

namespace quorvane::sync::collaboration {

namespace {

using contracts::ProviderError;
using store::collaboration::CollaborationResource;
using store::collaboration::CollaborationUpdate;

// What a phase reads of a stored collection: its server id and token.
struct StoredCollection {
    std::string remote_id;
    std::optional<std::string> sync_token;
};

struct Leased {
    store::outbound::OutboundLease lease;
    std::vector<StoredCollection> collections;
};

// The two families differ only in the view, the stored collections and the shape of an item.
struct Contacts {
    using View = contracts::ContactsProvider;
    static constexpr bool tasks = false;
    static bool offered(const contracts::CapabilitySet& capabilities) { return capabilities.contacts; }
    static View* view(contracts::Provider& provider) { return provider.contacts(); }
    static std::expected<std::vector<StoredCollection>, store::StoreError> stored(
        const store::Store& store, contracts::LocalId account) {
        auto books = store::records::addressbooks(store, account);
        if (!books) return std::unexpected(std::move(books.error()));
        std::vector<StoredCollection> out;
        for (auto& book : *books)
            out.push_back({std::move(book.remote_id), std::move(book.sync_token)});
        return out;
    }
    static auto list(View* view) { return view->list_addressbooks(); }
    static auto changes(View* view, contracts::RemoteRef collection, std::optional<std::string> token) {
        return view->sync_addressbook(std::move(collection), std::move(token));
    }
    // The store reads the UID from the card itself; the one the server reported is not passed on.
    static CollaborationResource resource(contracts::RemoteContact item) {
        return {.remote = std::move(item.remote), .body = std::move(item.vcard)};
    }
};

struct Tasks {
    using View = contracts::TaskProvider;
    static constexpr bool tasks = true;
    static bool offered(const contracts::CapabilitySet& capabilities) { return capabilities.tasks; }
    static View* view(contracts::Provider& provider) { return provider.tasks(); }
    // The store lists the task lists of every account: only this account's count.
    static std::expected<std::vector<StoredCollection>, store::StoreError> stored(
        const store::Store& store, contracts::LocalId account) {
        auto lists = store::tasks::task_lists(store);
        if (!lists) return std::unexpected(std::move(lists.error()));
        std::vector<StoredCollection> out;
        for (auto& list : *lists) {
            if (list.account_id == account)
                out.push_back({std::move(list.remote_id), std::move(list.sync_token)});
        }
        return out;
    }
    static auto list(View* view) { return view->list_task_lists(); }
    static auto changes(View* view, contracts::RemoteRef collection, std::optional<std::string> token) {
        return view->sync_tasks(std::move(collection), std::move(token));
    }
    static CollaborationResource resource(contracts::RemoteTask item) {
        return {.remote = std::move(item.remote), .body = std::move(item.vtodo)};
    }
};

store::records::TaskStatus task_status(ical::task::TaskStatus status) {
    switch (status) {
        case ical::task::TaskStatus::NeedsAction:
            return store::records::TaskStatus::NeedsAction;
        case ical::task::TaskStatus::InProgress:
            return store::records::TaskStatus::InProgress;
        case ical::task::TaskStatus::Completed:
            return store::records::TaskStatus::Completed;
        case ical::task::TaskStatus::Cancelled:
            return store::records::TaskStatus::Cancelled;
    }
    return store::records::TaskStatus::NeedsAction;
}

template <class Family>
std::expected<Leased, store::StoreError> lease_and_collections(const store::Store& store,
                                                               contracts::LocalId account) {
    auto lease = store::outbound::try_outbound_lease(store, account);
    if (!lease) return std::unexpected(std::move(lease.error()));
    auto collections = Family::stored(store, account);
    if (!collections) return std::unexpected(std::move(collections.error()));
    return Leased{std::move(*lease), std::move(*collections)};
}

std::optional<std::string> stored_token(const std::vector<StoredCollection>& stored,
                                        const std::string& remote_id) {
    for (const auto& collection : stored) {
        if (collection.remote_id == remote_id) return collection.sync_token;
    }
    return std::nullopt;
}

// The update of one listed collection: its changes since `token`, asked once more without a token the
// server no longer accepts.
template <class Family, class Listed>
asio::awaitable<std::expected<CollaborationUpdate, ProviderError>> collection_update(
    typename Family::View* view, Listed listed, std::optional<std::string> token) {
    auto changes = co_await Family::changes(view, listed.remote, token);
    bool complete = !token;
    if (!changes && token && changes.error().template is<ProviderError::Conflict>()) {
        changes = co_await Family::changes(view, listed.remote, std::nullopt);
        complete = true;
    }
    if (!changes) co_return std::unexpected(std::move(changes.error()));
    // An item the provider could not read fails the listing, as it would fail reading it here:
    // taking the others would drop it from the local collection without a word.
    if (!changes->refused.empty()) co_return std::unexpected(std::move(changes->refused.front().error));
    CollaborationUpdate update{.collection = std::move(listed.remote),
                               .name = std::move(listed.name),
                               .sync_token = std::move(changes->checkpoint),
                               .removed = std::move(changes->removed),
                               .previous_token = std::move(token),
                               .can_write = listed.can_write,
                               .tasks = Family::tasks,
                               .complete = complete};
    for (auto& item : changes->created)
        update.resources.push_back(Family::resource(std::move(item)));
    for (auto& item : changes->updated)
        update.resources.push_back(Family::resource(std::move(item)));
    co_return update;
}

template <class Family>
asio::awaitable<std::expected<void, SyncError>> refresh(SyncContext context) {
    const auto capabilities = co_await context.provider->capabilities();
    if (!Family::offered(capabilities)) co_return std::expected<void, SyncError>{};
    auto* view = Family::view(*context.provider);
    if (!view) co_return std::expected<void, SyncError>{};
    auto provider = context.provider;  // keeps the view alive

    auto take = [store = context.store, account = context.account] {
        return lease_and_collections<Family>(store, account);
    };
    auto leased = co_await run_blocking(std::move(take));
    if (!leased) co_return std::unexpected(std::move(leased.error()));
    // Held from here until the store has applied the changes, and dropped on every way out before that.
    auto lease = std::make_shared<store::outbound::OutboundLease>(std::move(leased->lease));
    const auto stored = std::move(leased->collections);

    auto listed = co_await Family::list(view);
    if (!listed) co_return std::unexpected(SyncError(std::move(listed.error())));
    std::vector<CollaborationUpdate> updates;
    for (auto& collection : *listed) {
        const auto token = stored_token(stored, collection.remote.remote_id);
        auto update = co_await collection_update<Family>(view, std::move(collection), token);
        if (!update) co_return std::unexpected(SyncError(std::move(update.error())));
        updates.push_back(std::move(*update));
    }

    auto apply = [store = context.store, account = context.account, updates = std::move(updates),
                  lease = std::move(lease)]() mutable {
        const store::collaboration::BodyReaders readers{.vcard = read_contact, .vtodo = read_task};
        auto applied = store::collaboration::apply_collaboration_sync(store, account, std::move(updates),
                                                                      Family::tasks, readers);
        lease.reset();
        return applied;
    };
    co_return co_await run_blocking(std::move(apply));
}

}  // namespace

asio::awaitable<std::expected<void, SyncError>> refresh_contacts(SyncContext context) {
    co_return co_await refresh<Contacts>(std::move(context));
}

asio::awaitable<std::expected<void, SyncError>> refresh_tasks(SyncContext context) {
    co_return co_await refresh<Tasks>(std::move(context));
}

std::expected<store::collections::ContactInput, ProviderError> read_contact(std::string_view vcard) {
    auto card = vcard::parse(vcard);
    if (!card) return std::unexpected(std::move(card.error()));
    const auto labelled = [](std::vector<vcard::Labelled> values) {
        std::vector<store::records::Labelled> out;
        for (auto& value : values)
            out.push_back({.label = std::move(value.label), .value = std::move(value.value)});
        return out;
    };
    const auto present = [](std::string text) -> std::optional<std::string> {
        if (text.empty()) return std::nullopt;
        return text;
    };
    return store::collections::ContactInput{.uid = std::move(card->uid),
                                            .display_name = present(std::move(card->display_name)),
                                            .given = present(std::move(card->given)),
                                            .family = present(std::move(card->family)),
                                            .org = present(std::move(card->org)),
                                            .title = present(std::move(card->title)),
                                            .emails = labelled(std::move(card->emails)),
                                            .phones = labelled(std::move(card->phones)),
                                            .addresses = labelled(std::move(card->addresses)),
                                            .notes = present(std::move(card->note))};
}

std::expected<store::collaboration::TaskInput, ProviderError> read_task(std::string_view vtodo) {
    auto task = ical::task::parse_task(vtodo);
    if (!task) return std::unexpected(std::move(task.error()));
    const auto date =
        [](const std::optional<ical::task::TaskDate>& value) -> std::optional<store::records::TaskDate> {
        if (!value) return std::nullopt;
        if (const auto* day = std::get_if<ical::task::TaskDate::Date>(&value->value))
            return store::records::TaskDate{store::records::TaskDate::Date{day->text}};
        return store::records::TaskDate{
            store::records::TaskDate::Instant{std::get<ical::task::TaskDate::Instant>(value->value).at}};
    };
    return store::collaboration::TaskInput{.uid = std::move(task->uid),
                                           .title = std::move(task->title),
                                           .description = std::move(task->description),
                                           .start = date(task->start),
                                           .due = date(task->due),
                                           .tz = std::move(task->tz),
                                           .status = task_status(task->status),
                                           .percent_complete = task->percent_complete,
                                           .priority = task->priority,
                                           .completed_at = task->completed_at};
}

}  // namespace quorvane::sync::collaboration
