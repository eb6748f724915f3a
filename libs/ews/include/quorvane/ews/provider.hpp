#pragma once
// The provider object of an Exchange account over Exchange Web Services. It holds the connected
// session (replaced whole by each connect, so operations already running keep theirs), the lock
// that serialises look-up-and-write sequences, and the request path every operation shares: the
// SOAP envelope around an operation body, the transport, and the single response message picked
// out of the answer. The operation families live in source files of their own beside provider.cpp,
// each named where its operations are declared below.

#include <quorvane/ews/item_sync.hpp>
#include <quorvane/ews/items.hpp>
#include <quorvane/ews/mail.hpp>
#include <quorvane/ews/transport.hpp>
#include <quorvane/ews/xml.hpp>

#include <quorvane/contracts/calendar_provider.hpp>
#include <quorvane/contracts/contacts_provider.hpp>
#include <quorvane/contracts/extras_provider.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/contracts/state_store.hpp>
#include <quorvane/contracts/task_provider.hpp>
#include <quorvane/ical/document.hpp>
#include <quorvane/runtime/mutex.hpp>
#include <quorvane/runtime/rw_lock.hpp>
#include <quorvane/tls/reach.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ews::provider {

using contracts::Async;
using contracts::ProviderError;
using contracts::RemoteRef;

// The distinguished folders connect resolves, in this order.
inline constexpr std::string_view distinguished_folders[] = {
    "msgfolderroot", "inbox",  "drafts",   "sentitems", "deleteditems",
    "junkemail",     "outbox", "calendar", "contacts",  "tasks"};

// The connected state: immutable once built, shared by every operation that runs on it.
struct Session {
    transport::EwsTransport transport;
    std::string mailbox;  // the account's address; every distinguished folder reference names it
    std::string colour;
    std::map<std::string, std::string> folders;  // distinguished folder name to folder id

    // <t:DistinguishedFolderId Id="name"><t:Mailbox><t:EmailAddress>mailbox</t:EmailAddress>...
    [[nodiscard]] std::string distinguished_xml(std::string_view name) const;
};

// One FindItem page.
struct FindItemPage {
    std::vector<xml::Node> items;  // the children of RootFolder/Items, in server order
    bool includes_last = false;
    std::uint32_t next_offset = 0;
};

// Where a paged FindItem answer leaves off: whether it holds the folder's last item, and the offset of
// the next page (IndexedPagingOffset, else `offset` and the items on this page).
struct FindItemStep {
    bool last = false;
    std::uint32_t next = 0;
};
[[nodiscard]] FindItemStep find_item_step(const xml::Node& root, std::uint32_t offset, std::size_t on_page);

// One folder of a folder class (calendars, address books, task lists) with the rights the account has
// in it. The reference carries the folder's change key, empty (not none) when the server gave none.
struct FolderEntry {
    RemoteRef remote;
    std::string name;       // DisplayName; empty when absent
    bool writable = false;  // items may be created, changed and deleted in it
    friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

// The largest migration inventory page.
inline constexpr std::uint32_t migration_page_size = 200;
// How far before its offset an inventory page after the first is asked from, with as many items more:
// the item the page before ended with is still found after up to 15 items before it left the folder,
// or after up to a page of items arrived in front of it.
inline constexpr std::uint32_t migration_anchor_margin = 16;
// GetItem requests carry at most this many ids.
inline constexpr std::size_t get_item_batch = 32;
// Bounds of the paged listings: a server that never reaches the end must not keep us paging.
inline constexpr std::size_t max_listing_pages = 1024;
inline constexpr std::uint32_t folder_page_size = 256;
inline constexpr std::uint32_t search_page_size = 256;
inline constexpr std::uint32_t max_find_entries = 512;

class EwsProvider final : public contracts::Provider,
                          public contracts::MailProvider,
                          public contracts::ExtrasProvider,
                          public contracts::CalendarProvider,
                          public contracts::ContactsProvider,
                          public contracts::TaskProvider {
  public:
    // `reach` is that of every request the provider makes (trust anchors, host overrides). `state`
    // keeps the markers of sends that cannot be repeated safely; without one they live as long as
    // the provider object.
    static std::shared_ptr<EwsProvider> create(contracts::LocalId account_id, tls::Reach reach = {},
                                               std::shared_ptr<contracts::StateStore> state = nullptr);

    [[nodiscard]] contracts::AccountKind kind() const noexcept override {
        return contracts::AccountKind::ExchangeEws;
    }
    asio::awaitable<std::optional<std::string>> server_host() override;
    [[nodiscard]] std::optional<std::uint64_t> received_bytes() const noexcept override;
    Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                          contracts::Credentials credentials) override;
    asio::awaitable<contracts::CapabilitySet> capabilities() override;
    [[nodiscard]] static contracts::CapabilitySet fixed_capabilities();

