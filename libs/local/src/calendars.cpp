// Local calendars: the calendars of the Local Folders account and their events, each kept as the exact
// iCalendar text it was saved with, indexed by the fields of its main event. Nothing here can schedule:
// invitations, cancellations, replies and free/busy need a server.

#include "quorvane/local/delta.hpp"
#include "quorvane/local/provider.hpp"

#include "items.hpp"

#include <quorvane/contracts/account_guard.hpp>
#include <quorvane/ical/parse.hpp>
#include <quorvane/store/calendars.hpp>
#include <quorvane/store/collections.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quorvane::local {

namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
template <class T>
using Async = contracts::Async<T>;

// RFC 3339 in UTC with the offset written "+00:00", as the store keeps a recurrence identifier.
std::string recurrence_id_text(text::Instant instant) {
    auto text = text::format_rfc3339(instant);
    text.pop_back();  // the "Z"
    return text + "+00:00";
}

std::expected<contracts::CalendarChanges, ProviderError> calendar_changes(const store::Store& store,
                                                                          RemoteRef reference,
                                                                          std::optional<std::string> token,
                                                                          contracts::DateRange range) {
    auto found = calendar(store, reference);
    if (!found) return std::unexpected(std::move(found.error()));
    auto items = detail::items_with_text<contracts::RemoteEvent>(
        store,
        [&](std::uint32_t offset) {
            return store::collections::events(store, found->id, range, offset,
                                              store::collections::max_page_rows);
        },
        &contracts::Event::ical_blob_ref);
    if (!items) return std::unexpected(std::move(items.error()));
    return detail::changes_since(store, calendar_prefix(found->id), std::move(*items), token);
}

}  // namespace

std::expected<store::collections::EventInput, ProviderError> event_input(
    const ical::CalendarDocument& document) {
    const auto& events = document.events;
    auto main = std::ranges::find_if(events, [](const ical::IcalEvent& e) { return !e.recurrence_id; });
    const ical::IcalEvent& chosen = main != events.end() ? *main : events.front();
    for (const auto& event : events) {
        if (event.uid != chosen.uid)
            return std::unexpected(ProviderError::invalid(std::string(one_event_uid)));
    }
    std::optional<std::string> rrule;
    if (chosen.metadata && chosen.metadata->recurrence) rrule = chosen.metadata->recurrence->rrule;
    std::optional<std::string> recurrence_id;
    if (chosen.recurrence_id) recurrence_id = recurrence_id_text(*chosen.recurrence_id);
    return store::collections::EventInput{.uid = chosen.uid,
                                          .recurrence_id = std::move(recurrence_id),
                                          .title = chosen.title,
                                          .description = chosen.description,
                                          .location = chosen.location,
                                          .tz = chosen.tz,
                                          .rrule = std::move(rrule),
                                          .start = chosen.start,
                                          .end = chosen.end,
                                          .all_day = chosen.all_day};
}

std::expected<contracts::Calendar, ProviderError> calendar(const store::Store& store,
                                                           const RemoteRef& reference) {
    auto calendars = detail::mapped(store::calendars::calendars(store, reference.account_id));
    if (!calendars) return std::unexpected(std::move(calendars.error()));
    for (auto& candidate : *calendars) {
        if (candidate.remote.remote_id == reference.remote_id) return std::move(candidate);
    }
    return std::unexpected(ProviderError::not_found());
}

