/*
 * Pins the stored JSON form of import and export job options: what decoding accepts, what encoding
 * writes, and that the two agree. Tables feed JSON text to the decoders, both directly and by way
 * of a parsed json::Value, and compare a one-line outcome string, so both routes must give the
 * same verdict. Other tests look at decoded fields, then encode them and compare the exact text.
 * Refusals share one message per job kind, so a row proves that input is refused but not why; rows
 * therefore differ from valid input in a single respect where possible.
 */
#include "quorvane/core/job_options.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvane/json/json.hpp"
#include "test_support.hpp"

namespace quorvane::core::jobs {
namespace {

using testing::ok;
using testing::outcome;

// The form in which outcome() renders an error: its code, a colon and its message. Success is
// rendered as ok, so one string comparison covers both.
const std::string invalid_import = "Protocol: Invalid import job";
const std::string invalid_export = "Protocol: Invalid export job";

// A JSON array of `count` byte values, starting at `first`.
std::string bytes_array(int count, int first = 0) {
    // Values are not limited to a byte, which the refusal rows rely on: 32 values from 224 end at
    // 255 and fit, while 32 from 225 end at 256 and do not.
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += std::to_string(first + i);
    }
    return out + "]";
}

// A JSON array of the byte values from `first` down to `last`.
std::string descending_bytes(int first, int last) {
    // Both ends are included, so 255 down to 224 gives 32 values. The comma is left out after the
    // last one, as JSON allows no trailing comma.
    std::string out = "[";
    for (int i = first; i >= last; --i)
        out += std::to_string(i) + (i > last ? "," : "");
    return out + "]";
}

// One file object with the given `blob` member text.
std::string file_with_blob(const std::string& blob) {
    // The blob text is inserted as it is, so the caller supplies complete JSON, including the
    // quotes if it should be a string.
    return R"({"files":[{"path":"/m/1.eml","blob":)" + blob + R"(,"done":false}]})";
}

// Reads `text` both ways: from the text and from the value it parses to.
struct Outcomes {
    // Kept apart from from_value so that a failed comparison shows which of the two decoding
    // routes went wrong.
    std::string from_text;
    std::string from_value;
};

// If the text is not JSON, from_value becomes a marker that matches no expected outcome. A typing
// slip in a table row thus fails instead of passing as a refusal.
Outcomes import_outcomes(const std::string& text) {
    auto value = json::from_text<json::Value>(text);
    return {outcome(decode_import_options_text(text)),
            value ? outcome(decode_import_options(*value)) : "<not JSON: " + value.error().message + ">"};
}

Outcomes export_outcomes(const std::string& text) {
    auto value = json::from_text<json::Value>(text);
    return {outcome(decode_export_options_text(text)),
            value ? outcome(decode_export_options(*value)) : "<not JSON: " + value.error().message + ">"};
}

TEST(ImportOptions, AcceptsAndRefuses) {
    // A file may be an object or a five-element array; the array needs all five places, while the
    // object may leave out blob, received_at and error but not path or done. In blob_fraction the
    // opening bracket of a 31-value array is replaced by a comma, giving [1.5,0,1,...,30]: the
    // length is the required 32, so the fraction alone causes the refusal.
    const struct {
        const char* name;
        std::string text;
        std::string want;  // from text and from value alike
    } cases[] = {
        {"no_files", R"({"files":[]})", ok},
        {"positional_one_empty_list", "[[]]", ok},
        {"unknown_member_skipped", R"({"files":[],"note":{"x":[1,2]}})", ok},
        {"stored_default_has_no_files", "{}", invalid_import},
        {"empty_array", "[]", invalid_import},
        {"two_lists", "[[],[]]", invalid_import},
        {"files_null", R"({"files":null})", invalid_import},
        {"files_object", R"({"files":{}})", invalid_import},
        {"not_a_record", R"("files")", invalid_import},
        {"file_object_minimal", R"({"files":[{"path":"/m/1.eml","done":false}]})", ok},
        {"file_object_without_done", R"({"files":[{"path":"/m/1.eml","blob":null}]})", invalid_import},
        {"file_object_without_path", R"({"files":[{"done":true}]})", invalid_import},
        {"file_positional_five_blob_null", R"({"files":[["/m/1.eml",null,null,false,null]]})", ok},
        {"file_positional_four", R"({"files":[["/m/1.eml",null,null,false]]})", invalid_import},
        {"file_positional_six", R"({"files":[["/m/1.eml",null,null,false,null,null]]})", invalid_import},
        {"path_number", R"({"files":[{"path":7,"done":false}]})", invalid_import},
        {"done_as_text", R"({"files":[{"path":"/m/1.eml","done":"true"}]})", invalid_import},
        {"error_number", R"({"files":[{"path":"/m/1.eml","done":false,"error":5}]})", invalid_import},
        {"blob_null", file_with_blob("null"), ok},
        {"blob_32_bytes", file_with_blob(bytes_array(32)), ok},
        {"blob_top_byte_255", file_with_blob(bytes_array(32, 224)), ok},
        {"blob_31_bytes", file_with_blob(bytes_array(31)), invalid_import},
        {"blob_33_bytes", file_with_blob(bytes_array(33)), invalid_import},
        {"blob_byte_256", file_with_blob(bytes_array(32, 225)), invalid_import},
        {"blob_negative_byte", file_with_blob(bytes_array(32, -1)), invalid_import},
        {"blob_fraction", file_with_blob("[1.5" + bytes_array(31).replace(0, 1, ",")), invalid_import},
        {"blob_hex_text", file_with_blob("\"" + std::string(64, 'a') + "\""), invalid_import},
        {"received_at_with_offset",
         R"({"files":[{"path":"/m/1.eml","received_at":"2024-03-05T07:08:09+02:00","done":false}]})", ok},
        {"received_at_not_a_date",
         R"({"files":[{"path":"/m/1.eml","received_at":"yesterday","done":false}]})", invalid_import},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = import_outcomes(c.text);
        EXPECT_EQ(got.from_text, c.want);
        EXPECT_EQ(got.from_value, c.want);
    }
}

TEST(ImportOptions, MemberGivenTwiceIsRefusedFromText) {
    // A parsed value keeps only the last of two equal keys, so only the text can show the fault.
    const std::string text = R"({"files":[],"files":[]})";
    EXPECT_EQ(outcome(decode_import_options_text(text)), invalid_import);
    // The rule also holds inside a file object, not just at the top level.
    EXPECT_EQ(outcome(decode_import_options_text(R"({"files":[{"path":"a","done":false,"done":true}]})")),
              invalid_import);
}

TEST(ImportOptions, FileFieldsAsDecoded) {
    // Mixes both file forms in one list. The positional one shows the order of the array: path,
    // blob, received_at, done, error, which differs from the sorted order used when encoding.
    const auto options =
        decode_import_options_text(R"({"files":[{"path":"/m/1.eml","done":false},)"
                                   R"(["/m/2.eml",)" +
                                   bytes_array(32) +
                                   R"(,"2024-03-05T07:08:09+02:00",false,null],)"
                                   R"({"path":"/m/3.eml","done":true,"error":"File is not a message"}]})");
    ASSERT_TRUE(options.has_value()) << outcome(options);
    ASSERT_EQ(options->files.size(), 3u);

    const auto& first = options->files[0];
    EXPECT_EQ(first.path, "/m/1.eml");
    // Members left out of an object decode to empty optionals, the same as an explicit null.
    EXPECT_FALSE(first.blob);
    EXPECT_FALSE(first.received_at);
    EXPECT_FALSE(first.error);
    EXPECT_FALSE(first.done);

    const auto& staged = options->files[1];
    ASSERT_TRUE(staged.blob);
    // Checking the first and the last byte shows that the array is stored in order and fills the
    // digest.
    EXPECT_EQ(staged.blob->bytes[0], 0);
    EXPECT_EQ(staged.blob->bytes[31], 31);
    ASSERT_TRUE(staged.received_at);
    // The offset is applied and not kept: 07:08:09 at +02:00 becomes 05:08:09 in UTC.
    EXPECT_EQ(text::format_rfc3339(*staged.received_at), "2024-03-05T05:08:09Z");

    EXPECT_TRUE(options->files[2].done);
    EXPECT_EQ(options->files[2].error, "File is not a message");
}

TEST(ImportOptions, EncodedTextIsCompactWithMembersSorted) {
    contracts::Fingerprint digest;
    // Fills the digest with 255, 254 and so on down to 224, the sequence that
    // descending_bytes(255, 224) writes in the expected text.
    for (std::size_t i = 0; i < digest.bytes.size(); ++i)
        digest.bytes[i] = static_cast<std::uint8_t>(255 - i);
    // Empty optionals are written as null rather than left out. A time has no fraction when it
    // falls on a whole second, and three digits otherwise, so .5 comes out as .500.
    const struct {
        const char* name;
        ImportOptions options;
        std::string want;
    } cases[] = {
        {"nothing_to_do", {}, R"({"files":[]})"},
        {"one_file_not_staged",
         {.files = {{.path = "/m/1.eml"}}},
         R"({"files":[{"blob":null,"done":false,"error":null,"path":"/m/1.eml","received_at":null}]})"},
        {"staged_with_fraction",
         {.files = {{.path = "/m/\"q\".eml",
                     .blob = digest,
                     .received_at = *text::parse_rfc3339("2024-03-05T07:08:09.5+02:00")}}},
         R"({"files":[{"blob":)" + descending_bytes(255, 224) +
             R"(,"done":false,"error":null,)"
             R"("path":"/m/\"q\".eml","received_at":"2024-03-05T05:08:09.500Z"}]})"},
        {"imported_and_failed",
         {.files = {{.path = "/m/1.eml", .done = true}, {.path = "/m/2.eml", .error = "Unreadable"}}},
         R"({"files":[{"blob":null,"done":true,"error":null,"path":"/m/1.eml","received_at":null},)"
         R"({"blob":null,"done":false,"error":"Unreadable","path":"/m/2.eml","received_at":null}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = encode_import_options(c.options);
        ASSERT_TRUE(value.has_value()) << outcome(value);
        EXPECT_EQ(json::to_text(*value), c.want);
        // Decoding the encoded value must give equal options, so nothing may be lost on the way,
        // including the difference between an empty error and a set one.
        const auto back = decode_import_options(*value);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.options);
    }
}

