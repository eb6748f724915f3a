/*
 * Checks how RecordCodec turns JSON into C++ structs and back, with small sample records whose
 * field tables set the member names, their order and their options. The case tables go through
 * check, which reads the same JSON once from text and once from a parsed Value and compares the
 * outcome, down to the exact message. Writing is covered by rewritten, which reads a text as a
 * record and writes that record again. The Codec specialisations stand before the tests because a
 * specialisation has to be declared before the first use that would instantiate it.
 */
#include "quorvane/json/record.hpp"

#include "outcome.hpp"
#include "quorvane/json/json.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sample {

struct Address {
    // In an object, left out and null are both accepted, and an empty optional is written as null,
    // so {"email":"e"} comes back with "name":null.
    std::optional<std::string> name;
    std::string email;
};

// The false initialisers are no fallback when reading: a member absent from the object is an
// error, so {"junk":true,"seen":true} fails with missing field `answered`.
struct Flags {
    bool seen = false;
    bool answered = false;
    bool flagged = false;
    bool deleted = false;
    bool draft = false;
    bool forwarded = false;
    bool junk = false;
};

struct PlanItem {
    std::string key;
    std::uint32_t count = 0;
};

struct Plan {
    // Takes 0 to 255. 255 is read, while 256 and -1 are refused as invalid values for u8 instead
    // of wrapping.
    std::uint8_t version = 0;
    std::vector<PlanItem> items;
    std::optional<Address> owner;
};

struct Note {
    std::string title;
    std::string body;               // may be left out
    std::vector<std::string> tags;  // may be left out, and is not written when empty
};

struct Login {
    std::string user;
    std::string password;   // secret
    std::uint16_t pin = 0;  // secret
};

// One member, so that the length message has to use the singular, "1 element".
struct Single {
    std::string only;
};

// An id with a checked factory and no default constructor, as a member type.
class Code {
  public:
    // Counts bytes, so "abc" passes and "abcd" gives nullopt. The constructor is private, so
    // building a Code from text has to pass this check.
    static std::optional<Code> parse(std::string_view text) {
        if (text.size() != 3) return std::nullopt;
        return Code(std::string(text));
    }
    // Returns a reference into the Code, valid only as long as that object lives.
    const std::string& text() const { return text_; }

