/*
 * Pins down how enums and variants map to JSON, and the exact error texts when the JSON does not
 * fit. Sample types come first, then the codecs for them, then table tests that run inputs through
 * those codecs. A row checked with rewritten expects either the normal form of its input or the
 * error in angle brackets. The outcome helpers give just the result; value_outcome works from a
 * parsed value, so its messages carry no line or column. Types, codecs and tests must keep this
 * order, since a specialization has to be declared before a use would instantiate the primary
 * template.
 */
#include "quorvane/json/variant.hpp"

#include "outcome.hpp"
#include "quorvane/json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace sample {

// The enumerators' spelling plays no part in the JSON: the codec tables below name each value, so
// Importance::low travels as "Low".
enum class Importance { low, normal, high };
enum class Transparency { free, busy };
enum class IndexState { none, indexed, stale };

// A variant tells its alternatives apart by type, so each state needs its own type even when it
// carries no data.
struct Connected {};
struct Offline {};
struct AuthRequired {};
struct Failed {
    std::string detail;
};
using AccountStatus = std::variant<Connected, Offline, AuthRequired, Failed>;

struct AllDays {};
struct Days {
    // The 16-bit width sets the accepted range: 65535 is the largest count, so AllOrDays expects
    // 70000 to be refused rather than wrapped to 4464.
    std::uint16_t count = 0;
};
using SyncWindow = std::variant<AllDays, Days>;

struct NoCredentials {};
struct Password {
    std::string username;
    std::string password;
};
using Credentials = std::variant<NoCredentials, Password, std::string>;

}  // namespace sample

// The order of the rows shows in error texts: an unknown name is answered with Low, Normal, High
// in this order, so moving a row breaks the expected messages.
template <>
struct quorvane::json::Codec<sample::Importance> : EnumCodec<sample::Importance> {
    static constexpr EnumCase<sample::Importance> cases[] = {{sample::Importance::low, "Low"},
                                                             {sample::Importance::normal, "Normal"},
                                                             {sample::Importance::high, "High"}};
};

template <>
struct quorvane::json::Codec<sample::Transparency> : EnumCodec<sample::Transparency> {
    static constexpr EnumCase<sample::Transparency> cases[] = {{sample::Transparency::free, "Free"},
                                                               {sample::Transparency::busy, "Busy"}};
};

// Written and read in lower case: the table holds the lower-case names.
template <>
struct quorvane::json::Codec<sample::IndexState> : EnumCodec<sample::IndexState> {
    static constexpr EnumCase<sample::IndexState> cases[] = {{sample::IndexState::none, "none"},
                                                             {sample::IndexState::indexed, "indexed"},
                                                             {sample::IndexState::stale, "stale"}};
};

// A unit case is written as a bare string. The newtype case takes a pointer to the one member that
// is the payload, so Failed{"boom"} becomes {"Error":"boom"}, and neither the type's name nor the
// member's appears in the JSON.
template <>
struct quorvane::json::Codec<sample::AccountStatus> : VariantCodec<sample::AccountStatus> {
    static constexpr auto cases = std::tuple{
        unit_case<sample::Connected>("Connected"), unit_case<sample::Offline>("Offline"),
        unit_case<sample::AuthRequired>("AuthRequired"), newtype_case("Error", &sample::Failed::detail)};
};

template <>
struct quorvane::json::Codec<sample::SyncWindow> : VariantCodec<sample::SyncWindow> {
    static constexpr auto cases =
        std::tuple{unit_case<sample::AllDays>("All"), newtype_case("Days", &sample::Days::count)};
};

// Stands before the Credentials codec, whose struct case reads and writes a Password through these
// fields. Their order is the order of the output and also the order in which an array payload is
// matched. Marking the password secret keeps its value out of error texts but does not stop it
// from being written.
template <>
struct quorvane::json::Codec<sample::Password> : RecordCodec<sample::Password> {
    static constexpr std::string_view name = "Password";
    static constexpr auto fields =
        std::tuple{field("username", &sample::Password::username),
                   field("password", &sample::Password::password, {.secret = true})};
};

// Covers the three payload shapes: nothing, an object and a bare value. The Bearer case needs no
// member pointer because the alternative is itself the string, with no struct around it.
template <>
struct quorvane::json::Codec<sample::Credentials> : VariantCodec<sample::Credentials> {
    static constexpr auto cases =
        std::tuple{unit_case<sample::NoCredentials>("None"), struct_case<sample::Password>("Password"),
                   newtype_case<std::string>("Bearer")};
};