TEST(ImportOptions, ReencodingSortsMembersAndDropsUnknownOnes) {
    // The input is deliberately untidy: spaces, members out of order, unknown members at both
    // levels and a time with an offset. Decoding keeps none of that, so encoding again yields the
    // one compact form, and the unknown note and extra are gone for good.
    const auto options = decode_import_options_text(
        R"({ "note": "x", "files": [ { "done": false, "path": "/m/1.eml", "extra": [1], )"
        R"("received_at": "2024-03-05T07:08:09+02:00" } ] })");
    ASSERT_TRUE(options.has_value()) << outcome(options);
    const auto value = encode_import_options(*options);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(json::to_text(*value), R"({"files":[{"blob":null,"done":false,"error":null,"path":"/m/1.eml",)"
                                     R"("received_at":"2024-03-05T05:08:09Z"}]})");
}

TEST(ImportOptions, TextThatIsNotUtf8CannotBeEncoded) {
    // The byte e9 opens a three-byte UTF-8 sequence but a full stop follows it, and c3 at the end
    // lacks its second byte. Either one makes the whole encoding fail with an error instead of
    // being replaced or dropped. The last row shows that well-formed non-ASCII text passes in both
    // fields.
    const struct {
        const char* name;
        ImportOptions options;
        std::string want;
    } cases[] = {
        {"path_latin1", {.files = {{.path = "/m/caf\xe9.eml"}}}, "Protocol: Cannot encode job"},
        {"error_truncated",
         {.files = {{.path = "/m/1.eml", .error = "bad \xc3"}}},
         "Protocol: Cannot encode job"},
        {"non_ascii_utf8", {.files = {{.path = "/m/caf\xc3\xa9.eml", .error = "\xe2\x82\xac"}}}, ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(encode_import_options(c.options)), c.want);
    }
}

