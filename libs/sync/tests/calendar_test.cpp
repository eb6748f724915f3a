#include "quorvane/sync/calendar.hpp"

#include "sync_fixture.hpp"

#include "quorvane/store/calendars.hpp"
#include "quorvane/store/collections.hpp"
#include "quorvane/store/outbound_lease.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvane::sync::calendar {
namespace {

using contracts::ProviderError;
using quorvane::testing::Scripted;

std::string event(std::string_view uid, std::string_view summary, std::string_view extra = {}) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quorvane//sync test//EN\r\nBEGIN:VEVENT\r\nUID:{}\r\n"
        "DTSTAMP:20260101T000000Z\r\nDTSTART:20260301T090000Z\r\nDTEND:20260301T100000Z\r\nSUMMARY:{}\r\n{}"
        "END:VEVENT\r\nEND:VCALENDAR\r\n",
        uid, summary, extra);
}

class CalendarSync : public testing::SyncFixture {
  protected:
    CalendarSync() {
        contracts::CapabilitySet capabilities;
        capabilities.calendar = true;
        remake_provider(capabilities);
    }

    std::expected<void, SyncError> refresh() { return runtime_.block_on(refresh_calendars(context())); }

    std::vector<contracts::Calendar> stored() {
        auto calendars = store::calendars::calendars(store_, account_);
        EXPECT_TRUE(calendars) << calendars.error().diagnostic();
        return calendars.value_or(std::vector<contracts::Calendar>{});
    }
    std::optional<contracts::Calendar> stored(std::string_view remote_id) {
        for (auto& calendar : stored())
            if (calendar.remote.remote_id == remote_id) return calendar;
        return std::nullopt;
    }
    // "uid:title" of the calendar's stored events, in start order.
    std::vector<std::string> events_of(std::string_view remote_id) {
        const auto calendar = stored(remote_id);
        if (!calendar) return {};
        const auto range = contracts::DateRange{.start = *text::Instant::from_unix(0),
                                                .end = *text::Instant::from_unix(4'000'000'000)};
        auto events = store::collections::events(store_, calendar->id, range, 0, 500);
        EXPECT_TRUE(events) << events.error().diagnostic();
        std::vector<std::string> out;
        for (const auto& e : events.value_or(std::vector<contracts::Event>{}))
            out.push_back(e.uid + ":" + e.title);
        std::ranges::sort(out);
        return out;
    }
    std::size_t calls_of(std::string_view operation) const {
        const auto calls = provider_->calls();
        return static_cast<std::size_t>(std::ranges::count_if(
            calls, [&](const std::string& call) { return call.starts_with(std::string(operation) + "("); }));
    }
};

TEST(CalendarWindow, ElevenYearsAroundTheCurrentUtcYear) {
    const auto window = sync_window(*text::parse_rfc3339("2026-12-31T23:30:00Z"));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->start, *text::parse_rfc3339("2021-01-01T00:00:00Z"));
    EXPECT_EQ(window->end, *text::parse_rfc3339("2032-01-01T00:00:00Z"));
}

TEST(RemoteEvents, EachResourceGivesItsMastersRowOrTheFirstFailure) {
    const auto master = event("a", "Weekly", "RRULE:FREQ=WEEKLY;COUNT=3\r\n");
    const auto with_occurrence =
        master.substr(0, master.find("END:VCALENDAR")) +
        "BEGIN:VEVENT\r\nUID:a\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:20260308T090000Z\r\n"
        "DTSTART:20260308T110000Z\r\nDTEND:20260308T120000Z\r\nSUMMARY:Moved\r\nEND:VEVENT\r\nEND:"
        "VCALENDAR\r\n";
    const auto only_occurrence =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:b\r\nDTSTAMP:20260101T000000Z\r\n"
        "RECURRENCE-ID:20260308T090000Z\r\nDTSTART:20260308T110000Z\r\nDTEND:20260308T120000Z\r\nEND:"
        "VEVENT\r\n"
        "END:VCALENDAR\r\n";
    const struct {
        const char* name;
        std::string uid;
        std::string ical;
        std::optional<ProviderError> error;
    } cases[] = {
        {"master_and_occurrence", "a", with_occurrence, std::nullopt},
        {"unreadable", "a", "BEGIN:VCALENDAR\r\nnonsense", ProviderError::invalid(std::string(cannot_parse))},
        {"other_uid", "z", event("a", "x"), ProviderError::invalid(std::string(uid_mismatch))},
        {"occurrence_only", "b", only_occurrence,
         ProviderError::unsupported(std::string(detached_without_master))},
        {"unknown_status", "a", event("a", "x", "STATUS:POSTPONED\r\n"),
         ProviderError::unsupported(std::string(unreadable_metadata))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto account = *contracts::LocalId::from_row_id(1);
        const contracts::RemoteEvent resource{
            .remote = {.account_id = account, .remote_id = "e1", .remote_rev = "r1"},
            .uid = c.uid,
            .ical = c.ical};
        auto read = parse_remote_events({resource});
        if (c.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message();
        ASSERT_EQ(read->size(), 1u);
        const auto& row = (*read)[0];
        EXPECT_EQ(row.body, c.ical);  // the occurrence stays inside the stored text
        EXPECT_EQ(row.event.uid, "a");
        EXPECT_EQ(row.event.title, "Weekly");
        EXPECT_EQ(row.event.rrule, "FREQ=WEEKLY;COUNT=3");
        EXPECT_EQ(row.event.recurrence_id, std::nullopt);
    }
}

TEST_F(CalendarSync, WithoutTheCapabilityNothingIsReadOrLeased) {
    remake_provider(contracts::CapabilitySet{});
    provider_->add_calendar("work", "Werk");
    auto lease = store::outbound::try_outbound_lease(store_, account_);
    ASSERT_TRUE(lease);
    EXPECT_TRUE(refresh());
    EXPECT_EQ(calls_of("list_calendars"), 0u);
}

TEST_F(CalendarSync, ALeaseHeldElsewhereEndsTheRunBeforeAnyListing) {
    provider_->add_calendar("work", "Werk");
    auto lease = store::outbound::try_outbound_lease(store_, account_);
    ASSERT_TRUE(lease);
    const auto run = refresh();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "Account is processing another operation.");
    EXPECT_EQ(calls_of("list_calendars"), 0u);
}

TEST_F(CalendarSync, ServerChangesArriveAndTheTokenAdvancesWithThem) {
    provider_->add_calendar("work", "Werk");
    provider_->add_event("work", "e1", event("u1", "Planning"));
    ASSERT_TRUE(refresh());
    EXPECT_EQ(events_of("work"), std::vector<std::string>{"u1:Planning"});
    const auto first_token = stored("work")->sync_token;
    ASSERT_TRUE(first_token);

    provider_->add_event("work", "e2", event("u2", "Review"));
    ASSERT_TRUE(provider_->remove("e1"));
    provider_->clear_calls();
    ASSERT_TRUE(refresh());
    EXPECT_EQ(events_of("work"), std::vector<std::string>{"u2:Review"});
    EXPECT_NE(stored("work")->sync_token, first_token);
    const auto calls = provider_->calls();
    EXPECT_EQ(calls_of("sync_calendar"), 1u);
    EXPECT_NE(
        std::ranges::find_if(calls, [&](const std::string& c) { return c.find(*first_token) != c.npos; }),
        calls.end());
}

TEST_F(CalendarSync, AStaleTokenIsDroppedOnceAndTheListingIsFull) {
    provider_->add_calendar("work", "Werk");
    provider_->add_event("work", "e1", event("u1", "Planning"));
    ASSERT_TRUE(refresh());
    provider_->script("sync_calendar", Scripted::error(ProviderError::conflict()));
    provider_->clear_calls();
    ASSERT_TRUE(refresh());
    EXPECT_EQ(calls_of("sync_calendar"), 2u);
    EXPECT_EQ(events_of("work"), std::vector<std::string>{"u1:Planning"});
}

TEST_F(CalendarSync, ACalendarThatFailsIsSkippedAndNamedTheOthersAreStored) {
    provider_->add_calendar("home", "Thuis");
    provider_->add_calendar("work", "Werk");
    provider_->add_event("home", "e1", event("u1", "Broken", "STATUS:POSTPONED\r\n"));
    provider_->add_event("work", "e2", event("u2", "Review"));
    const auto run = refresh();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "Thuis: Not supported: Remote calendar metadata");
    EXPECT_EQ(events_of("home"), std::vector<std::string>{});
    EXPECT_EQ(stored("home")->sync_token, std::nullopt);  // the next run asks again
    EXPECT_EQ(events_of("work"), std::vector<std::string>{"u2:Review"});
}

TEST_F(CalendarSync, ANetworkFailureEndsTheRunAfterTheCalendarsBeforeIt) {
    provider_->add_calendar("a", "A");
    provider_->add_calendar("b", "B");
    provider_->add_calendar("c", "C");
    provider_->add_event("a", "e1", event("u1", "One"));
    provider_->add_event("c", "e3", event("u3", "Three"));
    provider_->script("sync_calendar", Scripted::fall_through());
    provider_->script("sync_calendar", Scripted::error(ProviderError::network("down")));
    const auto run = refresh();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), SyncError(ProviderError::network("down")));
    EXPECT_EQ(events_of("a"), std::vector<std::string>{"u1:One"});
    EXPECT_EQ(stored("c")->sync_token, std::nullopt);
    EXPECT_EQ(calls_of("sync_calendar"), 2u);
}

