#include "quorvane/sync/calendar.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "quorvane/ical/parse.hpp"
#include "quorvane/store/calendars.hpp"
#include "quorvane/store/outbound_lease.hpp"

namespace quorvane::sync::calendar {

namespace {

using contracts::ProviderError;

// A failure of one calendar that the run records and goes past, rather than one of the whole account.
bool is_calendar_failure(const ProviderError& error) {
    if (error.is<ProviderError::Network>() || error.is<ProviderError::Throttled>()) return false;
    if (const auto* auth = error.get_if<ProviderError::Auth>())
        return auth->kind == contracts::AuthKind::PermissionDenied;
    return true;
}

// The resources of a listing, created and updated, checked before any of them is parsed.
std::expected<void, ProviderError> within_limits(const std::vector<contracts::RemoteEvent>& created,
                                                 const std::vector<contracts::RemoteEvent>& updated) {
    if (created.size() + updated.size() > max_resources)
        return std::unexpected(ProviderError::invalid(std::string(exceeds_limits)));
    std::uint64_t total = 0;
    for (const auto* list : {&created, &updated}) {
        for (const auto& resource : *list) {
            if (resource.ical.size() > max_text_bytes - total)
                return std::unexpected(ProviderError::invalid(std::string(exceeds_limits)));
            total += resource.ical.size();
        }
    }
    return {};
}

std::expected<store::collaboration::CalendarResource, ProviderError> read_resource(
    contracts::RemoteEvent resource) {
    auto document = ical::parse(resource.ical, ical::TimeZone::utc());
    if (!document) return std::unexpected(ProviderError::invalid(std::string(cannot_parse)));
    for (const auto& event : document->events) {
        if (event.uid != resource.uid)
            return std::unexpected(ProviderError::invalid(std::string(uid_mismatch)));
    }
    const ical::IcalEvent* master = nullptr;
    for (const auto& event : document->events) {
        if (!event.recurrence_id) {
            master = &event;
            break;
        }
    }
    if (!master) return std::unexpected(ProviderError::unsupported(std::string(detached_without_master)));
    if (!master->metadata)
        return std::unexpected(ProviderError::unsupported(std::string(unreadable_metadata)));
    std::optional<std::string> rrule;
    if (master->metadata->recurrence) rrule = master->metadata->recurrence->rrule;
    store::collections::EventInput input{.uid = master->uid,
                                         .recurrence_id = std::nullopt,
                                         .title = master->title,
                                         .description = master->description,
                                         .location = master->location,
                                         .tz = master->tz,
                                         .rrule = std::move(rrule),
                                         .start = master->start,
                                         .end = master->end,
                                         .all_day = master->all_day};
    return store::collaboration::CalendarResource{.remote = std::move(resource.remote),
                                                  .uid = std::move(resource.uid),
                                                  .body = std::move(resource.ical),
                                                  .event = std::move(input)};
}

// The lease and the stored calendars, taken together on the blocking pool.
struct Local {
    store::outbound::OutboundLease lease;
    std::vector<contracts::Calendar> calendars;
};

std::expected<Local, store::StoreError> lease_and_calendars(const store::Store& store,
                                                            contracts::LocalId account) {
    auto lease = store::outbound::try_outbound_lease(store, account);
    if (!lease) return std::unexpected(std::move(lease.error()));
    auto calendars = store::calendars::calendars(store, account);
    if (!calendars) return std::unexpected(std::move(calendars.error()));
    return Local{std::move(*lease), std::move(*calendars)};
}

std::optional<std::string> stored_token(const std::vector<contracts::Calendar>& calendars,
                                        const contracts::RemoteCalendar& remote) {
    for (const auto& calendar : calendars) {
        if (calendar.remote.remote_id == remote.remote.remote_id) return calendar.sync_token;
    }
    return std::nullopt;
}

// The listing of one calendar since `token`; a token the server no longer accepts is dropped once.
asio::awaitable<std::expected<std::pair<contracts::CalendarChanges, bool>, ProviderError>> list_changes(
    contracts::CalendarProvider* view, contracts::RemoteCalendar calendar, std::optional<std::string> token,
    contracts::DateRange window) {
    auto changes = co_await view->sync_calendar(calendar.remote, token, window);
    bool full = !token;
    if (!changes && token && changes.error().is<ProviderError::Conflict>()) {
        changes = co_await view->sync_calendar(calendar.remote, std::nullopt, window);
        full = true;
    }
    if (!changes) co_return std::unexpected(std::move(changes.error()));
    // An event the provider could not read fails the listing, as it would fail reading it here:
    // taking the others would drop it from the local calendar without a word.
    if (!changes->refused.empty()) co_return std::unexpected(std::move(changes->refused.front().error));
    co_return std::make_pair(std::move(*changes), full);
}

}  // namespace

std::optional<contracts::DateRange> sync_window(text::Instant now) {
    const auto days = std::chrono::floor<std::chrono::days>(
        std::chrono::sys_seconds(std::chrono::seconds(now.unix_seconds())));
    const auto year = static_cast<int>(std::chrono::year_month_day(days).year());
    const auto first_of = [](int y) -> std::optional<text::Instant> {
        const std::chrono::sys_days day{std::chrono::year(y) / std::chrono::January / 1};
        return text::Instant::from_unix(std::chrono::sys_seconds(day).time_since_epoch().count());
    };
    auto start = first_of(year - window_years_before);
    auto end = first_of(year + window_years_after);
    if (!start || !end) return std::nullopt;
    return contracts::DateRange{.start = *start, .end = *end};
}

std::expected<std::vector<store::collaboration::CalendarResource>, ProviderError> parse_remote_events(
    std::vector<contracts::RemoteEvent> resources) {
    std::vector<store::collaboration::CalendarResource> read;
    read.reserve(resources.size());
    for (auto& resource : resources) {
        auto one = read_resource(std::move(resource));
        if (!one) return std::unexpected(std::move(one.error()));
        read.push_back(std::move(*one));
    }
    return read;
}

asio::awaitable<std::expected<void, SyncError>> refresh_calendars(SyncContext context) {
    const auto capabilities = co_await context.provider->capabilities();
    if (!capabilities.calendar) co_return std::expected<void, SyncError>{};
    auto* view = context.provider->calendar();
    if (!view) co_return std::expected<void, SyncError>{};
    auto provider = context.provider;  // keeps the view alive

    auto take = [store = context.store, account = context.account] {
        return lease_and_calendars(store, account);
    };
    auto local = co_await run_blocking(std::move(take));
    if (!local) co_return std::unexpected(std::move(local.error()));
    // Held until the run returns, whichever way.
    auto lease = std::make_shared<store::outbound::OutboundLease>(std::move(local->lease));
    const auto stored = std::move(local->calendars);

    const auto window = sync_window(context.clock->now());
    if (!window) co_return std::unexpected(SyncError::worker_stopped());

    auto listed = co_await view->list_calendars();
    if (!listed) co_return std::unexpected(SyncError(std::move(listed.error())));
    const auto remote_calendars = std::move(*listed);

    auto catalog = [store = context.store, account = context.account, remote_calendars] {
        return store::collaboration::apply_calendar_catalog(store, account, remote_calendars, {});
    };
    auto applied = co_await run_blocking(std::move(catalog));
    if (!applied) co_return std::unexpected(std::move(applied.error()));

    std::optional<SyncError> first_failure;
    for (const auto& remote : remote_calendars) {
        const auto token = stored_token(stored, remote);
        auto listing = co_await list_changes(view, remote, token, *window);
        std::optional<ProviderError> failure;
        std::vector<store::collaboration::CalendarResource> resources;
        if (!listing) {
            failure = std::move(listing.error());
        } else if (auto limited = within_limits(listing->first.created, listing->first.updated); !limited) {
            failure = std::move(limited.error());
        } else {
            std::vector<contracts::RemoteEvent> listed = std::move(listing->first.created);
            for (auto& updated : listing->first.updated)
                listed.push_back(std::move(updated));
            auto parse = [listed = std::move(listed)]() mutable {
                return parse_remote_events(std::move(listed));
            };
            auto parsed = co_await rt::blocking(std::move(parse));
            if (!parsed) co_return std::unexpected(SyncError::worker_stopped());
            if (*parsed) {
                resources = std::move(**parsed);
            } else {
                failure = std::move(parsed->error());
            }
        }
        if (failure) {
            if (!is_calendar_failure(*failure)) co_return std::unexpected(SyncError(std::move(*failure)));
            if (!first_failure) first_failure = SyncError::labelled(remote.name, std::move(*failure));
            continue;
        }
        auto& changes = listing->first;
        store::collaboration::CalendarUpdate update{.calendar = remote,
                                                    .sync_token = std::move(changes.checkpoint),
                                                    .resources = std::move(resources),
                                                    .removed = std::move(changes.removed),
                                                    .previous_token = token,
                                                    .complete = listing->second};
        auto batch = [store = context.store, account = context.account,
                      update = std::move(update)]() mutable {
            std::vector<store::collaboration::CalendarUpdate> updates;
            updates.push_back(std::move(update));
            return store::collaboration::apply_calendar_catalog(store, account, std::nullopt,
                                                                std::move(updates));
        };
        auto written = co_await run_blocking(std::move(batch));
        if (!written) co_return std::unexpected(std::move(written.error()));
    }
    lease.reset();
    if (first_failure) co_return std::unexpected(std::move(*first_failure));
    co_return std::expected<void, SyncError>{};
}

}  // namespace quorvane::sync::calendar