Async<std::vector<contracts::RemoteCalendar>> LocalProvider::list_calendars() {
    auto work = [store = store_,
                 account =
                     account_]() -> std::expected<std::vector<contracts::RemoteCalendar>, ProviderError> {
        auto calendars = detail::mapped(store::calendars::calendars(store, account));
        if (!calendars) return std::unexpected(std::move(calendars.error()));
        std::vector<contracts::RemoteCalendar> out;
        for (auto& c : *calendars)
            out.push_back(contracts::RemoteCalendar{.remote = std::move(c.remote),
                                                    .name = std::move(c.name),
                                                    .colour = std::move(c.colour),
                                                    .owner = std::move(c.owner),
                                                    .is_default = c.is_default,
                                                    .writable = c.can_write,
                                                    .shared = c.is_shared});
        return out;
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<contracts::CalendarChanges> LocalProvider::sync_calendar(RemoteRef calendar,
                                                               std::optional<std::string> checkpoint,
                                                               contracts::DateRange range) {
    if (auto own = contracts::check_account(account_, calendar); !own) co_return std::unexpected(own.error());
    auto work = [store = store_, calendar = std::move(calendar), checkpoint = std::move(checkpoint),
                 range]() mutable {
        return calendar_changes(store, std::move(calendar), std::move(checkpoint), range);
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<std::string> LocalProvider::export_ical(RemoteRef event) {
    if (auto own = contracts::check_account(account_, event); !own) co_return std::unexpected(own.error());
    auto work = [store = store_, event = std::move(event),
                 account = account_]() -> std::expected<std::string, ProviderError> {
        auto stored = detail::own_item(store, event, account, store::collections::event);
        if (!stored) return std::unexpected(std::move(stored.error()));
        return detail::stored_text(store, stored->ical_blob_ref);
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<std::string> LocalProvider::fetch_event_ical(RemoteRef event) {
    co_return co_await export_ical(std::move(event));
}

Async<contracts::ImportOutcome> LocalProvider::save_event(RemoteRef calendar, std::string ical,
                                                          std::optional<RemoteRef> existing,
                                                          std::optional<std::string> expected_uid) {
    if (auto own = contracts::check_account(account_, calendar, existing); !own)
        co_return std::unexpected(own.error());
    auto work = [store = store_, calendar = std::move(calendar), ical = std::move(ical),
                 existing = std::move(existing),
                 expected_uid =
                     std::move(expected_uid)]() -> std::expected<contracts::ImportOutcome, ProviderError> {
        auto target = local::calendar(store, calendar);
        if (!target) return std::unexpected(std::move(target.error()));
        auto document = ical::parse(ical, ical::TimeZone::utc());
        if (!document) return std::unexpected(std::move(document.error()));
        auto input = event_input(*document);
        if (!input) return std::unexpected(std::move(input.error()));
        if (expected_uid && *expected_uid != input->uid)
            return std::unexpected(ProviderError::invalid(std::string(event_uid_mismatch)));
        std::optional<contracts::LocalId> expected_id;
        if (existing) {
            auto edited = detail::stored_item(store, *existing, store::collections::event);
            if (!edited) return std::unexpected(std::move(edited.error()));
            if (edited->calendar_id != target->id)
                return std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));
            expected_id = edited->id;
        }
        auto saved = detail::mapped(store::collections::save_event(store, *target, *input, ical, expected_id,
                                                                   expected_uid.has_value()));
        if (!saved) return std::unexpected(std::move(saved.error()));
        return detail::import_outcome(std::move(*saved));
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<RemoteRef> LocalProvider::upsert_event(RemoteRef calendar, std::string ical,
                                             std::optional<RemoteRef> existing, bool notify) {
    if (notify) co_return std::unexpected(ProviderError::unsupported(std::string(scheduling_label)));
    auto saved = co_await save_event(std::move(calendar), std::move(ical), std::move(existing), std::nullopt);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return std::move(saved->target);
}

Async<contracts::ImportOutcome> LocalProvider::import_ical(RemoteRef calendar, std::string ical,
                                                           std::string expected_uid) {
    co_return co_await save_event(std::move(calendar), std::move(ical), std::nullopt,
                                  std::move(expected_uid));
}

Async<void> LocalProvider::delete_event(RemoteRef event, bool notify) {
    if (notify) co_return std::unexpected(ProviderError::unsupported(std::string(scheduling_label)));
    if (auto own = contracts::check_account(account_, event); !own) co_return std::unexpected(own.error());
    auto work = [store = store_, event = std::move(event),
                 account = account_]() -> std::expected<void, ProviderError> {
        auto stored = detail::own_item(store, event, account, store::collections::event);
        if (!stored) return std::unexpected(std::move(stored.error()));
        return detail::mapped(
            store::collections::delete_event(store, stored->id, std::nullopt, false, false));
    };
    co_return co_await detail::on_pool(std::move(work));
}

Async<void> LocalProvider::respond(RemoteRef, contracts::ParticipationStatus, std::optional<std::string>) {
    co_return std::unexpected(ProviderError::unsupported(std::string(scheduling_label)));
}

Async<std::vector<contracts::FreeBusy>> LocalProvider::freebusy(std::vector<std::string>,
                                                                contracts::DateRange) {
    co_return std::unexpected(ProviderError::unsupported(std::string(freebusy_label)));
}

}  // namespace quorvane::local