// An event the provider could not read fails its calendar as one it reads but this store refuses
// does: the others of that calendar are not taken without it, and the token does not move.
TEST_F(CalendarSync, AnEventTheProviderRefusedFailsItsCalendar) {
    provider_->add_calendar("work", "Werk");
    provider_->add_event("work", "e1", event("u1", "Planning"));
    contracts::CalendarChanges listed{
        .created = {{.remote = provider_->ref("e1"), .uid = "u1", .ical = event("u1", "Planning")}},
        .updated = {},
        .removed = {},
        .checkpoint = "t",
        .refused = {{.remote = provider_->ref("e2"),
                     .error = ProviderError::invalid("Invalid Google calendar date")}}};
    provider_->script("sync_calendar", Scripted::value(listed));
    const auto run = refresh();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "Werk: Invalid data or provider response: Invalid Google calendar date");
    EXPECT_EQ(events_of("work"), std::vector<std::string>{});
    EXPECT_EQ(stored("work")->sync_token, std::nullopt);
}

TEST_F(CalendarSync, TheResourceLimitIsCheckedBeforeParsing) {
    provider_->add_calendar("work", "Werk");
    contracts::CalendarChanges huge;
    for (std::size_t i = 0; i <= max_resources; ++i)
        huge.created.push_back(
            {.remote = provider_->ref("e" + std::to_string(i)), .uid = "u", .ical = "not a calendar"});
    huge.checkpoint = "t";
    provider_->script("sync_calendar", Scripted::value(huge));
    const auto run = refresh();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(),
              "Werk: Invalid data or provider response: Calendar synchronization exceeds limits");
}

TEST_F(CalendarSync, ACalendarGoneFromTheServerIsDeletedLocally) {
    provider_->add_calendar("home", "Thuis");
    provider_->add_calendar("work", "Werk");
    ASSERT_TRUE(refresh());
    EXPECT_EQ(stored().size(), 2u);
    provider_->script("list_calendars", Scripted::value(std::vector<contracts::RemoteCalendar>{}));
    ASSERT_TRUE(refresh());
    EXPECT_TRUE(stored().empty());
}

}  // namespace
}  // namespace quorvane::sync::calendar