    // The current session; Auth(SignInRequired) when there is none.
    Async<std::shared_ptr<const Session>> session();
    // The operation body in the SOAP envelope, sent; the single response message of `operation`,
    // its response code checked. `transfer` large for a body that carries a whole item (a message's
    // MIME, an appointment's iCalendar text): an upload is bounded by its speed.
    static Async<xml::Node> call(transport::EwsTransport transport, std::string operation, std::string body,
                                 httpkit::Transfer transfer = httpkit::Transfer::bounded);
    // A reference of this account with a server id; else Auth(PermissionDenied), before any request.
    [[nodiscard]] std::expected<void, ProviderError> check(const RemoteRef& ref) const;
    [[nodiscard]] contracts::LocalId account_id() const { return account_id_; }

    // Items (item_operations.cpp).
    [[nodiscard]] std::expected<RemoteRef, ProviderError> reference(const xml::Node& node) const;
    [[nodiscard]] std::expected<std::vector<RemoteRef>, ProviderError> mail_item_references(
        const std::vector<xml::Node>& items) const;
    // `transfer` large for a shape that includes the MIME content: a message body is bounded by speed.
    static Async<std::vector<xml::Node>> get_item_responses(
        std::shared_ptr<const Session> session, std::vector<std::string> ids, std::string shape,
        httpkit::Transfer transfer = httpkit::Transfer::bounded);
    static Async<std::vector<std::optional<xml::Node>>> get_items(
        std::shared_ptr<const Session> session, std::vector<std::string> ids, std::string shape,
        httpkit::Transfer transfer = httpkit::Transfer::bounded);
    static Async<xml::Node> get_item_with_properties(std::shared_ptr<const Session> session,
                                                     std::string item_id, bool include_mime);
    Async<RemoteRef> current_reference(RemoteRef reference);
    // `transfer` as for call().
    static Async<xml::Node> create_item(std::shared_ptr<const Session> session, std::string folder_id,
                                        std::string kind, std::string item_xml, bool send_invitations,
                                        httpkit::Transfer transfer = httpkit::Transfer::bounded);
    static Async<xml::Node> update_item(std::shared_ptr<const Session> session, RemoteRef reference,
                                        std::string updates, bool send,
                                        httpkit::Transfer transfer = httpkit::Transfer::bounded);
    Async<void> delete_item_to_trash(std::string kind, RemoteRef reference, bool notify);

    // Searches and listings (find.cpp).
    static Async<FindItemPage> find_item_page(std::shared_ptr<const Session> session, std::string folder_id,
                                              std::optional<std::string> restriction, std::uint32_t offset,
                                              std::uint32_t max_entries);
    static Async<std::vector<xml::Node>> find_by_extended(std::shared_ptr<const Session> session,
                                                          std::string folder_id, std::string field_uri,
                                                          std::string value);
    static Async<std::vector<xml::Node>> find_all_folders(std::shared_ptr<const Session> session);
    // The folders whose FolderClass is exactly `folder_class` ("IPF.Appointment", "IPF.Task",
    // "IPF.Contact"), in listing order (folder_classes.cpp).
    Async<std::vector<FolderEntry>> folders_of_class(std::string folder_class);

    // Item synchronisation of one folder from a checkpoint (sync_items.cpp). `shape` is the inner XML
    // of ItemShape; without one, ids and change keys only.
    Async<ItemSyncResult> sync_items(RemoteRef folder, std::optional<std::string> checkpoint,
                                     std::optional<std::string> shape);