TEST(ExportOptions, AcceptsAndRefuses) {
    // Ids must be strings holding a positive decimal number without a sign. The completed count
    // must be written as a non-negative integer, so 3.0 is refused although its value is whole.
    // The positional form has exactly three places: ids, dir, completed.
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"object", R"({"ids":["12","7"],"dir":"/out","completed":1})", ok},
        {"positional", R"([["12"],"/out",0])", ok},
        {"no_ids", R"({"ids":[],"dir":"/out","completed":0})", ok},
        {"unknown_member_skipped", R"({"ids":[],"dir":"/out","completed":0,"x":null})", ok},
        {"id_as_number", R"({"ids":[12],"dir":"/out","completed":0})", invalid_export},
        {"id_zero", R"({"ids":["0"],"dir":"/out","completed":0})", invalid_export},
        {"id_signed", R"({"ids":["+3"],"dir":"/out","completed":0})", invalid_export},
        {"ids_not_array", R"({"ids":"12","dir":"/out","completed":0})", invalid_export},
        {"completed_fraction", R"({"ids":[],"dir":"/out","completed":3.0})", invalid_export},
        {"completed_negative", R"({"ids":[],"dir":"/out","completed":-1})", invalid_export},
        {"completed_text", R"({"ids":[],"dir":"/out","completed":"1"})", invalid_export},
        {"completed_null", R"({"ids":[],"dir":"/out","completed":null})", invalid_export},
        {"missing_dir", R"({"ids":[],"completed":0})", invalid_export},
        {"positional_two", R"([[],"/out"])", invalid_export},
        {"positional_four", R"([[],"/out",0,0])", invalid_export},
        {"stored_default", "{}", invalid_export},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = export_outcomes(c.text);
        EXPECT_EQ(got.from_text, c.want);
        EXPECT_EQ(got.from_value, c.want);
    }
    // Tested from text alone, because a parsed value would already have dropped the first dir.
    EXPECT_EQ(outcome(decode_export_options_text(R"({"ids":[],"dir":"/a","dir":"/b","completed":0})")),
              invalid_export);
}

TEST(ExportOptions, EncodedAndReadBack) {
    // The id 0012 has leading zeros on purpose: it is read as the number 12 and later written back
    // as 12, so the original spelling does not survive.
    const auto options = decode_export_options_text(R"({"completed":1,"dir":"/out","ids":["0012","7"]})");
    ASSERT_TRUE(options.has_value()) << outcome(options);
    EXPECT_EQ(options->ids.size(), 2u);
    EXPECT_EQ(options->ids[0].value(), 12);
    EXPECT_EQ(options->completed, 1u);

    // Changing a copy moves completed from 1 to 2, so the text below must reflect the new state
    // and not the input.
    ExportOptions next = *options;
    ++next.completed;
    const auto value = encode_export_options(next);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(json::to_text(*value), R"({"completed":2,"dir":"/out","ids":["12","7"]})");
    // Compared with next, not with the options first decoded, which still hold the old count.
    EXPECT_EQ(decode_export_options(*value), next);

    // The byte ff cannot occur in UTF-8, so a directory name containing it is refused in the same
    // way as for import jobs.
    EXPECT_EQ(outcome(encode_export_options({.dir = "/out/\xff"})), "Protocol: Cannot encode job");
}

}  // namespace
}  // namespace quorvane::core::jobs