  private:
    explicit Code(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Has no default constructor, because code has none. A reader therefore cannot start from an empty
// Labelled and fill it in; it needs a value for code before it can build one.
struct Labelled {
    Code code;
    std::string label;
};

}  // namespace sample

// The order of the table is part of the format: it gives the written order and each member's
// position in the array form, so ["Ann","a@x"] puts Ann into name. Swapping entries would change
// both. unknown_fields is not set here, and unknown members are then skipped.
template <>
struct quorvane::json::Codec<sample::Address> : RecordCodec<sample::Address> {
    // Appears in messages, as in "expected struct Address", so changing it changes the texts the
    // tests compare.
    static constexpr std::string_view name = "Address";
    static constexpr auto fields =
        std::tuple{field("name", &sample::Address::name), field("email", &sample::Address::email)};
};

template <>
struct quorvane::json::Codec<sample::Flags> : RecordCodec<sample::Flags> {
    static constexpr std::string_view name = "Flags";
    // The members are all bool, so a wrong order would still compile and still read arrays, with
    // values landing in the wrong members.
    static constexpr auto fields =
        std::tuple{field("seen", &sample::Flags::seen),       field("answered", &sample::Flags::answered),
                   field("flagged", &sample::Flags::flagged), field("deleted", &sample::Flags::deleted),
                   field("draft", &sample::Flags::draft),     field("forwarded", &sample::Flags::forwarded),
                   field("junk", &sample::Flags::junk)};
};

template <>
struct quorvane::json::Codec<sample::PlanItem> : RecordCodec<sample::PlanItem> {
    static constexpr std::string_view name = "PlanItem";
    static constexpr auto fields =
        std::tuple{field("key", &sample::PlanItem::key), field("count", &sample::PlanItem::count)};
};

template <>
struct quorvane::json::Codec<sample::Plan> : RecordCodec<sample::Plan> {
    static constexpr std::string_view name = "Plan";
    // This order also shows in messages: an unknown field error lists the accepted names as they
    // stand here.
    static constexpr auto fields =
        std::tuple{field("version", &sample::Plan::version), field("items", &sample::Plan::items),
                   field("owner", &sample::Plan::owner)};
    // Turns an unrecognised member into an error. It is set per table, so a codec that wants it
    // has to say so itself.
    static constexpr UnknownFields unknown_fields = UnknownFields::refuse;
};

template <>
struct quorvane::json::Codec<sample::Note> : RecordCodec<sample::Note> {
    static constexpr std::string_view name = "Note";
    // title has no options and stays required. body and tags may be missing, which in the array
    // form means cut off at the end: ["t"] is enough, [] is not. Only tags is also dropped on
    // writing when empty; an empty body is still written as "".
    static constexpr auto fields =
        std::tuple{field("title", &sample::Note::title),
                   field("body", &sample::Note::body, {.default_if_missing = true}),
                   field("tags", &sample::Note::tags, {.default_if_missing = true, .skip_if_absent = true})};
};

template <>
struct quorvane::json::Codec<sample::Login> : RecordCodec<sample::Login> {
    static constexpr std::string_view name = "Login";
    // secret keeps the value out of error messages and leaves only its kind: a password given as
    // 123456 is reported as "integer", without the number. It does not affect writing, where both
    // members appear with their values.
    static constexpr auto fields = std::tuple{field("user", &sample::Login::user),
                                              field("password", &sample::Login::password, {.secret = true}),
                                              field("pin", &sample::Login::pin, {.secret = true})};
};

template <>
struct quorvane::json::Codec<sample::Single> : RecordCodec<sample::Single> {
    static constexpr std::string_view name = "Single";
    static constexpr auto fields = std::tuple{field("only", &sample::Single::only)};
};

// Written by hand instead of through RecordCodec, since a Code is a plain string in JSON and has
// no member names. With write and read in place, it can be a member of a record like any built-in
// type.
template <>
struct quorvane::json::Codec<sample::Code> {
    static void write(Writer& w, const sample::Code& code) { w.string(code.text()); }
    template <Source Src>
    static std::expected<sample::Code, Error> read(Src& src) {
        // The argument is the end of the message for input that is not a string: "invalid type:
        // ..., expected a string".
        auto text = src.read_string("a string");
        if (!text) return std::unexpected(text.error());
        auto code = sample::Code::parse(*text);
        if (!code) return std::unexpected(src.fail(custom_error("code must have 3 characters")));
        // *code is an lvalue, so without the move the string inside would be copied into the
        // result.
        return std::move(*code);
    }
};

template <>
struct quorvane::json::Codec<sample::Labelled> : RecordCodec<sample::Labelled> {
    static constexpr std::string_view name = "Labelled";
    static constexpr auto fields =
        std::tuple{field("code", &sample::Labelled::code), field("label", &sample::Labelled::label)};
};

namespace sample {

// A second layout of Address for one place that keeps it otherwise: other member names, unknown
// members refused.
struct StrictAddress : quorvane::json::RecordCodec<Address, StrictAddress> {
    // Differs from the name in Codec<Address>, so a message tells which of the two layouts was
    // expected.
    static constexpr std::string_view name = "StrictAddress";
    // Points at the same members as Codec<Address>, under other JSON names. As a separate type and
    // not a Codec specialisation, it takes effect only where it is named, here through field_via.
    static constexpr auto fields = std::tuple{quorvane::json::field("display", &Address::name),
                                              quorvane::json::field("mailbox", &Address::email)};
    // Without this, {"name":"Ann","mailbox":"e"} would be read with the name silently lost, since
    // name is unknown to this table and display may be absent.
    static constexpr quorvane::json::UnknownFields unknown_fields = quorvane::json::UnknownFields::refuse;
};

// An upper-case text kept as lower case.
struct LowerCase {
    static void write(quorvane::json::Writer& w, const std::string& text) {
        // Works on a copy, because writing must leave the record as it is.
        std::string lower = text;
        // std::tolower is undefined for negative arguments other than EOF, and a plain char above
        // 0x7f may be negative, hence the cast to unsigned char first.
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        w.string(lower);
    }
    // The reverse of write: "ab" in JSON becomes "AB" in memory and goes out as "ab" again. Mixed
    // case is accepted but not kept, so "Ab" is read as "AB" and written as "ab".
    template <quorvane::json::Source Src>
    static std::expected<std::string, quorvane::json::Error> read(Src& src) {
        auto text = src.read_string("lower-case text");
        if (!text) return std::unexpected(text.error());
        std::string upper(*text);
        for (auto& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }
};

struct Contact {
    Address address;
    std::string code;
};

}  // namespace sample

template <>
struct quorvane::json::Codec<sample::Contact> : RecordCodec<sample::Contact> {
    static constexpr std::string_view name = "Contact";
    // field_via picks the codec for one member, where field uses the codec of the member's type.
    // Both kinds are covered: address goes through a second field table, code through a
    // hand-written pair of functions.
    static constexpr auto fields =
        std::tuple{field_via<sample::StrictAddress>("address", &sample::Contact::address),
                   field_via<sample::LowerCase>("code", &sample::Contact::code)};
};

namespace quorvane::json {
namespace {

using testing::ok;
using testing::rewritten;
using testing::text_outcome;
using testing::value_outcome;

// `from_value` is what the same JSON gives when read from an already parsed Value: the same
// message without position, except where a Value cannot hold the input (a repeated key).
struct Case {
    // Passed to SCOPED_TRACE, so a failed comparison says which row it came from.
    const char* name;
    std::string_view text;
    std::string_view from_text;   // "<ok>" or the message with its position
    std::string_view from_value;  // "<ok>", the message, or empty when not applicable
};

// Runs one case both ways. The Value half is left out when from_value is empty, which the tables
// use for malformed JSON such as [1,}], where no Value can be parsed to read from. T must be given
// explicitly, as the argument does not reveal it.
template <class T>
void check(const Case& c) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_outcome<T>(c.text), c.from_text);
    if (!c.from_value.empty()) {
        EXPECT_EQ(value_outcome<T>(c.text), c.from_value);
    }
}

TEST(RecordCodec, Address) {
    // Columns show where reading stopped. In {"email":"a","email":"b"} the second key ends in
    // column 20, so the duplicate is refused before its value is read, while a missing field shows
    // only at the closing brace. A third array element is "trailing characters" in text, where the
    // reader stops in column 14, but "length 3" in a Value, whose size is known.
    const Case cases[] = {
        {"object", R"({"name":"Ann","email":"a@x"})", ok, ok},
        {"object_any_order_with_spaces", R"( { "email" : "a@x" , "name" : null } )", ok, ok},
        {"optional_left_out", R"({"email":"a@x"})", ok, ok},
        {"array", R"(["Ann","a@x"])", ok, ok},
        {"array_with_null", R"([null,"a@x"])", ok, ok},
        {"unknown_member_skipped", R"({"email":"a","extra":{"deep":[1,{"x":null}],"s":"\u00e9"}})", ok, ok},
        {"array_too_short", R"(["Ann"])",
         "invalid length 1, expected struct Address with 2 elements at line 1 column 7",
         "invalid length 1, expected struct Address with 2 elements"},
        {"array_empty", "[]", "invalid length 0, expected struct Address with 2 elements at line 1 column 2",
         "invalid length 0, expected struct Address with 2 elements"},
        {"array_too_long", R"(["Ann","a@x",1])", "trailing characters at line 1 column 14",
         "invalid length 3, expected fewer elements in array"},
        {"array_trailing_comma", R"(["Ann","a@x",])", "trailing comma at line 1 column 14", ""},
        {"duplicate", R"({"email":"a","email":"b"})", "duplicate field `email` at line 1 column 20", ok},
        {"duplicate_null", R"({"name":null,"email":"a","name":"b"})",
         "duplicate field `name` at line 1 column 31", ok},
        {"missing", R"({"name":"Ann"})", "missing field `email` at line 1 column 14",
         "missing field `email`"},
        {"empty_object", "{}", "missing field `email` at line 1 column 2", "missing field `email`"},
        {"null_for_required", R"({"email":null})",
         "invalid type: null, expected a string at line 1 column 13",
         "invalid type: null, expected a string"},
        {"wrong_type", R"({"email":5})", "invalid type: integer `5`, expected a string at line 1 column 10",
         "invalid type: integer `5`, expected a string"},
        {"string_instead", R"("Ann")",
         R"(invalid type: string "Ann", expected struct Address at line 1 column 5)",
         R"(invalid type: string "Ann", expected struct Address)"},
        {"null_instead", "null", "invalid type: null, expected struct Address at line 1 column 4",
         "invalid type: null, expected struct Address"},
        {"unknown_member_malformed", R"({"email":"a","x":[1,}])", "expected value at line 1 column 21", ""},
    };
    for (const auto& c : cases)
        check<sample::Address>(c);
}

TEST(RecordCodec, FlagsOfSevenBooleans) {
    const std::string_view all =
        R"({"seen":true,"answered":false,"flagged":true,"deleted":false,"draft":false,"forwarded":true,"junk":false})";
    // When several members are missing, the first in table order is named, whatever the input
    // order: with only junk and seen given, that is answered.
    const Case cases[] = {
        {"object", all, ok, ok},
        {"array", "[true,false,true,false,false,true,false]", ok, ok},
        {"array_of_six", "[true,false,true,false,false,true]",
         "invalid length 6, expected struct Flags with 7 elements at line 1 column 34",
         "invalid length 6, expected struct Flags with 7 elements"},
        {"number_for_bool", R"({"seen":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 9",
         "invalid type: integer `1`, expected a boolean"},
        {"string_for_bool", R"({"seen":"true"})",
         R"(invalid type: string "true", expected a boolean at line 1 column 14)",
         R"(invalid type: string "true", expected a boolean)"},
        {"first_missing_in_table_order", R"({"junk":true,"seen":true})",
         "missing field `answered` at line 1 column 25", "missing field `answered`"},
    };
    for (const auto& c : cases)
        check<sample::Flags>(c);
    // Reads by position and writes by name, so any change in the order of the table would alter
    // this text.
    EXPECT_EQ(rewritten<sample::Flags>("[true,false,true,false,false,true,false]"), all);
}

TEST(RecordCodec, PlanRefusesUnknownMembers) {
    // The unknown case lacks items as well, yet the unknown name is reported, because it is met at
    // its key, before the closing brace where missing members are found. A container of the wrong
    // type is reported one column before its opening bracket: the {} for items starts in column 22
    // and the message says 21. A number is reported at its last digit, so 256 in columns 12 to 14
    // gives 14.
    const Case cases[] = {
        {"nested_records_both_forms", R"({"version":1,"items":[{"key":"a","count":2},["b",3]],"owner":null})",
         ok, ok},
        {"owner_left_out", R"({"items":[],"version":255})", ok, ok},
        {"unknown", R"({"version":1,"x":2})",
         "unknown field `x`, expected one of `version`, `items`, `owner` at line 1 column 16",
         "unknown field `x`, expected one of `version`, `items`, `owner`"},
        {"out_of_range", R"({"version":256,"items":[]})",
         "invalid value: integer `256`, expected u8 at line 1 column 14",
         "invalid value: integer `256`, expected u8"},
        {"negative", R"({"version":-1,"items":[]})",
         "invalid value: integer `-1`, expected u8 at line 1 column 13",
         "invalid value: integer `-1`, expected u8"},
        {"fraction", R"({"version":1.5,"items":[]})",
         "invalid type: floating point `1.5`, expected u8 at line 1 column 14",
         "invalid type: floating point `1.5`, expected u8"},
        {"nested_missing", R"({"version":1,"items":[{"key":"a"}]})",
         "missing field `count` at line 1 column 33", "missing field `count`"},
        {"nested_wrong_element", R"({"version":1,"items":[["a",-3]]})",
         "invalid value: integer `-3`, expected u32 at line 1 column 29",
         "invalid value: integer `-3`, expected u32"},
        {"map_for_list", R"({"version":1,"items":{}})",
         "invalid type: map, expected a sequence at line 1 column 21",
         "invalid type: map, expected a sequence"},
        {"nested_record_wrong", R"({"version":1,"items":[],"owner":7})",
         "invalid type: integer `7`, expected struct Address at line 1 column 33",
         "invalid type: integer `7`, expected struct Address"},
        {"missing_items", R"({"version":1})", "missing field `items` at line 1 column 13",
         "missing field `items`"},
    };
    for (const auto& c : cases)
        check<sample::Plan>(c);
    // An item given as an array is written as an object and the absent owner as null, so the
    // output has one form whichever form was read.
    EXPECT_EQ(rewritten<sample::Plan>(R"({"version":1,"items":[["b",3]]})"),
              R"({"version":1,"items":[{"key":"b","count":3}],"owner":null})");
}

TEST(RecordCodec, DefaultIfMissing) {
    // default_if_missing covers absence only. A null body is present, so it is read as a string
    // and fails. For an array that is too short, the message names the full count of 3, although
    // one element would do.
    const Case cases[] = {
        {"left_out", R"({"title":"t"})", ok, ok},
        {"null_is_still_refused", R"({"title":"t","body":null})",
         "invalid type: null, expected a string at line 1 column 24",
         "invalid type: null, expected a string"},
        {"short_array", R"(["t"])", ok, ok},
        {"shorter_array", "[]", "invalid length 0, expected struct Note with 3 elements at line 1 column 2",
         "invalid length 0, expected struct Note with 3 elements"},
        {"required_still_missing", R"({"body":"b"})", "missing field `title` at line 1 column 12",
         "missing field `title`"},
    };
    for (const auto& c : cases)
        check<sample::Note>(c);
    // Both defaults are empty, but only tags has skip_if_absent, so body is written and tags is
    // not.
    EXPECT_EQ(rewritten<sample::Note>(R"(["t"])"), R"({"title":"t","body":""})");
    // Members are written in table order, whatever order they arrived in.
    EXPECT_EQ(rewritten<sample::Note>(R"({"tags":["x"],"title":"t","body":"b"})"),
              R"({"title":"t","body":"b","tags":["x"]})");
}

TEST(RecordCodec, OneFieldArraySaysElement) {
    const Case cases[] = {
        {"empty_array", "[]", "invalid length 0, expected struct Single with 1 element at line 1 column 2",
         "invalid length 0, expected struct Single with 1 element"},
        {"array", R"(["x"])", ok, ok},
    };
    for (const auto& c : cases)
        check<sample::Single>(c);
}

// No message may carry the value of a secret member, whatever type it was given as.
TEST(RecordCodec, SecretMembersNeverShowTheirValue) {
    // Two kinds of failure are covered: the wrong type, such as a string for pin, and the right
    // type out of range, such as 123456 against the u16 limit of 65535. Both may name the type
    // that was met but not its value.
    const Case cases[] = {
        {"number_password", R"({"user":"u","password":123456,"pin":1})",
         "invalid type: integer, expected a string at line 1 column 29",
         "invalid type: integer, expected a string"},
        {"list_password", R"({"user":"u","password":["123456"],"pin":1})",
         "invalid type: sequence, expected a string at line 1 column 23",
         "invalid type: sequence, expected a string"},
        {"bool_password", R"({"user":"u","password":true,"pin":1})",
         "invalid type: boolean, expected a string at line 1 column 27",
         "invalid type: boolean, expected a string"},
        {"string_pin", R"({"user":"u","password":"p","pin":"123456"})",
         "invalid type: string, expected u16 at line 1 column 41", "invalid type: string, expected u16"},
        {"large_pin", R"({"user":"u","password":"p","pin":123456})",
         "invalid value: integer, expected u16 at line 1 column 39", "invalid value: integer, expected u16"},
        {"fraction_pin", R"({"user":"u","password":"p","pin":1234.56})",
         "invalid type: floating point, expected u16 at line 1 column 40",
         "invalid type: floating point, expected u16"},
        // Other members still show what they met.
        {"plain_member", R"({"user":5,"password":"p","pin":1})",
         "invalid type: integer `5`, expected a string at line 1 column 9",
         "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        check<sample::Login>(c);
        // check has just compared the real message with from_text, so searching the expected text
        // covers the real one too. It also stops a message that shows the value from being entered
        // in the table as expected.
        EXPECT_EQ(c.from_text.find("123456"), std::string_view::npos);
    }
}

TEST(RecordCodec, MemberTypesNeedNoDefaultConstructor) {
    // Success shows that a record can be built although one member has no empty state. A missing
    // code has to end in the usual message.
    const Case cases[] = {
        {"object", R"({"label":"l","code":"abc"})", ok, ok},
        {"array", R"(["abc","l"])", ok, ok},
        {"codec_message_has_position", R"({"code":"abcd","label":"l"})",
         "code must have 3 characters at line 1 column 14", "code must have 3 characters"},
        {"missing", R"({"label":"l"})", "missing field `code` at line 1 column 13", "missing field `code`"},
    };
    for (const auto& c : cases)
        check<sample::Labelled>(c);
    EXPECT_EQ(rewritten<sample::Labelled>(R"(["abc","l"])"), R"({"code":"abc","label":"l"})");
}

// The value of a skipped member is outside the nesting limit and is not read recursively.
TEST(RecordCodec, SkippedMemberMayNestBeyondTheLimit) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_EQ(text_outcome<sample::Address>(R"({"email":"a","deep":)" + deep + "}"), ok);
    // The brackets are never closed, so the reader has to pass all 100000 of them before it meets
    // the end of the text. The 8 characters of {"deep": plus 100000 give column 100008.
    EXPECT_EQ(text_outcome<sample::Address>(R"({"deep":)" + std::string(100000, '[')),
              "EOF while parsing a value at line 1 column 100008");
    // A member the record reads is not exempt.
    EXPECT_EQ(text_outcome<sample::Address>(R"({"email":)" + deep + "}"),
              "invalid type: sequence, expected a string at line 1 column 9");
}

TEST(RecordCodec, RoundTripsByteForByte) {
    // 4294967295 and 65535 are the largest values of u32 and u16. The texts can come back
    // unchanged only because their members stand in table order and their escapes are the ones the
    // writer uses.
    const std::string_view texts[] = {
        R"({"name":"Ann \"A\" caf\u00e9","email":"a@x"})",
        R"({"name":null,"email":"tab\there"})",
        R"({"version":3,"items":[{"key":"k","count":4294967295}],"owner":{"name":null,"email":"o@x"}})",
        R"({"title":"t","body":"line\nline"})",
        R"({"user":"u","password":"p","pin":65535})",
    };
    // Each is read as its record and must be written back unchanged (after decoding \u00e9).
    EXPECT_EQ(rewritten<sample::Address>(texts[0]),
              "{\"name\":\"Ann \\\"A\\\" caf\xc3\xa9\",\"email\":\"a@x\"}");
    EXPECT_EQ(rewritten<sample::Address>(texts[1]), texts[1]);
    EXPECT_EQ(rewritten<sample::Plan>(texts[2]), texts[2]);
    EXPECT_EQ(rewritten<sample::Note>(texts[3]), texts[3]);
    EXPECT_EQ(rewritten<sample::Login>(texts[4]), texts[4]);
}

