#pragma once
// The token source of a Microsoft Graph account's provider: where the account's grant lives in the
// vault, who it was issued to, and the lanes that serialise the account's credential work. Answering
// and refreshing access tokens belongs to the browser sign-in and comes with it; the core only
// builds the context and hands it to the provider factory.

#include <memory>
#include <string>
#include <string_view>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/account_manager.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/microsoft.hpp"
#include "quorvane/core/vault.hpp"

namespace quorvane::core::microsoft {

class Context {
  public:
    struct Parts {
        std::shared_ptr<CredentialVault> vault;
        accounts::AccountManager accounts;  // its lanes
        contracts::LocalId account;
        std::string key;        // the vault key of the account's grant
        std::string user_id;    // of the stored identity
        std::string client_id;  // of the stored identity
        bool desktop = false;
    };

    explicit Context(Parts parts) : parts_(std::move(parts)) {}

    [[nodiscard]] const std::shared_ptr<CredentialVault>& vault() const { return parts_.vault; }
    [[nodiscard]] const accounts::AccountManager& accounts() const { return parts_.accounts; }
    [[nodiscard]] contracts::LocalId account() const { return parts_.account; }
    [[nodiscard]] const std::string& key() const { return parts_.key; }
    [[nodiscard]] const std::string& user_id() const { return parts_.user_id; }
    [[nodiscard]] const std::string& client_id() const { return parts_.client_id; }
    [[nodiscard]] bool desktop() const { return parts_.desktop; }

  private:
    Parts parts_;
};

}  // namespace quorvane::core::microsoft
