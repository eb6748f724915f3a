// Calls against gnome-keyring's Secret Service started by tests/peers/gnome-keyring.sh on a private
// bus. The fixture makes that bus the session bus of this process (and of the processes it starts),
// so the keychain finds it as it finds the user's in the program; items are counted through
// libsecret directly, so that
// "replaces" and "deletes" are checked in the store itself and not only through our own reads.
#include <quorvane/keychain/secret_service.hpp>

#include "../printers.hpp"
#include "quorvane/testing/peer_env.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

// Read by LeakSanitizer at start-up in the asan build. GIO (2.74) keeps 24 bytes per Secret Service
// proxy that it never frees, allocated inside the proxy's initialisation; one proxy lives per
// keychain session, so the program loses them once, but these tests open many. Only allocations
// made under g_initable_new are ignored; leaks of values, errors and attribute tables still fail.
// Matching needs whole stacks: GLib has no frame pointers, so the fast unwinder stops inside it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:g_initable_new_valist\n";
}
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

namespace quorvane::keychain {
namespace {

struct ServiceUnref {
    void operator()(SecretService* service) const { g_object_unref(service); }
};
using ServicePtr = std::unique_ptr<SecretService, ServiceUnref>;

// A Secret Service session of the test's own, apart from the keychain under test.
ServicePtr open_service() {
    GError* error = nullptr;
    ServicePtr service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    return service;
}

// Items carrying `service` and `key` in the store, whatever their schema when `schema` is empty.
std::size_t count_items(const ItemId& id, const std::string& schema) {
    auto service = open_service();
    if (!service) return 0;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(id.service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("key"), const_cast<char*>(id.key.c_str()));
    if (!schema.empty()) {
        g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>(schema.c_str()));
    }
    GError* error = nullptr;
    GList* found =
        secret_service_search_sync(service.get(), nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    const std::size_t count = g_list_length(found);
    g_list_free_full(found, g_object_unref);
    g_hash_table_unref(attributes);
    return count;
}

// Writes an item with our attributes under another schema, as another program could.
void put_foreign_item(const ItemId& id, const std::string& secret) {
    auto service = open_service();
    if (!service) return;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(id.service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("key"), const_cast<char*>(id.key.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>("org.example.Other"));
    SecretValue* value = secret_value_new(secret.c_str(), -1, "text/plain");
    GError* error = nullptr;
    const bool stored = secret_service_store_sync(service.get(), nullptr, attributes, "default", "foreign",
                                                  value, nullptr, &error) != FALSE;
    EXPECT_TRUE(stored) << (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
}

ItemId item_of_this_test() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return {"quorvane", std::string("quorvane/profile-peer/") + info->name() + "/credentials-v1"};
}

class GnomeKeyringPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!quorvane::testing::use_peer_session_bus("bus_address"))
            GTEST_SKIP() << "QUORVANE_PEER_GNOME_KEYRING is not set";
        id_ = item_of_this_test();
    }

    [[nodiscard]] std::size_t stored_items(const ItemId& id) const {
        return count_items(id, std::string(secret_schema_name));
    }

    ItemId id_;
};

// A session bus on which no Secret Service runs, as on a desktop without a keyring daemon.
class NoSecretServicePeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!quorvane::testing::use_peer_session_bus("empty_bus_address"))
            GTEST_SKIP() << "QUORVANE_PEER_GNOME_KEYRING is not set";
        id_ = item_of_this_test();
    }

    ItemId id_;
};

TEST_F(GnomeKeyringPeer, PutReplacesTheItem) {
    auto keychain = make_secret_service_keychain();
    ASSERT_EQ(testing::outcome(keychain->put(id_, "first secret")), "<ok>");
    ASSERT_EQ(testing::outcome(keychain->put(id_, "second secret")), "<ok>");
    EXPECT_EQ(testing::outcome(keychain->get(id_)), "second secret");
    EXPECT_EQ(stored_items(id_), 1u);
}

TEST_F(GnomeKeyringPeer, GetOfANeverWrittenItemIsAbsent) {
    auto keychain = make_secret_service_keychain();
    EXPECT_EQ(testing::outcome(keychain->get(id_)), "absent");
}

// The other half of "absent versus error": without a Secret Service, a get is an error, never an
// absent item that would look like a signed-out account. No call's error carries the secret.
TEST_F(NoSecretServicePeer, EveryCallFailsWithoutTheSecret) {
    const std::string secret = "Tr0ub4dor&3-never-in-errors";
    auto keychain = make_secret_service_keychain();
    const auto get = keychain->get(id_);
    const auto put = keychain->put(id_, secret);
    const auto remove = keychain->remove(id_);
    const struct {
        const char* name;
        std::optional<KeychainError> error;
        Operation operation;
    } cases[] = {
        {"get", get ? std::nullopt : std::optional(get.error()), Operation::get},
        {"put", put ? std::nullopt : std::optional(put.error()), Operation::put},
        {"remove", remove ? std::nullopt : std::optional(remove.error()), Operation::remove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.error.has_value());
        EXPECT_EQ(c.error->operation, c.operation);
        EXPECT_TRUE(c.error->message.starts_with("Could not open a Secret Service session: "))
            << c.error->message;
        EXPECT_EQ(c.error->message.find(secret), std::string::npos) << c.error->message;
    }
}

