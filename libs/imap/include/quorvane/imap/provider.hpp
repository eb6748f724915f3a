#pragma once
// The provider object of the IMAP account kind: an IMAP server for mail in, an SMTP server for mail
// out. It keeps the connection settings of its last successful connect behind a read-write lock and
// opens a fresh signed-in session for every operation that needs the server; no session outlives
// its operation. verify_settings finds working servers and rewrites the settings in URL form.

#include <quorvane/contracts/account_guard.hpp>
#include <quorvane/contracts/folder.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/mail_provider.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/imap/folder_actions.hpp>
#include <quorvane/imap/folders.hpp>
#include <quorvane/imap/session.hpp>
#include <quorvane/mailconn/connection.hpp>
#include <quorvane/runtime/mutex.hpp>
#include <quorvane/runtime/rw_lock.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::imap {

inline constexpr std::chrono::seconds capability_limit{8};
inline constexpr std::chrono::seconds logout_limit{2};

class ImapProvider final : public contracts::Provider, public contracts::MailProvider {
  public:
    // Not connected until the first successful connect. `reach` carries the trust anchors and
    // the clock (the system store and clock in the product; tests bring their own).
    [[nodiscard]] static std::shared_ptr<ImapProvider> create(contracts::LocalId account_id,
                                                              tls::Reach reach = {});

    [[nodiscard]] contracts::AccountKind kind() const noexcept override {
        return contracts::AccountKind::Imap;
    }
    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override;
    contracts::Async<contracts::AccountSettings> verify_settings(contracts::AccountSettings settings,
                                                                 contracts::Credentials credentials) override;
    asio::awaitable<contracts::CapabilitySet> capabilities() override;

    // A copy of the stored settings; Auth(SignInRequired) before the first successful connect.
    contracts::Async<ConnectionSettings> connection_settings();
    // A new signed-in session with the stored settings.
    contracts::Async<ImapSession> session();
    // The same, with `ahead` written behind the sign-in (open_session).
    contracts::Async<ImapSession> session(std::vector<protocol::Command> ahead);
    // The first step of every operation handed a reference: Auth(PermissionDenied) for a reference
    // of another account, Invalid "Invalid IMAP reference" for an empty remote id or one holding a
    // control character.
    [[nodiscard]] std::expected<void, contracts::ProviderError> check(
        const contracts::RemoteRef& reference) const;

    [[nodiscard]] contracts::LocalId account_id() const { return account_id_; }
    [[nodiscard]] const tls::Reach& reach() const { return reach_; }
    // Serialises message imports of this account.
    [[nodiscard]] rt::AsyncMutex& import_lock() { return import_lock_; }

    // The capabilities this provider reports; `move_within_account` only as connect found it.
    [[nodiscard]] static contracts::CapabilitySet fixed_capabilities(bool move_within_account);

    [[nodiscard]] contracts::MailProvider* mail() noexcept override { return this; }

    // Reading: folders, inventory, pages, fetching, append and search.
    // Every folder of the account from one LIST, in the server's order, with roles and with the
    // containers that hold no messages (folders.hpp).
    contracts::Async<std::vector<contracts::RemoteFolder>> list_folders() override;
    // The same listing, each folder marked with whether it holds messages.
    contracts::Async<std::vector<mail::ListedFolder>> listed_folders();
    // The folders that hold messages: what search, folder moves and the Trash purge open.
    contracts::Async<std::vector<contracts::RemoteFolder>> message_folders();
    // The folder's messages, 200 references a page in ascending UID order (pages.hpp).
    contracts::Async<contracts::MigrationPage> migration_page(contracts::RemoteRef folder,
                                                              std::optional<std::string> cursor) override;
    contracts::Async<contracts::MailSyncBatch> sync_folder(contracts::RemoteRef folder,
                                                           std::optional<std::string> checkpoint,
                                                           contracts::SyncWindow window) override;
    contracts::Async<contracts::MailSyncBatch> sync_folder_bounded(contracts::RemoteRef folder,
                                                                   std::optional<std::string> checkpoint,
                                                                   contracts::SyncBound bound) override;
    // The run both synchronisations share (inventory.hpp): no cutoff is the whole history.
    contracts::Async<contracts::MailSyncBatch> inventory(contracts::RemoteRef folder,
                                                         std::optional<std::string> checkpoint,
                                                         std::optional<text::Instant> cutoff,
                                                         std::uint16_t days);
    contracts::Async<std::vector<contracts::RemoteEnvelope>> fetch_envelopes(
        contracts::RemoteRef folder, std::vector<std::string> message_ids) override;
    contracts::Async<contracts::Bytes> fetch_mime(contracts::RemoteRef message) override;
    contracts::Async<contracts::Bytes> fetch_part(contracts::RemoteRef message, std::string part_id) override;
    contracts::Async<contracts::MimeExport> export_mime(contracts::RemoteRef message) override;
    // Retry-safe: an identical message already in the folder is reported, never stored twice (append.hpp).
    contracts::Async<contracts::ImportOutcome> import_mime(contracts::RemoteRef folder,
                                                           contracts::MimeImport message) override;
    // The first message of `folder` with `size` bytes and that SHA-256, lowest UID first.
    contracts::Async<std::optional<contracts::RemoteRef>> find_fingerprint(
        std::string folder, std::uint64_t size, contracts::Fingerprint fingerprint);
    contracts::Async<std::vector<contracts::RemoteRef>> search(contracts::SearchQuery query) override;

