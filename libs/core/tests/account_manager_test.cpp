/*
 * These tests check how an account's sign-in is written, loaded and exchanged with a shared copy,
 * and that keychain work of one account runs one piece at a time. Most build a manager over the
 * fixture's store and a vault, plant an item and the account's credential_ref, run the load to its
 * end and compare the result as text. The item and the reference are planted separately because a
 * load accepts an item only when the account refers to that very key. Keychain calls are counted
 * and made to fail in the layer under the vault, so call counts tell which steps touched the
 * keychain. The shared copy comes into play only with a vault that supports shared items.
 */
#include "quorvane/core/account_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "account_manager_fixture.hpp"
#include "quorvane/core/settings.hpp"
#include "quorvane/store/configuration_exchange.hpp"
#include "quorvane/store/folders.hpp"
#include "test_support.hpp"

namespace quorvane::core::accounts {
namespace {

using contracts::AccountKind;
using contracts::Credentials;
using contracts::SecretString;
using keychain::Operation;
using testing::id;
using testing::ok;
using testing::outcome;
using testing::record_text;

// Errors are compared as whole strings, category included, so rewording a message in the manager
// breaks the tests that expect it.
const std::string sign_in_required = "Auth: Sign in required";
const std::string not_found = "NotFound: Item not found";
const std::string detail_select =
    "SELECT value_json FROM settings WHERE key='internal.configuration.credential_detail'";
// The outer quotes belong to the value, because the column is compared as raw JSON and not decoded
// first.
const std::string detail_unavailable_json =
    "\"iCloud Keychain could not be accessed. Unlock this device and enable Passwords & Keychain in iCloud "
    "settings. Quorvane will retry automatically; local sign-ins are retained.\"";

// "user/password" of loaded password credentials, "None", or the error.
std::string describe(const std::expected<Credentials, CoreError>& loaded) {
    // The error has to be handled first: reaching into `loaded` without a value is undefined
    // behaviour.
    if (!loaded) return outcome(loaded);
    if (loaded->is<Credentials::None>()) return "None";
    if (const auto* password = loaded->get_if<Credentials::Password>()) {
        return std::string(password->username.reveal()) + "/" + std::string(password->password.reveal());
    }
    // Reached by whatever is neither None nor Password. The token is left out of the text.
    return "Bearer";
}

class AccountManagerTest : public testing::AccountManagerFixture {
  protected:
    // Blocks the calling thread until the load has finished, so a test that needs two loads at
    // once awaits them in a coroutine of its own instead. A temporary such as manager() may be
    // passed, since it lives until the whole call expression is done.
    std::expected<Credentials, CoreError> load(const AccountManager& manager, contracts::LocalId account) {
        return runtime_.block_on(manager.load_credential(account));
    }

    // Undoes what the fixture's constructor set. Tests of the shared copy call it before they add
    // accounts or write credentials.
    void enable_configuration_sync() {
        auto configured = store::configuration::configure_sync(store_, true, dir_.path().string());
        ASSERT_TRUE(configured) << configured.error().diagnostic();
    }

    std::string pending_flag(contracts::LocalId account) const {
        return value("SELECT credential_sync_pending FROM configuration_accounts WHERE account_id=" +
                     std::to_string(account.value()));
    }

