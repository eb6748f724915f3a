#pragma once
// AccountManager: the core's account and credential manager. It holds the store and the credential
// vault, hands out one lane per account so that all credential work of an account runs one piece
// at a time, names the keychain items of accounts, loads and writes password credentials, keeps the
// shared copy of a sign-in in step with the local one (when the configuration exchange is on), and
// owns the Google runtime. Copies are cheap and share everything.
//
// Lock order: outer_lock, then inner_lock, then an account's lane; the lane registry and the attempt
// registry are held for one map operation only, never across a keychain call, a store call or a wait.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/google_oauth.hpp"
#include "quorvane/core/microsoft.hpp"
#include "quorvane/core/vault.hpp"
#include "quorvane/runtime/mutex.hpp"
#include "quorvane/store/store.hpp"

namespace quorvane::core::accounts {

// A lane: the asynchronous mutex that serialises the credential work of one account. It exists
// while someone holds a reference to it (waiting for it or holding it).
using Lane = std::shared_ptr<rt::AsyncMutex>;

// A held lane. Handing it into a blocking task keeps the account's credential work serialised for
// the whole task; the lock is released when the value goes (the guard before the lane).
struct HeldLane {
    Lane lane;
    rt::AsyncMutex::Guard guard;
};

inline constexpr std::string_view credential_access_unavailable = "Credential access unavailable";
inline constexpr std::string_view local_needs_no_credentials = "Local Folders needs no credentials";
inline constexpr std::string_view enter_username_and_password = "Enter a username and password";

class AccountManager {
  public:
    // Builds the Google runtime from the registration compiled into the program; when that cannot
    // be read or used there is simply no runtime. Never fails.
    AccountManager(store::Store store, std::shared_ptr<CredentialVault> vault);
    // The same with the runtime given (none for a build without Google sign-in).
    AccountManager(store::Store store, std::shared_ptr<CredentialVault> vault,
                   std::shared_ptr<google_oauth::GoogleRuntime> google_runtime);

    [[nodiscard]] const store::Store& store() const { return store_; }
    [[nodiscard]] const std::shared_ptr<CredentialVault>& vault() const { return vault_; }
    // Held, in this order, by the removal of an account's credentials; nothing else here locks them.
    [[nodiscard]] rt::AsyncMutex& outer_lock() const { return shared_->outer_lock; }
    [[nodiscard]] rt::AsyncMutex& inner_lock() const { return shared_->inner_lock; }
    [[nodiscard]] const std::shared_ptr<google_oauth::GoogleRuntime>& google_runtime() const {
        return google_runtime_;
    }
    // The core replaces the runtime when it is opened for a migration.
    void set_google_runtime(std::shared_ptr<google_oauth::GoogleRuntime> runtime) {
        google_runtime_ = std::move(runtime);
    }
    // What the Microsoft sign-in and the token refreshes of Microsoft accounts reach; the build's
    // unless the core was opened with another.
    [[nodiscard]] const microsoft::Platform& microsoft_platform() const { return microsoft_platform_; }
    void set_microsoft_platform(microsoft::Platform platform) { microsoft_platform_ = std::move(platform); }
    // Held by every Microsoft token refresh of this manager's accounts, so that they run one at a
    // time; shared by all copies of the manager.
    [[nodiscard]] const std::shared_ptr<rt::AsyncMutex>& microsoft_refresh_lock() const {
        return shared_->microsoft_refresh_lock;
    }
    // Set by the core when it is opened as a desktop core; read by the Microsoft sign-in.
    [[nodiscard]] bool desktop() const { return desktop_; }
    void set_desktop(bool desktop) { desktop_ = desktop; }

    // --- Lanes and keys -----------------------------------------------------------------------------

    // The account's lane: the one every current holder has, or a new one. Entries whose lane has
    // no holder left are dropped on the way, so the registry never keeps a lane alive.
    [[nodiscard]] std::expected<Lane, CoreError> vault_lane(contracts::LocalId account) const;
    // vault_lane, then waits for the lane's lock. A wait that asio cancels fails with
    // credential_access_unavailable.
    [[nodiscard]] asio::awaitable<std::expected<HeldLane, CoreError>> lock_lane(
        contracts::LocalId account) const;
    // Entries in the lane registry, live or not (for tests of the registry's clean-up).
    [[nodiscard]] std::size_t lane_entries() const;

