#pragma once
// The levers of the migration's speed that bench_migration can turn off one at a time, so that each
// is measured on its own. QUORVANE_BENCH_OFF names the levers to turn off, separated by commas:
//   pipelining  the floor writes the sign-in, the mailbox open and the FETCH of a message's session
//               one after the other, each after the answer of the one before (three round trips
//               where the program makes one);
//   batching    the floor sends the destination's state read and duplicate probe as two requests,
//               and the import and its read-back as two (eight requests a message where there are six);
//   sync        our migration's journal syncs every commit: the statement that lets staging and an
//               item's end commit without a sync is ignored on every SQLite connection;
//   parse       our migration's destination parses and hashes each message again before storing it,
//               as if the engine had not handed it over checked.
// None of this is a setting of the program: the first two change only the floor's raw exchanges (the
// program's own are fixed in the IMAP and workspace providers), the last two act from outside the
// program's code, through SQLite's authorizer and a destination that passes every call on.

#include <quorvane/contracts/mail_provider.hpp>
#include <quorvane/contracts/provider.hpp>

#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::bench {

struct Levers {
    bool pipelining = true;
    bool batching = true;
    bool one_sync = true;
    bool parse_once = true;

    // From QUORVANE_BENCH_OFF; an unknown name ends the program, so that a typo is not a measurement.
    static Levers from_environment() {
        Levers levers;
        const char* text = std::getenv("QUORVANE_BENCH_OFF");
        std::istringstream names(text ? text : "");
        for (std::string name; std::getline(names, name, ',');) {
            if (name == "pipelining") {
                levers.pipelining = false;
            } else if (name == "batching") {
                levers.batching = false;
            } else if (name == "sync") {
                levers.one_sync = false;
            } else if (name == "parse") {
                levers.parse_once = false;
            } else if (!name.empty()) {
                std::abort();
            }
        }
        return levers;
    }

    // For the benchmark's output: the levers turned off, or "none".
    [[nodiscard]] std::string off() const {
        std::string names;
        for (const auto& [on, name] : {std::pair{pipelining, "pipelining"}, std::pair{batching, "batching"},
                                       std::pair{one_sync, "sync"}, std::pair{parse_once, "parse"}}) {
            if (!on) names += names.empty() ? name : std::string(",") + name;
        }
        return names.empty() ? "none" : names;
    }
};

namespace detail {

inline int ignore_unsynced_commits(void*, int action, const char* pragma, const char* value, const char*,
                                   const char*) {
    const bool unsyncing = action == SQLITE_PRAGMA && pragma != nullptr && value != nullptr &&
                           sqlite3_stricmp(pragma, "synchronous") == 0 &&
                           sqlite3_stricmp(value, "NORMAL") == 0;
    return unsyncing ? SQLITE_IGNORE : SQLITE_OK;
}

inline int authorize_on_open(sqlite3* db, const char**, const sqlite3_api_routines*) {
    return sqlite3_set_authorizer(db, &ignore_unsynced_commits, nullptr);
}

}  // namespace detail

// Every SQLite connection opened after this ignores "PRAGMA synchronous=NORMAL", so that each commit
// is synced as the connection's FULL setting asks.
inline void sync_every_commit() {
    static const int installed =
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&detail::authorize_on_open));
    if (installed != SQLITE_OK) std::abort();
}

// A destination that passes every call on to `inner`, except that each imported message goes as
// one the caller has not checked: the destination parses and hashes it again.
class RecheckingDestination final : public contracts::Provider, public contracts::MailProvider {
  public:
    explicit RecheckingDestination(std::shared_ptr<contracts::Provider> inner)
        : inner_(std::move(inner)), mail_(inner_->mail()) {}

