#include "quorvane/core/account_setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quorvane/store/accounts.hpp"

namespace quorvane::core::account_setup {
namespace {

using contracts::AccountKind;
using keychain::Operation;
using testing::CoreFixture;
using testing::imap_settings;
using testing::ok;
using testing::outcome;
using testing::password;

class AccountSetup : public CoreFixture {
  protected:
    void SetUp() override { core_.emplace(open_core()); }

    Core& core() { return *core_; }

    SetupRequest new_account(std::string attempt, contracts::AccountSettings settings = imap_settings()) {
        return SetupRequest{.account = std::nullopt,
                            .attempt_id = std::move(attempt),
                            .settings = std::move(settings),
                            .profiles = std::nullopt,
                            .credentials = password("ann", "correct horse")};
    }

    std::expected<contracts::Account, CoreError> set_up(SetupRequest request) {
        return run(set_up_account(core(), std::move(request)));
    }

    // Every keychain item there is, as its key.
    std::vector<std::string> items() const {
        std::vector<std::string> keys;
        for (const auto& item : memory_->items())
            keys.push_back(item.key);
        return keys;
    }

    std::string item_of(const contracts::Account& account) const {
        auto got = vault_->get(core_->accounts.credential_key(account.id));
        if (!got) return outcome(got);
        return *got ? std::string((*got)->reveal()) : "absent";
    }

    // Rows of server accounts, listed or not (a removed row is gone; a marker alone is no row).
    std::string account_rows() const {
        return value(core_->store, "SELECT count(*) FROM accounts WHERE kind!='local'");
    }

    enum class Fault { keychain_put, keychain_remove, credential_reference, account_row };

    void inject(Fault fault) {
        switch (fault) {
            case Fault::keychain_put:
                faulty_->fail_call(Operation::put, faulty_->calls(Operation::put) + 1);
                break;
            case Fault::keychain_remove:
                faulty_->fail_call(Operation::remove, faulty_->calls(Operation::remove) + 1);
                break;
            case Fault::credential_reference:
                exec(core().store,
                     "CREATE TEMP TRIGGER IF NOT EXISTS refuse_reference BEFORE UPDATE OF credential_ref ON "
                     "accounts "
                     "BEGIN SELECT RAISE(ABORT,'refused by test'); END;");
                break;
            case Fault::account_row:
                exec(core().store,
                     "CREATE TEMP TRIGGER IF NOT EXISTS refuse_account BEFORE INSERT ON accounts "
                     "BEGIN SELECT RAISE(ABORT,'refused by test'); END;");
                break;
        }
    }

