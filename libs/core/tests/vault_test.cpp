#include "quorvane/core/vault.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvane/keychain/faulty_keychain.hpp"
#include "quorvane/keychain/memory_keychain.hpp"
#include "test_support.hpp"

namespace quorvane::core {
namespace {

using contracts::SecretString;
using keychain::Operation;
using testing::ok;
using testing::outcome;

const std::string key = "quorvane/profile-" + std::string(64, 'a') + "/7/credentials-v1";
const std::string other_key = "quorvane/profile-" + std::string(64, 'a') + "/8/credentials-v1";

// The secret read, "absent", or the error as outcome() writes it.
std::string read(CredentialVault& vault, const std::string& k) {
    auto got = vault.get(k);
    if (!got) return outcome(got);
    return got->has_value() ? std::string((*got)->reveal()) : "absent";
}

struct Fixture {
    std::shared_ptr<keychain::MemoryKeychain> memory = std::make_shared<keychain::MemoryKeychain>();
    std::shared_ptr<keychain::FaultyKeychain> faulty = std::make_shared<keychain::FaultyKeychain>(memory);
    OsKeychain vault{faulty};
};

TEST(OsKeychain, OrdinaryItems) {
    const struct {
        const char* name;
        std::vector<std::pair<Operation, std::size_t>> failing;
        void (*run)(CredentialVault&, std::vector<std::string>&);
        std::vector<std::string> want;
    } cases[] = {
        {"never_written_is_absent",
         {},
         [](CredentialVault& v, std::vector<std::string>& got) { got.push_back(read(v, key)); },
         {"absent"}},
        {"put_replaces",
         {},
         [](CredentialVault& v, std::vector<std::string>& got) {
             got.push_back(outcome(v.put(key, SecretString("old"))));
             got.push_back(outcome(v.put(key, SecretString("new"))));
             got.push_back(read(v, key));
         },
         {ok, ok, "new"}},
        {"remove_is_idempotent",
         {},
         [](CredentialVault& v, std::vector<std::string>& got) {
             got.push_back(outcome(v.remove(key)));
             got.push_back(outcome(v.put(key, SecretString("s3cret"))));
             got.push_back(outcome(v.remove(key)));
             got.push_back(outcome(v.remove(key)));
             got.push_back(read(v, key));
         },
         {ok, ok, ok, ok, "absent"}},
        {"keys_are_independent",
         {},
         [](CredentialVault& v, std::vector<std::string>& got) {
             got.push_back(outcome(v.put(key, SecretString("seven"))));
             got.push_back(outcome(v.put(other_key, SecretString("eight"))));
             got.push_back(outcome(v.remove(other_key)));
             got.push_back(read(v, key));
         },
         {ok, ok, ok, "seven"}},
        {"put_fails",
         {{Operation::put, 1}},
         [](CredentialVault& v, std::vector<std::string>& got) {
             got.push_back(outcome(v.put(key, SecretString("s3cret"))));
             got.push_back(read(v, key));
         },
         {"Protocol: Could not store credentials in the OS keychain", "absent"}},
        {"get_fails_rather_than_absent",
         {{Operation::get, 1}},
         [](CredentialVault& v, std::vector<std::string>& got) { got.push_back(read(v, key)); },
         {"Protocol: Could not read credentials from the OS keychain"}},
        {"remove_fails_and_keeps_the_item",
         {{Operation::remove, 1}},
         [](CredentialVault& v, std::vector<std::string>& got) {
             got.push_back(outcome(v.put(key, SecretString("s3cret"))));
             got.push_back(outcome(v.remove(key)));
             got.push_back(read(v, key));
         },
         {ok, "Protocol: Could not remove credentials from the OS keychain", "s3cret"}},
        {"secret_the_keychain_refuses",
         {},
         [](CredentialVault& v, std::vector<std::string>& got) {
             got.push_back(outcome(v.put(key, SecretString(std::string_view("pass\xc3")))));
         },
         {"Protocol: Could not store credentials in the OS keychain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& [operation, nth] : c.failing)
            f.faulty->fail_call(operation, nth);
        std::vector<std::string> got;
        c.run(f.vault, got);
        EXPECT_EQ(got, c.want);
    }
}

TEST(OsKeychain, ItemsAreAddressedByTheVaultServiceAndTheKey) {
    Fixture f;
    ASSERT_EQ(outcome(f.vault.put(key, SecretString("s3cret"))), ok);
    EXPECT_EQ(f.memory->items(), (std::vector<keychain::ItemId>{{"quorvane", key}}));
}

TEST(OsKeychain, SharedItemsDoNotExist) {
    Fixture f;
    EXPECT_FALSE(f.vault.supports_shared());
    const std::string unavailable = "Protocol: iCloud Keychain is unavailable";
    for (const std::string& k : {key, std::string()}) {
        SCOPED_TRACE(k.empty() ? "empty_key" : "key");
        auto got = f.vault.get_shared(k);
        EXPECT_EQ(outcome(got), unavailable);
        EXPECT_EQ(outcome(f.vault.put_shared(k, SecretString("s3cret"))), unavailable);
        EXPECT_EQ(outcome(f.vault.remove_shared(k)), unavailable);
    }
    // The ordinary store is never touched in their place.
    for (auto operation : {Operation::get, Operation::put, Operation::remove}) {
        EXPECT_EQ(f.faulty->calls(operation), 0u);
    }
}

}  // namespace
}  // namespace quorvane::core
