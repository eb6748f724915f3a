// The Secret Service keychain where no session bus can be reached; the calls against a running
// gnome-keyring are in peer/.
#include <quorvane/keychain/secret_service.hpp>

#include "printers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quorvane::keychain::secret_service_test {
namespace {

const ItemId item{"quorvane", "quorvane/profile-0/4/credentials-v1"};
constexpr const char* secret = "correct-horse-battery";

// Points the session bus nowhere before GIO first looks for it; no other test of this program
// reaches the bus.
class NoSessionBus : public ::testing::Test {
  protected:
    // Has to run before a keychain is made and used, and the final 1 makes setenv replace an
    // address inherited from the desktop session.
    void SetUp() override {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-test-bus", 1);
    }
};

TEST_F(NoSessionBus, EveryCallFails) {
    auto keychain = make_secret_service_keychain();
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; item and secret
        // are at namespace scope.
        std::expected<void, KeychainError> (*call)(Keychain&);
        Operation operation;
    } cases[] = {
        {"get_is_an_error_not_absent",
         [](Keychain& k) -> std::expected<void, KeychainError> {
             // get returns a different type from put and remove, so its value is dropped and only
             // the error kept. An absent item would become a success here and fail the
             // ASSERT_FALSE below.
             auto got = k.get(item);
             if (!got) return std::unexpected(got.error());
             return {};
         },
         Operation::get},
        {"put", [](Keychain& k) { return k.put(item, secret); }, Operation::put},
        {"remove", [](Keychain& k) { return k.remove(item); }, Operation::remove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.call(*keychain);
        // Must come before the error() calls, which are undefined on a result that holds a value.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().operation, c.operation);
        EXPECT_TRUE(result.error().message.starts_with("Could not open a Secret Service session: "))
            << result.error().message;
        EXPECT_EQ(result.error().message.find(secret), std::string::npos);
    }
}

// With no bus to reach, a keychain that connected first would answer with the session error.
// Getting the validation text instead shows that the input is checked earlier.
TEST_F(NoSessionBus, UnstorableInputIsRefusedBeforeConnecting) {
    auto keychain = make_secret_service_keychain();
    // The length 2 keeps the trailing NUL in the key; without it the key would be the valid "k".
    EXPECT_EQ(testing::outcome(keychain->put({"quorvane", std::string("k\0", 2)}, secret)),
              "put: Keychain attributes must be UTF-8 text without NUL characters");
    EXPECT_EQ(testing::outcome(keychain->put(item, "\xfe")), "put: Keychain secrets must be UTF-8 text");
    // \x80 is a continuation byte with no lead byte before it, so the service name is not UTF-8.
    EXPECT_EQ(testing::outcome(keychain->get({"\x80", "k"})),
              "get: Keychain attributes must be UTF-8 text without NUL characters");
}

}  // namespace
}  // namespace quorvane::keychain::secret_service_test
