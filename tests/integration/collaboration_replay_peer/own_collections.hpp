/*
 * Puts one object in front of a real provider and answers for its account, calendar, contacts and
 * task interfaces. Callers start from the provider and ask it for calendar(), contacts() or
 * tasks(); each hands back the wrapper itself, so the later calls come through here as well.
 * Forwarding methods move their arguments on and return the real awaitable, while the three
 * listing methods wait for the real answer and then filter it through only_own. The path list is
 * the only state of its own, and nothing here changes it after construction.
 */
#pragma once
// An account as one test case sees it on a shared peer. The peers' homes are shared by every test that
// runs at the same time, and the contacts, calendar and tasks phases take in every collection the
// server lists, all or nothing: a collection another test is filling with cards our reader refuses, or
// is removing, would fail this test's phase. This provider passes every call on to the real provider
// unchanged and only leaves out of the listings the collections that are not the test's own.

#include <quorvane/contracts/calendar_provider.hpp>
#include <quorvane/contracts/contacts_provider.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/contracts/task_provider.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

// Inheriting the four interfaces lets calendar(), contacts() and tasks() return `this` as a raw
// pointer without a second object to own. Those pointers are valid only while a shared_ptr from
// over() keeps the wrapper alive. A virtual method added to one of the interfaces needs a
// forwarding override here, or it will not reach the real provider.
class OwnCollections final : public contracts::Provider,
                             public contracts::CalendarProvider,
                             public contracts::ContactsProvider,
                             public contracts::TaskProvider {
  public:
    // `paths`: the server paths of the test's own collections; a listed collection is kept when its
    // server id ends with one of them.
    static std::shared_ptr<OwnCollections> over(std::shared_ptr<contracts::Provider> real,
                                                std::vector<std::string> paths) {
        // std::make_shared cannot reach the private constructor, so the object is made with new
        // and handed to the shared_ptr at once.
        return std::shared_ptr<OwnCollections>(new OwnCollections(std::move(real), std::move(paths)));
    }

    [[nodiscard]] contracts::AccountKind kind() const noexcept override { return real_->kind(); }
    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override {
        return real_->connect(std::move(settings), std::move(credentials));
    }
    asio::awaitable<contracts::CapabilitySet> capabilities() override { return real_->capabilities(); }
    // The real pointer is only tested for null, so an account without calendars still looks like
    // one. Returning the real pointer itself would let callers go round list_calendars below and
    // see the unfiltered listing.
    [[nodiscard]] contracts::CalendarProvider* calendar() noexcept override {
        return real_->calendar() ? this : nullptr;
    }
    [[nodiscard]] contracts::ContactsProvider* contacts() noexcept override {
        return real_->contacts() ? this : nullptr;
    }
    [[nodiscard]] contracts::TaskProvider* tasks() noexcept override {
        return real_->tasks() ? this : nullptr;
    }

    // Calendars.
    contracts::Async<std::vector<contracts::RemoteCalendar>> list_calendars() override {
        // The real interface is dereferenced without a check, so the real provider must offer
        // calendars; a caller that came through a non-null calendar() has had that tested. The
        // coroutine holds only `this`, and paths_ is read after the wait, so the wrapper must stay
        // alive until the listing is done.
        auto listed = co_await real_->calendar()->list_calendars();
        co_return only_own(std::move(listed));
    }
    contracts::Async<contracts::CalendarChanges> sync_calendar(contracts::RemoteRef calendar,
                                                               std::optional<std::string> checkpoint,
                                                               contracts::DateRange range) override {
        // Not a coroutine: the real awaitable goes straight back to the caller. The calendar is
        // not compared with paths_, so a reference obtained elsewhere is passed on too.
        return real_->calendar()->sync_calendar(std::move(calendar), std::move(checkpoint), range);
    }
    contracts::Async<std::string> fetch_event_ical(contracts::RemoteRef event) override {
        return real_->calendar()->fetch_event_ical(std::move(event));
    }
    contracts::Async<contracts::RemoteRef> upsert_event(contracts::RemoteRef calendar, std::string ical,
                                                        std::optional<contracts::RemoteRef> existing,
                                                        bool notify) override {
        return real_->calendar()->upsert_event(std::move(calendar), std::move(ical), std::move(existing),
                                               notify);
    }
    contracts::Async<void> delete_event(contracts::RemoteRef event, bool notify) override {
        return real_->calendar()->delete_event(std::move(event), notify);
    }
    contracts::Async<void> respond(contracts::RemoteRef event, contracts::ParticipationStatus answer,
                                   std::optional<std::string> comment) override {
        return real_->calendar()->respond(std::move(event), answer, std::move(comment));
    }
    contracts::Async<std::vector<contracts::FreeBusy>> freebusy(std::vector<std::string> attendees,
                                                                contracts::DateRange range) override {
        return real_->calendar()->freebusy(std::move(attendees), range);
    }
    contracts::Async<std::string> export_ical(contracts::RemoteRef event) override {
        return real_->calendar()->export_ical(std::move(event));
    }
    contracts::Async<contracts::ImportOutcome> import_ical(contracts::RemoteRef calendar, std::string ical,
                                                           std::string expected_uid) override {
        return real_->calendar()->import_ical(std::move(calendar), std::move(ical), std::move(expected_uid));
    }

    // Contacts.
    contracts::Async<std::vector<contracts::RemoteAddressBook>> list_addressbooks() override {
        // Same precondition and lifetime rule as list_calendars, here for the contacts interface.
        auto listed = co_await real_->contacts()->list_addressbooks();
        co_return only_own(std::move(listed));
    }
    contracts::Async<contracts::ContactChanges> sync_addressbook(
        contracts::RemoteRef book, std::optional<std::string> checkpoint) override {
        // The checkpoint travels through untouched and the wrapper keeps no copy, so sync state
        // stays between the caller and the real provider.
        return real_->contacts()->sync_addressbook(std::move(book), std::move(checkpoint));
    }
    contracts::Async<std::string> fetch_vcard(contracts::RemoteRef contact) override {
        return real_->contacts()->fetch_vcard(std::move(contact));
    }
    contracts::Async<contracts::RemoteRef> upsert_contact(
        contracts::RemoteRef book, std::string vcard, std::optional<contracts::RemoteRef> existing) override {
        return real_->contacts()->upsert_contact(std::move(book), std::move(vcard), std::move(existing));
    }
    contracts::Async<void> delete_contact(contracts::RemoteRef contact) override {
        return real_->contacts()->delete_contact(std::move(contact));
    }
    contracts::Async<std::vector<contracts::DirectoryEntry>> directory_search(std::string query,
                                                                              std::uint32_t limit) override {
        return real_->contacts()->directory_search(std::move(query), limit);
    }
    contracts::Async<std::string> export_vcard(contracts::RemoteRef contact) override {
        return real_->contacts()->export_vcard(std::move(contact));
    }
    contracts::Async<contracts::ImportOutcome> import_vcard(contracts::RemoteRef book, std::string vcard,
                                                            std::string expected_uid) override {
        return real_->contacts()->import_vcard(std::move(book), std::move(vcard), std::move(expected_uid));
    }

    // Tasks.
    contracts::Async<std::vector<contracts::RemoteTaskList>> list_task_lists() override {
        // Needs a real provider with tasks, and a wrapper that outlives the wait, as the other two
        // listings do.
        auto listed = co_await real_->tasks()->list_task_lists();
        co_return only_own(std::move(listed));
    }
    contracts::Async<contracts::TaskChanges> sync_tasks(contracts::RemoteRef list,
                                                        std::optional<std::string> checkpoint) override {
        return real_->tasks()->sync_tasks(std::move(list), std::move(checkpoint));
    }
    contracts::Async<std::string> export_vtodo(contracts::RemoteRef task) override {
        return real_->tasks()->export_vtodo(std::move(task));
    }
    contracts::Async<contracts::ImportOutcome> import_vtodo(contracts::RemoteRef list,
                                                            std::string vtodo) override {
        return real_->tasks()->import_vtodo(std::move(list), std::move(vtodo));
    }
    contracts::Async<contracts::RemoteRef> upsert_task(
        contracts::RemoteRef list, std::string vtodo, std::optional<contracts::RemoteRef> existing) override {
        return real_->tasks()->upsert_task(std::move(list), std::move(vtodo), std::move(existing));
    }
    contracts::Async<void> delete_task(contracts::RemoteRef task) override {
        return real_->tasks()->delete_task(std::move(task));
    }

  private:
    OwnCollections(std::shared_ptr<contracts::Provider> real, std::vector<std::string> paths)
        : real_(std::move(real)), paths_(std::move(paths)) {}

    // A listing without the collections of other tests.
    template <class Listed>
    Listed only_own(Listed listed) const {
        // A failed listing goes back with its error as it is; there is nothing to filter.
        if (!listed) return listed;
        // A collection is erased when its id ends with none of the paths. With the path "/cal/a/",
        // the id "srv/cal/a/" stays while "srv/cal/b/" and "srv/cal/a" go, since the trailing
        // slash counts. A path without its leading slash matches too much: "a/" would also keep
        // "srv/cal/ba/". An empty list of paths empties the listing, and an empty path keeps
        // everything. The order of the kept collections does not change.
        std::erase_if(*listed, [this](const auto& collection) {
            return std::ranges::none_of(
                paths_, [&](const auto& path) { return collection.remote.remote_id.ends_with(path); });
        });
        return listed;
    }

    // Must not be null, since the methods dereference it unchecked. Ownership is shared, so the
    // test may go on using the same real provider directly.
    std::shared_ptr<contracts::Provider> real_;
    std::vector<std::string> paths_;
};

}  // namespace quorvane::testing
