// The blocking operations of the browser sign-in: the Microsoft grant saved with its account and put
// back when the account cannot be kept, the lock handling of the Google grant operations, and the
// provider records.

#include <gtest/gtest.h>

#include <string>

#include "quorvane/core/microsoft.hpp"
#include "quorvane/core/sign_in_storage.hpp"
#include "quorvane/store/identities.hpp"
#include "sign_in_fixture.hpp"

namespace quorvane::core::testing {
namespace {

using keychain::Operation;

const std::string ms_client = "00000000-0000-4000-a000-000000000002";

class SignInStorage : public SignInFixture {
  protected:
    sign_in_storage::MicrosoftSignIn microsoft_sign_in(std::string user_id, std::string refresh,
                                                       std::optional<contracts::LocalId> existing = {}) {
        return sign_in_storage::MicrosoftSignIn{
            .settings = settings_of(contracts::AccountKind::MicrosoftGraph),
            .user_id = std::move(user_id),
            .client_id = ms_client,
            .email = "ann@example.com",
            .refresh_token = contracts::SecretString(refresh),
            .connected = {},
            .existing = existing,
        };
    }

    std::string save(sign_in_storage::MicrosoftSignIn sign_in) {
        auto saved =
            runtime_.block_on(sign_in_storage::save_microsoft_sign_in(store_, vault_, std::move(sign_in)));
        if (!saved) return "lost";
        if (!*saved) return outcome(*saved);
        return "saved " + std::to_string((*saved)->id.value());
    }

    std::string key_of(const std::string& user_id) const {
        return microsoft::key(store_.profile_namespace(), user_id, ms_client);
    }

    // Whether the state lock of `authorization` is free.
    static bool lock_free(const google_oauth::GoogleAuthorization& authorization) {
        return authorization.try_lock_state().has_value();
    }
};

TEST_F(SignInStorage, MicrosoftGrantIsSavedWithItsAccount) {
    EXPECT_EQ(save(microsoft_sign_in("user-1", "0.first")), "saved 1");
    const std::string written = item(key_of("user-1"));
    EXPECT_EQ(written, R"({"version":1,"client":")" + ms_client +
                           R"(","user":"user-1","email":"ann@example.com","refresh":"0.first"})");
    EXPECT_EQ(value("SELECT credential_ref FROM accounts WHERE id=1"), key_of("user-1"));
    EXPECT_EQ(value("SELECT status FROM accounts WHERE id=1"), "connected");
    EXPECT_EQ(value("SELECT user_id || ' ' || client_id FROM microsoft_accounts WHERE account_id=1"),
              "user-1 " + ms_client);

    // The same person added again: the store refuses, and the key holds the first grant, byte for byte.
    EXPECT_EQ(save(microsoft_sign_in("user-1", "0.second")),
              "Conflict: This Microsoft account is already added. Reconnect the saved account.");
    EXPECT_EQ(item(key_of("user-1")), written);
}

TEST_F(SignInStorage, RefusedMicrosoftSaveLeavesNoGrantBehind) {
    // An existing account that is not a Microsoft account cannot be reconnected as one.
    const auto imap = add_account(contracts::AccountKind::Imap);
    EXPECT_EQ(save(microsoft_sign_in("user-2", "0.r", imap.id)),
              "Conflict: Microsoft account identity changed");
    EXPECT_EQ(item(key_of("user-2")), "absent");

    // Putting the earlier state back fails too: that failure is the one reported.
    faulty_->fail_call(Operation::remove, faulty_->calls(Operation::remove) + 1);
    EXPECT_EQ(save(microsoft_sign_in("user-2", "0.r", imap.id)),
              "Protocol: Could not remove credentials from the OS keychain");
}

TEST_F(SignInStorage, MicrosoftSaveWhoseConnectionCannotBeRecorded) {
    exec(
        "CREATE TEMP TRIGGER refuse_connected BEFORE UPDATE OF status ON accounts "
        "BEGIN SELECT RAISE(ABORT,'refused by test'); END;");
    EXPECT_EQ(save(microsoft_sign_in("user-3", "0.r")), "Protocol: Local storage operation failed");
    EXPECT_NE(item(key_of("user-3")), "absent");
    EXPECT_EQ(value("SELECT count(*) FROM microsoft_accounts WHERE user_id='user-3'"), "1");
}

