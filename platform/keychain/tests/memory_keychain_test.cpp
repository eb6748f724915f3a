/*
 * Feeds short scripts of get, put and remove steps to a MemoryKeychain and compares each answer
 * with an exact text. A script row becomes a list of Step values, run carries one out and turns
 * its result into text, and the loop compares that with the step's want. Later steps in a row see
 * what earlier ones stored, so the order inside a row matters. A separate test checks the listing
 * of stored ids.
 */
#include <quorvane/keychain/memory_keychain.hpp>

#include "printers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::keychain {
namespace {

const ItemId alpha{"quorvane", "quorvane/profile-0/1/credentials-v1"};
const ItemId beta{"quorvane", "quorvane/profile-0/2/credentials-v1"};
// Has the same key as alpha under another service, so a store that looked items up by key alone
// would mix the two.
const ItemId alpha_elsewhere{"quorvane.icloud", "quorvane/profile-0/1/credentials-v1"};

// One call and what it must answer: "absent", the secret read, "<ok>" or the exact error text.
struct Step {
    Operation operation;
    ItemId id;
    std::string secret;  // written by put
    std::string want;
};

// Uses secret only for put, so the get and remove rows leave it empty.
std::string run(Keychain& keychain, const Step& step) {
    switch (step.operation) {
        case Operation::get:
            return testing::outcome(keychain.get(step.id));
        case Operation::put:
            return testing::outcome(keychain.put(step.id, step.secret));
        case Operation::remove:
            return testing::outcome(keychain.remove(step.id));
    }
    // Reached only if operation holds none of the three enumerators. The text matches no want in
    // the table, so such a step would fail its comparison.
    return "unreachable";
}

TEST(MemoryKeychain, BehavesAsTheSecretService) {
    const struct {
        const char* name;
        // The rows with a NUL pass the length 3 to std::string, because a plain literal would end
        // at the NUL and give the valid key "a". The byte \xff never occurs in UTF-8, and \xc3 at
        // the end of "pass\xc3" opens a two-byte sequence that is never completed. The get after
        // that refused put answers "absent", which shows that nothing was stored.
        std::vector<Step> steps;
    } cases[] = {
        {"never_written_is_absent", {{Operation::get, alpha, "", "absent"}}},
        {"put_then_get", {{Operation::put, alpha, "s3cret", "<ok>"}, {Operation::get, alpha, "", "s3cret"}}},
        {"put_replaces",
         {{Operation::put, alpha, "old", "<ok>"},
          {Operation::put, alpha, "new", "<ok>"},
          {Operation::get, alpha, "", "new"}}},
        {"empty_secret_is_kept", {{Operation::put, alpha, "", "<ok>"}, {Operation::get, alpha, "", ""}}},
        {"remove_never_written", {{Operation::remove, alpha, "", "<ok>"}}},
        {"remove_twice",
         {{Operation::put, alpha, "s3cret", "<ok>"},
          {Operation::remove, alpha, "", "<ok>"},
          {Operation::remove, alpha, "", "<ok>"},
          {Operation::get, alpha, "", "absent"}}},
        {"keys_are_independent",
         {{Operation::put, alpha, "one", "<ok>"},
          {Operation::put, beta, "two", "<ok>"},
          {Operation::remove, beta, "", "<ok>"},
          {Operation::get, alpha, "", "one"}}},
        {"services_are_independent",
         {{Operation::put, alpha, "local", "<ok>"},
          {Operation::put, alpha_elsewhere, "shared", "<ok>"},
          {Operation::get, alpha, "", "local"},
          {Operation::get, alpha_elsewhere, "", "shared"}}},
        {"nul_in_key",
         {{Operation::put,
           {"quorvane", std::string("a\0b", 3)},
           "s",
           "put: Keychain attributes must be UTF-8 text without NUL characters"},
          {Operation::get,
           {"quorvane", std::string("a\0b", 3)},
           "",
           "get: Keychain attributes must be UTF-8 text without NUL characters"},
          {Operation::remove,
           {"quorvane", std::string("a\0b", 3)},
           "",
           "remove: Keychain attributes must be UTF-8 text without NUL characters"}}},
        {"service_not_utf8",
         {{Operation::put,
           {"quor\xffvane", "k"},
           "s",
           "put: Keychain attributes must be UTF-8 text without NUL characters"}}},
        {"secret_not_utf8",
         {{Operation::put, alpha, "pass\xc3", "put: Keychain secrets must be UTF-8 text"},
          {Operation::get, alpha, "", "absent"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each row, as several rows begin by relying on alpha not being there.
        MemoryKeychain keychain;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(run(keychain, c.steps[i]), c.steps[i].want) << "step " << i;
        }
    }
}

TEST(MemoryKeychain, ListsTheIdsOfStoredItems) {
    MemoryKeychain keychain;
    ASSERT_TRUE(keychain.put(beta, "two"));
    ASSERT_TRUE(keychain.put(alpha_elsewhere, "shared"));
    ASSERT_TRUE(keychain.put(alpha, "one"));
    ASSERT_TRUE(keychain.put(alpha, "again"));
    ASSERT_TRUE(keychain.remove(beta));
    // The comparison depends on order. The puts came as beta, alpha_elsewhere, alpha, but alpha is
    // expected first, so the list does not follow insertion; "quorvane" sorts before
    // "quorvane.icloud". The second put of alpha adds no second entry, and the removed beta is
    // gone.
    EXPECT_EQ(keychain.items(), (std::vector<ItemId>{alpha, alpha_elsewhere}));
}

}  // namespace
}  // namespace quorvane::keychain