namespace quorvane::json {
namespace {

using testing::ok;
using testing::rewritten;
using testing::text_outcome;
using testing::value_outcome;

// A unit name may come as a plain string or as an object with that one key and null; both are
// written back as the plain string. No other shape is accepted, and letter case matters.
TEST(EnumCodec, NamesAreMatchedExactly) {
    // Columns count from 1 and mark where reading stood. In {"High":true} the payload ends at
    // column 12; in {"Top":null} the name is refused at its closing quote, column 6, before the
    // payload is looked at. A second member is reported at column 12, the end of null, not at the
    // comma after it.
    const struct {
        const char* name;
        std::string_view text;
        std::string_view want;
    } cases[] = {
        {"name", R"("High")", R"("High")"},
        {"one_key_null_object", R"( { "High" : null } )", R"("High")"},
        {"lower_case", R"("high")",
         "<error: unknown variant `high`, expected one of `Low`, `Normal`, `High` at line 1 "
         "column 6>"},
        {"upper_case", R"("HIGH")",
         "<error: unknown variant `HIGH`, expected one of `Low`, `Normal`, `High` at line 1 "
         "column 6>"},
        {"unknown_key", R"({"Top":null})",
         "<error: unknown variant `Top`, expected one of `Low`, `Normal`, `High` at "
         "line 1 column 6>"},
        {"payload_not_null", R"({"High":true})",
         "<error: invalid type: boolean `true`, expected unit at line 1 column "
         "12>"},
        {"second_member", R"({"High":null,"Low":null})", "<error: expected value at line 1 column 12>"},
        {"empty_object", "{}", "<error: expected value at line 1 column 2>"},
        {"number", "2", "<error: expected value at line 1 column 1>"},
        {"null", "null", "<error: expected value at line 1 column 1>"},
        {"array", R"(["High"])", "<error: expected value at line 1 column 1>"},
        {"cut", R"({"High":null)", "<error: EOF while parsing an object at line 1 column 12>"},
    };
    // The trace adds the row's name to a failure, and EXPECT_EQ lets the remaining rows run after
    // one fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rewritten<sample::Importance>(c.text), c.want);
    }
}

// The same shapes as above, but a parsed map has a known size, so two keys or none give one
// message about a single key. The wording differs from the text path too: "expected unit variant"
// here, "expected unit" there.
TEST(EnumCodec, FromAValue) {
    const struct {
        const char* name;
        std::string_view text;
        std::string_view want;
    } cases[] = {
        {"name", R"("Low")", ok},
        {"one_key_null_object", R"({"Low":null})", ok},
        {"payload_not_null", R"({"Low":1})", "invalid type: integer `1`, expected unit variant"},
        {"two_keys", R"({"Low":null,"High":null})", "invalid value: map, expected map with a single key"},
        {"empty_object", "{}", "invalid value: map, expected map with a single key"},
        {"number", "2", "invalid type: integer `2`, expected string or map"},
        {"null", "null", "invalid type: null, expected string or map"},
        {"unknown", R"("low")", "unknown variant `low`, expected one of `Low`, `Normal`, `High`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(value_outcome<sample::Importance>(c.text), c.want);
    }
}

// With exactly two names the message joins them with "or"; three or more are listed after "one
// of". "Maybe" with its quotes is seven characters, hence column 7.
TEST(EnumCodec, TwoNamesAndLowerCaseTables) {
    EXPECT_EQ(text_outcome<sample::Transparency>(R"("Maybe")"),
              "unknown variant `Maybe`, expected `Free` or `Busy` at line 1 column 7");
    EXPECT_EQ(to_text(sample::Transparency::busy), R"("Busy")");
    EXPECT_EQ(to_text(sample::IndexState::stale), R"("stale")");
    EXPECT_EQ(from_text<sample::IndexState>(R"("indexed")"), sample::IndexState::indexed);
    EXPECT_EQ(text_outcome<sample::IndexState>(R"("Indexed")"),
              "unknown variant `Indexed`, expected one of `none`, `indexed`, `stale` at line 1 column 9");
}

// The optional is what accepts null; a bare enum refuses it in the tests above.
TEST(EnumCodec, OptionalEnumTakesNull) {
    EXPECT_EQ(from_text<std::optional<sample::Transparency>>("null"), std::nullopt);
    EXPECT_EQ(from_text<std::optional<sample::Transparency>>(R"("Free")"), sample::Transparency::free);
    // A truncated null counts as input that ended early, at column 3, not as an unknown name.
    EXPECT_EQ(text_outcome<std::optional<sample::Transparency>>("nul"),
              "EOF while parsing a value at line 1 column 3");
    EXPECT_EQ(to_text(std::optional<sample::Transparency>()), "null");
}

// A case with a payload cannot be named by a string alone, while a unit case given as an object is
// normalized to its string. The payload's own type errors come through unchanged: the 5 in
// {"Error":5} is at column 10.
TEST(VariantCodec, StatusWithAnErrorText) {
    const struct {
        const char* name;
        std::string_view text;
        std::string_view want;
    } cases[] = {
        {"unit", R"("Offline")", R"("Offline")"},
        {"unit_as_object", R"({"AuthRequired":null})", R"("AuthRequired")"},
        {"newtype", R"({"Error":"boom"})", R"({"Error":"boom"})"},
        {"newtype_named_by_string", R"("Error")",
         "<error: invalid type: unit variant, expected newtype variant at line 1 column 7>"},
        {"newtype_wrong_payload", R"({"Error":5})",
         "<error: invalid type: integer `5`, expected a string at line 1 "
         "column 10>"},
        {"newtype_second_member", R"({"Error":"a","x":1})", "<error: expected value at line 1 column 12>"},
        {"unknown", R"({"Nope":1})",
         "<error: unknown variant `Nope`, expected one of `Connected`, `Offline`, "
         "`AuthRequired`, `Error` at line 1 column 7>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rewritten<sample::AccountStatus>(c.text), c.want);
    }
    // Repeats two faults from a parsed value. The extra key is refused for the map's size, even
    // though both names are known and each payload would fit its case.
    EXPECT_EQ(value_outcome<sample::AccountStatus>(R"("Error")"),
              "invalid type: unit variant, expected newtype variant");
    EXPECT_EQ(value_outcome<sample::AccountStatus>(R"({"Error":"x","Offline":null})"),
              "invalid value: map, expected map with a single key");
}

// Range errors name the JSON number and the target type. In {"Days":70000} the digits fill columns
// 9 to 13, so the error lands on 13; the -1 ends at column 10.
TEST(VariantCodec, AllOrDays) {
    const struct {
        const char* name;
        std::string_view text;
        std::string_view want;
    } cases[] = {
        {"all", R"("All")", R"("All")"},
        {"all_as_object", R"({"All":null})", R"("All")"},
        {"days", R"({"Days":30})", R"({"Days":30})"},
        {"days_out_of_range", R"({"Days":70000})",
         "<error: invalid value: integer `70000`, expected u16 at line 1 "
         "column 13>"},
        {"days_negative", R"({"Days":-1})",
         "<error: invalid value: integer `-1`, expected u16 at line 1 column 10>"},
        {"all_with_payload", R"({"All":3})",
         "<error: invalid type: integer `3`, expected unit at line 1 column 8>"},
        {"days_alone", R"("Days")",
         "<error: invalid type: unit variant, expected newtype variant at line 1 column 6>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rewritten<sample::SyncWindow>(c.text), c.want);
    }
    // From a parsed value the unit payload error says "unit variant", where the row above for the
    // same JSON says "unit".
    EXPECT_EQ(value_outcome<sample::SyncWindow>(R"({"All":3})"),
              "invalid type: integer `3`, expected unit variant");
    EXPECT_EQ(value_outcome<sample::SyncWindow>(R"({"Days":30})"), ok);
}

// A struct payload may be an object in any key order or an array in field order; both come back as
// an object with username first. An empty object fails on the first field, username, at its
// closing brace in column 14. The password row must show "integer" without the 42, since that
// field is secret, whereas the wrong Error payload above is quoted.
TEST(VariantCodec, StructAndPlainPayloads) {
    const struct {
        const char* name;
        std::string_view text;
        std::string_view want;
    } cases[] = {
        {"none", R"("None")", R"("None")"},
        {"struct_object", R"({"Password":{"password":"p","username":"u"}})",
         R"({"Password":{"username":"u","password":"p"}})"},
        {"struct_array", R"({"Password":["u","p"]})", R"({"Password":{"username":"u","password":"p"}})"},
        {"struct_named_by_string", R"("Password")",
         "<error: invalid type: unit variant, expected struct variant at line 1 column 10>"},
        {"struct_missing", R"({"Password":{}})", "<error: missing field `username` at line 1 column 14>"},
        {"secret_in_struct", R"({"Password":{"username":"u","password":42}})",
         "<error: invalid type: integer, expected a string at line 1 column 41>"},
        {"plain_string_payload", R"({"Bearer":"t"})", R"({"Bearer":"t"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rewritten<sample::Credentials>(c.text), c.want);
    }
}

}  // namespace
}  // namespace quorvane::json
