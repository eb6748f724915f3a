#pragma once
// Helpers of the account manager and credential tests: a store in a private profile folder, the
// vault over a memory keychain that can be made to fail, and a fake of the device-synchronised
// keychain (which no Linux desktop has) for the exchange with a shared copy of a sign-in.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "quorvane/contracts/account.hpp"
#include "quorvane/core/account_manager.hpp"
#include "quorvane/core/vault.hpp"
#include "quorvane/keychain/faulty_keychain.hpp"
#include "quorvane/keychain/memory_keychain.hpp"
#include "quorvane/runtime/runtime.hpp"
#include "quorvane/store/accounts.hpp"
#include "quorvane/store/configuration_exchange.hpp"
#include "quorvane/store/store.hpp"
#include "quorvane/testing/temp_dir.hpp"
#include "test_support.hpp"

namespace quorvane::core::testing {

using quorvane::testing::TempDir;

// Ordinary items go to the vault under test; shared items live in a map here, with their own
// failures, because the platform keychain has none.
class FakeSharedVault final : public CredentialVault {
  public:
    explicit FakeSharedVault(std::shared_ptr<CredentialVault> ordinary) : ordinary_(std::move(ordinary)) {}

    std::expected<void, CoreError> put(std::string_view key, const contracts::SecretString& secret) override {
        return ordinary_->put(key, secret);
    }
    std::expected<std::optional<contracts::SecretString>, CoreError> get(std::string_view key) override {
        return ordinary_->get(key);
    }
    std::expected<void, CoreError> remove(std::string_view key) override { return ordinary_->remove(key); }

    bool supports_shared() const override { return true; }
    std::expected<std::optional<contracts::SecretString>, CoreError> get_shared(
        std::string_view key) override {
        std::lock_guard lock(mutex_);
        if (fail_shared_reads_) return std::unexpected(CoreError::invalid("Could not read iCloud Keychain"));
        const auto found = shared_.find(std::string(key));
        if (found == shared_.end()) return std::nullopt;
        return contracts::SecretString(found->second);
    }
    std::expected<void, CoreError> put_shared(std::string_view key,
                                              const contracts::SecretString& secret) override {
        std::lock_guard lock(mutex_);
        ++shared_puts_;
        shared_.insert_or_assign(std::string(key), std::string(secret.reveal()));
        return {};
    }
    std::expected<void, CoreError> remove_shared(std::string_view key) override {
        std::lock_guard lock(mutex_);
        shared_.erase(std::string(key));
        return {};
    }

    void set_shared(const std::string& key, std::string text) {
        std::lock_guard lock(mutex_);
        shared_.insert_or_assign(key, std::move(text));
    }
    [[nodiscard]] std::map<std::string, std::string> shared_items() const {
        std::lock_guard lock(mutex_);
        return shared_;
    }
    [[nodiscard]] int shared_puts() const {
        std::lock_guard lock(mutex_);
        return shared_puts_;
    }
    void fail_shared_reads() {
        std::lock_guard lock(mutex_);
        fail_shared_reads_ = true;
    }

  private:
    std::shared_ptr<CredentialVault> ordinary_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> shared_;
    int shared_puts_ = 0;
    bool fail_shared_reads_ = false;
};

inline contracts::LocalId id(std::int64_t value) {
    return *contracts::LocalId::from_row_id(value);
}

inline contracts::AccountSettings settings_of(contracts::AccountKind kind,
                                              std::string email = "ann@example.com") {
    return contracts::AccountSettings{.kind = kind,
                                      .email = std::move(email),
                                      .display_name = "Work",
                                      .colour = "#2f6db5",
                                      .sync_window = contracts::SyncWindow::Days{30},
                                      .endpoints = {}};
}

inline std::string record_text(std::string_view user, std::string_view password) {
    return "{\"version\":1,\"username\":\"" + std::string(user) + "\",\"password\":\"" +
           std::string(password) + "\"}";
}

class AccountManagerFixture : public ::testing::Test {
  protected:
    // A new store has the configuration exchange on; a migration core switches it off, and so do
    // these tests unless they turn it on again.
    AccountManagerFixture() : store_(open()) {
        auto configured = store::configuration::configure_sync(store_, false, std::nullopt);
        EXPECT_TRUE(configured) << configured.error().diagnostic();
    }

    store::Store open() {
        auto store = store::Store::open(dir_.path());
        EXPECT_TRUE(store) << store.error().diagnostic();
        return std::move(*store);
    }

    // The manager over the plain vault (no shared items), or over the fake with shared items.
    accounts::AccountManager manager() const { return accounts::AccountManager(store_, vault_, nullptr); }
    accounts::AccountManager shared_manager() const {
        return accounts::AccountManager(store_, shared_vault_, nullptr);
    }

    contracts::Account add_account(contracts::AccountKind kind,
                                   std::optional<std::string> credential_ref = {}) {
        auto account = store::accounts::insert_account(store_, settings_of(kind), std::move(credential_ref));
        EXPECT_TRUE(account) << account.error().diagnostic();
        return std::move(*account);
    }

    // Statements outside the store's operations, to set up rows.
    void exec(std::string_view sql) const {
        auto connection = store_.write_connection();
        ASSERT_TRUE(connection) << connection.error().diagnostic();
        auto ran = (*connection)->execute_batch(sql);
        ASSERT_TRUE(ran) << ran.error().message;
    }

    // The first column of the first row of `sql` as text, "NULL", or "<none>" without a row.
    std::string value(std::string_view sql) const {
        auto connection = store_.read_connection();
        EXPECT_TRUE(connection) << connection.error().diagnostic();
        auto statement = (*connection)->prepare(sql);
        EXPECT_TRUE(statement) << statement.error().message;
        auto row = statement->step();
        EXPECT_TRUE(row) << row.error().message;
        if (!*row) return "<none>";
        if (statement->column_type(0) == sqlite::ValueType::integer) {
            auto number = statement->int64(0);
            EXPECT_TRUE(number) << number.error().message;
            return std::to_string(*number);
        }
        auto text = statement->get<std::optional<std::string>>(0);
        EXPECT_TRUE(text) << text.error().message;
        return text->value_or("NULL");
    }

    // The ordinary item's text, "absent", or the vault's error.
    std::string item(const std::string& key) const {
        auto got = vault_->get(key);
        if (!got) return outcome(got);
        return *got ? std::string((*got)->reveal()) : "absent";
    }

    TempDir dir_;  // before store_: the folder must outlive the store
    store::Store store_;
    std::shared_ptr<keychain::MemoryKeychain> memory_ = std::make_shared<keychain::MemoryKeychain>();
    std::shared_ptr<keychain::FaultyKeychain> faulty_ = std::make_shared<keychain::FaultyKeychain>(memory_);
    std::shared_ptr<OsKeychain> vault_ = std::make_shared<OsKeychain>(faulty_);
    std::shared_ptr<FakeSharedVault> shared_vault_ = std::make_shared<FakeSharedVault>(vault_);
    rt::Runtime runtime_{2, 2};
};

}  // namespace quorvane::core::testing