    // The key is built from the uuid and settings that the store keeps for the account, so a test
    // has to ask for it after the account is added and can't write it as a literal.
    std::string shared_key_of(const contracts::Account& account) const {
        auto configured = store::configuration::configuration_credential_account(store_, account.id);
        EXPECT_TRUE(configured && *configured);
        auto key = shared::shared_key((*configured)->uuid, (*configured)->settings);
        EXPECT_TRUE(key);
        return *key;
    }
};

// --- Keys and lanes -------------------------------------------------------------------------------

TEST_F(AccountManagerTest, CredentialKeyUsesTheProfileNamespace) {
    // The row id alone would not do as a key, since two profiles can both have an account 7. The
    // namespace in front keeps their items apart.
    const auto key = manager().credential_key(id(7));
    EXPECT_EQ(key, "quorvane/profile-" + store_.profile_namespace() + "/7/credentials-v1");
    EXPECT_EQ(store_.profile_namespace().size(), 64u);
}

TEST_F(AccountManagerTest, LanesAreSharedWhileHeldAndForgottenAfter) {
    const auto accounts = manager();
    auto first = accounts.vault_lane(id(7));
    auto second = accounts.vault_lane(id(7));
    ASSERT_TRUE(first && second);
    // Compares the handles, not the state of the lanes: both calls must give the same lane object,
    // or locking one would not keep out the user of the other.
    EXPECT_EQ(*first, *second);

    // Another account's lane is independent: holding one never holds the other.
    auto other = accounts.vault_lane(id(8));
    ASSERT_TRUE(other);
    // The guard is kept in `held` so that the lane stays locked for the next checks. The lane of
    // account 8 can then still be locked, while `second`, being the same lane as `first`, can't.
    auto held = (*first)->try_lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE((*other)->try_lock());
    EXPECT_FALSE((*second)->try_lock());
    // Unlocks lane 7 before the handles to it are dropped, so that neither a lock nor a handle
    // keeps it in use when it is asked for again.
    held.reset();

    // The arrow reaches through the result to the handle inside, so these calls give up the lanes
    // themselves. With all three gone, nothing in the test refers to lane 7 or 8.
    first->reset();
    second->reset();
    other->reset();
    auto fresh = accounts.vault_lane(id(7));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE((*fresh)->try_lock());
    // Accounts 7 and 8 both had a lane before. Only the new one for 7 counts now, so the registry
    // doesn't grow with every account ever used.
    EXPECT_EQ(accounts.lane_entries(), 1u);
    // Copies of the manager share the registry.
    auto copy = accounts;
    auto again = copy.vault_lane(id(7));
    ASSERT_TRUE(again);
    // `fresh` is still held at this point, which is what makes the same lane come back. A copy
    // with a registry of its own would return a different one.
    EXPECT_EQ(*again, *fresh);
}

// Passes the ordinary items through to `inner` and has no shared items; the vaults below change
// only the calls their test is about.
class ForwardingVault : public CredentialVault {
  public:
    explicit ForwardingVault(std::shared_ptr<CredentialVault> inner) : inner_(std::move(inner)) {}
    std::expected<void, CoreError> put(std::string_view key, const SecretString& secret) override {
        return inner_->put(key, secret);
    }
    std::expected<std::optional<SecretString>, CoreError> get(std::string_view key) override {
        return inner_->get(key);
    }
    std::expected<void, CoreError> remove(std::string_view key) override { return inner_->remove(key); }
    bool supports_shared() const override { return false; }
    // The shared calls behave like a store that is always empty: writes and removals succeed
    // without effect, and a read after a write still finds nothing.
    std::expected<std::optional<SecretString>, CoreError> get_shared(std::string_view) override {
        return std::nullopt;
    }
    std::expected<void, CoreError> put_shared(std::string_view, const SecretString&) override { return {}; }
    std::expected<void, CoreError> remove_shared(std::string_view) override { return {}; }

  protected:
    // Open to the derived vaults, whose overrides do their own step and then call the inner vault
    // themselves.
    std::shared_ptr<CredentialVault> inner_;
};

// A vault whose reads of one key run one at a time when credential work is serialised per
// account: it records the most reads of the same key that were ever inside it together.
class OverlapVault final : public ForwardingVault {
  public:
    using ForwardingVault::ForwardingVault;
    std::expected<std::optional<SecretString>, CoreError> get(std::string_view key) override {
        // Counts this read as well, so a read that is alone sees 1 and one that joins another sees
        // 2.
        const int now = ++inside_;
        int seen = most_.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into
        // `seen`, and the loop goes on only while `now` is larger. If one read stores 2 first, a
        // slower one with `now` 1 reloads 2 and stops, so the maximum never falls.
        while (now > seen && !most_.compare_exchange_weak(seen, now)) {
        }
        // Gives a second read of the same key every chance to come in while this one is inside.
        for (int i = 0; i < 2000; ++i)
            std::this_thread::yield();
        // Done before the counter goes down, so the real keychain read also counts as time spent
        // inside.
        auto got = inner_->get(key);
        --inside_;
        return got;
    }
    [[nodiscard]] int most() const { return most_.load(); }

