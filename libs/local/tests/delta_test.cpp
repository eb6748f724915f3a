#include "quorvane/local/delta.hpp"

#include "local_fixture.hpp"

#include <quorvane/json/json.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace quorvane::local {
namespace {

using testing::LocalFolders;

std::vector<DeltaItem> items(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    std::vector<DeltaItem> out;
    for (const auto& [key, json] : pairs)
        out.push_back(DeltaItem{.key = key, .json = json});
    return out;
}

class Tokens : public LocalFolders {
  protected:
    std::vector<std::string> history(std::string_view prefix) const {
        const auto text = rows(fmt::format("SELECT value_json FROM settings WHERE key='{}:history'", prefix));
        auto read = json::from_text<std::vector<std::string>>(text);
        EXPECT_TRUE(read) << text;
        return read.value_or(std::vector<std::string>{});
    }
    std::string count(std::string_view prefix) const {
        return rows(fmt::format("SELECT count(*) FROM settings WHERE key LIKE '{}:%'", prefix));
    }
};

TEST_F(Tokens, ADeltaNamesAddedChangedAndRemovedKeysSinceTheToken) {
    auto first = delta(*store_, "p", items({{"b", "1"}, {"a", "1"}, {"c", "1"}}), std::nullopt);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->added, (std::vector<std::size_t>{0, 1, 2}));
    // The snapshot orders its keys, so the token does not depend on the listing order.
    auto reordered = delta(*store_, "q", items({{"a", "1"}, {"c", "1"}, {"b", "1"}}), std::nullopt);
    ASSERT_TRUE(reordered);
    EXPECT_EQ(reordered->token, first->token);
    EXPECT_EQ(rows("SELECT value_json FROM settings WHERE key='p:" + first->token + "'"),
              fmt::format("{{\"a\":\"{0}\",\"b\":\"{0}\",\"c\":\"{0}\"}}",
                          contracts::Fingerprint::sha256("1").hex()));

    auto second = delta(*store_, "p", items({{"d", "1"}, {"c", "2"}, {"a", "1"}}), first->token);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, (Delta{.added = {0}, .changed = {1}, .removed = {"b"}, .token = second->token}));
    EXPECT_EQ(history("p"), (std::vector{first->token, second->token}));
}

TEST_F(Tokens, AnUnknownTokenIsAConflictAndWritesNothing) {
    auto first = delta(*store_, "p", items({{"a", "1"}}), std::nullopt);
    ASSERT_TRUE(first);
    const auto before = rows("SELECT key,value_json FROM settings ORDER BY key");
    const std::string made_up(64, 'a');
    for (const auto& [prefix, token] : {std::pair{"p", made_up}, std::pair{"other", first->token}}) {
        SCOPED_TRACE(prefix);
        auto refused = delta(*store_, prefix, items({{"a", "2"}}), token);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Item changed or conflicts with existing data");
    }
    EXPECT_EQ(rows("SELECT key,value_json FROM settings ORDER BY key"), before);
}

TEST_F(Tokens, AStoredSnapshotThatDoesNotReadIsAStorageFailure) {
    auto first = delta(*store_, "p", items({{"a", "1"}}), std::nullopt);
    ASSERT_TRUE(first);
    {
        auto connection = store_->write_connection();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(
            (*connection)
                ->execute_batch("UPDATE settings SET value_json='[1]' WHERE key='p:" + first->token + "'"));
    }
    auto broken = delta(*store_, "p", items({{"a", "1"}}), first->token);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "Invalid data or provider response: Local storage operation failed");
}

// A caller whose collection changes at every call (a sliding window) never leaves more than the
// snapshots of the two newest tokens and the history behind.
TEST_F(Tokens, AThousandChangingSynchronisationsLeaveThreeRows) {
    std::optional<std::string> token;
    for (int i = 0; i < 1000; ++i) {
        const auto key = std::to_string(i);
        auto next = delta(*store_, "local-cal-7", {DeltaItem{.key = key, .json = "{}"}}, token);
        ASSERT_TRUE(next) << i << ": " << next.error().message();
        if (token) {
            EXPECT_EQ(next->removed, std::vector{std::to_string(i - 1)});
        }
        token = next->token;
    }
    EXPECT_EQ(count("local-cal-7"), "3");
    EXPECT_EQ(rows("SELECT count(*) FROM settings WHERE key LIKE 'local-%'"), "3");
}

// Two synchronisations of one collection at once each add their token to the history: neither writes
// back a history read before the other's step.
TEST_F(Tokens, TwoSynchronisationsAtOnceLoseNoHistoryEntry) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::expected<Delta, contracts::ProviderError> left =
            std::unexpected(contracts::ProviderError::conflict());
        std::expected<Delta, contracts::ProviderError> right = left;
        const auto a = std::to_string(2 * round);
        const auto b = std::to_string(2 * round + 1);
        std::thread one(
            [&] { left = delta(*store_, "local-ab-3", {DeltaItem{.key = a, .json = "1"}}, std::nullopt); });
        std::thread two(
            [&] { right = delta(*store_, "local-ab-3", {DeltaItem{.key = b, .json = "1"}}, std::nullopt); });
        one.join();
        two.join();
        ASSERT_TRUE(left && right);
        auto kept = history("local-ab-3");
        std::ranges::sort(kept);
        std::vector<std::string> both{left->token, right->token};
        std::ranges::sort(both);
        EXPECT_EQ(kept, both);
        EXPECT_EQ(count("local-ab-3"), "3");
        // Both tokens can be presented.
        EXPECT_TRUE(delta(*store_, "local-ab-3", {DeltaItem{.key = a, .json = "1"}}, right->token));
        EXPECT_TRUE(delta(*store_, "local-ab-3", {DeltaItem{.key = a, .json = "1"}}, left->token));
    }
}

}  // namespace
}  // namespace quorvane::local