    std::optional<Core> core_;
};

TEST_F(AccountSetup, NewAccountIsVerifiedThenSavedWithItsCredential) {
    auto account = set_up(new_account("attempt-0001"));
    ASSERT_TRUE(account) << outcome(account);
    EXPECT_EQ(server_accounts(core().store), std::vector<std::string>{"imap:ann@example.com"});
    EXPECT_EQ(item_of(*account), testing::record_text("ann", "correct horse"));
    EXPECT_EQ(account->credential_ref, core().accounts.credential_key(account->id));
    EXPECT_EQ(factory_->calls(), (std::vector<std::string>{"create(ann@example.com)",
                                                           "verify(ann@example.com,password of ann)"}));
    // The attempt is over: a cancel comes too late.
    EXPECT_EQ(cancel_account_setup(core(), "attempt-0001"), false);
}

TEST_F(AccountSetup, FailuresBeforeTheWriteLeaveNothing) {
    const struct {
        std::string name;
        SetupRequest request;
        std::optional<contracts::ProviderError> verify;
        std::string result;
    } cases[] = {
        {"verification refused", new_account("attempt-0101"),
         contracts::ProviderError::auth(contracts::AuthKind::SignInRequired), "Auth: Sign in required"},
        {"no settings",
         SetupRequest{.account = std::nullopt,
                      .attempt_id = "attempt-0102",
                      .settings = std::nullopt,
                      .profiles = std::nullopt,
                      .credentials = password("ann", "pw")},
         std::nullopt, "Protocol: Provide account settings"},
        {"Gmail", new_account("attempt-0103", testing::settings_of(AccountKind::Gmail)), std::nullopt,
         "Unsupported: Not supported: Use the supported account sign-in route"},
        {"Microsoft Graph", new_account("attempt-0104", testing::settings_of(AccountKind::MicrosoftGraph)),
         std::nullopt, "Unsupported: Not supported: Use the supported account sign-in route"},
        {"attempt id too short", new_account("short"), std::nullopt,
         "Protocol: Invalid account setup attempt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.verify) factory_->script_verify({.error = c.verify});
        EXPECT_EQ(outcome(set_up(c.request)), c.result);
        EXPECT_EQ(account_rows(), "0");
        EXPECT_TRUE(items().empty());
    }
}

TEST_F(AccountSetup, RollbacksLeaveNeitherRowNorItem) {
    const struct {
        std::string name;
        Fault fault;
        bool with_profiles;
        std::string result;
    } cases[] = {
        {"keychain write fails", Fault::keychain_put, false,
         "Protocol: Could not store credentials in the OS keychain"},
        {"credential reference cannot be stored", Fault::credential_reference, false,
         "Protocol: Local storage operation failed"},
        {"account row cannot be stored", Fault::account_row, false,
         "Protocol: Local storage operation failed"},
        {"keychain write fails (with profiles)", Fault::keychain_put, true,
         "Protocol: Could not store credentials in the OS keychain"},
        {"account with profiles cannot be stored", Fault::account_row, true,
         "Protocol: Local storage operation failed"},
    };
    int attempt = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inject(c.fault);
        auto request = new_account("attempt-02" + std::to_string(++attempt) + "00");
        if (c.with_profiles) request.profiles = AccountProfileSelection{};
        EXPECT_EQ(outcome(set_up(std::move(request))), c.result);
        EXPECT_EQ(server_accounts(core().store), std::vector<std::string>{});
        EXPECT_EQ(account_rows(), "0");
        EXPECT_TRUE(items().empty()) << items().front();
        exec(core().store, "DROP TRIGGER IF EXISTS refuse_reference; DROP TRIGGER IF EXISTS refuse_account;");
    }
}

TEST_F(AccountSetup, RowIsRemovedWhenTheReferenceAndTheItemDeletionBothFail) {
    inject(Fault::credential_reference);
    inject(Fault::keychain_remove);
    // The failing rollback step is the failure answered; the row goes all the same, so no account is
    // left that has no credential to sign in with.
    EXPECT_EQ(outcome(set_up(new_account("attempt-0250"))),
              "Protocol: Could not remove credentials from the OS keychain");
    EXPECT_EQ(faulty_->calls(Operation::remove), 1u);
    EXPECT_EQ(server_accounts(core().store), std::vector<std::string>{});
    EXPECT_EQ(account_rows(), "0");
}

TEST_F(AccountSetup, CancelWhileTheServerCheckRunsSavesNothing) {
    factory_->script_verify({.delay = std::chrono::seconds(10)});
    auto running = spawn(set_up_account(core(), new_account("attempt-0301")));
    // The removal worker waits on the clock too; the second sleeper is the server check.
    clock_->wait_for_sleepers(2);
    EXPECT_EQ(cancel_account_setup(core(), "attempt-0301"), true);
    EXPECT_EQ(outcome(*running.get()), "Cancelled: Account setup cancelled. No account was saved.");
    EXPECT_EQ(account_rows(), "0");
    EXPECT_TRUE(items().empty());
    // The id stays used.
    EXPECT_EQ(outcome(set_up(new_account("attempt-0301"))),
              "Cancelled: Account setup cancelled. No account was saved.");
}

TEST_F(AccountSetup, CancelBeforeTheRunStartsIsKept) {
    EXPECT_EQ(cancel_account_setup(core(), "attempt-0401"), true);
    EXPECT_EQ(outcome(set_up(new_account("attempt-0401"))),
              "Cancelled: Account setup cancelled. No account was saved.");
    EXPECT_TRUE(factory_->calls().empty());
}

TEST_F(AccountSetup, SameAccountSignsInAgainInsteadOfAddingASecond) {
    auto first = set_up(new_account("attempt-0501"));
    ASSERT_TRUE(first) << outcome(first);

    const struct {
        std::string name;
        contracts::AccountSettings settings;
        std::vector<std::string> accounts;
    } cases[] = {
        {"address in another letter case", imap_settings("ANN@Example.COM"), {"imap:ann@example.com"}},
        {"another port",
         imap_settings("ann@example.com", 994),
         {"imap:ann@example.com", "imap:ann@example.com"}},
    };
    int attempt = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = new_account("attempt-05" + std::to_string(++attempt) + "10", c.settings);
        request.credentials = password("ann", "new password");
        auto account = set_up(std::move(request));
        ASSERT_TRUE(account) << outcome(account);
        EXPECT_EQ(server_accounts(core().store), c.accounts);
    }
    EXPECT_EQ(item_of(*first), testing::record_text("ann", "new password"));
}

TEST_F(AccountSetup, ExistingAccountIsVerifiedWithItsStoredSettings) {
    auto first = set_up(new_account("attempt-0601"));
    ASSERT_TRUE(first) << outcome(first);
    auto request = new_account("attempt-0602", imap_settings("someone.else@example.com", 1234));
    request.account = first->id;
    request.credentials = password("ann", "second");
    auto again = set_up(std::move(request));
    ASSERT_TRUE(again) << outcome(again);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(factory_->calls().back(), "verify(ann@example.com,password of ann)");
    EXPECT_EQ(server_accounts(core().store), std::vector<std::string>{"imap:ann@example.com"});
    EXPECT_EQ(item_of(*first), testing::record_text("ann", "second"));
}

TEST_F(AccountSetup, ExistingAccountWithProfilesGetsItsPreviousCredentialBackWhenTheCommitFails) {
    auto first = set_up(new_account("attempt-0701"));
    ASSERT_TRUE(first) << outcome(first);
    inject(Fault::credential_reference);
    auto request = new_account("attempt-0702");
    request.account = first->id;
    request.profiles = AccountProfileSelection{};
    request.credentials = password("ann", "rejected");
    EXPECT_EQ(outcome(set_up(std::move(request))), "Protocol: Local storage operation failed");
    EXPECT_EQ(item_of(*first), testing::record_text("ann", "correct horse"));
}

TEST_F(AccountSetup, ExistingAccountWithProfilesNeedsAPassword) {
    auto first = set_up(new_account("attempt-0801"));
    ASSERT_TRUE(first) << outcome(first);
    // Verification with None is refused by the connection check before anything else.
    auto request = new_account("attempt-0802");
    request.account = first->id;
    request.profiles = AccountProfileSelection{};
    request.credentials = contracts::Credentials{};
    EXPECT_EQ(outcome(set_up(std::move(request))), "Protocol: Enter a username and password");
    EXPECT_EQ(item_of(*first), testing::record_text("ann", "correct horse"));
}

TEST_F(AccountSetup, PasswordIsNowhereInTheProfileOrTheOutput) {
    const std::string secret = "Zq8-unmistakable-password-7Rv";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto request = new_account("attempt-0901");
    request.credentials = password("ann", secret);
    auto account = set_up(std::move(request));
    // A failed set-up and a refused connection on the way must not show it either.
    auto refused = new_account("attempt-0902", imap_settings("other@example.com"));
    refused.credentials = password("ann", secret);
    factory_->script_verify({.error = contracts::ProviderError::auth(contracts::AuthKind::SignInRequired)});
    auto refusal = set_up(std::move(refused));
    const std::string output =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(account) << outcome(account);
    EXPECT_EQ(outcome(refusal).find(secret), std::string::npos);
    EXPECT_EQ(output.find(secret), std::string::npos);

    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
    }
    EXPECT_GT(files, 0u);
    // The keychain is where it went.
    EXPECT_EQ(item_of(*account), testing::record_text("ann", secret));
}

TEST_F(AccountSetup, AddAccountWithoutCredentialsStoresNoItem) {
    auto account = run(add_account(core().accounts, imap_settings(), contracts::Credentials{}, std::nullopt));
    ASSERT_TRUE(account) << outcome(account);
    EXPECT_EQ(account->credential_ref, std::nullopt);
    EXPECT_TRUE(items().empty());
}

TEST_F(AccountSetup, LostWritingTask) {
    runtime_.stop_blocking();
    EXPECT_EQ(
        outcome(run(add_account(core().accounts, imap_settings(), password("ann", "pw"), std::nullopt))),
        "Protocol: Account worker stopped");
}

}  // namespace
}  // namespace quorvane::core::account_setup
