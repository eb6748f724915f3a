#pragma once
// The token source and state store of one Gmail account's provider: the identity the account was
// signed in with, the store where the provider keeps its state, and the Google runtime whose
// registration issued the grant. Answering tokens belongs to the browser sign-in and comes with it;
// the core only builds the context and hands it to the provider factory.

#include <memory>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/google_runtime.hpp"
#include "quorvane/store/identities.hpp"
#include "quorvane/store/store.hpp"

namespace quorvane::core::google_accounts {

class GoogleContext {
  public:
    GoogleContext(store::google::GoogleIdentityRecord identity, store::Store store,
                  std::shared_ptr<google_oauth::GoogleRuntime> runtime, contracts::LocalId account)
        : identity_(std::move(identity)),
          store_(std::move(store)),
          runtime_(std::move(runtime)),
          account_(account) {}

    [[nodiscard]] const store::google::GoogleIdentityRecord& identity() const { return identity_; }
    [[nodiscard]] const store::Store& store() const { return store_; }
    [[nodiscard]] const std::shared_ptr<google_oauth::GoogleRuntime>& runtime() const { return runtime_; }
    [[nodiscard]] contracts::LocalId account() const { return account_; }

  private:
    store::google::GoogleIdentityRecord identity_;
    store::Store store_;
    std::shared_ptr<google_oauth::GoogleRuntime> runtime_;
    contracts::LocalId account_;
};

}  // namespace quorvane::core::google_accounts
