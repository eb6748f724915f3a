#pragma once
// The provider object of the workspace account kind. It holds the account's connection (replaced
// whole by each connect, so operations already running keep theirs), the write lock that serialises
// the writes that must not overlap, and the checks every operation shares. The mail, calendar and
// DAV operations live in source files of their own beside provider.cpp.

#include "quorvane/jmap/push.hpp"
#include "quorvane/jmap/transport.hpp"
#include "quorvane/jmap/wire.hpp"

#include <quorvane/contracts/provider.hpp>
#include <quorvane/runtime/mutex.hpp>
#include <quorvane/runtime/rw_lock.hpp>

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::jmap {

class JmapProvider final : public contracts::Provider, public contracts::CalendarProvider {
  public:
    // `options` are those of every HTTPS client the provider makes (trust anchors, overrides).
    static std::shared_ptr<JmapProvider> create(contracts::LocalId account_id, asio::any_io_executor executor,
                                                transport::ClientOptions options = {});

    [[nodiscard]] contracts::AccountKind kind() const noexcept override {
        return contracts::AccountKind::Vantrel;
    }
    asio::awaitable<std::optional<std::string>> server_host() override;
    [[nodiscard]] std::optional<std::uint64_t> received_bytes() const noexcept override { return 0; }
    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override;
    asio::awaitable<contracts::CapabilitySet> capabilities() override;

    // The current connection; "Sign in required" when there is none.
    contracts::Async<std::shared_ptr<const transport::Connection>> session();
    // session(), refused with "Permission denied" on a read-only account.
    contracts::Async<std::shared_ptr<const transport::Connection>> writable();
    [[nodiscard]] std::expected<void, ProviderError> check(const contracts::RemoteRef& ref) const;
    static contracts::Async<std::vector<WireIdentity>> identities(
        std::shared_ptr<const transport::Connection> connection);

    // The mail push channel of the whole account; the folders are only checked.
    contracts::Async<std::unique_ptr<contracts::PushStream>> subscribe_push(
        std::vector<contracts::RemoteRef> folders);

    [[nodiscard]] contracts::LocalId account_id() const { return account_id_; }

    // Calendars.
    [[nodiscard]] contracts::CalendarProvider* calendar() noexcept override { return this; }
    contracts::Async<std::vector<contracts::RemoteCalendar>> list_calendars() override;
    contracts::Async<contracts::CalendarChanges> sync_calendar(contracts::RemoteRef calendar,
                                                               std::optional<std::string> checkpoint,
                                                               contracts::DateRange range) override;
    contracts::Async<std::string> fetch_event_ical(contracts::RemoteRef event) override;
    contracts::Async<contracts::RemoteRef> upsert_event(contracts::RemoteRef calendar, std::string ical,
                                                        std::optional<contracts::RemoteRef> existing,
                                                        bool send_scheduling_messages) override;
    contracts::Async<void> delete_event(contracts::RemoteRef event, bool send_scheduling_messages) override;
    contracts::Async<void> respond(contracts::RemoteRef event, contracts::ParticipationStatus answer,
                                   std::optional<std::string> comment) override;
    contracts::Async<std::vector<contracts::FreeBusy>> freebusy(std::vector<std::string> attendees,
                                                                contracts::DateRange range) override;
    contracts::Async<std::string> export_ical(contracts::RemoteRef event) override;
    contracts::Async<contracts::ImportOutcome> import_ical(contracts::RemoteRef calendar, std::string ical,
                                                           std::string expected_uid) override;
    contracts::Async<std::optional<contracts::RemoteRef>> repair_imported_ical(
        contracts::RemoteRef event, std::string source_ical, contracts::RemoteRef calendar) override;
    // One server object as the shared event record: reference with revision, UID, iCalendar text.
    [[nodiscard]] std::expected<contracts::RemoteEvent, ProviderError> calendar_event(
        json::Value object) const;
    // One event read with its revision checked: the object and the answer's "state".
    contracts::Async<std::pair<json::Value, std::string>> fetch_calendar_event(
        std::shared_ptr<const transport::Connection> connection, contracts::RemoteRef remote,
        bool allow_recorded_fingerprint);

  private:
    // Calendars.
    contracts::Async<contracts::RemoteRef> set_event(std::shared_ptr<const transport::Connection> connection,
                                                     contracts::RemoteRef calendar, std::string ical,
                                                     std::optional<contracts::RemoteRef> existing,
                                                     bool send_scheduling_messages);

    JmapProvider(contracts::LocalId account_id, asio::any_io_executor executor,
                 transport::ClientOptions options);
    contracts::CapabilitySet capabilities_of(const transport::Connection& connection) const;

    contracts::LocalId account_id_;
    asio::any_io_executor executor_;
    transport::ClientOptions options_;
    rt::RwLock connection_lock_;
    std::shared_ptr<const transport::Connection> connection_;  // guarded by connection_lock_
    rt::AsyncMutex write_lock_;
    std::atomic<bool> addressbooks_found_{false};
    std::atomic<bool> task_lists_found_{false};
};

}  // namespace quorvane::jmap
