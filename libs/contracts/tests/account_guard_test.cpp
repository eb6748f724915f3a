/*
 * Checks that check_account refuses a reference belonging to another account, whether it comes
 * alone, in an optional, in a list or among several arguments. Each row wraps one call in a
 * function, so calls with different argument types share one table. The loop compares the outcome
 * as text, and a refusal also as an error value.
 */
#include "quorvane/contracts/account_guard.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::contracts::account_guard_test {
namespace {

// The result is dereferenced unchecked, so value must be a row id that from_row_id accepts; the
// test uses 3 and 4.
LocalId id(std::int64_t value) {
    return *LocalId::from_row_id(value);
}

RemoteRef ref(std::int64_t account, std::string remote_id) {
    return RemoteRef{
        .account_id = id(account), .remote_id = std::move(remote_id), .remote_rev = std::nullopt};
}

std::string outcome(const std::expected<void, ProviderError>& result) {
    return result ? "ok" : result.error().message();
}

TEST(CheckAccount, RefusesEveryReferenceOfAnotherAccount) {
    const LocalId own = id(3);
    // Server ids coincide across accounts of one server, so only the account decides.
    const RemoteRef mine = ref(3, "INBOX");
    // Same server id as mine but a different account: a check that compared remote ids would
    // accept it.
    const RemoteRef foreign = ref(4, "INBOX");
    const struct {
        const char* name;
        std::function<std::expected<void, ProviderError>()> check;
        std::string want;
    } cases[] = {
        {"own", [&] { return check_account(own, mine); }, "ok"},
        {"foreign_same_server_id", [&] { return check_account(own, foreign); }, "Permission denied"},
        {"absent_optional", [&] { return check_account(own, std::optional<RemoteRef>()); }, "ok"},
        {"own_optional", [&] { return check_account(own, std::optional<RemoteRef>(mine)); }, "ok"},
        {"foreign_optional", [&] { return check_account(own, std::optional<RemoteRef>(foreign)); },
         "Permission denied"},
        {"empty_list", [&] { return check_account(own, std::vector<RemoteRef>{}); }, "ok"},
        {"own_list",
         [&] {
             return check_account(own, std::vector<RemoteRef>{mine, ref(3, "Sent")});
         },
         "ok"},
        {"foreign_last_in_list",
         [&] {
             // The foreign reference stands last, so a check that stopped after the first own one
             // would fail this row.
             return check_account(own, std::vector<RemoteRef>{mine, ref(3, "Sent"), foreign});
         },
         "Permission denied"},
        {"all_arguments_own",
         [&] { return check_account(own, std::vector<RemoteRef>{mine}, mine, std::optional<RemoteRef>()); },
         "ok"},
        {"foreign_target_after_own_messages",
         [&] { return check_account(own, std::vector<RemoteRef>{mine}, foreign); }, "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.check();
        EXPECT_EQ(outcome(result), c.want);
        // outcome shows only the message; this compares the error value itself, so another case
        // with the same wording would not pass.
        if (!result) {
            EXPECT_EQ(result.error(), ProviderError::auth(AuthKind::PermissionDenied));
        }
    }
}

}  // namespace
}  // namespace quorvane::contracts::account_guard_test
