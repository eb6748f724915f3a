#pragma once
// The Local Folders provider: the account kind `Local`, whose folders and messages exist only in the
// profile's store. It is reached like every server account, through the provider interface and its
// mail view, so that listing, reading, writing, moving and synchronising local mail is the same code
// as for a server. There is no network, no credential and no connection state: each operation runs its
// store work as one task on the runtime's blocking pool, and the store's writer queue orders the writes.
//
// The object is immutable after construction; copies made with `share` serve the same account and are
// interchangeable. The mail operations live in mail_folders.cpp and mail_messages.cpp, the calendar and
// contacts operations in calendars.cpp and address_books.cpp.

#include <quorvane/contracts/event.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/ical/document.hpp>
#include <quorvane/store/address_books.hpp>
#include <quorvane/store/collections.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::local {

inline constexpr std::string_view local_worker_stopped = "Local worker stopped";
inline constexpr std::string_view storage_failed = "Local storage operation failed";
inline constexpr std::string_view cannot_serialize_delta = "Cannot serialize delta";
inline constexpr std::string_view invalid_migration_cursor = "Invalid Local Folders migration cursor";

// The labels of the operations a store-only account cannot offer.
inline constexpr std::string_view push_label = "Local changes use store events";
inline constexpr std::string_view send_label = "Local Folders has no mail transport";
inline constexpr std::string_view search_label = "Use offline store search";
inline constexpr std::string_view scheduling_label = "Local scheduling";
inline constexpr std::string_view freebusy_label = "Local free/busy";
inline constexpr std::string_view directory_label = "Local directory search";

inline constexpr std::string_view stored_item_not_utf8 = "Stored item is not UTF-8";
inline constexpr std::string_view one_event_uid = "A provider item must contain one event UID";
inline constexpr std::string_view event_uid_mismatch = "Event UID mismatch";
inline constexpr std::string_view contact_uid_mismatch = "Contact UID mismatch";

// The one mapping of store failures to provider failures. NotFound, Forbidden (as Permission denied),
// Unsupported (its label) and Conflict keep their case; Invalid keeps its text; every failure of the
// database, the files or the pools becomes Invalid "Local storage operation failed", so that no path,
// statement or library text reaches the caller.
[[nodiscard]] contracts::ProviderError error(store::StoreError failure);

// What the account offers; stored with the account when it is created and answered by `connect`.
[[nodiscard]] contracts::CapabilitySet local_capabilities();

// The account's calendar whose stored remote id is the reference's (the revision is not compared);
// NotFound when there is none. Blocking; the caller has checked the reference's account.
[[nodiscard]] std::expected<contracts::Calendar, contracts::ProviderError> calendar(
    const store::Store& store, const contracts::RemoteRef& reference);
// The same for an address book.
[[nodiscard]] std::expected<store::records::AddressBookRecord, contracts::ProviderError> addressbook(
    const store::Store& store, const contracts::RemoteRef& reference);
// What the store records of a calendar text: its main event, the first without a RECURRENCE-ID (a
// series master or a single event), or the first override when the text holds only overrides, with the
// recurrence identifier in the store's form. Invalid one_event_uid when the events have more than one UID.
[[nodiscard]] std::expected<store::collections::EventInput, contracts::ProviderError> event_input(
    const ical::CalendarDocument& document);

class LocalProvider final : public contracts::Provider,
                            public contracts::MailProvider,
                            public contracts::CalendarProvider,
                            public contracts::ContactsProvider {
  public:
    // Blocking (one write transaction the first time): finds the single account of kind 'local',
    // creating it with its default folders, calendar and address book when the store has none. A store
    // failure comes back through `error`.
    [[nodiscard]] static std::expected<std::shared_ptr<LocalProvider>, contracts::ProviderError> create(
        store::Store store);
    // Another provider object on the same store and account, for a caller that keeps its own.
    [[nodiscard]] std::shared_ptr<LocalProvider> share() const;

    [[nodiscard]] contracts::LocalId account_id() const { return account_; }
    [[nodiscard]] const store::Store& store() const { return store_; }

    // Provider
    [[nodiscard]] contracts::AccountKind kind() const noexcept override {
        return contracts::AccountKind::Local;
    }
    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override;
    asio::awaitable<contracts::CapabilitySet> capabilities() override;
    [[nodiscard]] contracts::MailProvider* mail() noexcept override { return this; }
    [[nodiscard]] contracts::CalendarProvider* calendar() noexcept override { return this; }
    [[nodiscard]] contracts::ContactsProvider* contacts() noexcept override { return this; }

    // MailProvider: folders and their synchronisation (mail_folders.cpp)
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
    contracts::Async<std::vector<contracts::RemoteEnvelope>> fetch_envelopes(
        contracts::RemoteRef folder, std::vector<std::string> message_ids) override;

    // MailProvider: messages (mail_messages.cpp)
    contracts::Async<contracts::Bytes> fetch_mime(contracts::RemoteRef message) override;
    contracts::Async<contracts::Bytes> fetch_part(contracts::RemoteRef message, std::string part_id) override;
    contracts::Async<std::unique_ptr<contracts::PushStream>> subscribe_push(
        std::vector<contracts::RemoteRef> folders) override;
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
    contracts::Async<contracts::ImportOutcome> import_mime(contracts::RemoteRef folder,
                                                           contracts::MimeImport message) override;

    // CalendarProvider (calendars.cpp)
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

    // ContactsProvider (address_books.cpp)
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

  private:
    // The common body of upsert_event and import_ical.
    contracts::Async<contracts::ImportOutcome> save_event(contracts::RemoteRef calendar, std::string ical,
                                                          std::optional<contracts::RemoteRef> existing,
                                                          std::optional<std::string> expected_uid);
    // The common body of upsert_contact and import_vcard.
    contracts::Async<contracts::ImportOutcome> save_contact(contracts::RemoteRef book, std::string vcard,
                                                            std::optional<contracts::RemoteRef> existing,
                                                            std::optional<std::string> expected_uid);

    LocalProvider(store::Store store, contracts::LocalId account)
        : store_(std::move(store)), account_(account) {}

    store::Store store_;
    contracts::LocalId account_;
};

}  // namespace quorvane::local
