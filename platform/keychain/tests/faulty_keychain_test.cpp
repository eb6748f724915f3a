/*
 * Drives a FaultyKeychain wrapped around a MemoryKeychain and checks which calls fail, what the
 * error says and what reaches the store behind it. Calls are marked for failure by operation and
 * number, then gets, puts and removes run in a fixed order and their results are compared as text
 * through testing::outcome. The table test keeps its own pointer to the inner keychain, so it can
 * look at the stored items without passing through the wrapper. The last two tests pin down the
 * call counters that the marks are matched against.
 */
#include <quorvane/keychain/faulty_keychain.hpp>

#include <quorvane/keychain/memory_keychain.hpp>

#include "printers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::keychain {
namespace {

const ItemId item{"quorvane", "quorvane/profile-0/7/credentials-v1"};

TEST(FaultyKeychain, FailsExactlyTheMarkedCalls) {
    struct Call {
        Operation operation;
        std::string want;
    };
    const struct {
        const char* name;
        // Call numbers start at 1 and run separately for each operation. In
        // second_put_fails_after_a_get the sequence is put, get, put, put, and the mark {put, 2}
        // hits the third call overall, because the get between them does not advance the put
        // count.
        std::vector<std::pair<Operation, std::size_t>> marked;
        std::vector<Call> calls;
        std::vector<ItemId> items_after;  // what reached the inner keychain
    } cases[] = {
        {"nothing_marked",
         {},
         {{Operation::put, "<ok>"}, {Operation::get, "s3cret"}, {Operation::remove, "<ok>"}},
         {}},
        {"first_put_never_reaches_the_store",
         {{Operation::put, 1}},
         {{Operation::put, "put: Injected failure of put call 1"}, {Operation::get, "absent"}},
         {}},
        {"second_put_fails_after_a_get",
         {{Operation::put, 2}},
         {{Operation::put, "<ok>"},
          {Operation::get, "s3cret"},
          {Operation::put, "put: Injected failure of put call 2"},
          {Operation::put, "<ok>"}},
         {item}},
        {"failed_remove_keeps_the_item",
         {{Operation::remove, 1}},
         {{Operation::put, "<ok>"},
          {Operation::remove, "remove: Injected failure of remove call 1"},
          {Operation::get, "s3cret"},
          {Operation::remove, "<ok>"}},
         {}},
        {"get_fails_instead_of_absent",
         {{Operation::get, 1}},
         {{Operation::get, "get: Injected failure of get call 1"}, {Operation::get, "absent"}},
         {}},
        {"two_marks_of_one_kind",
         {{Operation::get, 1}, {Operation::get, 3}},
         {{Operation::get, "get: Injected failure of get call 1"},
          {Operation::get, "absent"},
          {Operation::get, "get: Injected failure of get call 3"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each row, since both the stored items and the call counts would otherwise
        // carry over into the next row's numbering.
        auto inner = std::make_shared<MemoryKeychain>();
        FaultyKeychain keychain(inner);
        for (const auto& [operation, nth] : c.marked)
            keychain.fail_call(operation, nth);
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            std::string got;
            switch (c.calls[i].operation) {
                case Operation::get:
                    got = testing::outcome(keychain.get(item));
                    break;
                case Operation::put:
                    got = testing::outcome(keychain.put(item, "s3cret"));
                    break;
                case Operation::remove:
                    got = testing::outcome(keychain.remove(item));
                    break;
            }
            EXPECT_EQ(got, c.calls[i].want) << "call " << i;
        }
        // Read from the inner keychain after the last call, so a put that reported failure but
        // still wrote would show up here.
        EXPECT_EQ(inner->items(), c.items_after);
    }
}

TEST(FaultyKeychain, CountsCallsPerOperationIncludingFailedOnes) {
    FaultyKeychain keychain(std::make_shared<MemoryKeychain>());
    keychain.fail_call(Operation::put, 1);
    // The marked put fails yet still uses up number 1, so the next put is number 2 and succeeds.
    // That is why the count below is 2 and not 1.
    EXPECT_FALSE(keychain.put(item, "a"));
    EXPECT_TRUE(keychain.put(item, "b"));
    EXPECT_TRUE(keychain.get(item));
    EXPECT_EQ(keychain.calls(Operation::put), 2u);
    EXPECT_EQ(keychain.calls(Operation::get), 1u);
    EXPECT_EQ(keychain.calls(Operation::remove), 0u);
}

// The first put has already taken number 1 when the mark for 1 is set. The next put is number 2,
// so the mark never matches it.
TEST(FaultyKeychain, MarkingAPastCallHasNoEffect) {
    FaultyKeychain keychain(std::make_shared<MemoryKeychain>());
    EXPECT_TRUE(keychain.put(item, "a"));
    keychain.fail_call(Operation::put, 1);
    EXPECT_EQ(testing::outcome(keychain.put(item, "b")), "<ok>");
}

}  // namespace
}  // namespace quorvane::keychain