TEST_F(SignInStorage, ForgettingAMicrosoftGrant) {
    const auto plain = add_account(contracts::AccountKind::Imap);
    const auto removes = faulty_->calls(Operation::remove);
    auto forgotten = runtime_.block_on(sign_in_storage::forget_microsoft_grant(store_, vault_, plain.id));
    ASSERT_TRUE(forgotten && *forgotten);
    EXPECT_EQ(faulty_->calls(Operation::remove), removes);  // no identity, the vault is not asked

    ASSERT_EQ(save(microsoft_sign_in("user-4", "0.r")), "saved 2");
    forgotten = runtime_.block_on(sign_in_storage::forget_microsoft_grant(store_, vault_, id(2)));
    ASSERT_TRUE(forgotten && *forgotten);
    EXPECT_EQ(item(key_of("user-4")), "absent");
}

TEST_F(SignInStorage, GoogleGrantOperationsHandTheLockOn) {
    const auto authorization = this->authorization();
    const std::string key = *authorization.key(ann());
    const auto run_write = [&](std::string text) {
        return runtime_.block_on([](google_oauth::GoogleAuthorization a, std::string key, std::string text,
                                    std::shared_ptr<CredentialVault> vault) -> asio::awaitable<std::string> {
            auto locked = co_await a.lock_state();
            auto written = co_await sign_in_storage::write_google_grant(
                vault, key, contracts::SecretString(text), std::move(*locked));
            if (!written) co_return "lost";
            if (!*written) co_return outcome(*written);
            co_return (*written)->owns_lock() ? "held" : "released";
        }(authorization, key, std::move(text), vault_));
    };
    EXPECT_EQ(run_write("grant-1"), "held");
    EXPECT_TRUE(lock_free(authorization));  // the guard was dropped at the end of the flow
    EXPECT_EQ(item(key), "grant-1");

    faulty_->fail_call(Operation::put, faulty_->calls(Operation::put) + 1);
    EXPECT_EQ(run_write("grant-2"),
              "CredentialStorage: Could not access the local Google sign-in in the OS keychain.");
    EXPECT_TRUE(lock_free(authorization));
    EXPECT_EQ(item(key), "grant-1");

    // Deleting a key that holds nothing succeeds and releases the lock as well.
    for (int i = 0; i < 2; ++i) {
        auto deleted = runtime_.block_on(
            [](google_oauth::GoogleAuthorization a, std::string key,
               std::shared_ptr<CredentialVault> vault) -> asio::awaitable<std::expected<void, CoreError>> {
                auto locked = co_await a.lock_state();
                auto done = co_await sign_in_storage::delete_google_grant(vault, key, std::move(*locked));
                co_return done.value_or(std::unexpected(CoreError::invalid("lost")));
            }(authorization, key, vault_));
        EXPECT_EQ(outcome(deleted), ok);
        EXPECT_TRUE(lock_free(authorization));
    }
    EXPECT_EQ(item(key), "absent");
}

TEST_F(SignInStorage, ProviderRecordLimits) {
    const auto account = add_account(contracts::AccountKind::Gmail);
    const auto write = [&](std::string key, bool only_if_absent) {
        auto written = runtime_.block_on(sign_in_storage::write_google_provider_state(
            store_, account.id, std::move(key), json::Value(1), only_if_absent));
        if (!written) return std::string("lost");
        if (!*written) return to_core_error((*written).error()).message;
        return std::string(**written ? "written" : "kept");
    };
    EXPECT_EQ(write("k", true), "written");
    EXPECT_EQ(write("k", true), "kept");
    EXPECT_EQ(write("k", false), "written");
    EXPECT_EQ(write(std::string(8193, 'k'), false), "Google state exceeds storage limits");
}

}  // namespace
}  // namespace quorvane::core::testing
