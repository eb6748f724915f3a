/*
 * Reads small JSON inputs into the message records and compares the outcome, either the record
 * written back or an "error: ..." string, with an exact expected text. The records can be read
 * from an object with keys in any order or from an array in field order, but they are written as
 * objects with one fixed key order. Inputs take one of two routes: errors from from_text_outcome
 * end in a line and column, errors from from_value_outcome carry no position. Field names, field
 * order and error wording are all pinned, so changing one of them in a record means changing rows
 * here.
 */
#include "quorvane/contracts/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quorvane/json/json.hpp"
#include "record_json_support.hpp"

namespace quorvane::contracts::message_test {
namespace {

using testing::from_text_outcome;
using testing::from_value_outcome;

// The input is only a view, so its text must outlive the table; the string literals used with this
// type do. The expected text is owned, which lets a row build it from a string_view.
struct Row {
    const char* name;
    std::string_view input;
    std::string want;  // the written form, or "error: ..."
};

// T appears only inside the body and cannot be deduced from the rows, so each caller names the
// record type. All rows go through the text route, which is why the expected errors end in a
// position.
template <class T>
void expect_text_rows(std::initializer_list<Row> rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A mismatch is recorded without leaving the loop, so the remaining rows still run.
        EXPECT_EQ(from_text_outcome<T>(row.input), row.want);
    }
}

// The email is required and may not be null, while a missing name reads as null and an empty name
// stays "". Positions mark the last character read: in email_twice the second key ends at column
// 22, so the duplicate is reported there, before its value is read. An array must have exactly two
// elements; with three, the reader has its record after "a@b" and finds unexpected text at column
// 14, where "x" begins.
TEST(Address, Json) {
    expect_text_rows<Address>({
        {"object", R"({"name":"Ann","email":"ann@example.org"})",
         R"({"name":"Ann","email":"ann@example.org"})"},
        {"keys_in_any_order", R"({"email":"ann@example.org","name":"Ann"})",
         R"({"name":"Ann","email":"ann@example.org"})"},
        {"name_missing", R"({"email":"ann@example.org"})", R"({"name":null,"email":"ann@example.org"})"},
        {"name_null", R"({"name":null,"email":"ann@example.org"})",
         R"({"name":null,"email":"ann@example.org"})"},
        {"name_empty_is_kept", R"({"name":"","email":"ann@example.org"})",
         R"({"name":"","email":"ann@example.org"})"},
        {"unknown_key_ignored", R"({"email":"a@b","display":{"x":[1]}})", R"({"name":null,"email":"a@b"})"},
        {"email_missing", R"({"name":"Ann"})", "error: missing field `email` at line 1 column 14"},
        {"email_null", R"({"email":null})",
         "error: invalid type: null, expected a string at line 1 column 13"},
        {"email_twice", R"({"email":"a@b","email":"c@d"})",
         "error: duplicate field `email` at line 1 column 22"},
        {"array", R"(["Ann","ann@example.org"])", R"({"name":"Ann","email":"ann@example.org"})"},
        {"array_null_name", R"([null,"a@b"])", R"({"name":null,"email":"a@b"})"},
        {"array_one_element", R"(["a@b"])",
         "error: invalid length 1, expected struct Address with 2 elements at line 1 column 7"},
        {"array_three_elements", R"(["Ann","a@b","x"])", "error: trailing characters at line 1 column 14"},
        {"string", R"("a@b")",
         "error: invalid type: string \"a@b\", expected struct Address at line 1 column 5"},
    });
}

TEST(Flags, Json) {
    // This is the written form, with keys in the record's own order. It serves as input and
    // expected text in the first row, and as the expected text for shuffled keys and for the array
    // form.
    constexpr std::string_view all =
        R"({"seen":true,"flagged":false,"answered":true,"forwarded":false,"draft":false,"deleted":true,"junk":false})";
    // In the array form position alone decides the flag: the third element, true, becomes answered
    // and the sixth, true, becomes deleted. Six elements are rejected at the closing bracket,
    // column 34, and the last flag is not defaulted to false.
    expect_text_rows<Flags>({
        {"object", all, std::string(all)},
        {"unknown_key_ignored",
         R"({"junk":false,"recent":true,"deleted":true,"draft":false,"forwarded":false,"answered":true,"flagged":false,"seen":true})",
         std::string(all)},
        {"number_for_seen",
         R"({"seen":1,"flagged":false,"answered":true,"forwarded":false,"draft":false,"deleted":true,"junk":false})",
         "error: invalid type: integer `1`, expected a boolean at line 1 column 9"},
        {"array", "[true,false,true,false,false,true,false]", std::string(all)},
        {"array_of_six", "[true,false,true,false,false,true]",
         "error: invalid length 6, expected struct Flags with 7 elements at line 1 column 34"},
    });
}

// Leaves out one flag at a time and expects the error to name exactly that flag. A flag that
// silently defaulted to false would produce a written record here in place of the error.
TEST(Flags, EveryFlagIsRequired) {
    constexpr std::string_view names[] = {"seen",  "flagged", "answered", "forwarded",
                                          "draft", "deleted", "junk"};
    for (const auto left_out : names) {
        SCOPED_TRACE(left_out);
        std::string object = "{";
        for (const auto name : names) {
            if (name == left_out) continue;
            // The size tells whether a key was already added, since the string starts as a lone
            // brace. When "seen" is left out, the size is still 1 at "flagged", so no comma is put
            // in front of it; a test on the loop position would add one and break the JSON.
            if (object.size() > 1) object += ',';
            object += "\"" + std::string(name) + "\":true";
        }
        object += "}";
        // This goes through the value route, so the expected message ends after the field name.
        EXPECT_EQ(from_value_outcome<Flags>(object), "error: missing field `" + std::string(left_out) + "`");
    }
}

// The size must be a whole number from 0 to the u64 maximum, and blob_ref is null or an array of
// exactly 32 bytes written as numbers. The object form may omit filename, content_id and blob_ref,
// which then read as null, but the array form needs all six elements even when the last would be
// null.
TEST(AttachmentMeta, Json) {
    // The numbers 0 to 30 make 31 elements and 255, the largest u8, is the 32nd, so one input
    // covers both the right length and the top of the value range.
    const std::string fingerprint_32 =
        "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,255]";
    const std::string fingerprint_31 =
        "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30]";
    const std::string fingerprint_33 =
        "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32]";
    // The length is right at 32, so only the last number, one above the u8 range, can cause the
    // error.
    const std::string fingerprint_256 =
        "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,256]";
    // Both arguments are pasted in as raw JSON, so a text value must bring its own quotes, as in
    // "\"10\"". Every key is present and in written order, which lets the same call give both
    // input and expected text for the rows that succeed.
    const auto with = [](std::string_view size, std::string_view blob_ref) {
        return R"({"part_id":"1.2","filename":"a.pdf","mime_type":"application/pdf","size":)" +
               std::string(size) + R"(,"content_id":null,"blob_ref":)" + std::string(blob_ref) + "}";
    };
    // The input is owned here because most rows build it in a temporary string, and a view of that
    // would dangle once the table is initialised.
    const struct {
        const char* name;
        std::string input;
        std::string want;
    } rows[] = {
        {"full", with("10", fingerprint_32), with("10", fingerprint_32)},
        {"size_zero", with("0", "null"), with("0", "null")},
        {"size_u64_max", with("18446744073709551615", "null"), with("18446744073709551615", "null")},
        {"size_negative", with("-1", "null"), "error: invalid value: integer `-1`, expected u64"},
        {"size_fraction", with("1.5", "null"), "error: invalid type: floating point `1.5`, expected u64"},
        {"size_beyond_u64", with("18446744073709551616", "null"),
         "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"size_string", with("\"10\"", "null"), "error: invalid type: string \"10\", expected u64"},
        {"blob_ref_31_numbers", with("1", fingerprint_31),
         "error: invalid length 31, expected an array of length 32"},
        {"blob_ref_33_numbers", with("1", fingerprint_33),
         "error: invalid length 33, expected fewer elements in array"},
        {"blob_ref_number_above_255", with("1", fingerprint_256),
         "error: invalid value: integer `256`, expected u8"},
        {"blob_ref_hex_text", with("1", "\"00ff\""),
         "error: invalid type: string \"00ff\", expected an array of length 32"},
        {"optionals_left_out", R"({"part_id":"2","mime_type":"text/plain","size":3})",
         R"({"part_id":"2","filename":null,"mime_type":"text/plain","size":3,"content_id":null,"blob_ref":null})"},
        {"mime_type_missing", R"({"part_id":"2","size":3})", "error: missing field `mime_type`"},
        {"array", R"(["2",null,"text/plain",3,"<c@d>",null])",
         R"({"part_id":"2","filename":null,"mime_type":"text/plain","size":3,"content_id":"<c@d>","blob_ref":null})"},
        {"array_without_blob_ref", R"(["2",null,"text/plain",3,"<c@d>"])",
         "error: invalid length 5, expected struct AttachmentMeta with 6 elements"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // On the value route a number has been classified before the record sees it. That is why
        // 18446744073709551616, one above the u64 maximum, is reported as the floating point
        // 1.8446744073709552e19, while -1 is still an integer with an invalid value.
        EXPECT_EQ(from_value_outcome<AttachmentMeta>(row.input), row.want);
    }
}

// One bad element fails the list, and the good elements before it are not returned.
TEST(AttachmentMeta, ListReadsWholeOrNotAtAll) {
    using List = std::vector<AttachmentMeta>;
    EXPECT_EQ(
        from_text_outcome<List>(R"([["1",null,"a/b",1,null,null],["2",null,"a/b",2,null,null]])"),
        R"([{"part_id":"1","filename":null,"mime_type":"a/b","size":1,"content_id":null,"blob_ref":null},)"
        R"({"part_id":"2","filename":null,"mime_type":"a/b","size":2,"content_id":null,"blob_ref":null}])");
    // The first element is valid and the second has size -2. The outcome is the error alone, at
    // column 48, the last digit of that number.
    EXPECT_EQ(from_text_outcome<List>(R"([["1",null,"a/b",1,null,null],["2",null,"a/b",-2,null,null]])"),
              "error: invalid value: integer `-2`, expected u64 at line 1 column 48");
}

// Flags may be given as an array inside an object, yet are written as an object. Times are
// converted to UTC: 10:00 at +02:00 becomes 08:00Z, and the fraction .250000 is cut to .250.
// Keywords keep their given order, as "b","a" shows. An error in a nested value fails the whole
// record and points at that value, such as column 48 for the 0 among the flags.
TEST(MessageMeta, Json) {
    expect_text_rows<MessageMeta>({
        {"object",
         R"({"received_at":"2024-03-01T10:00:00Z","flags":[true,false,false,false,false,false,false],"keywords":["b","a"]})",
         R"({"received_at":"2024-03-01T10:00:00Z","flags":{"seen":true,"flagged":false,"answered":false,"forwarded":false,"draft":false,"deleted":false,"junk":false},"keywords":["b","a"]})"},
        {"offset_becomes_utc_and_fraction_is_shortest",
         R"({"received_at":"2024-03-01T10:00:00.250000+02:00","flags":[false,false,false,false,false,false,false],"keywords":[]})",
         R"({"received_at":"2024-03-01T08:00:00.250Z","flags":{"seen":false,"flagged":false,"answered":false,"forwarded":false,"draft":false,"deleted":false,"junk":false},"keywords":[]})"},
        {"array", R"(["2024-03-01T10:00:00Z",[false,false,false,false,false,false,true],["$Junk"]])",
         R"({"received_at":"2024-03-01T10:00:00Z","flags":{"seen":false,"flagged":false,"answered":false,"forwarded":false,"draft":false,"deleted":false,"junk":true},"keywords":["$Junk"]})"},
        {"keywords_missing",
         R"({"received_at":"2024-03-01T10:00:00Z","flags":[false,false,false,false,false,false,false]})",
         "error: missing field `keywords` at line 1 column 90"},
        {"bad_flag_fails_the_meta",
         R"({"received_at":"2024-03-01T10:00:00Z","flags":[0,false,false,false,false,false,false],"keywords":[]})",
         "error: invalid type: integer `0`, expected a boolean at line 1 column 48"},
        {"keyword_not_text", R"(["2024-03-01T10:00:00Z",[false,false,false,false,false,false,false],[7]])",
         "error: invalid type: integer `7`, expected a string at line 1 column 70"},
        {"date_without_offset", R"(["2024-03-01T10:00:00",[false,false,false,false,false,false,false],[]])",
         "error: invalid RFC 3339 date-time at line 1 column 22"},
    });
}

// A value is written as its plain name but can also be read from an object whose single key is the
// name and whose value is null. Names are case-sensitive. The two routes accept the same inputs
// but word their errors differently, so each row holds both texts.
TEST(Importance, Json) {
    const struct {
        const char* name;
        std::string_view input;
        std::string from_text;
        std::string from_value;
    } rows[] = {
        {"name", R"("High")", R"("High")", R"("High")"},
        {"lower_case", R"("high")",
         "error: unknown variant `high`, expected one of `Low`, `Normal`, `High` at line 1 column 6",
         "error: unknown variant `high`, expected one of `Low`, `Normal`, `High`"},
        {"one_key_object_null", R"({"High":null})", R"("High")", R"("High")"},
        {"one_key_object_value", R"({"High":1})",
         "error: invalid type: integer `1`, expected unit at line 1 column 9",
         "error: invalid type: integer `1`, expected unit variant"},
        {"one_key_object_unknown", R"({"Urgent":null})",
         "error: unknown variant `Urgent`, expected one of `Low`, `Normal`, `High` at line 1 column 9",
         "error: unknown variant `Urgent`, expected one of `Low`, `Normal`, `High`"},
        {"two_keys", R"({"High":null,"Low":null})", "error: expected value at line 1 column 12",
         "error: invalid value: map, expected map with a single key"},
        {"empty_object", "{}", "error: expected value at line 1 column 2",
         "error: invalid value: map, expected map with a single key"},
        {"null", "null", "error: expected value at line 1 column 1",
         "error: invalid type: null, expected string or map"},
        {"number", "2", "error: expected value at line 1 column 1",
         "error: invalid type: integer `2`, expected string or map"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(from_text_outcome<Importance>(row.input), row.from_text);
        // The value route sees the whole object at once, so {} and a two-key object get the same
        // message about a single key. The text route fails at the point it has reached: column 2
        // for {}, column 12 for two keys.
        EXPECT_EQ(from_value_outcome<Importance>(row.input), row.from_value);
    }
    EXPECT_EQ(from_text_outcome<std::vector<Importance>>(R"(["Low","Normal","High"])"),
              R"(["Low","Normal","High"])");
    // The rows above compare text with text and would still pass if two names were swapped in both
    // reading and writing. Comparing with the enumerators catches that.
    EXPECT_EQ(json::from_text<Importance>(R"("Low")"), Importance::Low);
    EXPECT_EQ(json::from_text<Importance>(R"("Normal")"), Importance::Normal);
}

}  // namespace
}  // namespace quorvane::contracts::message_test
