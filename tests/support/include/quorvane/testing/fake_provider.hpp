#pragma once
// A scriptable in-memory provider for tests of everything that works through the provider interface
// (the migration engine first of all). One FakeProvider plays any account kind: its views and the
// operations each kind offers, refuses or leaves to the interface's defaults follow the real provider
// of that kind, and its data (folders with messages, calendars, address books, task lists) pages and
// synchronises like a server would.
//
// Every operation runs the same steps, in this order:
//   1. it appends "name(arguments)" to the call log;
//   2. it checks that every reference handed in belongs to the fake's account, as real providers do
//      before any input or output (a refusal consumes no scripted step);
//   3. it takes the next scripted step of that operation, if any: waits the step's delay on the
//      injected clock, then answers the step's value or error, or goes on ("fall through");
//   4. it answers as the real kind would when the kind refuses the operation (Unsupported with the
//      provider's own label) or leaves it to the interface's default (the base class runs);
//   5. it works on the in-memory data.
//
// The object is thread-safe: one mutex guards the data, the script and the log, and is never held
// across a suspension.

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/account_guard.hpp"
#include "quorvane/contracts/provider.hpp"
#include "quorvane/runtime/clock.hpp"

namespace quorvane::testing {

using contracts::AccountKind;
using contracts::Async;
using contracts::LocalId;
using contracts::ProviderError;
using contracts::RemoteRef;

// One scripted answer of one operation.
class Scripted {
  public:
    // Go on with the in-memory behaviour (after the delay, if one is set).
    [[nodiscard]] static Scripted fall_through() { return Scripted(); }
    [[nodiscard]] static Scripted error(ProviderError error) {
        Scripted step;
        step.error_ = std::move(error);
        return step;
    }
    // The operation's value; its type must be the operation's value type exactly (Bytes for
    // fetch_mime, std::vector<RemoteFolder> for list_folders, ...), or the call fails with Invalid.
    template <class T>
    [[nodiscard]] static Scripted value(T value) {
        Scripted step;
        step.value_ = std::move(value);
        return step;
    }
    // Success without touching the data, for operations that answer nothing.
    [[nodiscard]] static Scripted ok() { return value(std::monostate{}); }

    // The same step, answered only after `delay` has passed on the fake's clock.
    [[nodiscard]] Scripted after(std::chrono::nanoseconds delay) && {
        delay_ = delay;
        return std::move(*this);
    }

    [[nodiscard]] std::chrono::nanoseconds delay() const { return delay_; }
    // At most one of the two is set; neither means "fall through".
    [[nodiscard]] const std::optional<ProviderError>& error() const { return error_; }
    [[nodiscard]] const std::any& value() const { return value_; }

  private:
    Scripted() = default;