    [[nodiscard]] contracts::AccountKind kind() const noexcept override { return inner_->kind(); }
    asio::awaitable<std::optional<std::string>> server_host() override { return inner_->server_host(); }
    [[nodiscard]] std::optional<std::uint64_t> received_bytes() const noexcept override {
        return inner_->received_bytes();
    }
    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override {
        return inner_->connect(std::move(settings), std::move(credentials));
    }
    contracts::Async<contracts::AccountSettings> verify_settings(
        contracts::AccountSettings settings, contracts::Credentials credentials) override {
        return inner_->verify_settings(std::move(settings), std::move(credentials));
    }
    asio::awaitable<contracts::CapabilitySet> capabilities() override { return inner_->capabilities(); }
    [[nodiscard]] contracts::MailProvider* mail() noexcept override { return this; }
    [[nodiscard]] contracts::CalendarProvider* calendar() noexcept override { return inner_->calendar(); }
    [[nodiscard]] contracts::ContactsProvider* contacts() noexcept override { return inner_->contacts(); }
    [[nodiscard]] contracts::TaskProvider* tasks() noexcept override { return inner_->tasks(); }
    [[nodiscard]] contracts::ExtrasProvider* extras() noexcept override { return inner_->extras(); }

    contracts::Async<contracts::ImportOutcome> import_mime(contracts::RemoteRef folder,
                                                           contracts::MimeImport message) override {
        message.checked_by_caller = false;
        return mail_->import_mime(std::move(folder), std::move(message));
    }

