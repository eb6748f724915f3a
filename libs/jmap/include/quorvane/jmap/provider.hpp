#pragma once
// The provider object of the workspace account kind. It holds the account's connection (replaced
// whole by each connect, so operations already running keep theirs), the write lock that serialises
// the writes that must not overlap, and the checks every operation shares. The mail, calendar and
// DAV operations live in source files of their own beside provider.cpp.

#include "quorvane/jmap/push.hpp"
#include "quorvane/jmap/transport.hpp"
#include "quorvane/jmap/wire.hpp"

#include <quorvane/contracts/contacts_provider.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/contracts/task_provider.hpp>
#include <quorvane/runtime/mutex.hpp>
#include <quorvane/runtime/rw_lock.hpp>

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::jmap {

namespace dav {
struct UidIndex;
}

class JmapProvider final : public contracts::Provider,
                           public contracts::MailProvider,
                           public contracts::CalendarProvider,
                           public contracts::ContactsProvider,
                           public contracts::TaskProvider {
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
        std::vector<contracts::RemoteRef> folders) override;

    // Mail.
    [[nodiscard]] contracts::MailProvider* mail() noexcept override { return this; }
    contracts::Async<std::optional<std::string>> migration_identity() override;
    contracts::Async<std::vector<contracts::RemoteFolder>> list_folders() override;
    contracts::Async<contracts::RemoteFolder> create_folder(std::optional<contracts::RemoteRef> parent,
                                                            std::string name) override;
    contracts::Async<void> rename_folder(contracts::RemoteRef folder, std::string new_name) override;
    contracts::Async<void> delete_folder(contracts::RemoteRef folder) override;
    contracts::Async<contracts::MigrationPage> migration_page(contracts::RemoteRef folder,
                                                              std::optional<std::string> cursor) override;
    contracts::Async<contracts::MailSyncBatch> sync_folder(contracts::RemoteRef folder,
                                                           std::optional<std::string> checkpoint,
                                                           contracts::SyncWindow window) override;
    contracts::Async<contracts::MailSyncBatch> sync_folder_bounded(contracts::RemoteRef folder,
                                                                   std::optional<std::string> checkpoint,
                                                                   contracts::SyncBound bound) override;
    contracts::Async<std::vector<contracts::RemoteEnvelope>> fetch_envelopes(
        contracts::RemoteRef folder, std::vector<std::string> message_ids) override;
    contracts::Async<contracts::Bytes> fetch_mime(contracts::RemoteRef message) override;
    contracts::Async<contracts::Bytes> fetch_part(contracts::RemoteRef message, std::string part_id) override;
    contracts::Async<void> set_flags(std::vector<contracts::RemoteRef> messages,
                                     contracts::FlagsPatch change) override;
    contracts::Async<void> set_keywords(std::vector<contracts::RemoteRef> messages,
                                        std::vector<std::string> add,
                                        std::vector<std::string> remove) override;
    contracts::Async<std::vector<contracts::RemoteRef>> move_messages(
        std::vector<contracts::RemoteRef> messages, contracts::RemoteRef target) override;
    contracts::Async<std::vector<contracts::RemoteRef>> copy_messages(
        std::vector<contracts::RemoteRef> messages, contracts::RemoteRef target) override;
    contracts::Async<void> delete_messages(std::vector<contracts::RemoteRef> messages,
                                           bool permanently) override;
    contracts::Async<contracts::RemoteRef> save_draft(contracts::RemoteRef drafts,
                                                      contracts::SharedBytes mime,
                                                      std::optional<contracts::RemoteRef> replaces) override;
    contracts::Async<contracts::SendReceipt> send(contracts::SharedBytes mime,
                                                  contracts::SmtpEnvelope envelope,
                                                  bool save_to_sent) override;
    contracts::Async<std::vector<contracts::RemoteRef>> search(contracts::SearchQuery query) override;
    contracts::Async<contracts::MimeExport> export_mime(contracts::RemoteRef message) override;
    contracts::Async<contracts::MimeExportWithMemberships> export_mime_with_memberships(
        contracts::RemoteRef message, std::vector<contracts::RemoteRef> folders) override;
    contracts::Async<contracts::ImportOutcome> import_mime(contracts::RemoteRef folder,
                                                           contracts::MimeImport message) override;

    // The shared mail steps (mail_*.cpp). Each takes the connection its caller holds.
    contracts::Async<std::vector<contracts::RemoteFolder>> folders_with(
        std::shared_ptr<const transport::Connection> connection);
    contracts::Async<contracts::RemoteFolder> role_folder(
        std::shared_ptr<const transport::Connection> connection, contracts::FolderRole role);
    // How the server's refusal of a change to messages it holds reads. For an import's write (the
    // membership it adds) it is that item's own failure (transport::set_error). The synchronisation
    // replays a person's flag changes, moves and deletions and settles one the server does not permit
    // as "not permitted", which every provider answers as PermissionDenied: for those, "forbidden"
    // keeps that reading.
    enum class Refusal { item_failure, not_permitted };
    // Applies `patch` to every message, in batches of the set limit, each guarded by the state read
    // just before it.
    contracts::Async<void> patch_emails(std::shared_ptr<const transport::Connection> connection,
                                        std::vector<contracts::RemoteRef> messages, json::Value patch,
                                        Refusal refusal = Refusal::item_failure);
    // The same on a writable session of its own, for a replayed change.
    contracts::Async<void> patch_emails(std::vector<contracts::RemoteRef> messages, json::Value patch);

    [[nodiscard]] contracts::LocalId account_id() const { return account_id_; }

    // Contacts and tasks over DAV.
    [[nodiscard]] contracts::ContactsProvider* contacts() noexcept override { return this; }
    [[nodiscard]] contracts::TaskProvider* tasks() noexcept override { return this; }
    contracts::Async<std::vector<contracts::RemoteAddressBook>> list_addressbooks() override;
    contracts::Async<contracts::ContactChanges> sync_addressbook(
        contracts::RemoteRef book, std::optional<std::string> checkpoint) override;
    contracts::Async<std::string> fetch_vcard(contracts::RemoteRef contact) override;
    contracts::Async<contracts::RemoteRef> upsert_contact(
        contracts::RemoteRef book, std::string vcard, std::optional<contracts::RemoteRef> existing) override;
    contracts::Async<void> delete_contact(contracts::RemoteRef contact) override;
    contracts::Async<std::vector<contracts::DirectoryEntry>> directory_search(std::string query,
                                                                              std::uint32_t limit) override;
    contracts::Async<std::string> export_vcard(contracts::RemoteRef contact) override;
    contracts::Async<contracts::ImportOutcome> import_vcard(contracts::RemoteRef book, std::string vcard,
                                                            std::string expected_uid) override;
    contracts::Async<std::vector<contracts::RemoteTaskList>> list_task_lists() override;
    contracts::Async<contracts::TaskChanges> sync_tasks(contracts::RemoteRef list,
                                                        std::optional<std::string> checkpoint) override;
    contracts::Async<std::string> export_vtodo(contracts::RemoteRef task) override;
    contracts::Async<contracts::ImportOutcome> import_vtodo(contracts::RemoteRef list,
                                                            std::string vtodo) override;
    contracts::Async<contracts::RemoteRef> upsert_task(contracts::RemoteRef list, std::string vtodo,
                                                       std::optional<contracts::RemoteRef> existing) override;
    contracts::Async<void> delete_task(contracts::RemoteRef task) override;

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
    // Contacts and tasks over DAV: the reference check of DAV operations, the shared import by UID
    // and the UID index of each collection (per connection; see dav_provider.cpp).
    [[nodiscard]] std::expected<void, ProviderError> check_dav(const contracts::RemoteRef& ref) const;
    contracts::Async<contracts::ImportOutcome> import_by_uid(contracts::RemoteRef collection,
                                                             std::string text, std::string uid, bool tasks);
    std::shared_ptr<dav::UidIndex> uid_index(const std::string& collection, bool tasks);
    std::mutex dav_indexes_mutex_;
    std::map<std::string, std::shared_ptr<dav::UidIndex>> dav_indexes_;  // guarded by dav_indexes_mutex_
    // The media type each card this provider wrote was written in (dav::card_accept), by href, so that
    // its read-back asks for that form; a card written before a restart is read in the server's default.
    std::string written_card_accept(const std::string& href);
    std::map<std::string, std::string> written_cards_;  // guarded by dav_indexes_mutex_

  private:
    // Calendars.
    contracts::Async<contracts::RemoteRef> set_event(std::shared_ptr<const transport::Connection> connection,
                                                     contracts::RemoteRef calendar, std::string ical,
                                                     std::optional<contracts::RemoteRef> existing,
                                                     bool send_scheduling_messages);
    // Sends one CalendarEvent/set (a create named "quorvane", or the update of `updated_id`) of an
    // event in `calendar_id` and reads the stored event back.
    contracts::Async<contracts::RemoteRef> store_event(
        std::shared_ptr<const transport::Connection> connection, json::Value::Object arguments,
        std::string calendar_id, std::optional<std::string> updated_id, bool send_scheduling_messages);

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
