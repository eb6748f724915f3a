#include "quorvane/contracts/identity.hpp"

#include <gtest/gtest.h>

#include "quorvane/json/json.hpp"

namespace quorvane::contracts {
namespace {

TEST(LocalId, ParseTexts) {
    const struct {
        const char* name;
        std::string_view text;
        std::optional<std::int64_t> want;  // nullopt: refused with `error`
        LocalIdError error = LocalIdError::not_digits;
    } cases[] = {
        {"empty", "", std::nullopt, LocalIdError::not_digits},
        {"plus", "+5", std::nullopt, LocalIdError::not_digits},
        {"minus", "-5", std::nullopt, LocalIdError::not_digits},
        {"spaces", " 5 ", std::nullopt, LocalIdError::not_digits},
        {"letter", "5a", std::nullopt, LocalIdError::not_digits},
        {"hex_prefix", "0x10", std::nullopt, LocalIdError::not_digits},
        {"non_ascii_digit", "\xd9\xa1", std::nullopt, LocalIdError::not_digits},
        {"zero", "0", std::nullopt, LocalIdError::not_positive},
        {"zeros", "000", std::nullopt, LocalIdError::not_positive},
        {"leading_zeros", "007", 7},
        {"one", "1", 1},
        {"max", "9223372036854775807", INT64_MAX},
        {"max_plus_one", "9223372036854775808", std::nullopt, LocalIdError::not_positive},
        {"u64_max", "18446744073709551615", std::nullopt, LocalIdError::not_positive},
        {"u64_overflow", "18446744073709551616", std::nullopt, LocalIdError::out_of_range},
        {"long_run", "123456789012345678901234567890", std::nullopt, LocalIdError::out_of_range},
        {"long_run_of_zeros_then_one", "000000000000000000000000000001", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = LocalId::parse(c.text);
        if (c.want) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->value(), *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(LocalId, ErrorTexts) {
    EXPECT_EQ(message(LocalIdError::not_digits), "ID must contain decimal digits");
    EXPECT_EQ(message(LocalIdError::out_of_range), "ID out of range");
    EXPECT_EQ(message(LocalIdError::not_positive), "ID must be a positive SQLite row ID");
}

TEST(LocalId, DisplayIsTheDecimalValueAndHonoursWidth) {
    const LocalId id = *LocalId::parse("007");
    EXPECT_EQ(id.to_string(), "7");
    EXPECT_EQ(fmt::format("{}", id), "7");
    EXPECT_EQ(fmt::format("[{:>4}]", id), "[   7]");
    EXPECT_EQ(fmt::format("[{:<4}]", id), "[7   ]");
    EXPECT_FALSE(LocalId::from_row_id(0));
    EXPECT_FALSE(LocalId::from_row_id(-3));
    EXPECT_EQ(LocalId::from_row_id(42)->value(), 42);
    EXPECT_LT(*LocalId::from_row_id(2), *LocalId::from_row_id(10));
}

TEST(Fingerprint, Sha256AndHex) {
    const struct {
        const char* name;
        std::string_view content;
        std::string_view hex;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // This digest's first byte is below 16: its leading zero must be kept.
        {"leading_zero_byte", "39", "0b918943df0962bc7a1824c0555a389347b4febdc7cf9d1254406d80ce44e3f9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fingerprint f = Fingerprint::sha256(c.content);
        EXPECT_EQ(f.hex(), c.hex);
        EXPECT_EQ(f.hex().size(), 64u);
    }
    Fingerprint low{};
    low.bytes[0] = 0x0a;
    EXPECT_EQ(low.hex().substr(0, 4), "0a00");
}

// Outcome of a read as one comparable text: the written form of the value, or "error: <message>".
template <class T>
std::string outcome(const std::expected<T, json::Error>& r) {
    return r ? json::to_text(*r) : "error: " + r.error().message;
}

TEST(LocalId, Json) {
    const struct {
        const char* name;
        std::string_view text;
        std::string want;
    } cases[] = {
        {"string", R"("42")", R"("42")"},
        {"leading_zeros", R"("007")", R"("7")"},
        {"number", "42", "error: invalid type: integer `42`, expected a string at line 1 column 2"},
        {"null", "null", "error: invalid type: null, expected a string at line 1 column 4"},
        {"not_digits", R"("-1")", "error: ID must contain decimal digits at line 1 column 4"},
        {"zero", R"("0")", "error: ID must be a positive SQLite row ID at line 1 column 3"},
        {"too_long", R"("99999999999999999999")", "error: ID out of range at line 1 column 22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(json::from_text<LocalId>(c.text)), c.want);
    }
    // Read from an already parsed value, the message carries no position.
    EXPECT_EQ(outcome(json::from_value<LocalId>(json::Value(std::int64_t{42}))),
              "error: invalid type: integer `42`, expected a string");
    EXPECT_EQ(outcome(json::from_value<LocalId>(json::Value("0"))),
              "error: ID must be a positive SQLite row ID");
}

TEST(RemoteRef, Json) {
    const struct {
        const char* name;
        std::string_view text;
        std::string want;
    } cases[] = {
        {"object", R"({"account_id":"3","remote_id":"INBOX/7","remote_rev":"e1"})",
         R"({"account_id":"3","remote_id":"INBOX/7","remote_rev":"e1"})"},
        {"keys_in_any_order_and_unknown_ignored", R"({"x":[1,{}],"remote_id":"a","account_id":"3"})",
         R"({"account_id":"3","remote_id":"a","remote_rev":null})"},
        {"missing_rev_written_as_null", R"({"account_id":"3","remote_id":"a"})",
         R"({"account_id":"3","remote_id":"a","remote_rev":null})"},
        {"array_form", R"(["3","a",null])", R"({"account_id":"3","remote_id":"a","remote_rev":null})"},
        {"array_form_with_rev", R"(["3","a","r"])", R"({"account_id":"3","remote_id":"a","remote_rev":"r"})"},
        {"array_too_short", R"(["3","a"])",
         "error: invalid length 2, expected struct RemoteRef with 3 elements at line 1 column 9"},
        {"array_too_long", R"(["3","a",null,1])", "error: trailing characters at line 1 column 15"},
        {"missing_account", R"({"remote_id":"a"})", "error: missing field `account_id` at line 1 column 17"},
        {"missing_remote_id", R"({"account_id":"1"})",
         "error: missing field `remote_id` at line 1 column 18"},
        {"duplicate", R"({"account_id":"1","remote_id":"a","account_id":"2"})",
         "error: duplicate field `account_id` at line 1 column 46"},
        {"account_as_number", R"({"account_id":1,"remote_id":"a"})",
         "error: invalid type: integer `1`, expected a string at line 1 column 15"},
        {"not_a_record", R"("a")",
         "error: invalid type: string \"a\", expected struct RemoteRef at line 1 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(json::from_text<RemoteRef>(c.text)), c.want);
    }
}

TEST(Fingerprint, Json) {
    const Fingerprint abc = Fingerprint::sha256("abc");
    const std::string abc_text = json::to_text(abc);
    EXPECT_EQ(abc_text.substr(0, 16), "[186,120,22,191,");
    EXPECT_EQ(outcome(json::from_text<Fingerprint>(abc_text)), abc_text);

    auto array_of = [](int count, int value) {
        json::Value::Array elements(static_cast<std::size_t>(count), json::Value(value));
        return json::Value(std::move(elements));
    };
    const struct {
        const char* name;
        json::Value value;
        std::string want;
    } cases[] = {
        {"thirty_one", array_of(31, 1), "error: invalid length 31, expected an array of length 32"},
        {"thirty_three", array_of(33, 1), "error: invalid length 33, expected fewer elements in array"},
        {"byte_256", array_of(32, 256), "error: invalid value: integer `256`, expected u8"},
        {"byte_minus_one", array_of(32, -1), "error: invalid value: integer `-1`, expected u8"},
        {"hex_text", json::Value(abc.hex()),
         "error: invalid type: string \"" + abc.hex() + "\", expected an array of length 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(json::from_value<Fingerprint>(c.value)), c.want);
    }
    EXPECT_EQ(outcome(json::from_text<Fingerprint>(
                  "[" + std::string(abc_text.substr(1, abc_text.size() - 2)) + ",7]")),
              "error: trailing characters at line 1 column " + std::to_string(abc_text.size() + 1));
}

}  // namespace
}  // namespace quorvane::contracts
