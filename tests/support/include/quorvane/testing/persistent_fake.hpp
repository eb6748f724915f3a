#pragma once
// A provider for tests whose data outlives the process: folders, messages with their folder
// memberships, calendars, address books and task lists with their entries, all kept in one SQLite
// file of its own. Every write is one immediate transaction committed to the write-ahead log before
// the call answers, so after a SIGKILL at any instant an object is either wholly stored or not at
// all, as on a real server (the file is not synced: the tests kill processes, not the machine). A
// second process (or a later one) opening the same file sees exactly what was committed.
//
// It serves the operations a migration uses, on either side:
//   source:      list_folders, migration_page, export_mime, fetch_mime, sync_calendar,
//                sync_addressbook, sync_tasks, export_ical, export_vcard, export_vtodo
//   destination: list_folders, create_folder, import_mime, copy_messages, fetch_envelopes,
//                export_mime_with_memberships, import_ical, import_vcard, import_vtodo, the exports
// and answers Unsupported ("Persistent fake: <operation>") to everything else.
//
// The destination behaves like a mailbox that keeps one message under one id in several folders:
// copy_messages adds a folder to the message instead of storing a second object. By default imports
// are idempotent the way fingerprinting servers are: a message whose bytes the target folder already
// holds, or a calendar, contact or task whose UID the collection already holds, is answered as
// already present and not stored again; a message the caller names among the copies of other
// messages is passed over. With `store_duplicates` every import stores a new object, as a server
// does that recognises nothing it already holds. With `one_per_content` a message is kept once
// whatever folders hold it, as a JMAP server that answers "alreadyExists": an import of bytes it
// stores anywhere names that message, whatever the caller says of it. Every import answer is logged
// (imports()), so a test can count what the destination really wrote and how often it was asked
// for something it had.
//
// Thread-safe: one mutex guards the connection; no suspension happens while it is held.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/provider.hpp"
#include "quorvane/sqlite/connection.hpp"

