#pragma once
// The provider object of the IMAP account kind: an IMAP server for mail in, an SMTP server for mail
// out. It keeps the connection settings of its last successful connect behind a read-write lock and
// opens a fresh signed-in session for every operation that needs the server; no session outlives
// its operation. verify_settings finds working servers and rewrites the settings in URL form.

#include <quorvane/contracts/account_guard.hpp>
#include <quorvane/contracts/folder.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/imap/connection.hpp>
#include <quorvane/imap/session.hpp>
#include <quorvane/runtime/mutex.hpp>
#include <quorvane/runtime/rw_lock.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace quorvane::imap {

inline constexpr std::chrono::seconds capability_limit{8};
inline constexpr std::chrono::seconds logout_limit{2};
inline constexpr std::chrono::seconds settings_attempt_limit{8};

class ImapProvider final : public contracts::Provider {
  public:
    // Not connected until the first successful connect. `transport` carries the trust anchors and
    // the clock (the system store and clock in the product; tests bring their own).
    [[nodiscard]] static std::shared_ptr<ImapProvider> create(contracts::LocalId account_id,
                                                              connection::Transport transport = {});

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
    // The first step of every operation handed a reference: Auth(PermissionDenied) for a reference
    // of another account, Invalid "Invalid IMAP reference" for an empty remote id or one holding a
    // control character.
    [[nodiscard]] std::expected<void, contracts::ProviderError> check(
        const contracts::RemoteRef& reference) const;

    [[nodiscard]] contracts::LocalId account_id() const { return account_id_; }
    [[nodiscard]] const connection::Transport& transport() const { return transport_; }
    // Serialises message imports of this account.
    [[nodiscard]] rt::AsyncMutex& import_lock() { return import_lock_; }

    // The capabilities this provider reports; `move_within_account` only as connect found it.
    [[nodiscard]] static contracts::CapabilitySet fixed_capabilities(bool move_within_account);

    // Reading: folders, inventory, pages, fetching, append and search.
    // Every folder of the account from one LIST, in the server's order, with roles (folders.hpp).
    contracts::Async<std::vector<contracts::RemoteFolder>> list_folders();

  private:
    ImapProvider(contracts::LocalId account_id, connection::Transport transport)
        : account_id_(account_id), transport_(std::move(transport)) {}

    contracts::LocalId account_id_;
    connection::Transport transport_;
    rt::RwLock state_lock_;
    std::optional<ConnectionSettings> state_;  // guarded by state_lock_
    rt::AsyncMutex import_lock_;
};

}  // namespace quorvane::imap