TEST_F(GnomeKeyringPeer, DeleteIsIdempotent) {
    auto keychain = make_secret_service_keychain();
    EXPECT_EQ(testing::outcome(keychain->remove(id_)), "<ok>");
    ASSERT_EQ(testing::outcome(keychain->put(id_, "to be deleted")), "<ok>");
    EXPECT_EQ(testing::outcome(keychain->remove(id_)), "<ok>");
    EXPECT_EQ(testing::outcome(keychain->remove(id_)), "<ok>");
    EXPECT_EQ(testing::outcome(keychain->get(id_)), "absent");
    EXPECT_EQ(stored_items(id_), 0u);
}

// Runs ChildReadsTheItem in a new process of this program (a new bus connection and session) and
// answers whether the item read there was `want`.
bool read_in_new_process(const ItemId& id, const std::string& want) {
    ::setenv("QUORVANE_KEYCHAIN_CHILD_KEY", id.key.c_str(), 1);
    ::setenv("QUORVANE_KEYCHAIN_CHILD_WANT", want.c_str(), 1);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=GnomeKeyringPeer.ChildReadsTheItem";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ);
    ::unsetenv("QUORVANE_KEYCHAIN_CHILD_KEY");
    ::unsetenv("QUORVANE_KEYCHAIN_CHILD_WANT");
    if (spawned != 0) return false;
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The child's half of ItemsSurviveANewProcess; on its own it has nothing to do.
TEST_F(GnomeKeyringPeer, ChildReadsTheItem) {
    const char* key = std::getenv("QUORVANE_KEYCHAIN_CHILD_KEY");
    const char* want = std::getenv("QUORVANE_KEYCHAIN_CHILD_WANT");
    if (key == nullptr || want == nullptr)
        GTEST_SKIP() << "runs only as the child of ItemsSurviveANewProcess";
    auto keychain = make_secret_service_keychain();
    EXPECT_EQ(testing::outcome(keychain->get({"quorvane", key})), want);
}

TEST_F(GnomeKeyringPeer, ItemsSurviveANewProcess) {
    {
        auto writer = make_secret_service_keychain();
        ASSERT_EQ(testing::outcome(writer->put(id_, "kept across processes")), "<ok>");
    }
    EXPECT_TRUE(read_in_new_process(id_, "kept across processes"));
    auto remover = make_secret_service_keychain();
    ASSERT_EQ(testing::outcome(remover->remove(id_)), "<ok>");
    EXPECT_TRUE(read_in_new_process(id_, "absent"));
}

TEST_F(GnomeKeyringPeer, ItemsSurviveANewSession) {
    {
        auto writer = make_secret_service_keychain();
        ASSERT_EQ(testing::outcome(writer->put(id_, "kept across sessions")), "<ok>");
    }
    auto reader = make_secret_service_keychain();
    EXPECT_EQ(testing::outcome(reader->get(id_)), "kept across sessions");
}

TEST_F(GnomeKeyringPeer, ItemsAreAddressedByServiceKeyAndSchema) {
    auto keychain = make_secret_service_keychain();
    const ItemId shared{"quorvane.icloud", id_.key};
    ASSERT_EQ(testing::outcome(keychain->put(id_, "local")), "<ok>");
    ASSERT_EQ(testing::outcome(keychain->put(shared, "shared")), "<ok>");
    EXPECT_EQ(testing::outcome(keychain->get(id_)), "local");
    EXPECT_EQ(testing::outcome(keychain->get(shared)), "shared");

    // Another program's item with the same attributes is neither read nor deleted.
    const ItemId other{"quorvane", id_.key + "-foreign"};
    put_foreign_item(other, "not ours");
    EXPECT_EQ(testing::outcome(keychain->get(other)), "absent");
    EXPECT_EQ(testing::outcome(keychain->remove(other)), "<ok>");
    EXPECT_EQ(count_items(other, ""), 1u);
}

TEST_F(GnomeKeyringPeer, PutIntoAMissingCollectionFailsWithoutTheSecret) {
    const std::string secret = "Tr0ub4dor&3-never-in-errors";
    auto keychain = make_secret_service_keychain({.collection_alias = "no-such-collection"});
    EXPECT_EQ(testing::outcome(keychain->put(id_, secret)),
              "put: Secret Service store failed: no collection is known as \"no-such-collection\"");
    EXPECT_EQ(stored_items(id_), 0u);
}

}  // namespace
}  // namespace quorvane::keychain