namespace quorvane::testing {

struct PersistentFakeOptions {
    contracts::AccountKind kind = contracts::AccountKind::Vantrel;
    contracts::LocalId account = *contracts::LocalId::from_row_id(1);
    // Entries per migration page.
    std::size_t page_size = 25;
    // What migration_identity answers.
    std::optional<std::string> migration_identity;
    // When not zero, the process kills itself with SIGKILL right after this many writes of provider
    // operations have committed: the crash that hurts a caller most, when the server holds the new
    // object but the caller never saw the answer. Seeding does not count; an import answered with
    // the one message kept for its bytes (`one_per_content`) counts even when nothing but the log of
    // answers changed.
    std::uint64_t crash_after_commits = 0;
    // Imports never answer "already present": each one stores a new object.
    bool store_duplicates = false;
    // One message per content: an import of bytes stored in any folder answers that message (with
    // the target folder added when it is not there yet, else as already present) and marks the
    // answer `one_per_content`, even when the caller names that message a copy of another.
    bool one_per_content = false;
};

// One answer of import_mime, import_ical, import_vcard or import_vtodo, in answering order.
struct PersistentImport {
    std::string object;  // "message:<id>" or "entry:<id>": the object stored or found
    bool already_present = false;
    // The answer named the one message kept for these bytes (`one_per_content`).
    bool one_per_content = false;
    friend bool operator==(const PersistentImport&, const PersistentImport&) = default;
};

// A folder as stored.
struct PersistentFolder {
    std::string id;
    std::string name;
    std::optional<std::string> parent;  // the parent's id
    std::optional<contracts::FolderRole> role;
    friend bool operator==(const PersistentFolder&, const PersistentFolder&) = default;
};

// A message with the ids of the folders that hold it, in the order it entered them.
struct PersistentMessage {
    std::string id;
    contracts::Bytes mime;
    contracts::MessageMeta meta;
    std::vector<std::string> folders;
    friend bool operator==(const PersistentMessage&, const PersistentMessage&) = default;
};

enum class PersistentCollectionKind { Calendar, AddressBook, TaskList };

// An event, contact or task with the collection that holds it.
struct PersistentEntry {
    std::string id;
    std::string collection;
    PersistentCollectionKind kind = PersistentCollectionKind::Calendar;
    std::string uid;   // empty when the text has none
    std::string text;  // iCalendar or vCard, exactly as stored
    friend bool operator==(const PersistentEntry&, const PersistentEntry&) = default;
};

class PersistentFake final : public contracts::Provider,
                             public contracts::MailProvider,
                             public contracts::CalendarProvider,
                             public contracts::ContactsProvider,
                             public contracts::TaskProvider {
  public:
    // Opens (creating when missing) the fake's file at `path`. The text of a failure names the
    // SQLite problem.
    [[nodiscard]] static std::expected<std::shared_ptr<PersistentFake>, std::string> open(
        const std::string& path, PersistentFakeOptions options = {});

    PersistentFake(sqlite::Connection connection, PersistentFakeOptions options);

    // --- data, each call one transaction --------------------------------------------------------
    // Seeding fails (with SQLite's text) on a duplicate id or an unknown container.
    std::expected<contracts::RemoteRef, std::string> add_folder(
        std::string id, std::string name, std::optional<contracts::FolderRole> role = {},
        std::optional<std::string> parent = {});
    // Adds the message to `folder`, or only the membership when `id` is already stored.
    std::expected<contracts::RemoteRef, std::string> add_message(std::string folder, std::string id,
                                                                 contracts::Bytes mime,
                                                                 contracts::MessageMeta meta = {});
    std::expected<contracts::RemoteRef, std::string> add_collection(PersistentCollectionKind kind,
                                                                    std::string id, std::string name);
    std::expected<contracts::RemoteRef, std::string> add_entry(std::string collection, std::string id,
                                                               std::string text);

    // --- inspection -----------------------------------------------------------------------------
    [[nodiscard]] std::vector<PersistentFolder> folders() const;
    [[nodiscard]] std::vector<PersistentMessage> messages() const;  // in storing order
    [[nodiscard]] std::vector<PersistentEntry> entries() const;     // in storing order
    [[nodiscard]] std::vector<PersistentImport> imports() const;    // in answering order
    [[nodiscard]] contracts::RemoteRef ref(std::string remote_id) const;

    // --- Provider -------------------------------------------------------------------------------
    [[nodiscard]] contracts::AccountKind kind() const noexcept override { return options_.kind; }
    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override;
    asio::awaitable<contracts::CapabilitySet> capabilities() override;
    [[nodiscard]] contracts::MailProvider* mail() noexcept override { return this; }
    [[nodiscard]] contracts::CalendarProvider* calendar() noexcept override { return this; }
    [[nodiscard]] contracts::ContactsProvider* contacts() noexcept override { return this; }
    [[nodiscard]] contracts::TaskProvider* tasks() noexcept override { return this; }

    // --- MailProvider ---------------------------------------------------------------------------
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
    contracts::Async<std::vector<contracts::RemoteEnvelope>> fetch_envelopes(
        contracts::RemoteRef folder, std::vector<std::string> message_ids) override;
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
    contracts::Async<contracts::MimeExportWithMemberships> export_mime_with_memberships(
        contracts::RemoteRef message, std::vector<contracts::RemoteRef> folders) override;
    contracts::Async<contracts::ImportOutcome> import_mime(contracts::RemoteRef folder,
                                                           contracts::MimeImport message) override;

    // --- CalendarProvider -----------------------------------------------------------------------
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

    // --- ContactsProvider -----------------------------------------------------------------------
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

    // --- TaskProvider ---------------------------------------------------------------------------
    contracts::Async<std::vector<contracts::RemoteTaskList>> list_task_lists() override;
    contracts::Async<contracts::TaskChanges> sync_tasks(contracts::RemoteRef list,
                                                        std::optional<std::string> checkpoint) override;
    contracts::Async<std::string> export_vtodo(contracts::RemoteRef task) override;
    contracts::Async<contracts::ImportOutcome> import_vtodo(contracts::RemoteRef list,
                                                            std::string vtodo) override;
    contracts::Async<contracts::RemoteRef> upsert_task(contracts::RemoteRef list, std::string vtodo,
                                                       std::optional<contracts::RemoteRef> existing) override;
    contracts::Async<void> delete_task(contracts::RemoteRef task) override;

  private:
    template <class T>
    using Answer = std::expected<T, contracts::ProviderError>;

    Answer<std::vector<contracts::RemoteFolder>> folder_list();
    Answer<contracts::RemoteFolder> insert_folder(const std::optional<contracts::RemoteRef>& parent,
                                                  const std::string& name);
    Answer<contracts::MigrationPage> page_of(const contracts::RemoteRef& folder,
                                             const std::optional<std::string>& cursor);
    Answer<contracts::MimeExport> message_export(const contracts::RemoteRef& message);
    Answer<std::vector<contracts::RemoteEnvelope>> envelopes_in(const contracts::RemoteRef& folder,
                                                                const std::vector<std::string>& ids);
    Answer<std::vector<contracts::RemoteRef>> add_memberships(
        const std::vector<contracts::RemoteRef>& messages, const contracts::RemoteRef& folder);
    Answer<contracts::ImportOutcome> store_message(const contracts::RemoteRef& folder,
                                                   const contracts::MimeImport& message);
    Answer<std::vector<PersistentEntry>> entries_of(PersistentCollectionKind kind,
                                                    const contracts::RemoteRef& collection);
    Answer<std::string> entry_text(PersistentCollectionKind kind, const contracts::RemoteRef& entry);
    Answer<contracts::ImportOutcome> store_entry(PersistentCollectionKind kind,
                                                 const contracts::RemoteRef& collection,
                                                 const std::string& text, const std::string& uid);
    Answer<std::vector<std::pair<std::string, std::string>>> collections_of(PersistentCollectionKind kind);
    // Counts a committed write of a provider operation (see crash_after_commits).
    void committed();
    // Logs an import answer inside the caller's open transaction.
    std::expected<void, sqlite::Error> log_import(const std::string& object, bool already_present,
                                                  bool one_per_content = false);
    // The message of the same bytes in any folder, for `one_per_content`: nothing when none.
    std::expected<std::optional<std::string>, sqlite::Error> message_with(
        const contracts::MimeImport& message);

    const PersistentFakeOptions options_;
    mutable std::mutex mutex_;
    mutable sqlite::Connection connection_;  // guarded by mutex_
    std::uint64_t commits_ = 0;              // guarded by mutex_
};

}  // namespace quorvane::testing