  private:
    // One counter for the whole vault, whatever the key. The result speaks of a single key only as
    // long as the test reads a single account.
    std::atomic<int> inside_{0};
    std::atomic<int> most_{0};
};

TEST_F(AccountManagerTest, LanesSerialiseOneAccountsKeychainWork) {
    const auto account = add_account(AccountKind::Imap);
    auto overlap = std::make_shared<OverlapVault>(vault_);
    const AccountManager accounts(store_, overlap, nullptr);
    // Planted through the vault below, under the key that the manager computes, since the load
    // looks nowhere else for the local item.
    ASSERT_TRUE(vault_->put(accounts.credential_key(account.id), SecretString(record_text("ann", "s3cret"))));
    ASSERT_TRUE(store::accounts::set_credential_ref(store_, account.id, accounts.credential_key(account.id)));

    rt::Runtime wide(2, 4);
    // The lambda captures nothing and takes its arguments by value: parameters are copied into the
    // coroutine's frame and live as long as it does, whereas captures would stay behind in the
    // lambda object.
    const auto loaded = wide.block_on(
        [](AccountManager manager, contracts::LocalId account) -> asio::awaitable<std::vector<std::string>> {
            using namespace asio::experimental::awaitable_operators;
            // The operator starts both loads and resumes when both are done, so they compete for
            // the same lane.
            auto [a, b] = co_await (manager.load_credential(account) && manager.load_credential(account));
            // Starts only after the first pair has finished, which checks that the lane still
            // serialises once it has been used and let go.
            auto [c, d] = co_await (manager.load_credential(account) && manager.load_credential(account));
            co_return std::vector<std::string>{describe(a), describe(b), describe(c), describe(d)};
        }(accounts, account.id));
    EXPECT_EQ(loaded, (std::vector<std::string>(4, "ann/s3cret")));
    // Exactly 1 says two things: at least one read went through this vault, and no two were inside
    // together. Overlapping reads would have given 2.
    EXPECT_EQ(overlap->most(), 1);
}

// Each read waits until a read of the other account is inside too: if lanes of different
// accounts serialised each other, neither would ever come back.
class RendezvousVault final : public ForwardingVault {
  public:
    using ForwardingVault::ForwardingVault;
    // When lanes are wrongly shared, this shows as a test that hangs, not as a failed expectation.
    std::expected<std::optional<SecretString>, CoreError> get(std::string_view key) override {
        {
            std::unique_lock lock(mutex_);
            // Never counted down, so the gate opens once: the first two reads wait for each other,
            // and later ones pass straight through.
            ++arrived_;
            changed_.notify_all();
            // Waiting releases the mutex, which lets the second read in to count itself. The
            // condition is checked before sleeping, so that second read finds 2 and doesn't wait
            // at all.
            changed_.wait(lock, [&] { return arrived_ >= 2; });
        }
        return inner_->get(key);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
};

TEST_F(AccountManagerTest, LanesOfDifferentAccountsRunInParallel) {
    const auto first = add_account(AccountKind::Imap);
    const auto second = add_account(AccountKind::Pop3);
    const AccountManager accounts(store_, std::make_shared<RendezvousVault>(vault_), nullptr);
    // Both accounts need an item and a reference. Without them a load could end before it reads
    // the keychain, and the other one would wait forever.
    for (const auto& account : {first, second}) {
        ASSERT_TRUE(
            vault_->put(accounts.credential_key(account.id), SecretString(record_text("ann", "s3cret"))));
        ASSERT_TRUE(
            store::accounts::set_credential_ref(store_, account.id, accounts.credential_key(account.id)));
    }
    // Each read blocks its thread until the other arrives, so the runtime must be able to run at
    // least two blocking calls at the same time.
    rt::Runtime wide(2, 4);
    const auto loaded = wide.block_on([](AccountManager manager, contracts::LocalId a,
                                         contracts::LocalId b) -> asio::awaitable<std::vector<std::string>> {
        using namespace asio::experimental::awaitable_operators;
        auto [x, y] = co_await (manager.load_credential(a) && manager.load_credential(b));
        co_return std::vector<std::string>{describe(x), describe(y)};
    }(accounts, first.id, second.id));
    EXPECT_EQ(loaded, (std::vector<std::string>{"ann/s3cret", "ann/s3cret"}));
}

// --- Password record and shared key ----------------------------------------------------------------

TEST(PasswordSecret, Table) {
    // Spaces around a user name are kept as typed, but a name of nothing except spaces is refused.
    // U+0085 is a control character in valid UTF-8 and counts as bad input, whereas the lone byte
    // 0xff is not UTF-8 at all and fails later, with the error about preparing the record.
    const struct {
        const char* name;
        Credentials credentials;
        std::string want;  // the record text, "absent", or the error
    } cases[] = {
        {"none_is_absent", Credentials::None{}, "absent"},
        {"spaces_kept", Credentials::Password{SecretString(" ann "), SecretString("s3 cret")},
         R"({"version":1,"username":" ann ","password":"s3 cret"})"},
        {"escaped", Credentials::Password{SecretString("dom\\ann"), SecretString("q\"uote")},
         R"({"version":1,"username":"dom\\ann","password":"q\"uote"})"},
        {"three_spaces", Credentials::Password{SecretString("   "), SecretString("s3cret")},
         "Protocol: Enter a username and password"},
        {"control_in_user", Credentials::Password{SecretString("ann\u0085"), SecretString("s3cret")},
         "Protocol: Enter a username and password"},
        {"not_utf8", Credentials::Password{SecretString("ann\xff"), SecretString("s3cret")},
         "Protocol: Could not prepare keychain credentials"},
        {"bearer", Credentials::Bearer{SecretString("token")},
         "Unsupported: Not supported: OAuth account setup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Having no credentials is a success with nothing to store, not an error. The result
        // therefore has two layers, and both are unpacked below.
        auto secret = password_secret(c.credentials);
        if (!secret) {
            EXPECT_EQ(outcome(secret), c.want);
        } else {
            EXPECT_EQ(*secret ? std::string((*secret)->reveal()) : "absent", c.want);
        }
    }
}

TEST(SharedKey, FollowsKindAddressAndEndpointsOnly) {
    auto base = testing::settings_of(AccountKind::Imap);
    base.endpoints = {{"smtp_url", "smtps://smtp.example.com"}, {"imap_url", "imaps://imap.example.com"}};
    // Spelled out in full so that a change to the derivation shows up here: records already shared
    // under the old key would no longer be found under a new one.
    const std::string want =
        "quorvane/account-3f0c2a9e-uuid/c8777d9ad305cdd77df14393a4f6eca912ad2c710bec7efe2e0b6926a95f90f7/"
        "password-v1";
    EXPECT_EQ(shared::shared_key("3f0c2a9e-uuid", base), want);

    // Each case changes one setting. `same` says whether the key must stay as it is: what only
    // concerns display or the sync range may not move the shared record, but a change of address,
    // server or kind must lead to another one.
    const struct {
        const char* name;
        std::function<void(contracts::AccountSettings&)> change;
        bool same;
    } cases[] = {
        {"display_name", [](auto& s) { s.display_name = "Home"; }, true},
        {"colour", [](auto& s) { s.colour = "#000000"; }, true},
        {"sync_window", [](auto& s) { s.sync_window = contracts::SyncWindow::All{}; }, true},
        {"email", [](auto& s) { s.email = "bob@example.com"; }, false},
        {"endpoint_value", [](auto& s) { s.endpoints["imap_url"] = "imaps://imap2.example.com"; }, false},
        {"endpoint_added", [](auto& s) { s.endpoints["caldav_url"] = "https://dav.example.com"; }, false},
        {"kind", [](auto& s) { s.kind = AccountKind::Pop3; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, so that changes don't add up and each result belongs to one
        // setting.
        auto changed = base;
        c.change(changed);
        EXPECT_EQ(shared::shared_key("3f0c2a9e-uuid", changed) == want, c.same);
    }
    auto broken = base;
    // The hex escape ends at the at sign, which is not a hex digit, so this is the single byte
    // 0xff in the middle of the address and makes it invalid UTF-8.
    broken.email = "ann\xff@example.com";
    EXPECT_EQ(outcome(shared::shared_key("3f0c2a9e-uuid", broken)),
              "Protocol: Could not identify the shared account");
}

// --- Loading --------------------------------------------------------------------------------------

TEST_F(AccountManagerTest, LoadLocalCredential) {
    // One manager serves all the cases. They don't disturb each other because each adds its own
    // account and so gets its own key.
    const auto manager_ = manager();
    // Two kinds of bad record are told apart. Text that can't be parsed, or that names a field
    // twice, gives the decoding error, while a well-formed record with another version or an empty
    // password just asks for a new sign-in. An item without a matching reference is treated like a
    // missing one.
    const struct {
        const char* name;
        bool referenced;                   // credential_ref is the account's key
        std::optional<std::string> other;  // credential_ref is this other key instead
        std::optional<std::string> item;   // the stored text
        // Which get from now on fails: 1 is the next one, 0 lets them all through.
        std::size_t failing_get = 0;
        std::string want;
    } cases[] = {
        {"object_form", true, {}, record_text("ann", "s3cret"), 0, "ann/s3cret"},
        {"array_form", true, {}, R"([1,"ann","s3cret"])", 0, "ann/s3cret"},
        {"spaces_kept", true, {}, record_text(" ann ", " "), 0, " ann / "},
        {"version_two",
         true,
         {},
         R"({"version":2,"username":"ann","password":"s3cret"})",
         0,
         sign_in_required},
        {"empty_password", true, {}, record_text("ann", ""), 0, sign_in_required},
        {"undecodable",
         true,
         {},
         "not json at all: s3cret",
         0,
         "Protocol: Stored credentials could not be decoded; sign in again"},
        {"second_username",
         true,
         {},
         R"({"version":1,"username":"a","username":"b","password":"c"})",
         0,
         "Protocol: Stored credentials could not be decoded; sign in again"},
        {"no_reference", false, {}, record_text("ann", "s3cret"), 0, sign_in_required},
        {"other_reference", false, "quorvane/profile-x/9/credentials-v1", record_text("ann", "s3cret"), 0,
         sign_in_required},
        {"item_missing", true, {}, {}, 0, sign_in_required},
        {"keychain_read_fails",
         true,
         {},
         record_text("ann", "s3cret"),
         1,
         "Protocol: Could not read credentials from the OS keychain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto account = add_account(AccountKind::Imap);
        const auto key = manager_.credential_key(account.id);
        if (c.item) {
            ASSERT_TRUE(vault_->put(key, SecretString(*c.item)));
        }
        if (c.referenced) {
            ASSERT_TRUE(store::accounts::set_credential_ref(store_, account.id, key));
        }
        if (c.other) {
            ASSERT_TRUE(store::accounts::set_credential_ref(store_, account.id, *c.other));
        }
        // The failure is set by the running number of the call, and earlier cases have already
        // made some. With 8 gets so far, a value of 1 makes the 9th fail.
        if (c.failing_get != 0)
            faulty_->fail_call(Operation::get, faulty_->calls(Operation::get) + c.failing_get);
        const auto loaded = load(manager_, account.id);
        EXPECT_EQ(describe(loaded), c.want);
        if (!loaded) {
            // Nothing of the stored text reaches the error.
            EXPECT_EQ(loaded.error().message.find("s3cret"), std::string::npos);
        }
    }
    // With the exchange off (as a migration core leaves it) the detail is never written.
    EXPECT_EQ(value(detail_select), "<none>");
}

TEST_F(AccountManagerTest, LoadWithoutPasswordTouchesNoKeychain) {
    auto local = store::folders::ensure_local_account(store_, {});
    ASSERT_TRUE(local) << local.error().diagnostic();
    const auto gmail = add_account(AccountKind::Gmail);
    const auto graph = add_account(AccountKind::MicrosoftGraph);
    for (const auto account : {*local, gmail.id, graph.id}) {
        SCOPED_TRACE(account.value());
        EXPECT_EQ(describe(load(manager(), account)), "None");
    }
    // An absolute zero works here because the keychain is new for each test and nothing above
    // reads an item directly.
    EXPECT_EQ(faulty_->calls(Operation::get), 0u);
    // An account that doesn't exist is an error and must not be mistaken for one that needs no
    // password.
    EXPECT_EQ(describe(load(manager(), id(999))), not_found);
}

TEST_F(AccountManagerTest, LoadReportsALostWorker) {
    const auto account = add_account(AccountKind::Imap);
    // Stopped before the load begins, so its keychain work can't run. The load has to come back
    // with an error instead of waiting for a result that never arrives.
    runtime_.stop_blocking();
    EXPECT_EQ(describe(load(manager(), account.id)), "Protocol: Credential worker stopped");
}

// --- The shared copy ------------------------------------------------------------------------------

TEST_F(AccountManagerTest, PendingLocalRecordIsShared) {
    enable_configuration_sync();
    const auto accounts = shared_manager();
    const auto account = add_account(AccountKind::Imap);
    // Stores the item, points the account at it and sets the pending flag in one call, which is
    // the state after a user has signed in on this device.
    auto written = accounts.write_credential(account.id, SecretString(record_text("ann", "s3cret")));
    ASSERT_TRUE(written) << outcome(written);
    EXPECT_EQ(pending_flag(account.id), "1");

    EXPECT_EQ(describe(load(accounts, account.id)), "ann/s3cret");
    // Compares the whole map, so a second record under some other key would fail the test too.
    EXPECT_EQ(shared_vault_->shared_items(),
              (std::map<std::string, std::string>{{shared_key_of(account), record_text("ann", "s3cret")}}));
    EXPECT_EQ(pending_flag(account.id), "0");
    EXPECT_EQ(value(detail_select), "null");

    // The flag is clear now: the next load takes the shared record, which is the one it loaded.
    EXPECT_EQ(describe(load(accounts, account.id)), "ann/s3cret");
    // Still 1 after two loads. With the flag clear, the second load doesn't send the local record
    // out again.
    EXPECT_EQ(shared_vault_->shared_puts(), 1);
}

TEST_F(AccountManagerTest, SharedRecordIsTakenOnceThenOnlyRecognised) {
    enable_configuration_sync();
    const auto accounts = shared_manager();
    const auto account = add_account(AccountKind::Imap);
    // In the array form on purpose: the local item below must hold this exact text, which shows
    // that the record is copied as it stands and not rewritten in the object form.
    shared_vault_->set_shared(shared_key_of(account), R"([1,"ann","from-other-device"])");

    EXPECT_EQ(describe(load(accounts, account.id)), "ann/from-other-device");
    const auto key = accounts.credential_key(account.id);
    EXPECT_EQ(item(key), R"([1,"ann","from-other-device"])");
    // The account started without a reference. Taking the shared record must set it, or the local
    // item would be ignored by later loads.
    EXPECT_EQ(value("SELECT credential_ref FROM accounts WHERE id=" + std::to_string(account.id.value())),
              key);
    EXPECT_EQ(value(detail_select), "null");

    // Same shared record: nothing is written to the keychain or the account, the detail is null again.
    ASSERT_TRUE(set_credential_detail(store_, "something else"));
    // Taken just before the load, so that the checks below count only the puts made from here on.
    const auto puts = faulty_->calls(Operation::put);
    EXPECT_EQ(describe(load(accounts, account.id)), "ann/from-other-device");
    EXPECT_EQ(faulty_->calls(Operation::put), puts);
    EXPECT_EQ(value(detail_select), "null");

    // A fresh start has no attempts: the record is written into the local item again.
    const auto restarted = shared_manager();
    EXPECT_EQ(describe(load(restarted, account.id)), "ann/from-other-device");
    EXPECT_EQ(faulty_->calls(Operation::put), puts + 1);
}

TEST_F(AccountManagerTest, FailedExchangeStillLoadsTheLocalCredential) {
    const struct {
        const char* name;
        std::function<void(testing::FakeSharedVault&, const std::string&)> break_shared;
    } cases[] = {
        {"shared_record_too_large",
         [](auto& vault, const std::string& key) { vault.set_shared(key, std::string(65537, ' ')); }},
        {"shared_record_unreadable",
         [](auto& vault, const std::string& key) { vault.set_shared(key, "[2,\"a\",\"b\"]"); }},
        {"shared_keychain_fails", [](auto& vault, const std::string&) { vault.fail_shared_reads(); }},
    };
    enable_configuration_sync();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the message left by the case before, so the one found at the end must come from
        // this case.
        ASSERT_TRUE(set_credential_detail(store_, std::nullopt));
        // A new manager for each case starts without remembered attempts.
        const auto accounts = shared_manager();
        const auto account = add_account(AccountKind::Imap);
        const auto key = accounts.credential_key(account.id);
        ASSERT_TRUE(vault_->put(key, SecretString(record_text("ann", "local"))));
        // Referenced without the pending flag, so the exchange looks at the shared copy.
        exec("UPDATE accounts SET credential_ref='" + key +
             "' WHERE id=" + std::to_string(account.id.value()));
        // Comes after the account is added because the key depends on it. One text is a single
        // byte over the limit of 65536, another has a version that is not accepted, and the last
        // case makes the read itself fail.
        c.break_shared(*shared_vault_, shared_key_of(account));
        EXPECT_EQ(describe(load(accounts, account.id)), "ann/local");
        // All three causes give the same message to the user, while the load itself succeeds with
        // the local sign-in.
        EXPECT_EQ(value(detail_select), detail_unavailable_json);
    }
}

TEST_F(AccountManagerTest, SharedRecordIsRefusedWithExactTexts) {
    std::string largest = R"({"version":1,"username":"ann","password":")";
    // Fills the password so that the record is exactly 65536 bytes: 42 for the opening, 65492 for
    // the padding and 2 for the closing quote and brace. That is the largest size still accepted.
    largest += std::string(65536 - largest.size() - 2, 'x') + "\"}";
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"largest", largest, ok},
        {"too_large", std::string(65537, ' '), "Protocol: Shared sign-in is too large; sign in again"},
        {"wrong_version", R"([2,"ann","pw"])", "Protocol: Shared sign-in could not be read; sign in again"},
        {"empty_user", R"([1,"","pw"])", "Protocol: Shared sign-in could not be read; sign in again"},
    };
    enable_configuration_sync();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto accounts = shared_manager();
        const auto account = add_account(AccountKind::Imap);
        shared_vault_->set_shared(shared_key_of(account), c.text);
        // Called directly because a load hides the cause: it falls back on the local sign-in and
        // stores only the general message.
        auto exchanged = accounts.exchange_credential(account);
        EXPECT_EQ(outcome(exchanged), c.want);
        if (exchanged) {
            EXPECT_TRUE(exchanged->has_value());
        }
    }
}

TEST_F(AccountManagerTest, MissingReferenceForgetsTheAttempt) {
    const auto accounts = shared_manager();
    const auto account = add_account(AccountKind::Imap);
    ASSERT_TRUE(accounts.write_credential(account.id, SecretString(record_text("ann", "s3cret"))));
    EXPECT_EQ(describe(load(accounts, account.id)), "ann/s3cret");
    // Taken over the exact text of the record, so the same user and password in the array form
    // would give another digest.
    const auto digest = contracts::Fingerprint::sha256(record_text("ann", "s3cret"));
    EXPECT_EQ(accounts.credential_was_attempted(account.id, digest), true);

    // Only the reference goes; the item stays in the keychain. The load must therefore decide by
    // the reference, and it also drops the remembered digest.
    exec("UPDATE accounts SET credential_ref=NULL WHERE id=" + std::to_string(account.id.value()));
    EXPECT_EQ(describe(load(accounts, account.id)), sign_in_required);
    EXPECT_EQ(accounts.credential_was_attempted(account.id, digest), false);
}

TEST_F(AccountManagerTest, AttemptsAreRememberedOnlyWithSharedItems) {
    const auto digest = contracts::Fingerprint::sha256("text");
    const auto plain = manager();
    // The call succeeds even though nothing is kept, so callers needn't ask first whether the
    // vault has shared items.
    ASSERT_TRUE(plain.remember_credential_attempt(id(3), "text"));
    EXPECT_EQ(plain.credential_was_attempted(id(3), digest), false);

    const auto with_shared = shared_manager();
    ASSERT_TRUE(with_shared.remember_credential_attempt(id(3), "text"));
    EXPECT_EQ(with_shared.credential_was_attempted(id(3), digest), true);
    // An attempt is the pair of account and digest: another text for account 3 is unknown, and so
    // is the same text for account 4.
    EXPECT_EQ(with_shared.credential_was_attempted(id(3), contracts::Fingerprint::sha256("other")), false);
    EXPECT_EQ(with_shared.credential_was_attempted(id(4), digest), false);
    ASSERT_TRUE(with_shared.forget_credential_attempt(id(3)));
    EXPECT_EQ(with_shared.credential_was_attempted(id(3), digest), false);
}

// --- Writing --------------------------------------------------------------------------------------

// Runs `after_put` once an ordinary put has succeeded: the account can vanish in between.
class AfterPutVault final : public ForwardingVault {
  public:
    // The hook runs on the thread that called put, before put returns, so its effect is in place
    // when the manager goes on to update the account.
    AfterPutVault(std::shared_ptr<CredentialVault> inner, std::function<void()> after_put)
        : ForwardingVault(std::move(inner)), after_put_(std::move(after_put)) {}
    std::expected<void, CoreError> put(std::string_view key, const SecretString& secret) override {
        auto put = inner_->put(key, secret);
        // After a failed put the hook stays out, since there is no item whose account could
        // vanish.
        if (put) after_put_();
        return put;
    }