    // Mail: folders (mail_folders.cpp; deletion in folder_deletion.cpp), inventory and export
    // (mail_migration.cpp), envelopes and synchronisation (mail_sync.cpp), imports, drafts and sending
    // (mail_import.cpp), message changes and search (mail_changes.cpp), push (mail_pending.cpp).
    [[nodiscard]] contracts::MailProvider* mail() noexcept override { return this; }
    Async<std::vector<contracts::RemoteFolder>> list_folders() override;
    Async<contracts::RemoteFolder> create_folder(std::optional<RemoteRef> parent, std::string name) override;
    Async<void> rename_folder(RemoteRef folder, std::string new_name) override;
    Async<void> delete_folder(RemoteRef folder) override;
    Async<contracts::MigrationPage> migration_page(RemoteRef folder,
                                                   std::optional<std::string> cursor) override;
    Async<contracts::MailSyncBatch> sync_folder(RemoteRef folder, std::optional<std::string> checkpoint,
                                                contracts::SyncWindow window) override;
    Async<std::vector<contracts::RemoteEnvelope>> fetch_envelopes(
        RemoteRef folder, std::vector<std::string> message_ids) override;
    Async<contracts::Bytes> fetch_mime(RemoteRef message) override;
    Async<contracts::Bytes> fetch_part(RemoteRef message, std::string part_id) override;
    Async<std::unique_ptr<contracts::PushStream>> subscribe_push(std::vector<RemoteRef> folders) override;
    Async<void> set_flags(std::vector<RemoteRef> messages, contracts::FlagsPatch change) override;
    Async<void> set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                             std::vector<std::string> remove) override;
    Async<std::vector<RemoteRef>> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
    Async<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
    Async<void> delete_messages(std::vector<RemoteRef> messages, bool permanently) override;
    Async<RemoteRef> save_draft(RemoteRef drafts, contracts::SharedBytes mime,
                                std::optional<RemoteRef> replaces) override;
    Async<contracts::SendReceipt> send(contracts::SharedBytes mime, contracts::SmtpEnvelope envelope,
                                       bool save_to_sent) override;
    Async<std::vector<RemoteRef>> search(contracts::SearchQuery query) override;
    Async<contracts::MimeExport> export_mime(RemoteRef message) override;
    Async<contracts::ImportOutcome> import_mime(RemoteRef folder, contracts::MimeImport message) override;

    // Envelopes and folder synchronisation (mail_sync.cpp).
    Async<std::vector<contracts::RemoteEnvelope>> recent_envelopes(RemoteRef inbox, std::uint32_t limit,
                                                                   contracts::SyncWindow window) override;
    Async<contracts::MailSyncBatch> sync_folder_bounded(RemoteRef folder,
                                                        std::optional<std::string> checkpoint,
                                                        contracts::SyncBound bound) override;
    // The envelope of a message item found in `folder`.
    [[nodiscard]] std::expected<contracts::RemoteEnvelope, ProviderError> envelope_node(
        const RemoteRef& folder, const xml::Node& item) const;
    // At most 32 ids read with the envelope shape, one entry per id in id order: the item, or none for
    // an item the server no longer has.
    static Async<std::vector<std::optional<xml::Node>>> envelope_items(std::shared_ptr<const Session> session,
                                                                       std::vector<std::string> ids);
    // A folder's changed messages and removals since `checkpoint`; a message received before `cutoff`
    // is left out of both.
    Async<contracts::MailSyncBatch> sync_envelopes(RemoteRef folder, std::optional<std::string> checkpoint,
                                                   std::optional<text::Instant> cutoff);

    // Calendars (calendar_operations.cpp): items as iCalendar text, written idempotently by "Uid".
    [[nodiscard]] contracts::CalendarProvider* calendar() noexcept override { return this; }
    Async<std::vector<contracts::RemoteCalendar>> list_calendars() override;
    Async<contracts::CalendarChanges> sync_calendar(RemoteRef calendar, std::optional<std::string> checkpoint,
                                                    contracts::DateRange range) override;
    Async<std::string> fetch_event_ical(RemoteRef event) override;
    Async<RemoteRef> upsert_event(RemoteRef calendar, std::string ical, std::optional<RemoteRef> existing,
                                  bool notify) override;
    Async<void> delete_event(RemoteRef event, bool notify) override;
    Async<void> respond(RemoteRef event, contracts::ParticipationStatus answer,
                        std::optional<std::string> comment) override;
    Async<std::vector<contracts::FreeBusy>> freebusy(std::vector<std::string> attendees,
                                                     contracts::DateRange range) override;
    Async<std::string> export_ical(RemoteRef event) override;
    Async<contracts::ImportOutcome> import_ical(RemoteRef calendar, std::string ical,
                                                std::string expected_uid) override;

    // Contacts (contact_operations.cpp): Contact items as vCard text.
    [[nodiscard]] contracts::ContactsProvider* contacts() noexcept override { return this; }
    Async<std::vector<contracts::RemoteAddressBook>> list_addressbooks() override;
    Async<contracts::ContactChanges> sync_addressbook(RemoteRef book,
                                                      std::optional<std::string> checkpoint) override;
    Async<std::string> fetch_vcard(RemoteRef contact) override;
    Async<RemoteRef> upsert_contact(RemoteRef book, std::string vcard,
                                    std::optional<RemoteRef> existing) override;
    Async<void> delete_contact(RemoteRef contact) override;
    Async<std::vector<contracts::DirectoryEntry>> directory_search(std::string query,
                                                                   std::uint32_t limit) override;
    Async<std::string> export_vcard(RemoteRef contact) override;
    Async<contracts::ImportOutcome> import_vcard(RemoteRef book, std::string vcard,
                                                 std::string expected_uid) override;

    // Tasks (task_operations.cpp): Task items as VTODO text.
    [[nodiscard]] contracts::TaskProvider* tasks() noexcept override { return this; }
    Async<std::vector<contracts::RemoteTaskList>> list_task_lists() override;
    Async<contracts::TaskChanges> sync_tasks(RemoteRef list, std::optional<std::string> checkpoint) override;
    Async<std::string> export_vtodo(RemoteRef task) override;
    Async<contracts::ImportOutcome> import_vtodo(RemoteRef list, std::string vtodo) override;
    Async<RemoteRef> upsert_task(RemoteRef list, std::string vtodo,
                                 std::optional<RemoteRef> existing) override;
    Async<void> delete_task(RemoteRef task) override;

    // The folder tree of a session (mail_folders.cpp).
    Async<std::vector<contracts::RemoteFolder>> folders_of(std::shared_ptr<const Session> session);

    // Message changes (mail_changes.cpp).
    Async<void> empty_trash(RemoteRef trash) override;
    Async<std::vector<RemoteRef>> move_or_copy_messages(std::vector<RemoteRef> messages, RemoteRef target,
                                                        bool copy);

    // Folder-tree deletion (folder_deletion.cpp).
    Async<void> delete_folder_permanently(RemoteRef folder) override;
    Async<void> delete_folder_tree(RemoteRef folder, bool permanent);

    // Automatic replies; rules and meeting links are not Exchange's to offer (extras.cpp).
    [[nodiscard]] contracts::ExtrasProvider* extras() noexcept override { return this; }
    Async<contracts::AutoReply> get_oof() override;
    Async<void> set_oof(contracts::AutoReply settings) override;
    Async<std::vector<contracts::ServerRule>> list_server_rules() override;
    Async<void> set_server_rules(std::vector<contracts::ServerRule> rules) override;
    Async<contracts::MeetLink> create_meet_link(std::string title, contracts::DateRange when) override;

  private:
    EwsProvider(contracts::LocalId account_id, tls::Reach reach,
                std::shared_ptr<contracts::StateStore> state);

    // The writes lock, held by every look-up-then-write sequence. A wait that is cancelled (the
    // operation was abandoned) is the network failure "EWS request worker stopped", as every other
    // piece of EWS work that is lost: never a sign-in failure, which would ask for a password.
    Async<rt::AsyncMutex::Guard> lock_writes();
    // The update path of upsert_event, with `writes` held (calendar_operations.cpp).
    Async<RemoteRef> update_event(std::shared_ptr<const Session> session, RemoteRef existing,
                                  std::string ical, std::string uid, bool notify);
    // The occurrence item of a master at one instance of its pattern (`masters`: the master-only
    // document of the series), found by InstanceIndex.
    Async<RemoteRef> occurrence_reference(std::shared_ptr<const Session> session, RemoteRef master,
                                          ical::CalendarDocument masters, text::Instant recurrence_id);
    // Creates or updates one contact or task, with `writes` held.
    Async<RemoteRef> write_contact(std::shared_ptr<const Session> session, RemoteRef book, std::string vcard,
                                   std::optional<RemoteRef> existing);
    Async<RemoteRef> write_task(std::shared_ptr<const Session> session, RemoteRef list, std::string vtodo,
                                std::optional<RemoteRef> existing);

    contracts::LocalId account_id_;
    tls::Reach reach_;
    mutable rt::RwLock session_lock_;
    std::shared_ptr<const Session> session_;        // guarded by session_lock_
    rt::AsyncMutex writes_;                         // look-up-and-write sequences of one account
    std::shared_ptr<contracts::StateStore> state_;  // submission markers
};

}  // namespace quorvane::ews::provider