    // Two members rather than a variant: GCC 12 misreads a std::any inside a std::variant as
    // uninitialised when optimising.
    std::optional<ProviderError> error_;
    std::any value_;
    std::chrono::nanoseconds delay_{0};
};

struct FakeOptions {
    AccountKind kind = AccountKind::Imap;
    LocalId account = *LocalId::from_row_id(1);
    // The Graph provider offers its calendar, and writes at all, only in its desktop form.
    bool graph_desktop = false;
    // The Google provider offers tasks only while this switch is on.
    bool google_tasks = true;
    // Entries per migration page.
    std::size_t page_size = 50;
    // copy_messages keeps the message's id and adds the target folder to the folders holding it,
    // as servers with one message in several mailboxes do; otherwise a copy gets a new id.
    bool copy_keeps_id = false;
    // Changes per synchronisation answer; 0 answers every change at once. When set, a caller that
    // synchronises until an answer is empty sees every change.
    std::size_t sync_page_size = 0;
    std::shared_ptr<rt::Clock> clock = rt::default_clock();
    // What the JMAP and Exchange kinds answer to server_host, and the JMAP, Graph and POP3 kinds to
    // migration_identity.
    std::string server_host = "mail.example.test";
    std::optional<std::string> migration_identity;
    contracts::ConnectInfo connect_info;
};

// What the fake holds for one message.
struct FakeMessage {
    std::string id;
    contracts::Bytes mime;
    contracts::MessageMeta meta;
    std::optional<contracts::RemoteEnvelope> envelope;  // as fetch_envelopes answers it (when read back)
};

// An item of a calendar, address book or task list.
struct FakeItem {
    std::string id;
    std::string uid;
    std::string text;  // iCalendar or vCard
};

class FakeProvider final : public contracts::Provider,
                           public contracts::MailProvider,
                           public contracts::CalendarProvider,
                           public contracts::ContactsProvider,
                           public contracts::TaskProvider,
                           public contracts::ExtrasProvider {
  public:
    [[nodiscard]] static std::shared_ptr<FakeProvider> make(FakeOptions options = {});
    explicit FakeProvider(FakeOptions options);

    // --- scripting and inspection ---------------------------------------------------------------
    // Appends a step to the operation's queue; each call of the operation takes the next one.
    void script(std::string operation, Scripted step);
    // Every call whose log entry starts with `call` ("export_mime(1:m1@") fails with `error` from
    // now on, as a server that never answers for one folder or message would; it takes no scripted
    // step.
    void fail_every(std::string call, ProviderError error);
    // "name(arguments)" per call, in call order: references as "3:m1" (or "3:m1@r5"), texts and
    // MIME as their size ("<12 bytes>"), absent values as "none".
    [[nodiscard]] std::vector<std::string> calls() const;
    void clear_calls();
    // A reference of the fake's own account.
    [[nodiscard]] RemoteRef ref(std::string remote_id) const;
    [[nodiscard]] LocalId account() const { return options_.account; }
    // Adds to the byte count of the kinds that count (Exchange, Google), as traffic of other kinds
    // would.
    void add_received_bytes(std::uint64_t count);

    // --- data -----------------------------------------------------------------------------------
    RemoteRef add_folder(std::string id, std::string name, std::optional<contracts::FolderRole> role = {},
                         std::optional<std::string> parent = {});
    // The envelope's subject and message id are read from the MIME headers, its size is the MIME's.
    RemoteRef add_message(std::string folder, std::string id, contracts::Bytes mime,
                          contracts::MessageMeta meta = {});
    // A collection added with `writable` false is listed with its write-permission flag unset, as a
    // server lists one the account may only read; writes into it are not refused.
    RemoteRef add_calendar(std::string id, std::string name, bool writable = true);
    RemoteRef add_event(std::string calendar, std::string id, std::string ical);
    RemoteRef add_address_book(std::string id, std::string name, bool writable = true);
    RemoteRef add_contact(std::string book, std::string id, std::string vcard);
    // A card listed with this UID, as a source whose parser derives one for a card without it.
    RemoteRef add_contact(std::string book, std::string id, std::string vcard, std::string uid);
    RemoteRef add_task_list(std::string id, std::string name, bool writable = true);
    RemoteRef add_task(std::string list, std::string id, std::string vtodo);
    void set_directory(std::vector<contracts::DirectoryEntry> entries);
    // Removes a message or item wherever it is, as another client would; false when unknown.
    bool remove(std::string id);
    // Removes a calendar, address book or task list with everything in it, as the person deleting it
    // in another client would; false when unknown.
    bool remove_collection(std::string id);
    // Message or item ids of a folder or collection, in listing order.
    [[nodiscard]] std::vector<std::string> ids_in(std::string container) const;
    [[nodiscard]] std::optional<FakeMessage> message(std::string id) const;
    [[nodiscard]] std::optional<FakeItem> item(std::string id) const;
    [[nodiscard]] std::optional<contracts::AutoReply> auto_reply() const;

    // --- Provider -------------------------------------------------------------------------------
    [[nodiscard]] AccountKind kind() const noexcept override { return options_.kind; }
    asio::awaitable<std::optional<std::string>> server_host() override;
    [[nodiscard]] std::optional<std::uint64_t> received_bytes() const noexcept override;
    Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                          contracts::Credentials credentials) override;
    Async<contracts::AccountSettings> verify_settings(contracts::AccountSettings settings,
                                                      contracts::Credentials credentials) override;
    asio::awaitable<contracts::CapabilitySet> capabilities() override;
    [[nodiscard]] contracts::MailProvider* mail() noexcept override;
    [[nodiscard]] contracts::CalendarProvider* calendar() noexcept override;
    [[nodiscard]] contracts::ContactsProvider* contacts() noexcept override;
    [[nodiscard]] contracts::TaskProvider* tasks() noexcept override;
    [[nodiscard]] contracts::ExtrasProvider* extras() noexcept override;