    contracts::Async<std::optional<std::string>> migration_identity() override {
        return mail_->migration_identity();
    }
    contracts::Async<std::vector<contracts::RemoteFolder>> list_folders() override {
        return mail_->list_folders();
    }
    contracts::Async<contracts::RemoteFolder> create_folder(std::optional<contracts::RemoteRef> parent,
                                                            std::string name) override {
        return mail_->create_folder(std::move(parent), std::move(name));
    }
    contracts::Async<void> rename_folder(contracts::RemoteRef folder, std::string new_name) override {
        return mail_->rename_folder(std::move(folder), std::move(new_name));
    }
    contracts::Async<void> delete_folder(contracts::RemoteRef folder) override {
        return mail_->delete_folder(std::move(folder));
    }
    contracts::Async<contracts::RemoteRef> prepare_folder_move(contracts::RemoteRef folder) override {
        return mail_->prepare_folder_move(std::move(folder));
    }
    contracts::Async<contracts::RemoteRef> prepare_folder_rename(contracts::RemoteRef folder,
                                                                 std::string new_name) override {
        return mail_->prepare_folder_rename(std::move(folder), std::move(new_name));
    }
    contracts::Async<std::optional<contracts::FolderRelocationReceipt>> relocate_folder_references(
        contracts::RemoteRef folder, std::vector<contracts::RemoteRef> folders,
        std::vector<contracts::RemoteRef> messages) override {
        return mail_->relocate_folder_references(std::move(folder), std::move(folders), std::move(messages));
    }
    contracts::Async<void> delete_folder_permanently(contracts::RemoteRef folder) override {
        return mail_->delete_folder_permanently(std::move(folder));
    }
    contracts::Async<void> empty_trash(contracts::RemoteRef trash) override {
        return mail_->empty_trash(std::move(trash));
    }
    contracts::Async<contracts::MigrationPage> migration_page(contracts::RemoteRef folder,
                                                              std::optional<std::string> cursor) override {
        return mail_->migration_page(std::move(folder), std::move(cursor));
    }
    [[nodiscard]] bool migration_by_folder() const noexcept override { return mail_->migration_by_folder(); }
    contracts::Async<std::vector<contracts::RemoteEnvelope>> recent_envelopes(
        contracts::RemoteRef folder, std::uint32_t limit, contracts::SyncWindow window) override {
        return mail_->recent_envelopes(std::move(folder), limit, std::move(window));
    }
    contracts::Async<contracts::MailSyncBatch> sync_folder(contracts::RemoteRef folder,
                                                           std::optional<std::string> checkpoint,
                                                           contracts::SyncWindow window) override {
        return mail_->sync_folder(std::move(folder), std::move(checkpoint), std::move(window));
    }
    contracts::Async<contracts::MailSyncBatch> sync_folder_bounded(contracts::RemoteRef folder,
                                                                   std::optional<std::string> checkpoint,
                                                                   contracts::SyncBound bound) override {
        return mail_->sync_folder_bounded(std::move(folder), std::move(checkpoint), bound);
    }
    contracts::Async<std::vector<contracts::RemoteEnvelope>> fetch_envelopes(
        contracts::RemoteRef folder, std::vector<std::string> message_ids) override {
        return mail_->fetch_envelopes(std::move(folder), std::move(message_ids));
    }
    contracts::Async<std::optional<std::vector<contracts::ReconciledMessage>>> reconcile_messages(
        std::vector<contracts::RemoteRef> folders, std::vector<std::string> message_ids) override {
        return mail_->reconcile_messages(std::move(folders), std::move(message_ids));
    }
    contracts::Async<contracts::Bytes> fetch_mime(contracts::RemoteRef message) override {
        return mail_->fetch_mime(std::move(message));
    }
    contracts::Async<contracts::Bytes> fetch_part(contracts::RemoteRef message,
                                                  std::string part_id) override {
        return mail_->fetch_part(std::move(message), std::move(part_id));
    }
    contracts::Async<std::unique_ptr<contracts::PushStream>> subscribe_push(
        std::vector<contracts::RemoteRef> folders) override {
        return mail_->subscribe_push(std::move(folders));
    }
    contracts::Async<void> set_flags(std::vector<contracts::RemoteRef> messages,
                                     contracts::FlagsPatch change) override {
        return mail_->set_flags(std::move(messages), std::move(change));
    }
    contracts::Async<void> set_keywords(std::vector<contracts::RemoteRef> messages,
                                        std::vector<std::string> add,
                                        std::vector<std::string> remove) override {
        return mail_->set_keywords(std::move(messages), std::move(add), std::move(remove));
    }
    contracts::Async<std::vector<contracts::RemoteRef>> move_messages(
        std::vector<contracts::RemoteRef> messages, contracts::RemoteRef target) override {
        return mail_->move_messages(std::move(messages), std::move(target));
    }
    contracts::Async<std::vector<contracts::RemoteRef>> move_messages_from(
        std::vector<contracts::RemoteRef> messages, contracts::RemoteRef source,
        contracts::RemoteRef target) override {
        return mail_->move_messages_from(std::move(messages), std::move(source), std::move(target));
    }
    contracts::Async<std::vector<contracts::RemoteRef>> copy_messages(
        std::vector<contracts::RemoteRef> messages, contracts::RemoteRef target) override {
        return mail_->copy_messages(std::move(messages), std::move(target));
    }
    contracts::Async<void> delete_messages(std::vector<contracts::RemoteRef> messages,
                                           bool permanently) override {
        return mail_->delete_messages(std::move(messages), permanently);
    }
    contracts::Async<void> discard_drafts(std::vector<contracts::RemoteRef> drafts) override {
        return mail_->discard_drafts(std::move(drafts));
    }
    contracts::Async<void> cleanup_transferred(contracts::RemoteRef message) override {
        return mail_->cleanup_transferred(std::move(message));
    }
    contracts::Async<contracts::RemoteRef> save_draft(contracts::RemoteRef drafts,
                                                      contracts::SharedBytes mime,
                                                      std::optional<contracts::RemoteRef> replaces) override {
        return mail_->save_draft(std::move(drafts), std::move(mime), std::move(replaces));
    }
    contracts::Async<contracts::SendReceipt> send(contracts::SharedBytes mime,
                                                  contracts::SmtpEnvelope envelope,
                                                  bool save_to_sent) override {
        return mail_->send(std::move(mime), std::move(envelope), save_to_sent);
    }
    contracts::Async<std::vector<contracts::RemoteRef>> search(contracts::SearchQuery query) override {
        return mail_->search(std::move(query));
    }
    contracts::Async<contracts::MimeExport> export_mime(contracts::RemoteRef message) override {
        return mail_->export_mime(std::move(message));
    }
    contracts::Async<contracts::MimeExportWithMemberships> export_mime_with_memberships(
        contracts::RemoteRef message, std::vector<contracts::RemoteRef> folders) override {
        return mail_->export_mime_with_memberships(std::move(message), std::move(folders));
    }

  private:
    std::shared_ptr<contracts::Provider> inner_;
    contracts::MailProvider* mail_;  // inner_'s, which lives as long
};

}  // namespace quorvane::bench
