/*
 * Checks that settings rows can be removed, written and read back as JSON text. The removal test
 * goes through the store and watches its change feed, while the put and read test works on one
 * write connection taken from the store.
 */
#include <quorvane/store/settings.hpp>

#include <gtest/gtest.h>

#include "statements_fixture.hpp"

namespace quorvane::store::records {
namespace {

using store::testing::ProfileStore;

TEST(Settings, RemoveDeletesOneKeyQuietlyAndTwiceIsFine) {
    ProfileStore profile;
    profile.exec("INSERT INTO settings(key,value_json) VALUES('a.one','1'),('a.two','2')");
    // Subscribing after the seed insert leaves only the removals to be observed, and neither the
    // real one nor the repeat may publish a change.
    auto changes = profile.store().subscribe_changes();
    for (const char* attempt : {"first", "second"}) {
        SCOPED_TRACE(attempt);
        EXPECT_TRUE(remove_setting(profile.store(), "a.one"));
        EXPECT_EQ(profile.rows("SELECT key FROM settings WHERE key LIKE 'a.%'"), "a.two");
    }
    EXPECT_TRUE(store::testing::drain(changes).empty());
}

TEST(Settings, PutReplacesAndReadAnswersNoneWithoutRow) {
    ProfileStore profile;
    auto connection = profile.store().write_connection();
    ASSERT_TRUE(connection);
    const struct {
        const char* name;
        const char* value;  // nullptr: read only
        std::optional<std::string> want;
    } steps[] = {
        {"missing", nullptr, std::nullopt},
        {"written", R"({"x":1})", R"({"x":1})"},
        {"replaced", "[true]", "[true]"},
    };
    // The steps share key "k" and must stay in order: the first needs the row absent, the third
    // needs the second's value to overwrite.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.value) {
            ASSERT_TRUE(put_setting(**connection, "k", step.value));
        }
        // Two layers are checked: a missing row is still a successful read, whose inner optional
        // is empty.
        auto read = setting_json(**connection, "k");
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, step.want);
    }
}

}  // namespace
}  // namespace quorvane::store::records