TEST(RecordCodec, ToValueAndBack) {
    const sample::Plan plan{2, {{"a", 1}}, sample::Address{std::nullopt, "e"}};
    const Value value = to_value(plan);
    // A Value sorts its keys, so items comes first although the table starts with version.
    EXPECT_EQ(to_text(value),
              R"({"items":[{"count":1,"key":"a"}],"owner":{"email":"e","name":null},"version":2})");
    // Members are matched by name, so the sorted order makes no difference to the result.
    auto back = from_value<sample::Plan>(value);
    ASSERT_TRUE(back);
    // Compared as text because the sample structs define no operator==.
    EXPECT_EQ(to_text(*back), to_text(plan));
}

TEST(RecordCodec, SecondTableAndMembersKeptViaAnotherCodec) {
    // Two accepted names are joined with "or", while the three of Plan follow "one of". The rows
    // that fail inside address also lack code, but the error met first is the one reported.
    const Case cases[] = {
        {"both_forms", R"({"address":{"display":null,"mailbox":"e"},"code":"ab"})", ok, ok},
        {"array_forms", R"([[null,"e"],"ab"])", ok, ok},
        {"own_names_refused", R"({"address":{"email":"e"}})",
         "unknown field `email`, expected `display` or `mailbox` at line 1 column 19",
         "unknown field `email`, expected `display` or `mailbox`"},
        {"expectation_of_the_second_table", R"({"address":"e"})",
         "invalid type: string \"e\", expected struct StrictAddress at line 1 column 14",
         "invalid type: string \"e\", expected struct StrictAddress"},
        {"short_array_of_the_second_table", R"({"address":["x"]})",
         "invalid length 1, expected struct StrictAddress with 2 elements at line 1 column 16",
         "invalid length 1, expected struct StrictAddress with 2 elements"},
        {"via_codec_expectation", R"({"code":1})",
         "invalid type: integer `1`, expected lower-case text at line 1 column 9",
         "invalid type: integer `1`, expected lower-case text"},
    };
    for (const auto& c : cases)
        check<sample::Contact>(c);
    auto contact = from_text<sample::Contact>(R"({"code":"ab","address":{"mailbox":"e"}})");
    ASSERT_TRUE(contact);
    // LowerCase::read has turned the "ab" of the text into capitals; writing below turns it back.
    EXPECT_EQ(contact->code, "AB");
    EXPECT_EQ(to_text(*contact), R"({"address":{"display":null,"mailbox":"e"},"code":"ab"})");
    // The type's own codec is untouched by the second table.
    EXPECT_EQ(to_text(contact->address), R"({"name":null,"email":"e"})");
}

}  // namespace
}  // namespace quorvane::json
