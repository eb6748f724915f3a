// The cursor texts: written compact in member order, read back in any order or as an array, and
// refused for anything else.

#include "quorvane/graph/cursor.hpp"

#include "quorvane/graph/transport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvane::graph {
namespace {

contracts::LocalId id(std::int64_t value) {
    return *contracts::LocalId::from_row_id(value);
}

TEST(GraphCursor, WrittenCompactInMemberOrder) {
    EXPECT_EQ(write_cursor(Cursor{.account = id(7), .user = "U", .folder = "F", .url = "https://g/x?a=1"}),
              R"({"account":"7","user":"U","folder":"F","url":"https://g/x?a=1"})");
    EXPECT_EQ(write_cursor(CalendarCursor{.account = id(7),
                                          .user = "U",
                                          .calendar = "C",
                                          .ids = {"b", "a", "b"},
                                          .from = "2024-01-01T00:00:00Z",
                                          .to = "2024-02-01T00:00:00Z"}),
              R"({"account":"7","user":"U","calendar":"C","ids":["a","b"],)"
              R"("from":"2024-01-01T00:00:00Z","to":"2024-02-01T00:00:00Z"})");
    EXPECT_EQ(write_cursor(DeltaCursor{.account = id(1),
                                       .user = "U",
                                       .calendar = "C",
                                       .from = "f",
                                       .to = "t",
                                       .url = "l",
                                       .ids = {"z", "y"}}),
              R"({"account":"1","user":"U","calendar":"C","from":"f","to":"t","url":"l","ids":["y","z"]})");
}

TEST(GraphCursor, ReadingAcceptsOrderExtrasAndArrays) {
    const Cursor want{.account = id(7), .user = "U", .folder = "F", .url = "L"};
    const struct {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"as written", R"({"account":"7","user":"U","folder":"F","url":"L"})", true},
        {"other order, white space", " {\"url\":\"L\",\"folder\":\"F\",\"user\":\"U\",\"account\":\"7\"}\n",
         true},
        {"extra member", R"({"account":"7","user":"U","folder":"F","url":"L","x":[1]})", true},
        {"array", R"(["7","U","F","L"])", true},
        {"array of three", R"(["7","U","F"])", false},
        {"array of five", R"(["7","U","F","L","M"])", false},
        {"account a number", R"({"account":7,"user":"U","folder":"F","url":"L"})", false},
        {"account with a letter", R"({"account":"7a","user":"U","folder":"F","url":"L"})", false},
        {"account zero", R"({"account":"0","user":"U","folder":"F","url":"L"})", false},
        {"url missing", R"({"account":"7","user":"U","folder":"F"})", false},
        {"user twice", R"({"account":"7","user":"U","user":"U","folder":"F","url":"L"})", false},
        {"url not a string", R"({"account":"7","user":"U","folder":"F","url":null})", false},
        {"trailing text", R"({"account":"7","user":"U","folder":"F","url":"L"} x)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_cursor(c.text);
        if (c.accepted) {
            EXPECT_EQ(read, want);
        } else {
            EXPECT_EQ(read, std::unexpected(invalid()));
        }
    }
}

TEST(GraphCursor, SizesAreCheckedBeforeParsing) {
    const std::string prefix = R"({"account":"7","user":"U","folder":"F","url":")";
    const std::string suffix = R"("})";
    const std::string at_limit =
        prefix + std::string(max_cursor_bytes - prefix.size() - suffix.size(), 'x') + suffix;
    EXPECT_TRUE(read_cursor(at_limit));
    const std::string over =
        prefix + std::string(max_cursor_bytes + 1 - prefix.size() - suffix.size(), 'x') + suffix;
    EXPECT_EQ(read_cursor(over), std::unexpected(invalid()));

    const std::string calendar_prefix = R"({"account":"7","user":"U","calendar":"C","ids":[],"from":")";
    const std::string calendar =
        calendar_prefix + std::string(40001 - calendar_prefix.size() - 10, 'f') + R"(","to":""})";
    ASSERT_EQ(calendar.size(), 40001u);
    EXPECT_TRUE(read_calendar_cursor(calendar));
}

// An inventory cursor is a Cursor with the anchor beside it: every reader of a Cursor reads it, and
// it reads every Cursor, as one without an anchor.
TEST(GraphCursor, InventoryCursorKeepsItsAnchorBesideTheCursor) {
    const InventoryCursor anchored{
        .account = id(7), .user = "U", .folder = "F", .url = "L", .anchor = "m199"};
    const std::string text = write_cursor(anchored);
    EXPECT_EQ(text, R"({"account":"7","user":"U","folder":"F","url":"L","anchor":"m199"})");
    EXPECT_EQ(read_cursor(text), (Cursor{.account = id(7), .user = "U", .folder = "F", .url = "L"}));
    InventoryCursor plain = anchored;
    plain.anchor.reset();
    EXPECT_EQ(write_cursor(plain), R"({"account":"7","user":"U","folder":"F","url":"L"})");
    const struct {
        const char* name;
        std::string text;
        std::optional<InventoryCursor> want;
    } cases[] = {
        {"as written", text, anchored},
        {"other order", R"({"anchor":"m199","url":"L","folder":"F","user":"U","account":"7"})", anchored},
        {"without an anchor", R"({"account":"7","user":"U","folder":"F","url":"L"})", plain},
        {"anchor null", R"({"account":"7","user":"U","folder":"F","url":"L","anchor":null})", plain},
        {"array of four", R"(["7","U","F","L"])", plain},
        {"array of five", R"(["7","U","F","L","m199"])", std::nullopt},
        {"anchor a number", R"({"account":"7","user":"U","folder":"F","url":"L","anchor":199})",
         std::nullopt},
        {"anchor twice", R"({"account":"7","user":"U","folder":"F","url":"L","anchor":"a","anchor":"b"})",
         std::nullopt},
        {"url missing", R"({"account":"7","user":"U","folder":"F","anchor":"m199"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_inventory_cursor(c.text);
        if (c.want) {
            EXPECT_EQ(read, *c.want);
        } else {
            EXPECT_EQ(read, std::unexpected(invalid()));
        }
    }
    EXPECT_EQ(read_inventory_cursor(std::string(max_cursor_bytes + 1, ' ')), std::unexpected(invalid()));
}

TEST(GraphCursor, DeltaCursorThatDoesNotReadIsAConflict) {
    EXPECT_EQ(read_delta_cursor("{"), std::unexpected(ProviderError::conflict()));
    EXPECT_EQ(read_calendar_cursor("{"), std::unexpected(invalid()));
    EXPECT_EQ(read_delta_cursor(std::string(max_calendar_cursor_bytes + 1, ' ')), std::unexpected(invalid()));
    auto ids = read_delta_cursor(R"(["7","U","C","f","t","l",["b","a","b"]])");
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->ids, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quorvane::graph
