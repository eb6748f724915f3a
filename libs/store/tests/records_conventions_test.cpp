/*
 * Fixes the JSON conventions that stored records share: IDs, references, digests, instants,
 * strings, numbers, maps, nesting limits, nullable columns and bare enum names. The tests read
 * small texts and compare the value or the complete error with its position, and check what
 * to_json writes. The refusal helper returns the error text, or "<read>" when the text was
 * accepted, so accepted and refused input can share one table. Reading is wider than writing:
 * leading zeros, time offsets and array forms are accepted, but written text has a single form.
 */
#include "quorvane/store/records/conventions.hpp"

#include "quorvane/contracts/folder.hpp"
#include "quorvane/contracts/identity.hpp"
#include "records_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::store::records {
namespace {

using contracts::Fingerprint;
using contracts::LocalId;
using contracts::RemoteRef;
using testing::at;
using testing::check_reads;
using testing::digest;
using testing::digest_text;
using testing::id;
using testing::ReadCase;

TEST(RecordConventions, LocalIdIsDecimalTextOfAPositiveRowId) {
    // The rows show three limits: the text must be digits only, it must fit in 64 unsigned bits,
    // and it must lie between 1 and 9223372036854775807. So 9223372036854775808 is still a number
    // but not a row ID, while 18446744073709551616 is already out of range. Errors about the
    // content point at the closing quote: `"+5"` has four characters, hence column 4.
    const ReadCase<LocalId> cases[] = {
        {"digit", R"("5")", id(5)},
        {"leading_zeros", R"("005")", id(5)},
        {"largest_row_id", R"("9223372036854775807")", id(9223372036854775807)},
        {"number_not_string", "5", std::nullopt,
         "invalid type: integer `5`, expected a string at line 1 column 1"},
        {"plus_sign", R"("+5")", std::nullopt, "ID must contain decimal digits at line 1 column 4"},
        {"minus_sign", R"("-5")", std::nullopt, "ID must contain decimal digits at line 1 column 4"},
        {"trailing_space", R"("1 ")", std::nullopt, "ID must contain decimal digits at line 1 column 4"},
        {"exponent", R"("1e3")", std::nullopt, "ID must contain decimal digits at line 1 column 5"},
        {"empty", R"("")", std::nullopt, "ID must contain decimal digits at line 1 column 2"},
        {"zero", R"("0")", std::nullopt, "ID must be a positive SQLite row ID at line 1 column 3"},
        {"zeros", R"("000")", std::nullopt, "ID must be a positive SQLite row ID at line 1 column 5"},
        {"above_i64", R"("9223372036854775808")", std::nullopt,
         "ID must be a positive SQLite row ID at line 1 column 21"},
        {"largest_u64", R"("18446744073709551615")", std::nullopt,
         "ID must be a positive SQLite row ID at line 1 column 22"},
        {"above_u64", R"("18446744073709551616")", std::nullopt, "ID out of range at line 1 column 22"},
    };
    check_reads(cases);
    EXPECT_EQ(to_json(id(42)), R"("42")");
}

TEST(RecordConventions, RemoteRefObjectAndArrayForms) {
    const RemoteRef bare{id(3), "x", std::nullopt};
    // Only `remote_rev` may be left out of the object, and with both required members absent the
    // first declared one is reported. The array form is stricter: `["3","x"]` is refused with
    // length 2, although the object with the same two values is read. A fourth array value is
    // reported where it starts, at column 15.
    const ReadCase<RemoteRef> cases[] = {
        {"any_order_without_revision", R"({"remote_id":"x","account_id":"3"})", bare},
        {"revision", R"({"account_id":"3","remote_id":"x","remote_rev":"r1"})", RemoteRef{id(3), "x", "r1"}},
        {"null_revision", R"({"account_id":"3","remote_id":"x","remote_rev":null})", bare},
        {"unknown_member_skipped", R"({"account_id":"3","note":[1,{"a":[]}],"remote_id":"x"})", bare},
        {"array", R"(["3","x",null])", bare},
        {"missing_remote_id", R"({"account_id":"3"})", std::nullopt,
         "missing field `remote_id` at line 1 column 18"},
        {"missing_both", R"({})", std::nullopt, "missing field `account_id` at line 1 column 2"},
        {"duplicate", R"({"account_id":"3","account_id":"4","remote_id":"x"})", std::nullopt,
         "duplicate field `account_id` at line 1 column 30"},
        {"short_array", R"(["3","x"])", std::nullopt,
         "invalid length 2, expected struct RemoteRef with 3 elements at line 1 column 9"},
        {"long_array", R"(["3","x",null,1])", std::nullopt, "trailing characters at line 1 column 15"},
        {"string", R"("x")", std::nullopt,
         "invalid type: string \"x\", expected struct RemoteRef at line 1 column 3"},
        {"account_as_number", R"({"account_id":3,"remote_id":"x"})", std::nullopt,
         "invalid type: integer `3`, expected a string at line 1 column 15"},
    };
    check_reads(cases);
    EXPECT_EQ(to_json(bare), R"({"account_id":"3","remote_id":"x","remote_rev":null})");
}

TEST(RecordConventions, DigestIsExactly32Bytes) {
    std::string thirty_one = digest_text();
    // Cutting from the last comma removes the final byte together with the closing bracket, so the
    // bracket has to be put back.
    thirty_one.erase(thirty_one.rfind(','));
    thirty_one += ']';
    std::string thirty_three = digest_text();
    // The closing bracket becomes a comma to make room for one more byte.
    thirty_three.back() = ',';
    thirty_three += "0]";
    std::string too_big = digest_text();
    // Index 1 is the first byte, right after the bracket. Replacing one character yields exactly
    // 256 only because that byte is written with a single digit; column 4 in the table rests on
    // this too.
    too_big.replace(1, 1, "256");
    const std::string text = digest_text();
    const std::string short_error = "invalid length 31, expected an array of length 32 at line 1 column " +
                                    std::to_string(thirty_one.size());
    // The old closing bracket stood at column size and is now a comma, so the extra byte sits one
    // column further on.
    const std::string long_error = "trailing characters at line 1 column " + std::to_string(text.size() + 1);
    const ReadCase<Fingerprint> cases[] = {
        {"thirty_two", text, digest()},
        {"thirty_one", thirty_one, std::nullopt, short_error},
        {"thirty_three", thirty_three, std::nullopt, long_error},
        {"byte_256", too_big, std::nullopt, "invalid value: integer `256`, expected u8 at line 1 column 4"},
        {"hex_text", R"("00ff")", std::nullopt,
         "invalid type: string \"00ff\", expected an array of length 32 at line 1 column 6"},
    };
    check_reads(cases);
    EXPECT_EQ(to_json(digest()), text);
}

TEST(RecordConventions, InstantsAreUtcWithTheShortestExactFraction) {
    // Fractions are written with 0, 3, 6 or 9 digits, the fewest that lose nothing: .005000
    // shrinks to .005, while .250 keeps its zero because digits go in groups of three. An offset
    // is applied on reading and not kept, so 10:00+02:00 comes back as 08:00Z.
    const struct {
        const char* name;
        std::string_view read;
        std::string_view written;
    } cases[] = {
        {"whole_second", R"("2024-05-01T08:00:00Z")", R"("2024-05-01T08:00:00Z")"},
        {"milliseconds", R"("2024-05-01T08:00:00.250Z")", R"("2024-05-01T08:00:00.250Z")"},
        {"five_milliseconds", R"("2024-05-01T08:00:00.005000Z")", R"("2024-05-01T08:00:00.005Z")"},
        {"microsecond", R"("2024-05-01T08:00:00.000001Z")", R"("2024-05-01T08:00:00.000001Z")"},
        {"nanosecond", R"("2024-05-01T08:00:00.000000001Z")", R"("2024-05-01T08:00:00.000000001Z")"},
        {"nine_digits", R"("2024-05-01T08:00:00.123456789Z")", R"("2024-05-01T08:00:00.123456789Z")"},
        {"offset_to_utc", R"("2024-05-01T10:00:00+02:00")", R"("2024-05-01T08:00:00Z")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = from_json<text::Instant>(c.read);
        ASSERT_TRUE(value) << value.error().message;
        EXPECT_EQ(to_json(*value), c.written);
    }
    EXPECT_EQ(
        testing::refusal<text::Instant>("5"),
        "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 1");
}

TEST(RecordConventions, StringsEscapeOnlyQuotesBackslashesAndControls) {
    const struct {
        const char* name;
        std::string value;
        std::string_view written;
    } cases[] = {
        {"tab_and_line_feed", "a\tb\nc", R"("a\tb\nc")"},
        {"short_escapes", "\b\f\r", R"("\b\f\r")"},
        {"other_controls_lower_hex", "\x1b\x1f", R"("\u001b\u001f")"},
        {"quote_and_backslash", "\"\\", R"("\"\\")"},
        {"solidus_del_and_utf8_raw", "/\x7f\xc3\xa9", "\"/\x7f\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_json(c.value), c.written);
        // Reading the written form back checks that escaping loses nothing.
        auto back = from_json<std::string>(c.written);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, c.value);
    }
}

TEST(RecordConventions, NumbersAndFlagsWithinTheirTypes) {
    // A whole number outside the type's range is an "invalid value", while a fraction, or a number
    // where a flag belongs, is an "invalid type". A refused scalar is placed at its last
    // character, as with 256 at column 3. A list given for a map is placed at column 0, before its
    // opening bracket is counted.
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"u8_max", testing::refusal<std::uint8_t>("255"), "<read>"},
        {"u8_above", testing::refusal<std::uint8_t>("256"),
         "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"u8_negative", testing::refusal<std::uint8_t>("-1"),
         "invalid value: integer `-1`, expected u8 at line 1 column 2"},
        {"u8_fraction", testing::refusal<std::uint8_t>("1.5"),
         "invalid type: floating point `1.5`, expected u8 at line 1 column 3"},
        {"u32_above", testing::refusal<std::uint32_t>("4294967296"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"i32_above", testing::refusal<std::int32_t>("2147483648"),
         "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        {"i64_negative", testing::refusal<std::int64_t>("-5"), "<read>"},
        {"flag_number", testing::refusal<bool>("0"),
         "invalid type: integer `0`, expected a boolean at line 1 column 1"},
        {"text_number", testing::refusal<std::string>("5"),
         "invalid type: integer `5`, expected a string at line 1 column 1"},
        {"list_null", testing::refusal<std::vector<std::string>>("null"),
         "invalid type: null, expected a sequence at line 1 column 4"},
        {"map_list", testing::refusal<std::map<std::string, std::string>>("[]"),
         "invalid type: sequence, expected a map at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.error);
    }
    EXPECT_EQ(to_json(std::int64_t{-5}), "-5");
    // An 8-bit value must come out as the digit 0, not as the character with that code.
    EXPECT_EQ(to_json(std::uint8_t{0}), "0");
}

TEST(RecordConventions, TextMapsAreWrittenInKeyOrder) {
    const std::map<std::string, std::string> endpoints{{"b", "y"}, {"a", "x"}};
    EXPECT_EQ(to_json(endpoints), R"({"a":"x","b":"y"})");
    EXPECT_EQ(to_json(std::map<std::string, std::string>{}), "{}");
    EXPECT_EQ(to_json(std::vector<std::string>{}), "[]");
    // A repeated key in a text map overwrites the earlier value, whereas a repeated member of a
    // record such as RemoteRef is refused.
    auto last_wins = from_json<std::map<std::string, std::string>>(R"({"a":"1","a":"2"})");
    ASSERT_TRUE(last_wins);
    EXPECT_EQ(last_wins->at("a"), "2");
}

TEST(RecordConventions, NestingAndTrailingText) {
    // The brackets always balance, so only the depth can decide whether the text is accepted.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    std::string deep_skipped = R"({"account_id":"3","remote_id":"x","skipped":)" + nested(200) + "}";
    const struct {
        const char* name;
        std::string actual;
        std::string want;
    } cases[] = {
        {"value_127_deep", testing::refusal<json::Value>(nested(127)), "<read>"},
        {"value_128_deep", testing::refusal<json::Value>(nested(128)),
         "recursion limit exceeded at line 1 column 128"},
        {"skipped_member_200_deep", testing::refusal<RemoteRef>(deep_skipped), "<read>"},
        {"trailing_white_space", testing::refusal<LocalId>("\"5\"  \r\n\t"), "<read>"},
        {"trailing_text", testing::refusal<LocalId>(R"("5" x)"), "trailing characters at line 1 column 5"},
        {"position_on_second_line", testing::refusal<LocalId>("\n \"0\""),
         "ID must be a positive SQLite row ID at line 2 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.want);
    }
}

TEST(RecordConventions, ColumnsValuesAndBareNames) {
    // The result has two layers: the outer one tells whether reading worked, the inner one whether
    // the column held anything. A null column is therefore a success without a value, distinct
    // from "[]", which is a success with an empty list. An empty object does not pass for an empty
    // list.
    auto null_column = from_json_column<std::vector<std::string>>(std::nullopt);
    ASSERT_TRUE(null_column);
    EXPECT_FALSE(null_column->has_value());
    auto empty = from_json_column<std::vector<std::string>>(std::string_view("[]"));
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_TRUE((*empty)->empty());
    auto bad = from_json_column<std::vector<std::string>>(std::string_view("{}"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid type: map, expected a sequence at line 1 column 0");

    // A generic value keeps its members in byte order, and errors read from it carry no position.
    const RemoteRef ref{id(3), "x", std::nullopt};
    // The two texts agree because account_id, remote_id and remote_rev are already declared in
    // byte order.
    EXPECT_EQ(json::to_text(to_json_value(ref)), to_json(ref));
    auto from_value = from_json_value<RemoteRef>(json::Value(json::Value::Object{{"account_id", "3"}}));
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error().message, "missing field `remote_id`");

    // Bare names are matched exactly, with no case folding and no unquoting, so quotes around
    // inbox become part of the refused name. These errors carry no line or column. The error
    // member is compared only in rows where want is empty.
    const struct {
        const char* name;
        std::string_view text;
        std::optional<contracts::FolderRole> want;
        std::string_view error;
    } roles[] = {
        {"first", "inbox", contracts::FolderRole::Inbox, ""},
        {"last", "important", contracts::FolderRole::Important, ""},
        {"capitalised", "Inbox", std::nullopt,
         "unknown variant `Inbox`, expected one of `inbox`, `drafts`, `sent`, `junk`, `trash`, `archive`, "
         "`outbox`, `all`, `flagged`, `important`"},
        {"quoted", "\"inbox\"", std::nullopt,
         "unknown variant `\"inbox\"`, expected one of `inbox`, `drafts`, `sent`, `junk`, `trash`, "
         "`archive`, "
         "`outbox`, `all`, `flagged`, `important`"},
    };
    for (const auto& c : roles) {
        SCOPED_TRACE(c.name);
        auto role = enum_from_bare_name<contracts::FolderRole>(c.text);
        if (c.want) {
            ASSERT_TRUE(role);
            EXPECT_EQ(*role, *c.want);
        } else {
            ASSERT_FALSE(role);
            EXPECT_EQ(role.error().message, c.error);
        }
    }
}

}  // namespace
}  // namespace quorvane::store::records
