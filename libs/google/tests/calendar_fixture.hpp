#pragma once
// A Google provider whose calendar operations reach the scripted Calendar API of the test support.

#include "gmail_fixture.hpp"
#include "json_text.hpp"

#include "quorvane/google/calendar.hpp"

#include <quorvane/json/codec.hpp>

#include <string>
#include <vector>

namespace quorvane::google::testing {

class GoogleCalendarTest : public GmailTest {
  protected:
    using CalendarScript = quorvane::testing::GoogleCalendarScript;

    // Changes the Calendar API's script under the server's lock.
    void calendar_script(const std::function<void(CalendarScript&)>& change) {
        server_->script([&](quorvane::testing::GmailScript& s) { change(s.calendar); });
    }
    CalendarScript calendar_state() {
        CalendarScript copy;
        calendar_script([&](CalendarScript& s) { copy = s; });
        return copy;
    }
    // "METHOD path?query" of the Calendar API requests so far, below its base path.
    std::vector<std::string> calendar_targets() const {
        std::vector<std::string> out;
        for (const auto& request : server_->requests())
            if (request.target.starts_with(CalendarScript::base_path))
                out.push_back(request.method + " " + request.target.substr(CalendarScript::base_path.size()));
        return out;
    }
    contracts::RemoteRef calendar_ref(std::string id) const {
        return contracts::RemoteRef{
            .account_id = gmail_account, .remote_id = std::move(id), .remote_rev = {}};
    }
    contracts::RemoteRef event_ref(const std::string& calendar, const std::string& event,
                                   std::optional<std::string> rev = std::nullopt) const {
        return contracts::RemoteRef{.account_id = gmail_account,
                                    .remote_id = compound(calendar, event),
                                    .remote_rev = std::move(rev)};
    }

    contracts::Async<std::vector<contracts::RemoteCalendar>> calendars() {
        co_return co_await provider_->list_calendars();
    }
    contracts::Async<contracts::CalendarChanges> sync(contracts::RemoteRef calendar,
                                                      std::optional<std::string> cursor) {
        contracts::DateRange range;
        co_return co_await provider_->sync_calendar(std::move(calendar), std::move(cursor), range);
    }
    contracts::Async<std::string> fetch(contracts::RemoteRef event) {
        co_return co_await provider_->fetch_event_ical(std::move(event));
    }
    contracts::Async<std::string> exported(contracts::RemoteRef event) {
        co_return co_await provider_->export_ical(std::move(event));
    }
    contracts::Async<contracts::ImportOutcome> import(contracts::RemoteRef calendar, std::string ical,
                                                      std::string uid) {
        co_return co_await provider_->import_ical(std::move(calendar), std::move(ical), std::move(uid));
    }
    contracts::Async<contracts::RemoteRef> upsert(contracts::RemoteRef calendar, std::string ical,
                                                  std::optional<contracts::RemoteRef> existing, bool notify) {
        co_return co_await provider_->upsert_event(std::move(calendar), std::move(ical), std::move(existing),
                                                   notify);
    }
    contracts::Async<void> remove(contracts::RemoteRef event, bool notify) {
        co_return co_await provider_->delete_event(std::move(event), notify);
    }
    contracts::Async<void> respond(contracts::RemoteRef event, contracts::ParticipationStatus answer,
                                   std::optional<std::string> comment) {
        co_return co_await provider_->respond(std::move(event), answer, std::move(comment));
    }
};

}  // namespace quorvane::google::testing
