#pragma once
// The credential vault: the only place the system keeps secrets (account password records, the
// browser sign-in's grants), as short UTF-8 texts under text keys. CredentialVault is the interface
// the core, the account manager and the sign-in flows share; OsKeychain is its one implementation,
// on top of the platform keychain (the desktop's Secret Service). The keys themselves are built by
// their owners (credential_key in password_record.hpp); the vault treats them as opaque.
//
// Tests build an OsKeychain over keychain::MemoryKeychain, or over a keychain::FaultyKeychain
// wrapping one to make a chosen call fail, so rollback paths run against the same vault code as
// the program.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "quorvane/contracts/credentials.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/keychain/keychain.hpp"

namespace quorvane::core {

// The keychain `service` of the vault's ordinary items, kept on this computer only.
inline constexpr std::string_view vault_service = "quorvane";

// Every call blocks, possibly for as long as the desktop waits for the user to unlock the keyring,
// so callers make them only from tasks on the runtime's blocking pool. Work on one account's
// credential is serialised by the caller (the account's lane); the vault itself may be called from
// several threads at once. Every failure is a CoreError with code "Protocol", not retryable, and a
// fixed message: nothing of the keychain's own report, let alone the secret, reaches it. The vault
// never retries.
class CredentialVault {
  public:
    virtual ~CredentialVault() = default;

    // Creates the ordinary item or replaces its secret.
    // Failure: "Could not store credentials in the OS keychain".
    [[nodiscard]] virtual std::expected<void, CoreError> put(std::string_view key,
                                                             const contracts::SecretString& secret) = 0;

    // The item's secret, or nullopt when there is no such item (not an error).
    // Failure: "Could not read credentials from the OS keychain".
    [[nodiscard]] virtual std::expected<std::optional<contracts::SecretString>, CoreError> get(
        std::string_view key) = 0;

    // Deletes the item; a missing item counts as deleted.
    // Failure: "Could not remove credentials from the OS keychain".
    [[nodiscard]] virtual std::expected<void, CoreError> remove(std::string_view key) = 0;

    // Whether items shared between the user's devices exist here at all. Never fails.
    [[nodiscard]] virtual bool supports_shared() const = 0;

    // The shared counterparts of get, put and remove.
    [[nodiscard]] virtual std::expected<std::optional<contracts::SecretString>, CoreError> get_shared(
        std::string_view key) = 0;
    [[nodiscard]] virtual std::expected<void, CoreError> put_shared(
        std::string_view key, const contracts::SecretString& secret) = 0;
    [[nodiscard]] virtual std::expected<void, CoreError> remove_shared(std::string_view key) = 0;
};

// The vault on the platform keychain. A Linux desktop has no device-synchronised keychain, so there
// are no shared items: supports_shared() is false and every shared call fails with "iCloud Keychain
// is unavailable" without touching the keychain, the text the exchange of shared sign-ins already
// handles as an unavailable store.
class OsKeychain final : public CredentialVault {
  public:
    // The desktop's Secret Service.
    OsKeychain();
    explicit OsKeychain(std::shared_ptr<keychain::Keychain> keychain);

    [[nodiscard]] std::expected<void, CoreError> put(std::string_view key,
                                                     const contracts::SecretString& secret) override;
    [[nodiscard]] std::expected<std::optional<contracts::SecretString>, CoreError> get(
        std::string_view key) override;
    [[nodiscard]] std::expected<void, CoreError> remove(std::string_view key) override;

    [[nodiscard]] bool supports_shared() const override { return false; }
    [[nodiscard]] std::expected<std::optional<contracts::SecretString>, CoreError> get_shared(
        std::string_view key) override;
    [[nodiscard]] std::expected<void, CoreError> put_shared(std::string_view key,
                                                            const contracts::SecretString& secret) override;
    [[nodiscard]] std::expected<void, CoreError> remove_shared(std::string_view key) override;

  private:
    std::shared_ptr<keychain::Keychain> keychain_;
};

}  // namespace quorvane::core
