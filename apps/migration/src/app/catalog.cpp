#include "quorvane/app/catalog.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/app/service.hpp"
#include "quorvane/contracts/calendar_provider.hpp"
#include "quorvane/contracts/contacts_provider.hpp"
#include "quorvane/contracts/mail_provider.hpp"
#include "quorvane/contracts/task_provider.hpp"
#include "quorvane/migration/plan.hpp"

namespace quorvane::app {

namespace {

using migration::model::Catalog;
using migration::model::Collection;
using migration::model::DataKind;
using migration::model::Destination;

// Keys are plain concatenation: the remote id exactly as the provider gave it.
std::string key_of(DataKind kind, const std::string& remote_id) {
    return std::string(migration::model::wire_name(kind)) + ":" + remote_id;
}

Collection collection_of(DataKind kind, const contracts::RemoteRef& remote, std::string name) {
    return Collection{.key = key_of(kind, remote.remote_id),
                      .kind = kind,
                      .remote = remote,
                      .name = std::move(name),
                      .folder = std::nullopt,
                      .target = std::nullopt};
}

// Appends the source's collections of one kind and the destination's writable ones; `Entry` is the
// record a listing answers, `writable` reads its write-permission flag.
template <class Entry, class Writable>
void add_group(Catalog& catalog, DataKind kind, const std::vector<Entry>& source,
               const std::vector<Entry>& destination, Writable writable) {
    for (const auto& entry : source)
        catalog.collections.push_back(collection_of(kind, entry.remote, entry.name));
    for (const auto& entry : destination) {
        if (writable(entry)) catalog.destinations.push_back(Destination{kind, entry.remote, entry.name});
    }
}

}  // namespace

asio::awaitable<std::expected<Catalog, migration::Error>> build_catalog(
    std::shared_ptr<contracts::Provider> source, std::shared_ptr<contracts::Provider> destination) {
    auto distinct = co_await migration::catalog::check_distinct_mailboxes(source, destination);
    if (!distinct) co_return std::unexpected(distinct.error());

    const auto source_caps = co_await source->capabilities();
    const auto destination_caps = co_await destination->capabilities();
    Catalog catalog;

    // Mail: the destination's folders are not listed; the engine maps or creates them.
    auto* source_mail = source_caps.mail ? source->mail() : nullptr;
    auto* destination_mail = destination_caps.mail ? destination->mail() : nullptr;
    if (source_mail && destination_mail) {
        auto folders = co_await source_mail->list_folders();
        if (!folders) co_return std::unexpected(migration::content(folders.error()));
        for (auto& folder : *folders) {
            auto collection = collection_of(DataKind::Mail, folder.remote, folder.full_path);
            collection.folder = std::move(folder);
            catalog.collections.push_back(std::move(collection));
        }
    }

    auto* source_calendar = source_caps.calendar ? source->calendar() : nullptr;
    auto* destination_calendar = destination_caps.calendar ? destination->calendar() : nullptr;
    if (source_calendar && destination_calendar) {
        auto from = co_await source_calendar->list_calendars();
        if (!from) co_return std::unexpected(migration::content(from.error()));
        auto to = co_await destination_calendar->list_calendars();
        if (!to) co_return std::unexpected(migration::content(to.error()));
        add_group(catalog, DataKind::Calendar, *from, *to, [](const auto& c) { return c.writable; });
    }

    auto* source_contacts = source_caps.contacts ? source->contacts() : nullptr;
    auto* destination_contacts = destination_caps.contacts ? destination->contacts() : nullptr;
    if (source_contacts && destination_contacts) {
        auto from = co_await source_contacts->list_addressbooks();
        if (!from) co_return std::unexpected(migration::content(from.error()));
        auto to = co_await destination_contacts->list_addressbooks();
        if (!to) co_return std::unexpected(migration::content(to.error()));
        add_group(catalog, DataKind::Contacts, *from, *to, [](const auto& b) { return b.can_write; });
    }

    auto* source_tasks = source_caps.tasks ? source->tasks() : nullptr;
    auto* destination_tasks = destination_caps.tasks ? destination->tasks() : nullptr;
    if (source_tasks && destination_tasks) {
        auto from = co_await source_tasks->list_task_lists();
        if (!from) co_return std::unexpected(migration::content(from.error()));
        auto to = co_await destination_tasks->list_task_lists();
        if (!to) co_return std::unexpected(migration::content(to.error()));
        add_group(catalog, DataKind::Tasks, *from, *to, [](const auto& l) { return l.can_write; });
    }

    // A calendar, address book or task list with nowhere to go is not offered at all.
    std::erase_if(catalog.collections, [&](const Collection& collection) {
        return collection.kind != DataKind::Mail &&
               std::none_of(catalog.destinations.begin(), catalog.destinations.end(),
                            [&](const Destination& d) { return d.kind == collection.kind; });
    });
    co_return catalog;
}

asio::awaitable<CoreResult<Catalog>> MigrationService::read_catalog(contracts::LocalId source,
                                                                    contracts::LocalId target) {
    auto self = shared_from_this();
    auto source_account = co_await find_account(source);
    if (!source_account) co_return std::unexpected(source_account.error());
    auto target_account = co_await find_account(target);
    if (!target_account) co_return std::unexpected(target_account.error());
    if (source == target || target_account->kind != contracts::AccountKind::Vantrel) {
        co_return std::unexpected(CoreError::invalid(std::string(texts::wrong_pair)));
    }
    auto source_provider = co_await cached_provider(source);
    if (!source_provider) co_return std::unexpected(source_provider.error());
    auto target_provider = co_await cached_provider(target);
    if (!target_provider) co_return std::unexpected(target_provider.error());

    auto catalog = co_await build_catalog(std::move(*source_provider), std::move(*target_provider));
    if (!catalog) co_return std::unexpected(core_error_of(catalog.error()));
    {
        auto guard = co_await catalogs_mutex_.lock();
        if (guard) catalogs_[CatalogKey{source, target}] = *catalog;
    }
    co_return std::move(*catalog);
}

}  // namespace quorvane::app
