#pragma once
// The Local Folders provider: the store-only account every profile has. The core builds it once when
// it opens, which makes sure the account exists; transfers to and from Local Folders go through it.
// Only its construction is here: its mail operations come with the transfer work.

#include <expected>
#include <memory>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/store/store.hpp"

namespace quorvane::core::local_folders {

class LocalProvider {
  public:
    // Blocking (a store write the first time): makes sure the Local Folders account exists. A store
    // failure is converted as every store error of the core.
    [[nodiscard]] static std::expected<std::shared_ptr<LocalProvider>, CoreError> create(store::Store store);

    LocalProvider(store::Store store, contracts::LocalId account)
        : store_(std::move(store)), account_(account) {}

    [[nodiscard]] contracts::LocalId account() const { return account_; }
    [[nodiscard]] const store::Store& store() const { return store_; }

  private:
    store::Store store_;
    contracts::LocalId account_;
};

}  // namespace quorvane::core::local_folders
