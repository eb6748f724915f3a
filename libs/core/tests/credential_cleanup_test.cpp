#include "quorvane/core/credential_cleanup.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account_manager_fixture.hpp"
#include "quorvane/core/google_oauth_grant.hpp"
#include "quorvane/core/microsoft.hpp"
#include "test_support.hpp"

namespace quorvane::core::account_removal {
namespace {

using contracts::AccountKind;
using contracts::SecretString;
using keychain::Operation;
using testing::ok;
using testing::outcome;

const std::string client = "000000000000-fakefakefakefakefakefakefakefake.apps.googleusercontent.com";
const std::string other_client = "111111111111-otherotherotherotherotherother.apps.googleusercontent.com";

class CredentialCleanup : public testing::AccountManagerFixture {
  protected:
    std::shared_ptr<google_oauth::GoogleRuntime> runtime_of(const std::string& client_id) {
        auto authorization = google_oauth::GoogleAuthorization::create(
            google_oauth::GoogleClientConfig{.client_id = client_id, .client_secret = std::nullopt}, vault_,
            store_.profile_namespace());
        EXPECT_TRUE(authorization) << outcome(authorization);
        return std::make_shared<google_oauth::GoogleRuntime>(std::move(*authorization));
    }

    std::string remove(accounts::AccountManager manager, contracts::LocalId account) {
        return outcome(runtime_.block_on(remove_credentials(std::move(manager), account)));
    }

    std::string row(contracts::LocalId account) const { return std::to_string(account.value()); }

    // The removal markers left, "NULL" when none.
    std::string markers() const {
        return value("SELECT group_concat(key) FROM settings WHERE key LIKE 'internal.account_removal.%'");
    }