  private:
    std::function<void()> after_put_;
};

TEST_F(AccountManagerTest, WriteCredential) {
    const auto accounts = manager();
    const auto account = add_account(AccountKind::Imap);
    auto written = accounts.write_credential(account.id, SecretString(record_text("ann", "s3cret")));
    ASSERT_TRUE(written) << outcome(written);
    // The returned account already carries the new reference, so the caller needn't read it again.
    EXPECT_EQ(written->credential_ref, accounts.credential_key(account.id));
    EXPECT_EQ(item(accounts.credential_key(account.id)), record_text("ann", "s3cret"));
    EXPECT_EQ(pending_flag(account.id), "1");

    EXPECT_EQ(outcome(accounts.write_credential(id(999), SecretString("x"))), not_found);
    // Checks only the end state: an unknown account must leave no item behind, whether it was
    // never written or was removed again.
    EXPECT_EQ(item(accounts.credential_key(id(999))), "absent");

    auto local = store::folders::ensure_local_account(store_, {});
    ASSERT_TRUE(local);
    // Stricter than the check above: for the local account the refusal must come before the
    // keychain is touched, so the number of puts may not change.
    const auto puts = faulty_->calls(Operation::put);
    EXPECT_EQ(outcome(accounts.write_credential(*local, SecretString("x"))),
              "Protocol: Local Folders needs no credentials");
    EXPECT_EQ(faulty_->calls(Operation::put), puts);
}

TEST_F(AccountManagerTest, WriteCredentialFailures) {
    // When the account vanishes, the item just written has no owner and is deleted again. If that
    // deletion fails too, its error replaces the one about the missing account and the item stays
    // behind.
    const struct {
        const char* name;
        bool vanish_after_put;
        std::vector<Operation> failing;  // the next call of each fails
        std::string want;
        std::string want_item;
    } cases[] = {
        {"keychain_put_fails",
         false,
         {Operation::put},
         "Protocol: Could not store credentials in the OS keychain",
         "absent"},
        {"account_vanishes_item_deleted_again", true, {}, not_found, "absent"},
        {"account_vanishes_and_delete_fails",
         true,
         {Operation::remove},
         "Protocol: Could not remove credentials from the OS keychain",
         record_text("ann", "s3cret")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto account = add_account(AccountKind::Imap);
        const std::string row = std::to_string(account.id.value());
        // The row id is copied in as text because the hook runs later, from inside the vault. In
        // the case that only fails the put, the hook is switched off.
        auto vanish = [this, row, enabled = c.vanish_after_put] {
            if (enabled) exec("DELETE FROM accounts WHERE id=" + row);
        };
        // Wraps the fixture's vault, so puts and removals still reach the layer that makes them
        // fail.
        const AccountManager accounts(store_, std::make_shared<AfterPutVault>(vault_, vanish), nullptr);
        // Set after the account and manager are ready, so that the very next put or remove is the
        // one made by the write under test.
        for (const auto operation : c.failing)
            faulty_->fail_call(operation, faulty_->calls(operation) + 1);
        EXPECT_EQ(outcome(accounts.write_credential(account.id, SecretString(record_text("ann", "s3cret")))),
                  c.want);
        // The key comes from the account id alone, so it can still be worked out after the row is
        // gone.
        EXPECT_EQ(item(accounts.credential_key(account.id)), c.want_item);
    }
}

}  // namespace
}  // namespace quorvane::core::accounts