    // --- MailProvider ---------------------------------------------------------------------------
    Async<std::optional<std::string>> migration_identity() override;
    Async<std::vector<contracts::RemoteFolder>> list_folders() override;
    Async<contracts::RemoteFolder> create_folder(std::optional<RemoteRef> parent, std::string name) override;
    Async<void> rename_folder(RemoteRef folder, std::string new_name) override;
    Async<void> delete_folder(RemoteRef folder) override;
    Async<RemoteRef> prepare_folder_move(RemoteRef folder) override;
    Async<RemoteRef> prepare_folder_rename(RemoteRef folder, std::string new_name) override;
    Async<std::optional<contracts::FolderRelocationReceipt>> relocate_folder_references(
        RemoteRef folder, std::vector<RemoteRef> folders, std::vector<RemoteRef> messages) override;
    Async<void> delete_folder_permanently(RemoteRef folder) override;
    Async<void> empty_trash(RemoteRef trash) override;
    Async<contracts::MigrationPage> migration_page(RemoteRef folder,
                                                   std::optional<std::string> cursor) override;
    [[nodiscard]] bool migration_by_folder() const noexcept override;
    Async<std::vector<contracts::RemoteEnvelope>> recent_envelopes(RemoteRef folder, std::uint32_t limit,
                                                                   contracts::SyncWindow window) override;
    Async<contracts::MailSyncBatch> sync_folder(RemoteRef folder, std::optional<std::string> checkpoint,
                                                contracts::SyncWindow window) override;
    Async<contracts::MailSyncBatch> sync_folder_bounded(RemoteRef folder,
                                                        std::optional<std::string> checkpoint,
                                                        contracts::SyncBound bound) override;
    Async<std::vector<contracts::RemoteEnvelope>> fetch_envelopes(
        RemoteRef folder, std::vector<std::string> message_ids) override;
    Async<std::optional<std::vector<contracts::ReconciledMessage>>> reconcile_messages(
        std::vector<RemoteRef> folders, std::vector<std::string> message_ids) override;
    Async<contracts::Bytes> fetch_mime(RemoteRef message) override;
    Async<contracts::Bytes> fetch_part(RemoteRef message, std::string part_id) override;
    Async<std::unique_ptr<contracts::PushStream>> subscribe_push(std::vector<RemoteRef> folders) override;
    Async<void> set_flags(std::vector<RemoteRef> messages, contracts::FlagsPatch change) override;
    Async<void> set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                             std::vector<std::string> remove) override;
    Async<std::vector<RemoteRef>> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
    Async<std::vector<RemoteRef>> move_messages_from(std::vector<RemoteRef> messages, RemoteRef source,
                                                     RemoteRef target) override;
    Async<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
    Async<void> delete_messages(std::vector<RemoteRef> messages, bool permanently) override;
    Async<void> discard_drafts(std::vector<RemoteRef> drafts) override;
    Async<void> cleanup_transferred(RemoteRef message) override;
    Async<RemoteRef> save_draft(RemoteRef drafts, contracts::SharedBytes mime,
                                std::optional<RemoteRef> replaces) override;
    Async<contracts::SendReceipt> send(contracts::SharedBytes mime, contracts::SmtpEnvelope envelope,
                                       bool save_to_sent) override;
    [[nodiscard]] bool send_leaves_draft() const noexcept override;
    Async<std::vector<RemoteRef>> search(contracts::SearchQuery query) override;
    Async<contracts::MimeExport> export_mime(RemoteRef message) override;
    Async<contracts::MimeExportWithMemberships> export_mime_with_memberships(
        RemoteRef message, std::vector<RemoteRef> folders) override;
    Async<contracts::ImportOutcome> import_mime(RemoteRef folder, contracts::MimeImport message) override;

    // --- CalendarProvider -----------------------------------------------------------------------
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
    Async<std::optional<RemoteRef>> repair_imported_ical(RemoteRef event, std::string source_ical,
                                                         RemoteRef calendar) override;

    // --- ContactsProvider -----------------------------------------------------------------------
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

    // --- TaskProvider ---------------------------------------------------------------------------
    Async<std::vector<contracts::RemoteTaskList>> list_task_lists() override;
    Async<contracts::TaskChanges> sync_tasks(RemoteRef list, std::optional<std::string> checkpoint) override;
    Async<std::string> export_vtodo(RemoteRef task) override;
    Async<contracts::ImportOutcome> import_vtodo(RemoteRef list, std::string vtodo) override;
    Async<RemoteRef> upsert_task(RemoteRef list, std::string vtodo,
                                 std::optional<RemoteRef> existing) override;
    Async<void> delete_task(RemoteRef task) override;

    // --- ExtrasProvider -------------------------------------------------------------------------
    Async<contracts::AutoReply> get_oof() override;
    Async<void> set_oof(contracts::AutoReply settings) override;
    Async<std::vector<contracts::ServerRule>> list_server_rules() override;
    Async<void> set_server_rules(std::vector<contracts::ServerRule> rules) override;
    Async<contracts::MeetLink> create_meet_link(std::string title, contracts::DateRange when) override;

  private:
    // A change of the data, kept so that synchronisation can answer "since the checkpoint".
    struct StoredMessage {
        FakeMessage message;
        std::uint64_t position = 0;  // order in the folder; a moved message comes last
        std::uint64_t created = 0;   // change number of its arrival in this folder
        std::uint64_t changed = 0;   // change number of its last flag or keyword change
    };
    struct StoredItem {
        FakeItem item;
        std::uint64_t created = 0;
        std::uint64_t changed = 0;
    };
    struct Tombstone {
        std::string id;
        std::uint64_t removed = 0;
    };
    struct Folder {
        std::string id;
        std::string name;
        std::optional<std::string> parent;
        std::optional<contracts::FolderRole> role;
        std::vector<StoredMessage> messages;  // by position
        std::vector<Tombstone> removed;
    };
    struct Collection {
        std::string id;
        std::string name;
        bool writable = true;           // what its listing answers as the write-permission flag
        std::vector<StoredItem> items;  // in creation order
        std::vector<Tombstone> removed;
    };
    enum class CollectionKind { Calendar, AddressBook, TaskList };

    // Steps 1 to 4 of every operation. An answer when the call is decided without the data.
    template <class T>
    asio::awaitable<std::optional<std::expected<T, ProviderError>>> prelude(
        std::string operation, std::string arguments, std::expected<void, ProviderError> own);
    // The same for an operation that has no check of its own.
    template <class T>
    asio::awaitable<std::optional<std::expected<T, ProviderError>>> prelude(std::string operation,
                                                                            std::string arguments) {
        return prelude<T>(std::move(operation), std::move(arguments), std::expected<void, ProviderError>());
    }
    // Takes the operation's next step, if any; false when there is none.
    bool next_step(const std::string& operation, std::optional<Scripted>& step);
    // The real kind's own refusal of `operation`, if it has one.
    [[nodiscard]] std::optional<ProviderError> refusal(std::string_view operation) const;
    // Whether the real kind overrides an operation that the interface gives a default.
    [[nodiscard]] bool overrides(std::string_view operation) const;
    void count_received(std::uint64_t bytes);

    // Cursors and checkpoints name the fake that issued them and what they belong to.
    [[nodiscard]] std::string token(std::string_view what, std::string_view container,
                                    std::uint64_t at) const;
    [[nodiscard]] std::expected<std::uint64_t, ProviderError> read_token(
        const std::optional<std::string>& token, std::string_view what, std::string_view container) const;

    // In-memory behaviour; each takes the lock itself.
    Folder* find_folder(std::string_view id);
    std::pair<Folder*, StoredMessage*> find_message(std::string_view id);
    Collection* find_collection(CollectionKind kind, std::string_view id);
    std::pair<Collection*, StoredItem*> find_item(CollectionKind kind, std::string_view id);
    contracts::RemoteEnvelope envelope_of(const Folder& folder, const StoredMessage& stored) const;
    RemoteRef item_ref(const StoredItem& stored) const;
    RemoteRef insert_message(Folder& folder, std::string id, contracts::Bytes mime,
                             contracts::MessageMeta meta);
    void drop_message(Folder& folder, std::string_view id);
    RemoteRef insert_item(Collection& collection, std::string id, std::string uid, std::string text);
    std::string fresh_id(std::string_view prefix);
    std::expected<std::vector<RemoteRef>, ProviderError> move_in_memory(
        const std::vector<RemoteRef>& messages, const RemoteRef& target, bool copy);

    std::expected<contracts::MailSyncBatch, ProviderError> sync_mail(
        const RemoteRef& folder, const std::optional<std::string>& checkpoint,
        std::optional<text::Instant> cutoff, std::string_view what);
    template <class Item>
    std::expected<contracts::CollectionChanges<Item>, ProviderError> sync_collection(
        CollectionKind kind, const RemoteRef& collection, const std::optional<std::string>& checkpoint);
    std::expected<std::string, ProviderError> item_text(CollectionKind kind, const RemoteRef& ref);
    std::expected<RemoteRef, ProviderError> upsert_item(CollectionKind kind, const RemoteRef& collection,
                                                        std::string text,
                                                        const std::optional<RemoteRef>& existing);
    std::expected<contracts::ImportOutcome, ProviderError> import_item(CollectionKind kind,
                                                                       const RemoteRef& collection,
                                                                       std::string text, std::string uid);
    std::expected<void, ProviderError> delete_item(CollectionKind kind, const RemoteRef& ref);

    const FakeOptions options_;
    const std::uint64_t instance_;  // tells the cursors of different fakes apart

    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Scripted>, std::less<>> script_;
    std::map<std::string, ProviderError, std::less<>> failing_;  // fail_every, by call prefix
    std::vector<std::string> calls_;
    std::uint64_t change_ = 0;  // last change number handed out
    std::uint64_t next_id_ = 0;
    std::vector<Folder> folders_;
    std::vector<Collection> calendars_;
    std::vector<Collection> books_;
    std::vector<Collection> lists_;
    std::vector<contracts::DirectoryEntry> directory_;
    contracts::AutoReply auto_reply_;
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> received_{0};
};

