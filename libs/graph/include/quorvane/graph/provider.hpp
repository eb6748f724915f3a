#pragma once
// The provider object of a Microsoft 365 account over Microsoft Graph v1.0. Built with create() it
// is a read-only migration source: it lists mail folders, inventories them and hands out messages,
// and refuses everything that would change the mailbox. Built with desktop() it is writable and
// also synchronises mail. It keeps no connection and no server data: tokens come from the token
// source before each request, and the few records that must outlive a call go to a state store.
//
// The request transport is here too (url, continuation, get, get_json, me): every read goes
// through get(), which makes one authorised GET and repeats it once, with a fresh token, only after
// a 401. The mail operations live in source files of their own (mail_*.cpp).

#include "quorvane/graph/transport.hpp"

#include <quorvane/contracts/provider.hpp>
#include <quorvane/contracts/state_store.hpp>
#include <quorvane/contracts/token_source.hpp>
#include <quorvane/httpkit/transport.hpp>
#include <quorvane/runtime/mutex.hpp>

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quorvane::graph {

using TokenSource = contracts::TokenSource;
using StateStore = contracts::StateStore;

// The refusal of whatever a mode (or this provider at all) does not do.
inline constexpr std::string_view read_only_label = "Read-only Microsoft migration source";

// The properties a message's state is read with: what its export records, and what tells that it
// changed while it was exported.
inline constexpr std::string_view message_state_selection =
    "id,changeKey,receivedDateTime,isRead,isDraft,flag,categories,parentFolderId";
// The properties an envelope is made of.
inline constexpr std::string_view envelope_selection =
    "id,changeKey,parentFolderId,internetMessageId,conversationId,receivedDateTime,sentDateTime,from,"
    "toRecipients,ccRecipients,bccRecipients,replyTo,subject,bodyPreview,isRead,isDraft,flag,categories,"
    "importance,hasAttachments";

// Folder and message references carry the provider's account and an id of 1 to 4096 bytes.
inline constexpr std::size_t max_remote_id = 4096;
// An inventory page; also the page size asked for.
inline constexpr std::size_t inventory_page_size = 200;
// How far before its offset an inventory page after the first is asked from, with as many messages
// more: the message the page before ended with is still found after up to 15 messages before it left
// the folder, or after up to a page of messages arrived in front of it.
inline constexpr std::size_t inventory_anchor_margin = 16;
// Ids one fetch_envelopes or reconcile_messages call takes.
inline constexpr std::size_t max_envelope_ids = 200;
// Pages of one synchronisation call: a folder of two million messages at 200 a page.
inline constexpr std::size_t max_sync_pages = 10000;
// The folder listing is bounded like every other read.
inline constexpr std::size_t max_folder_pages = 1000;
inline constexpr std::size_t max_folders = 100000;
// A collection of calendars or events.
inline constexpr std::size_t max_collection_pages = 1000;
inline constexpr std::size_t max_collection_values = 100000;

class GraphProvider final : public contracts::Provider,
                            public contracts::MailProvider,
                            public contracts::CalendarProvider {
  public:
    // The read-only migration source, sending to the build's Graph base URL.
    [[nodiscard]] static std::expected<std::shared_ptr<GraphProvider>, ProviderError> create(
        contracts::LocalId account, std::string user, std::shared_ptr<TokenSource> tokens,
        asio::any_io_executor executor);
    // The writable provider.
    [[nodiscard]] static std::expected<std::shared_ptr<GraphProvider>, ProviderError> desktop(
        contracts::LocalId account, std::string user, std::shared_ptr<TokenSource> tokens,
        asio::any_io_executor executor);
    // Tests: either mode at another endpoint (a scripted server's origin and its CA).
    [[nodiscard]] static std::expected<std::shared_ptr<GraphProvider>, ProviderError> at_endpoint(
        Endpoint endpoint, bool desktop_mode, contracts::LocalId account, std::string user,
        std::shared_ptr<TokenSource> tokens, asio::any_io_executor executor);
    // A provider like `provider` with `state` as its state store (in place of any it had).
    [[nodiscard]] static std::shared_ptr<GraphProvider> with_state(std::shared_ptr<GraphProvider> provider,
                                                                   std::shared_ptr<StateStore> state);

    // Provider.
    [[nodiscard]] contracts::AccountKind kind() const noexcept override {
        return contracts::AccountKind::MicrosoftGraph;
    }
    [[nodiscard]] std::optional<std::uint64_t> received_bytes() const noexcept override { return 0; }
    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override;
    asio::awaitable<contracts::CapabilitySet> capabilities() override;
    [[nodiscard]] contracts::CapabilitySet capabilities_now() const;
    [[nodiscard]] contracts::MailProvider* mail() noexcept override { return this; }
    // Calendars only in desktop mode: a migration source reads mail.
    [[nodiscard]] contracts::CalendarProvider* calendar() noexcept override {
        return desktop_mode_ ? this : nullptr;
    }

    // Transport.
    [[nodiscard]] std::expected<url::Url, ProviderError> url(const std::vector<std::string>& segments) const;
    [[nodiscard]] std::expected<url::Url, ProviderError> continuation(std::string_view link,
                                                                      const url::Url& current) const;
    // The page after `page` (whose answer is `body`): none without "@odata.nextLink", else that
    // link once it passed the continuation check; Invalid when it is not text.
    [[nodiscard]] std::expected<std::optional<url::Url>, ProviderError> next_link(const json::Value& body,
                                                                                  const url::Url& page) const;
    // One authorised GET: the body of a 2xx answer of at most `limit` bytes. A large transfer (a
    // message's MIME) is bounded by its speed instead of the total time-out.
    contracts::Async<std::string> get(url::Url url, std::uint64_t limit,
                                      httpkit::Transfer transfer = httpkit::Transfer::bounded) const;
    contracts::Async<json::Value> get_json(url::Url url) const;
    // One page of a walk over a collection: noted in `requested` (note_page), fetched, and Invalid
    // unless its answer has a "value" array. A walk that gathers its pages before it answers counts
    // their bytes in `gathered`, and fails with TooLarge once they pass the listing bound.
    contracts::Async<json::Value> get_page(std::set<std::string>& requested, const url::Url& page,
                                           std::size_t max_pages, ProviderError too_many,
                                           std::uint64_t* gathered = nullptr) const;
    contracts::Async<GraphIdentity> me() const;

    // Shared readers.
    [[nodiscard]] contracts::RemoteRef remote(std::string id) const;
    // A reference of another account is Auth(PermissionDenied), as every provider refuses it; one of
    // this account is Invalid unless its id has 1 to 4096 bytes.
    [[nodiscard]] std::expected<void, ProviderError> check(const contracts::RemoteRef& ref) const;
    // Unsupported with the read-only label outside desktop mode.
    [[nodiscard]] std::expected<void, ProviderError> writable() const;

    [[nodiscard]] contracts::LocalId account_id() const { return account_; }
    [[nodiscard]] const std::string& user() const { return user_; }
    [[nodiscard]] bool desktop_mode() const { return desktop_mode_; }
    [[nodiscard]] const std::shared_ptr<StateStore>& state() const { return state_; }

    // Mail: folders (mail_folders.cpp).
    contracts::Async<std::vector<contracts::RemoteFolder>> list_folders() override;
    contracts::Async<contracts::RemoteFolder> create_folder(std::optional<contracts::RemoteRef> parent,
                                                            std::string name) override;
    contracts::Async<void> rename_folder(contracts::RemoteRef folder, std::string new_name) override;
    contracts::Async<void> delete_folder(contracts::RemoteRef folder) override;

    // Where a folder's paging or delta round goes on: `first` without a cursor, else the cursor's
    // link once the cursor is known to be this provider's for `folder` and the link passes the
    // continuation check against `first`.
    [[nodiscard]] std::expected<url::Url, ProviderError> resume(const std::optional<std::string>& cursor,
                                                                const contracts::RemoteRef& folder,
                                                                const url::Url& first) const;

    // Mail: inventory and export (mail_export.cpp).
    contracts::Async<std::optional<std::string>> migration_identity() override;
    contracts::Async<contracts::MigrationPage> migration_page(contracts::RemoteRef folder,
                                                              std::optional<std::string> cursor) override;
    contracts::Async<contracts::Bytes> fetch_mime(contracts::RemoteRef message) override;
    contracts::Async<contracts::MimeExport> export_mime(contracts::RemoteRef message) override;
    contracts::Async<json::Value> message_state(contracts::RemoteRef message) const;
    contracts::Async<contracts::Bytes> fetch_part(contracts::RemoteRef message, std::string part_id) override;
    contracts::Async<contracts::ImportOutcome> import_mime(contracts::RemoteRef folder,
                                                           contracts::MimeImport message) override;

    // Mail: synchronisation and envelopes (mail_sync.cpp).
    contracts::Async<contracts::MailSyncBatch> sync_folder(contracts::RemoteRef folder,
                                                           std::optional<std::string> checkpoint,
                                                           contracts::SyncWindow window) override;
    contracts::Async<std::vector<contracts::RemoteEnvelope>> fetch_envelopes(
        contracts::RemoteRef folder, std::vector<std::string> message_ids) override;
    contracts::Async<std::optional<std::vector<contracts::ReconciledMessage>>> reconcile_messages(
        std::vector<contracts::RemoteRef> folders, std::vector<std::string> message_ids) override;
    contracts::Async<std::unique_ptr<contracts::PushStream>> subscribe_push(
        std::vector<contracts::RemoteRef> folders) override;
    contracts::Async<void> set_keywords(std::vector<contracts::RemoteRef> messages,
                                        std::vector<std::string> add,
                                        std::vector<std::string> remove) override;
    contracts::Async<std::vector<contracts::RemoteRef>> copy_messages(
        std::vector<contracts::RemoteRef> messages, contracts::RemoteRef target) override;
    contracts::Async<std::vector<contracts::RemoteRef>> search(contracts::SearchQuery query) override;

    // Mail: changes of a desktop account (mail_changes.cpp), one message at a time.
    contracts::Async<void> set_flags(std::vector<contracts::RemoteRef> messages,
                                     contracts::FlagsPatch change) override;
    contracts::Async<std::vector<contracts::RemoteRef>> move_messages(
        std::vector<contracts::RemoteRef> messages, contracts::RemoteRef target) override;
    // Deletion moves into Deleted Items; permanent deletion is refused.
    contracts::Async<void> delete_messages(std::vector<contracts::RemoteRef> messages,
                                           bool permanently) override;
    contracts::Async<void> cleanup_transferred(contracts::RemoteRef message) override;
    // One reference per message after the move, in input order; a message already in `destination`
    // is handed back as it was, without a request.
    contracts::Async<std::vector<contracts::RemoteRef>> move_to_folder(
        std::vector<contracts::RemoteRef> messages, contracts::RemoteRef destination) const;
    contracts::Async<void> move_to_deleted_items(std::vector<contracts::RemoteRef> messages,
                                                 bool permanent) const;
    // The one write of every Graph change: sent once, never repeated; the answer's JSON (null for
    // an empty body). `change_key` makes it conditional (If-Match).
    contracts::Async<json::Value> write_request(std::string method, std::vector<std::string> segments,
                                                std::optional<std::string> change_key,
                                                std::optional<json::Value> body) const;

    // Mail: drafts and submission (submission.cpp), each upload and send guarded by a marker in the
    // state store so that neither is ever asked of Graph twice.
    contracts::Async<contracts::RemoteRef> save_draft(contracts::RemoteRef drafts,
                                                      contracts::SharedBytes mime,
                                                      std::optional<contracts::RemoteRef> replaces) override;
    contracts::Async<void> discard_drafts(std::vector<contracts::RemoteRef> drafts) override;
    contracts::Async<contracts::SendReceipt> send(contracts::SharedBytes mime,
                                                  contracts::SmtpEnvelope envelope,
                                                  bool save_to_sent) override;

    // Calendars: listing and event reads (calendar_read.cpp).
    contracts::Async<std::vector<contracts::RemoteCalendar>> list_calendars() override;
    contracts::Async<std::string> fetch_event_ical(contracts::RemoteRef event) override;
    contracts::Async<std::string> export_ical(contracts::RemoteRef event) override;
    contracts::Async<std::vector<contracts::FreeBusy>> freebusy(std::vector<std::string> attendees,
                                                                contracts::DateRange range) override;
    // Every element of a collection's "value" arrays, page after page (at most 1,000 pages and
    // 100,000 values).
    contracts::Async<std::vector<json::Value>> collect_values(url::Url first) const;
    // One event with its UID property; Invalid unless the answer is the event asked for.
    contracts::Async<json::Value> read_event(contracts::RemoteRef event) const;
    // The default calendar the last listing found.
    [[nodiscard]] std::optional<std::string> default_calendar() const;

    // Calendars: synchronisation within a window (calendar_sync.cpp), by the delta query for the
    // remembered default calendar and by listing the window for any other.
    contracts::Async<contracts::CalendarChanges> sync_calendar(contracts::RemoteRef calendar,
                                                               std::optional<std::string> checkpoint,
                                                               contracts::DateRange range) override;

    // Calendars: writes (calendar_write.cpp). Only what Graph keeps faithfully is written, and no
    // invitation leaves against the caller's wish; creation is guarded by a marker in the state store.
    contracts::Async<contracts::RemoteRef> upsert_event(contracts::RemoteRef calendar, std::string ical,
                                                        std::optional<contracts::RemoteRef> existing,
                                                        bool notify) override;
    contracts::Async<void> delete_event(contracts::RemoteRef event, bool notify) override;
    contracts::Async<void> respond(contracts::RemoteRef event, contracts::ParticipationStatus answer,
                                   std::optional<std::string> comment) override;
    contracts::Async<contracts::ImportOutcome> import_ical(contracts::RemoteRef calendar, std::string ical,
                                                           std::string expected_uid) override;

  private:
    contracts::Async<contracts::CalendarChanges> window_calendar(contracts::RemoteRef calendar,
                                                                 std::optional<std::string> cursor,
                                                                 contracts::DateRange range) const;
    contracts::Async<contracts::CalendarChanges> delta_calendar(contracts::RemoteRef calendar,
                                                                std::optional<std::string> cursor,
                                                                contracts::DateRange range) const;
    // Graph's MIME upload of a draft into `folder`, sent once; the new draft's reference.
    contracts::Async<contracts::RemoteRef> upload_draft(std::string folder,
                                                        contracts::SharedBytes mime) const;
    // One message with the envelope selection; Invalid for an id that is empty or too long.
    contracts::Async<json::Value> envelope_message(std::string id) const;

    GraphProvider(contracts::LocalId account, std::string user, url::Url base,
                  std::shared_ptr<TokenSource> tokens, std::shared_ptr<const httpkit::Transport> client,
                  bool desktop_mode, std::uint64_t listing_bytes);
    // get() of a JSON answer, with the size of the body it was read from.
    struct JsonRead {
        json::Value value;
        std::uint64_t bytes = 0;
    };
    contracts::Async<JsonRead> read_json(url::Url url) const;

    contracts::LocalId account_;
    std::string user_;
    url::Url base_;
    std::shared_ptr<TokenSource> tokens_;
    std::shared_ptr<const httpkit::Transport> client_;
    std::shared_ptr<StateStore> state_;
    // Held by draft saving and sending for their whole run.
    rt::AsyncMutex write_lock_;
    // The remembered default calendar; held only to read or replace the id, never across a request.
    mutable std::shared_mutex default_calendar_lock_;
    std::optional<std::string> default_calendar_;  // guarded by default_calendar_lock_
    const bool desktop_mode_;
    const std::uint64_t listing_bytes_;
};

}  // namespace quorvane::graph
