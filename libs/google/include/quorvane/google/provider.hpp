#pragma once
// The provider object of Gmail accounts. It owns the account's REST transport, holds the state store
// the sign-in gave it, the write lock that serialises the writes that must not interleave, and the
// map from Gmail label id to label name that the last label listing left. It keeps no connection:
// connect only checks that the signed-in Google account is the one being opened, and every other
// operation works without it.
//
// Gmail has labels where other services have folders: a folder's remote id is a label id, or one of
// two reserved ids that name no label, All Mail (every message outside Trash and Spam) and the whole
// mailbox (a search scope only). The operations live in source files of their own beside
// provider.cpp: labels (mail_labels.cpp), envelopes (mail_envelopes.cpp), inventory and export
// (mail_export.cpp), message changes (mail_changes.cpp), import (mail_import.cpp), drafts and
// sending (mail_drafts.cpp).

#include "quorvane/google/labels.hpp"
#include "quorvane/google/transport.hpp"

#include <quorvane/contracts/provider.hpp>
#include <quorvane/contracts/state_store.hpp>
#include <quorvane/contracts/token_source.hpp>
#include <quorvane/runtime/mutex.hpp>
#include <quorvane/runtime/rw_lock.hpp>

#include <asio/any_io_executor.hpp>

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::google {

inline constexpr std::size_t max_remote_id_bytes = 4096;
// The largest raw message Gmail is given: an import, a draft, or a message to send.
inline constexpr std::uint64_t max_message_bytes = 36700160;

class GoogleProvider final : public contracts::Provider,
                             public contracts::MailProvider,
                             public contracts::CalendarProvider,
                             public contracts::TaskProvider,
                             public contracts::ContactsProvider {
  public:
    [[nodiscard]] static std::expected<std::shared_ptr<GoogleProvider>, ProviderError> create(
        contracts::LocalId account, asio::any_io_executor executor,
        std::shared_ptr<contracts::GoogleTokenSource> tokens, std::shared_ptr<contracts::StateStore> state);
    // Tests only: the transport reaches a scripted server (transport::TestOptions).
    [[nodiscard]] static std::expected<std::shared_ptr<GoogleProvider>, ProviderError> create(
        contracts::LocalId account, asio::any_io_executor executor,
        std::shared_ptr<contracts::GoogleTokenSource> tokens, std::shared_ptr<contracts::StateStore> state,
        transport::TestOptions options);

    // The fixed capability record (connect and capabilities give it).
    [[nodiscard]] contracts::CapabilitySet capability_set() const;

    // Succeeds for a reference of this account whose remote id is 1 to 4096 bytes long. A reference
    // of another account is Auth(PermissionDenied) (the shared account guard), an empty or over-long
    // id Invalid "Invalid Google resource reference".
    [[nodiscard]] std::expected<void, ProviderError> check(const contracts::RemoteRef& reference) const;
    // check() of every reference, so that an operation on several refuses them all before any I/O.
    [[nodiscard]] std::expected<void, ProviderError> check(
        std::span<const contracts::RemoteRef> references) const;
    // The reference of a message or label of this account.
    [[nodiscard]] contracts::RemoteRef mail_ref(std::string id) const;

    [[nodiscard]] const std::shared_ptr<transport::Api>& api() const { return api_; }
    [[nodiscard]] const std::shared_ptr<contracts::StateStore>& state_store() const { return state_; }
    [[nodiscard]] contracts::LocalId account() const { return account_; }
    [[nodiscard]] contracts::LocalId account_id() const { return account_; }
    [[nodiscard]] rt::AsyncMutex& write_lock() { return write_lock_; }
    // The lock that runs the checkpoint saves of one scope one after another.
    [[nodiscard]] std::shared_ptr<rt::AsyncMutex> checkpoint_lock(const std::string& scope);

    // Provider.
    [[nodiscard]] contracts::AccountKind kind() const noexcept override {
        return contracts::AccountKind::Gmail;
    }
    [[nodiscard]] std::optional<std::uint64_t> received_bytes() const noexcept override {
        return api_->received();
    }
    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override;
    asio::awaitable<contracts::CapabilitySet> capabilities() override;
    [[nodiscard]] contracts::MailProvider* mail() noexcept override { return this; }
    [[nodiscard]] contracts::CalendarProvider* calendar() noexcept override { return this; }
    [[nodiscard]] contracts::TaskProvider* tasks() noexcept override { return this; }
    [[nodiscard]] contracts::ContactsProvider* contacts() noexcept override { return this; }

    // Labels and folders (mail_labels.cpp).
    contracts::Async<std::vector<contracts::RemoteFolder>> list_folders() override;
    contracts::Async<contracts::RemoteFolder> create_folder(std::optional<contracts::RemoteRef> parent,
                                                            std::string name) override;
    contracts::Async<void> rename_folder(contracts::RemoteRef folder, std::string new_name) override;
    contracts::Async<void> delete_folder(contracts::RemoteRef folder) override;
    // The label objects of the account in the answer's order; replaces the label-name map.
    contracts::Async<std::vector<json::Value>> list_labels();
    // A label as a folder: system labels by the fixed table, user labels by their names.
    [[nodiscard]] std::expected<contracts::RemoteFolder, ProviderError> label_folder(
        const json::Value& label) const;
    // The label object of a user label that may be changed.
    contracts::Async<json::Value> changeable_label(contracts::RemoteRef label);
    // The ids of user labels named (by name or id) in `names`, in their order; with `create`, a
    // missing label is created.
    contracts::Async<std::vector<std::string>> label_ids(std::vector<std::string> names, bool create);
    // A copy of the label-name map, taken under its shared lock.
    contracts::Async<LabelNames> label_names();
    // The failure of a message listing by `label`, or NotFound when the label no longer exists:
    // Gmail refuses a listing by a label it does not know as a bad request, not as a missing one.
    asio::awaitable<ProviderError> unless_label_gone(std::string label, ProviderError failure);

    // Envelopes (mail_envelopes.cpp).
    contracts::Async<json::Value> get_message(std::string id, std::string format);
    contracts::Async<contracts::RemoteEnvelope> envelope(json::Value message, contracts::RemoteRef folder);
    contracts::Async<std::vector<contracts::RemoteEnvelope>> fetch_envelopes(
        contracts::RemoteRef folder, std::vector<std::string> message_ids) override;
    contracts::Async<std::vector<contracts::RemoteEnvelope>> recent_envelopes(
        contracts::RemoteRef folder, std::uint32_t limit, contracts::SyncWindow window) override;
    // Every message id of a folder (Spam and Trash left out but for their own folders and the whole
    // mailbox), within the window, matching the search text, in Gmail's order.
    contracts::Async<std::vector<std::string>> list_message_ids(contracts::RemoteRef folder,
                                                                std::optional<std::string> search,
                                                                contracts::SyncWindow window);

    // Inventory and export (mail_export.cpp).
    contracts::Async<contracts::MigrationPage> migration_page(contracts::RemoteRef folder,
                                                              std::optional<std::string> cursor) override;
    [[nodiscard]] bool migration_by_folder() const noexcept override { return false; }
    contracts::Async<contracts::Bytes> fetch_mime(contracts::RemoteRef message) override;
    contracts::Async<contracts::Bytes> fetch_part(contracts::RemoteRef message, std::string part_id) override;
    contracts::Async<contracts::MimeExport> export_mime(contracts::RemoteRef message) override;

    // Refused by the nature of Gmail.
    contracts::Async<std::unique_ptr<contracts::PushStream>> subscribe_push(
        std::vector<contracts::RemoteRef> folders) override;
    contracts::Async<std::vector<contracts::RemoteRef>> move_messages(
        std::vector<contracts::RemoteRef> messages, contracts::RemoteRef target) override;

    // Synchronisation (mail_sync.cpp): a scan of the folder page by page, then the mailbox history.
    contracts::Async<contracts::MailSyncBatch> sync_folder(contracts::RemoteRef folder,
                                                           std::optional<std::string> checkpoint,
                                                           contracts::SyncWindow window) override;
    contracts::Async<contracts::MailSyncBatch> sync_folder_bounded(contracts::RemoteRef folder,
                                                                   std::optional<std::string> checkpoint,
                                                                   contracts::SyncBound bound) override;
    contracts::Async<contracts::MailSyncBatch> sync_mail(contracts::RemoteRef folder,
                                                         std::optional<std::string> cursor,
                                                         std::optional<std::uint16_t> days,
                                                         std::optional<text::Instant> cutoff);

    // Message changes (mail_changes.cpp): every change is a change of labels.
    contracts::Async<void> set_flags(std::vector<contracts::RemoteRef> messages,
                                     contracts::FlagsPatch change) override;
    contracts::Async<void> set_keywords(std::vector<contracts::RemoteRef> messages,
                                        std::vector<std::string> add,
                                        std::vector<std::string> remove) override;
    contracts::Async<std::vector<contracts::RemoteRef>> copy_messages(
        std::vector<contracts::RemoteRef> messages, contracts::RemoteRef target) override;
    contracts::Async<std::vector<contracts::RemoteRef>> move_messages_from(
        std::vector<contracts::RemoteRef> messages, contracts::RemoteRef source,
        contracts::RemoteRef target) override;
    contracts::Async<void> delete_messages(std::vector<contracts::RemoteRef> messages,
                                           bool permanently) override;
    contracts::Async<void> cleanup_transferred(contracts::RemoteRef message) override;
    contracts::Async<void> empty_trash(contracts::RemoteRef trash) override;
    contracts::Async<std::optional<std::vector<contracts::ReconciledMessage>>> reconcile_messages(
        std::vector<contracts::RemoteRef> folders, std::vector<std::string> message_ids) override;
    contracts::Async<std::vector<contracts::RemoteRef>> search(contracts::SearchQuery query) override;
    // DELETE of a Gmail resource (path below the Gmail base); one that is gone already counts as deleted.
    contracts::Async<void> remove(std::vector<std::string> path);
    // Adds and removes labels of the messages, in requests of at most 1000 messages.
    contracts::Async<void> batch_modify(std::vector<contracts::RemoteRef> messages,
                                        std::vector<std::string> add, std::vector<std::string> remove);

    // Import (mail_import.cpp): each message stored once per folder, however often it is asked.
    contracts::Async<contracts::ImportOutcome> import_mime(contracts::RemoteRef folder,
                                                           contracts::MimeImport message) override;
    // A message of the scope whose raw bytes have the fingerprint, passing over `passed_over`.
    contracts::Async<std::optional<contracts::RemoteRef>> find_duplicate(
        contracts::RemoteRef scope, contracts::SharedBytes mime, contracts::Fingerprint fingerprint,
        std::vector<contracts::RemoteRef> passed_over);

    // Drafts and sending (mail_drafts.cpp).
    contracts::Async<contracts::RemoteRef> save_draft(contracts::RemoteRef drafts,
                                                      contracts::SharedBytes mime,
                                                      std::optional<contracts::RemoteRef> replaces) override;
    contracts::Async<void> discard_drafts(std::vector<contracts::RemoteRef> drafts) override;
    contracts::Async<contracts::SendReceipt> send(contracts::SharedBytes mime,
                                                  contracts::SmtpEnvelope envelope,
                                                  bool save_to_sent) override;
    // The draft objects of the account, every page.
    contracts::Async<std::vector<json::Value>> list_drafts();
    // The bytes Gmail is given to send: the message, checked against the envelope, behind a Bcc
    // header naming the envelope's recipients that To and Cc do not.
    [[nodiscard]] std::expected<std::string, ProviderError> submission_bytes(
        std::string_view mime, const contracts::SmtpEnvelope& envelope) const;

    // Google Calendar (calendar.hpp): reading in calendar_read.cpp, writing in calendar_write.cpp.
    contracts::Async<std::vector<contracts::RemoteCalendar>> list_calendars() override;
    contracts::Async<contracts::CalendarChanges> sync_calendar(contracts::RemoteRef calendar,
                                                               std::optional<std::string> checkpoint,
                                                               contracts::DateRange range) override;
    contracts::Async<std::string> fetch_event_ical(contracts::RemoteRef event) override;
    contracts::Async<std::string> export_ical(contracts::RemoteRef event) override;
    contracts::Async<contracts::RemoteRef> upsert_event(contracts::RemoteRef calendar, std::string ical,
                                                        std::optional<contracts::RemoteRef> existing,
                                                        bool notify) override;
    contracts::Async<void> delete_event(contracts::RemoteRef event, bool notify) override;
    contracts::Async<void> respond(contracts::RemoteRef event, contracts::ParticipationStatus answer,
                                   std::optional<std::string> comment) override;
    contracts::Async<std::vector<contracts::FreeBusy>> freebusy(std::vector<std::string> attendees,
                                                                contracts::DateRange range) override;
    contracts::Async<contracts::ImportOutcome> import_ical(contracts::RemoteRef calendar, std::string ical,
                                                           std::string expected_uid) override;
    // The write core of import_ical and upsert_event, under the write lock.
    contracts::Async<contracts::ImportOutcome> write_event(contracts::RemoteRef calendar, std::string ical,
                                                           std::optional<contracts::RemoteRef> existing,
                                                           bool notify, bool import);

    // Google Tasks (tasks.hpp, tasks.cpp).
    contracts::Async<std::vector<contracts::RemoteTaskList>> list_task_lists() override;
    contracts::Async<contracts::TaskChanges> sync_tasks(contracts::RemoteRef list,
                                                        std::optional<std::string> checkpoint) override;
    contracts::Async<std::string> export_vtodo(contracts::RemoteRef task) override;
    contracts::Async<contracts::ImportOutcome> import_vtodo(contracts::RemoteRef list,
                                                            std::string vtodo) override;
    contracts::Async<contracts::RemoteRef> upsert_task(contracts::RemoteRef list, std::string vtodo,
                                                       std::optional<contracts::RemoteRef> existing) override;
    contracts::Async<void> delete_task(contracts::RemoteRef task) override;
    // The write core of import_vtodo and upsert_task, under the write lock.
    contracts::Async<contracts::ImportOutcome> write_task(contracts::RemoteRef list, std::string vtodo,
                                                          std::optional<contracts::RemoteRef> existing);

    // Google Contacts (contact_convert.hpp, contacts.cpp).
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
    // The write core of import_vcard and upsert_contact, under the write lock.
    contracts::Async<contracts::ImportOutcome> write_contact(contracts::RemoteRef book, std::string vcard,
                                                             std::optional<contracts::RemoteRef> existing);

    GoogleProvider(contracts::LocalId account, std::shared_ptr<transport::Api> api,
                   std::shared_ptr<contracts::StateStore> state);

  private:
    std::shared_ptr<transport::Api> api_;
    std::shared_ptr<contracts::StateStore> state_;
    contracts::LocalId account_;
    rt::AsyncMutex write_lock_;
    rt::RwLock label_lock_;
    LabelNames label_names_;  // under label_lock_
    const bool tasks_enabled_ = true;
    std::mutex checkpoint_locks_mutex_;
    std::map<std::string, std::shared_ptr<rt::AsyncMutex>> checkpoint_locks_;  // by scope
};

}  // namespace quorvane::google
