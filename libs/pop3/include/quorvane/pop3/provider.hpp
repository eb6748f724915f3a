#pragma once
// The provider object of the POP3 account kind: a read-only mail source of one folder, the Inbox,
// whose messages are named by their UIDL values. It keeps the connection settings of its last
// successful connect behind a read-write lock; every operation that needs the server opens its own
// session, takes the whole inventory to learn the current message numbers, does its work and sends
// QUIT. No command that changes the mailbox is ever sent.

#include <quorvane/contracts/provider.hpp>
#include <quorvane/mailconn/connection.hpp>
#include <quorvane/pop3/inventory.hpp>
#include <quorvane/pop3/session.hpp>
#include <quorvane/runtime/rw_lock.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace quorvane::pop3 {

inline constexpr std::chrono::seconds connect_inventory_limit{8};
inline constexpr std::size_t migration_page_size = 200;
inline constexpr std::size_t sync_batch_size = 100;
inline constexpr std::size_t max_envelope_request = 100;
// Body lines asked of TOP to retrieve a whole message: the largest count a 32-bit server reads.
inline constexpr std::uint32_t whole_message_lines = 2'147'483'647;

class Pop3Provider final : public contracts::Provider, public contracts::MailProvider {
  public:
    // Not connected until the first successful connect. `reach` carries the trust anchors and the
    // clock (the system store and clock in the product; tests bring their own).
    [[nodiscard]] static std::shared_ptr<Pop3Provider> create(contracts::LocalId account_id,
                                                              tls::Reach reach = {});

    // Provider
    [[nodiscard]] contracts::AccountKind kind() const noexcept override {
        return contracts::AccountKind::Pop3;
    }
    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override;
    contracts::Async<contracts::AccountSettings> verify_settings(contracts::AccountSettings settings,
                                                                 contracts::Credentials credentials) override;
    asio::awaitable<contracts::CapabilitySet> capabilities() override;
    [[nodiscard]] contracts::MailProvider* mail() noexcept override { return this; }

    // MailProvider
    contracts::Async<std::optional<std::string>> migration_identity() override;
    contracts::Async<std::vector<contracts::RemoteFolder>> list_folders() override;
    contracts::Async<contracts::RemoteFolder> create_folder(std::optional<contracts::RemoteRef> parent,
                                                            std::string name) override;
    contracts::Async<void> rename_folder(contracts::RemoteRef folder, std::string new_name) override;
    contracts::Async<void> delete_folder(contracts::RemoteRef folder) override;
    contracts::Async<contracts::MigrationPage> migration_page(contracts::RemoteRef folder,
                                                              std::optional<std::string> cursor) override;
    [[nodiscard]] bool migration_by_folder() const noexcept override { return false; }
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

    // A copy of the stored settings; Auth(SignInRequired) before the first successful connect.
    contracts::Async<ConnectionSettings> connection_settings();
    // A new signed-in session with the stored settings, within 20 s.
    contracts::Async<Pop3Stream> session();
    // One synchronisation batch of the Inbox: at most 100 further messages after the checkpoint.
    contracts::Async<contracts::MailSyncBatch> sync_inbox(contracts::RemoteRef folder,
                                                          std::optional<std::string> checkpoint,
                                                          std::optional<text::Instant> cutoff,
                                                          std::uint16_t days);

    [[nodiscard]] contracts::LocalId account_id() const { return account_id_; }
    [[nodiscard]] contracts::RemoteRef inbox_ref() const;
    [[nodiscard]] static contracts::CapabilitySet fixed_capabilities();

  private:
    Pop3Provider(contracts::LocalId account_id, tls::Reach reach)
        : account_id_(account_id), reach_(std::move(reach)) {}

    // Auth(PermissionDenied) for another account's reference, NotFound for an empty remote id.
    [[nodiscard]] std::expected<void, contracts::ProviderError> check(
        const contracts::RemoteRef& reference) const;
    // check, and NotFound unless the folder is "INBOX".
    [[nodiscard]] std::expected<void, contracts::ProviderError> check_inbox(
        const contracts::RemoteRef& folder) const;
    // Signs in, takes the inventory and retrieves one message by its UIDL value.
    contracts::Async<contracts::Bytes> retrieve(std::string uid);
    [[nodiscard]] text::Instant now() const;

    contracts::LocalId account_id_;
    tls::Reach reach_;
    rt::RwLock state_lock_;
    std::optional<ConnectionSettings> state_;  // guarded by state_lock_
};

}  // namespace quorvane::pop3