template <class T>
asio::awaitable<std::optional<std::expected<T, ProviderError>>> FakeProvider::prelude(
    std::string operation, std::string arguments, std::expected<void, ProviderError> own) {
    using Answer = std::optional<std::expected<T, ProviderError>>;
    std::optional<ProviderError> failing;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(operation + "(" + arguments + ")");
        for (const auto& [prefix, error] : failing_) {
            if (calls_.back().starts_with(prefix)) failing = error;
        }
    }
    if (!own) co_return Answer(std::unexpected(own.error()));
    if (failing) co_return Answer(std::unexpected(std::move(*failing)));
    std::optional<Scripted> step;
    if (next_step(operation, step)) {
        if (step->delay() > std::chrono::nanoseconds::zero()) co_await options_.clock->sleep(step->delay());
        if (step->error()) co_return Answer(std::unexpected(*step->error()));
        if (const std::any* value = &step->value(); value->has_value()) {
            if constexpr (std::is_void_v<T>) {
                co_return Answer(std::expected<void, ProviderError>());
            } else {
                // A move-only value (a push stream) cannot be held by std::any; such operations are
                // scripted with errors only.
                if constexpr (std::is_copy_constructible_v<T>) {
                    if (const auto* typed = std::any_cast<T>(value)) co_return Answer(*typed);
                }
                co_return Answer(std::unexpected(ProviderError::invalid("fake: the scripted value of " +
                                                                        operation + " has another type")));
            }
        }
    }
    if (auto refused = refusal(operation)) co_return Answer(std::unexpected(*refused));
    co_return std::nullopt;
}

}  // namespace quorvane::testing