    // "quorvane/profile-{profile namespace}/{account id}/credentials-v1".
    [[nodiscard]] std::string credential_key(contracts::LocalId account) const;

    // --- Loading and writing a password credential ---------------------------------------------------

    // The credentials an account's provider signs in with: None for Microsoft Graph, Gmail and Local
    // (their sign-in is a browser grant or nothing), otherwise the account's password record, after
    // the exchange with the shared copy. Takes the account's lane; the work runs on the blocking pool
    // ("Credential worker stopped" when that task is lost). A missing or unreferenced item, or an
    // unusable record, is the sign-in-required error.
    [[nodiscard]] asio::awaitable<std::expected<contracts::Credentials, CoreError>> load_credential(
        contracts::LocalId account) const;
    // The blocking steps of load_credential, for a caller that already holds the account's lane on a
    // blocking thread.
    [[nodiscard]] std::expected<contracts::Credentials, CoreError> load_credential_holding_lane(
        contracts::LocalId account) const;

    // Stores a new password record (the text password_secret made) for an existing account and
    // answers the account as listed afterwards. Blocking; the caller holds the account's lane. If the
    // account vanished before its reference was recorded, the item is deleted again.
    [[nodiscard]] std::expected<contracts::Account, CoreError> write_credential(
        contracts::LocalId account, const contracts::SecretString& record_text) const;

    // --- The shared copy of a sign-in (configuration exchange) ---------------------------------------

    // Shares the local record when the store marks it pending, otherwise takes a newer shared record
    // into the local item; records the exchange in the store. Answers the digest of the record now in
    // place, or nothing when nothing was exchanged (exchange off, no shared items here, no
    // configuration account, nothing to share or take, or the exchange stopped meanwhile). Blocking.
    [[nodiscard]] std::expected<std::optional<contracts::Fingerprint>, CoreError> exchange_credential(
        const contracts::Account& account) const;
    // Whether the exchange is on with this generation still. Blocking.
    [[nodiscard]] std::expected<bool, CoreError> still_enabled(std::int64_t generation) const;

    // The attempt registry: per account, the digest of the record text last loaded while shared
    // items are supported, so that an unchanged shared record is not written again at every load.
    [[nodiscard]] std::expected<bool, CoreError> credential_was_attempted(
        contracts::LocalId account, const contracts::Fingerprint& digest) const;
    // Nothing when the vault has no shared items.
    [[nodiscard]] std::expected<void, CoreError> remember_credential_attempt(
        contracts::LocalId account, std::string_view record_text) const;
    [[nodiscard]] std::expected<void, CoreError> forget_credential_attempt(contracts::LocalId account) const;

  private:
    struct Shared {
        rt::AsyncMutex outer_lock;
        rt::AsyncMutex inner_lock;
        mutable std::mutex lanes_mutex;
        std::map<contracts::LocalId, std::weak_ptr<rt::AsyncMutex>> lanes;  // guarded by lanes_mutex
        mutable std::mutex attempts_mutex;
        std::map<contracts::LocalId, contracts::Fingerprint> attempts;  // guarded by attempts_mutex
        std::shared_ptr<rt::AsyncMutex> microsoft_refresh_lock = std::make_shared<rt::AsyncMutex>();
    };

    store::Store store_;
    std::shared_ptr<CredentialVault> vault_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<google_oauth::GoogleRuntime> google_runtime_;
    microsoft::Platform microsoft_platform_;
    bool desktop_ = false;
};

// The keychain payload of credentials typed at set-up: nothing for None; for Password the record
// text, once the user name (trimmed) is not blank and holds no control character and the password is
// not empty (enter_username_and_password otherwise); Bearer is not supported ("Not supported: OAuth
// account setup", code "Unsupported").
[[nodiscard]] std::expected<std::optional<contracts::SecretString>, CoreError> password_secret(
    const contracts::Credentials& credentials);

}  // namespace quorvane::core::accounts

namespace quorvane::core::accounts::shared {

// The key of an account's shared item: "quorvane/account-{configuration id}/{digest}/password-v1",
// the digest being the SHA-256 (hexadecimal) of the compact JSON array [kind name, email, endpoints]:
// renaming an account keeps the key, a changed address or endpoint gives a new one.
[[nodiscard]] std::expected<std::string, CoreError> shared_key(std::string_view configuration_id,
                                                               const contracts::AccountSettings& settings);

}  // namespace quorvane::core::accounts::shared
