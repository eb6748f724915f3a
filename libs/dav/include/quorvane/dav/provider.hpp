#pragma once
// The provider of CalDAV accounts: a standalone CalDAV server reached through one configured https
// URL with a user name and password. It offers only the calendar view. Each calendar operation
// copies the current session and holds no lock across a request; discovery runs again whenever an
// operation needs the list of calendars.
//
// Synchronisation lists every VEVENT resource with its ETag (one calendar-query REPORT), downloads
// only what is new or changed, and hands back the whole state as an opaque checkpoint. Writes are
// conditional (If-None-Match for a create, If-Match with a strong ETag for a replace or delete),
// land at a name derived from the UID so that repeating a create finds the earlier result, and are
// verified by reading the resource back. The provider never asks the server to notify attendees.

#include <quorvane/contracts/calendar_provider.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/dav/discovery.hpp>
#include <quorvane/runtime/rw_lock.hpp>
#include <quorvane/webdav/transport.hpp>

#include <asio/any_io_executor.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::dav {

// The UID every event of one resource shares. Failures (Invalid): "Invalid calendar resource" (the
// text does not parse; the parser's own text is not passed on), "Calendar resource has no event",
// "Calendar resource contains mixed UIDs".
[[nodiscard]] std::expected<std::string, contracts::ProviderError> resource_uid(std::string_view ical);

// The member that names the calendar in this provider's checkpoints (checkpoint.hpp).
inline constexpr std::string_view calendar_checkpoint_member = "calendar";

// The fixed capabilities of every CalDAV account: calendars, exchanged as native iCalendar.
[[nodiscard]] contracts::CapabilitySet dav_capabilities();

class DavProvider final : public contracts::Provider, public contracts::CalendarProvider {
  public:
    [[nodiscard]] static std::shared_ptr<DavProvider> create(contracts::LocalId account_id,
                                                             asio::any_io_executor executor,
                                                             tls::Reach reach = {});

    [[nodiscard]] contracts::AccountKind kind() const noexcept override;
    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override;
    asio::awaitable<contracts::CapabilitySet> capabilities() override;
    [[nodiscard]] contracts::CalendarProvider* calendar() noexcept override { return this; }

    contracts::Async<std::vector<contracts::RemoteCalendar>> list_calendars() override;
    contracts::Async<contracts::CalendarChanges> sync_calendar(contracts::RemoteRef calendar,
                                                               std::optional<std::string> checkpoint,
                                                               contracts::DateRange range) override;
    contracts::Async<std::string> fetch_event_ical(contracts::RemoteRef event) override;
    contracts::Async<contracts::RemoteRef> upsert_event(contracts::RemoteRef calendar, std::string ical,
                                                        std::optional<contracts::RemoteRef> existing,
                                                        bool notify) override;
    contracts::Async<void> delete_event(contracts::RemoteRef event, bool notify) override;
    contracts::Async<void> respond(contracts::RemoteRef event, contracts::ParticipationStatus answer,
                                   std::optional<std::string> comment) override;
    contracts::Async<std::vector<contracts::FreeBusy>> freebusy(std::vector<std::string> attendees,
                                                                contracts::DateRange range) override;
    contracts::Async<std::string> export_ical(contracts::RemoteRef event) override;
    contracts::Async<contracts::ImportOutcome> import_ical(contracts::RemoteRef calendar, std::string ical,
                                                           std::string expected_uid) override;

    // The current session, or Auth(SignInRequired) before a successful connect.
    contracts::Async<std::shared_ptr<const webdav::Session>> session();
    // The URL a reference of this account names (Auth(PermissionDenied) for another account's,
    // then trusted()'s refusals).
    [[nodiscard]] std::expected<url::Url, contracts::ProviderError> check(
        const url::Url& base, const contracts::RemoteRef& ref) const;
    // The reference of `target` in this account: its URL text and `etag` as the revision.
    [[nodiscard]] contracts::RemoteRef remote(const url::Url& target, std::optional<std::string> etag) const;

  private:
    DavProvider(contracts::LocalId account_id, asio::any_io_executor executor, tls::Reach reach);

    contracts::Async<url::Url> writable_calendar(std::shared_ptr<const webdav::Session> session,
                                                 contracts::RemoteRef calendar);
    contracts::Async<contracts::RemoteRef> put_event(std::shared_ptr<const webdav::Session> session,
                                                     url::Url target, std::string ical,
                                                     http::Header condition);
    contracts::Async<contracts::RemoteRef> upsert_in_session(std::shared_ptr<const webdav::Session> session,
                                                             contracts::RemoteRef calendar, std::string ical,
                                                             std::optional<contracts::RemoteRef> existing);

    contracts::LocalId account_id_;
    asio::any_io_executor executor_;
    tls::Reach reach_;
    rt::RwLock session_lock_;
    std::shared_ptr<const webdav::Session> session_;  // guarded by session_lock_
};

}  // namespace quorvane::dav