    // Writing: folders, move plans, deletion, flags, copy and move, submission and Trash.
    contracts::Async<contracts::RemoteFolder> create_folder(std::optional<contracts::RemoteRef> parent,
                                                            std::string name) override;
    contracts::Async<void> rename_folder(contracts::RemoteRef folder, std::string new_name) override;
    // Only with the reference prepare_folder_move returned: the folder tree goes into Trash.
    contracts::Async<void> delete_folder(contracts::RemoteRef folder) override;
    contracts::Async<contracts::RemoteRef> prepare_folder_move(contracts::RemoteRef folder) override;
    contracts::Async<contracts::RemoteRef> prepare_folder_rename(contracts::RemoteRef folder,
                                                                 std::string new_name) override;
    contracts::Async<std::optional<contracts::FolderRelocationReceipt>> relocate_folder_references(
        contracts::RemoteRef folder, std::vector<contracts::RemoteRef> folders,
        std::vector<contracts::RemoteRef> messages) override;
    contracts::Async<void> delete_folder_permanently(contracts::RemoteRef folder) override;
    contracts::Async<void> empty_trash(contracts::RemoteRef trash) override;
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
    // SMTP knows nothing of the Drafts folder: the draft saved before the submission stays there.
    [[nodiscard]] bool send_leaves_draft() const noexcept override { return true; }

    // The checked plan a prepared folder reference carries; touches neither server nor state.
    [[nodiscard]] std::expected<folder_actions::MovePlan, contracts::ProviderError> move_plan(
        const contracts::RemoteRef& folder) const;
    // The folder's hierarchy delimiter; Unsupported "This IMAP server does not support folder
    // hierarchy" when LIST gives none.
    contracts::Async<std::string> hierarchy_delimiter(std::string folder);
    // Writes a plan: a move into Trash without a new name, a rename in place with one.
    contracts::Async<contracts::RemoteRef> prepare_move(contracts::RemoteRef folder,
                                                        std::optional<std::string> new_name);
    // Checks the server against the plan's witnesses, renames, verifies. When the source is gone
    // already it only verifies.
    contracts::Async<void> apply_move_plan(contracts::RemoteRef folder);
    // Succeeds when the server shows the move complete.
    contracts::Async<void> verify_move(folder_actions::MovePlan plan);
    // Removes the messages of a folder tree beneath Trash and the folders, deepest first; the
    // root itself only with `delete_root`.
    contracts::Async<void> purge_trash_tree(contracts::RemoteRef folder, bool delete_root);

  private:
    ImapProvider(contracts::LocalId account_id, tls::Reach reach)
        : account_id_(account_id), reach_(std::move(reach)) {}

    contracts::LocalId account_id_;
    tls::Reach reach_;
    rt::RwLock state_lock_;
    std::optional<ConnectionSettings> state_;  // guarded by state_lock_
    rt::AsyncMutex import_lock_;
};

}  // namespace quorvane::imap