    // An IMAP account with a password item, a Microsoft and a Google identity, and a grant for each.
    struct Left {
        contracts::Account account;
        std::string password_key;
        std::string microsoft_key;
        std::string google_key;
    };
    Left account_with_everything(const accounts::AccountManager& manager, const std::string& google_client) {
        Left left{.account = add_account(AccountKind::Imap)};
        left.password_key = manager.credential_key(left.account.id);
        EXPECT_TRUE(
            manager.write_credential(left.account.id, SecretString(testing::record_text("ann", "s3cret"))));
        exec("INSERT INTO microsoft_accounts(account_id,user_id,client_id) VALUES(" + row(left.account.id) +
             ",'user-1','ms-client')");
        exec("INSERT INTO google_accounts(account_id,subject,email,client_id) VALUES(" +
             row(left.account.id) + ",'sub-1','ann@example.com','" + google_client + "')");
        left.microsoft_key = microsoft::key(store_.profile_namespace(), "user-1", "ms-client");
        left.google_key = google_oauth::grant_key(store_.profile_namespace(), google_client, "sub-1");
        EXPECT_TRUE(vault_->put(left.microsoft_key, SecretString("microsoft grant")));
        EXPECT_TRUE(vault_->put(left.google_key, SecretString("google grant")));
        return left;
    }
};

TEST_F(CredentialCleanup, AccountWithoutSignInIdentities) {
    const auto manager = shared_manager();
    const auto account = add_account(AccountKind::Imap);
    ASSERT_TRUE(manager.write_credential(account.id, SecretString(testing::record_text("ann", "s3cret"))));
    ASSERT_TRUE(manager.remember_credential_attempt(account.id, "record"));

    EXPECT_EQ(remove(manager, account.id), ok);
    EXPECT_EQ(item(manager.credential_key(account.id)), "absent");
    EXPECT_EQ(value("SELECT count(*) FROM accounts WHERE id=" + row(account.id)), "0");
    EXPECT_EQ(manager.credential_was_attempted(account.id, contracts::Fingerprint::sha256("record")), false);
    EXPECT_EQ(markers(), "NULL");
    EXPECT_EQ(memory_->items().size(), 0u);
}

TEST_F(CredentialCleanup, GrantsOfEveryIdentity) {
    const struct {
        const char* name;
        const std::string* runtime_client;  // none: a build without a Google runtime
        const std::string* identity_client;
        bool runtime_state_touched;
    } cases[] = {
        {"runtime_of_the_identitys_client", &client, &client, true},
        {"runtime_of_another_client", &other_client, &client, false},
        {"no_runtime", nullptr, &client, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = c.runtime_client ? runtime_of(*c.runtime_client) : nullptr;
        const accounts::AccountManager manager(store_, vault_, runtime);
        const auto left = account_with_everything(manager, *c.identity_client);
        if (runtime) {
            runtime_.block_on([](auto runtime, std::string key) -> asio::awaitable<void> {
                auto state = co_await runtime->authorization().lock_state();
                (*state)->tokens.emplace(key, google_oauth::CachedToken{.email = "ann@example.com"});
            }(runtime, left.google_key));
        }

        EXPECT_EQ(remove(manager, left.account.id), ok);
        EXPECT_EQ(item(left.password_key), "absent");
        EXPECT_EQ(item(left.microsoft_key), "absent");
        EXPECT_EQ(item(left.google_key), "absent");
        EXPECT_EQ(value("SELECT count(*) FROM google_accounts WHERE account_id=" + row(left.account.id)),
                  "0");
        EXPECT_EQ(markers(), "NULL");
        if (runtime) {
            const auto state = runtime_.block_on([](auto runtime) -> asio::awaitable<google_oauth::State> {
                auto locked = co_await runtime->authorization().lock_state();
                co_return **locked;
            }(runtime));
            EXPECT_EQ(state.generation, c.runtime_state_touched ? 1u : 0u);
            EXPECT_EQ(state.tokens.empty(), c.runtime_state_touched);
            EXPECT_EQ(state.revoked.contains(left.google_key), c.runtime_state_touched);
        }
    }
}

TEST_F(CredentialCleanup, FailedDeletionKeepsTheRemovalPendingUntilARetrySucceeds) {
    const struct {
        const char* name;
        bool with_runtime;
        std::size_t failing_remove;  // which keychain deletion of the first attempt fails
        std::string want;
        bool password_left;
        bool google_left;
    } cases[] = {
        // Deletions in order: the Microsoft grant, the password item, the Google grant.
        {"microsoft_grant", false, 1, "Protocol: Could not remove credentials from the OS keychain", true,
         true},
        {"password_item", false, 2, "Protocol: Could not remove credentials from the OS keychain", true,
         true},
        {"google_grant_without_runtime", false, 3,
         "Protocol: Could not remove credentials from the OS keychain", false, true},
        {"google_grant_with_runtime", true, 3,
         "CredentialStorage: Could not access the local Google sign-in in the OS keychain.", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const accounts::AccountManager manager(store_, vault_, c.with_runtime ? runtime_of(client) : nullptr);
        const auto left = account_with_everything(manager, client);
        // As the removal worker finds it: marked for removal, the row not yet gone.
        exec("INSERT INTO settings(key,value_json) VALUES('internal.account_removal." + row(left.account.id) +
             "','true')");
        faulty_->fail_call(Operation::remove, faulty_->calls(Operation::remove) + c.failing_remove);

        EXPECT_EQ(remove(manager, left.account.id), c.want);
        EXPECT_EQ(item(left.password_key) != "absent", c.password_left);
        EXPECT_EQ(item(left.google_key) != "absent", c.google_left);
        EXPECT_EQ(value("SELECT count(*) FROM google_accounts WHERE account_id=" + row(left.account.id)),
                  "1");
        EXPECT_EQ(markers(), "internal.account_removal." + row(left.account.id));

        // The next round repeats every step; those already done find nothing left.
        EXPECT_EQ(remove(manager, left.account.id), ok);
        EXPECT_EQ(memory_->items().size(), 0u);
        EXPECT_EQ(markers(), "NULL");
    }
}

TEST_F(CredentialCleanup, StoreFailureIsConverted) {
    const auto manager = this->manager();
    // Neither a row nor a removal marker: the store does not know the account.
    EXPECT_EQ(remove(manager, testing::id(999)), "NotFound: Item not found");
}

}  // namespace
}  // namespace quorvane::core::account_removal
