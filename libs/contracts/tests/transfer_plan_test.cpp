/*
 * Checks how transfer plans and their sources are read from JSON, written back and judged by
 * check_usable. Inputs are built as text from one list of source members, which the tests copy and
 * change by key or index; object_of and array_of turn that list into the two accepted forms. The
 * source table goes through a parsed Value, so its errors carry no position, while the plan table
 * reads text directly and expects columns. Reading and usability are separate steps: a plan can
 * read well and still be refused.
 */
#include "quorvane/contracts/transfer_plan.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/json/json.hpp"
#include "record_json_support.hpp"

namespace quorvane::contracts::transfer_plan_test {
namespace {

using testing::from_text_outcome;
using testing::from_value_outcome;

// The keys stand in the order the writer uses, because this text is part of the wanted output too.
constexpr std::string_view no_flags =
    R"({"seen":false,"flagged":false,"answered":false,"forwarded":false,"draft":false,"deleted":false,"junk":false})";

// The value is pasted into the document as it is, so a string needs its own quotes, and a row can
// put in a value of the wrong type.
struct Member {
    std::string key;
    std::string value;  // JSON text
};

// A source message in its written form, member by member, so rows can change one member.
std::vector<Member> source_members() {
    // The order matters in three ways: it is the order the writer uses, it gives the positions of
    // the array form, and the tests index into it, with 0 for subject, 6 for meta, 9 for
    // followup_due and the last for followup_done. The length of the text matters as well, since
    // an error column in the plan table depends on it.
    return {
        {"subject", R"("Quarterly report")"},
        {"id", R"("5")"},
        {"remote", R"({"account_id":"2","remote_id":"m-1","remote_rev":"r9"})"},
        {"folder_id", R"("3")"},
        {"size", "120"},
        {"cached", "null"},
        {"meta", R"({"received_at":"2024-03-01T10:00:00Z","flags":)" + std::string(no_flags) +
                     R"(,"keywords":["$label1"]})"},
        {"importance", R"("Normal")"},
        {"categories", R"(["7","8"])"},
        {"followup_due", "null"},
        {"followup_done", "false"},
    };
}

std::string object_of(const std::vector<Member>& members) {
    std::string out = "{";
    for (const auto& m : members) {
        // The opening brace is one character, so a longer text means that a member has been
        // written and a comma is due.
        if (out.size() > 1) out += ',';
        out += "\"" + m.key + "\":" + m.value;
    }
    return out + "}";
}

std::string array_of(const std::vector<Member>& members) {
    std::string out = "[";
    for (const auto& m : members) {
        if (out.size() > 1) out += ',';
        // The key is dropped: in the array form the position alone says which member a value
        // belongs to.
        out += m.value;
    }
    return out + "]";
}

std::vector<Member> with(std::string_view key, std::string value) {
    auto members = source_members();
    for (auto& m : members) {
        // A key that matches nothing leaves the source unchanged, so a misspelt one silently gives
        // the normal form. The value is moved at the match, which relies on the keys being unique.
        if (m.key == key) m.value = std::move(value);
    }
    return members;
}

std::vector<Member> without(std::string_view key) {
    auto members = source_members();
    // Erases nothing if the key is not in the list.
    std::erase_if(members, [&](const Member& m) { return m.key == key; });
    return members;
}

// Serves as input and as wanted output, so it must be exactly what the writer produces, without
// spaces. It is built before the tests run, from no_flags, which is a compile-time constant and
// therefore ready by then.
const std::string written_source = object_of(source_members());

// A source without subject reads as an empty one and without cached as null, but followup_done and
// meta are required. Null is not the same as left out: a null subject is refused.
TEST(TransferSource, Json) {
    // Counting from 0 to 30 gives 31 numbers, one short of a fingerprint. Too few and too many
    // numbers have different error texts, hence a row for both sides of 32.
    const std::string fingerprint_31 =
        "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30]";
    const std::string fingerprint_32 =
        "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31]";
    const std::string fingerprint_33 =
        "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32]";
    // Holds 32 numbers, so the length is right and the row fails on the last value, 256, which is
    // one more than a byte can hold.
    const std::string fingerprint_256 =
        "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,256]";
    auto unknown = source_members();
    // The unknown value is an object with a list inside, so the reader has to skip a nested value
    // and not just a plain one.
    unknown.push_back({"thread", R"({"id":[1,2]})"});
    auto array_null_subject = source_members();
    // The subject's default covers a key that is left out; a null in its position is still an
    // error.
    array_null_subject[0].value = "null";
    auto array_short = source_members();
    // Drops followup_done and leaves ten values. The array form has no optional tail, so the
    // reader wants all eleven.
    array_short.pop_back();

    const struct {
        const char* name;
        std::string input;
        std::string want;
    } rows[] = {
        {"written_form", written_source, written_source},
        {"subject_left_out_is_empty", object_of(without("subject")), object_of(with("subject", R"("")"))},
        {"subject_null", object_of(with("subject", "null")), "error: invalid type: null, expected a string"},
        {"unknown_key_ignored", object_of(unknown), written_source},
        {"cached_32_numbers", object_of(with("cached", fingerprint_32)),
         object_of(with("cached", fingerprint_32))},
        {"cached_left_out", object_of(without("cached")), written_source},
        {"cached_31_numbers", object_of(with("cached", fingerprint_31)),
         "error: invalid length 31, expected an array of length 32"},
        {"cached_33_numbers", object_of(with("cached", fingerprint_33)),
         "error: invalid length 33, expected fewer elements in array"},
        {"cached_number_above_255", object_of(with("cached", fingerprint_256)),
         "error: invalid value: integer `256`, expected u8"},
        {"size_u64_max", object_of(with("size", "18446744073709551615")),
         object_of(with("size", "18446744073709551615"))},
        {"size_negative", object_of(with("size", "-1")), "error: invalid value: integer `-1`, expected u64"},
        {"size_fraction", object_of(with("size", "1.5")),
         "error: invalid type: floating point `1.5`, expected u64"},
        {"importance_lower_case", object_of(with("importance", R"("high")")),
         "error: unknown variant `high`, expected one of `Low`, `Normal`, `High`"},
        {"importance_one_key_object", object_of(with("importance", R"({"High":null})")),
         object_of(with("importance", R"("High")"))},
        {"importance_one_key_object_with_value", object_of(with("importance", R"({"High":1})")),
         "error: invalid type: integer `1`, expected unit variant"},
        {"category_as_number", object_of(with("categories", "[7]")),
         "error: invalid type: integer `7`, expected a string"},
        {"category_not_an_id", object_of(with("categories", R"(["0"])")),
         "error: ID must be a positive SQLite row ID"},
        {"followup_due_negative", object_of(with("followup_due", "-86400")),
         object_of(with("followup_due", "-86400"))},
        {"followup_due_beyond_i64", object_of(with("followup_due", "9223372036854775808")),
         "error: invalid value: integer `9223372036854775808`, expected i64"},
        {"followup_done_missing", object_of(without("followup_done")),
         "error: missing field `followup_done`"},
        {"meta_missing", object_of(without("meta")), "error: missing field `meta`"},
        {"bad_flag_fails_the_source",
         object_of(with(
             "meta",
             R"({"received_at":"2024-03-01T10:00:00Z","flags":[false,false,false,false,false,false,1],"keywords":[]})")),
         "error: invalid type: integer `1`, expected a boolean"},
        {"array_of_eleven", array_of(source_members()), written_source},
        {"array_subject_null", array_of(array_null_subject), "error: invalid type: null, expected a string"},
        {"array_of_ten", array_of(array_short),
         "error: invalid length 10, expected struct TransferSource with 11 elements"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Success and failure are compared as one string, so error wording is part of the
        // contract. The number rows sit at the limits: size takes 18446744073709551615, the
        // largest u64; followup_due is signed, so -86400 is kept, while 9223372036854775808, one
        // above the largest i64, is refused.
        EXPECT_EQ(from_value_outcome<TransferSource>(row.input), row.want);
    }
}

// The version is pasted in unquoted, so it can be out of range or negative. The extra text lands
// behind the sources list and must bring its own leading comma.
std::string plan_text(std::string_view version, std::size_t sources, std::string_view extra = "") {
    std::string out = R"({"version":)" + std::string(version) +
                      R"(,"target":{"account_id":"9","remote_id":"INBOX","remote_rev":null},"sources":[)";
    // With zero sources the loop adds nothing, and the plan holds an empty list that still reads.
    for (std::size_t i = 0; i < sources; ++i) {
        if (i > 0) out += ',';
        out += written_source;
    }
    return out + "]" + std::string(extra) + "}";
}

// Unlike a source, a plan refuses unknown keys. Column 515 is the closing quote of "note": 90
// characters up to the opening bracket of the list, 417 for the source, one for the closing
// bracket and seven for the comma and the key. Any change in the length of source_members moves
// it. The version value starts at column 12, so -1 is reported at 13 and 256 at 14.
TEST(TransferPlan, Json) {
    const struct {
        const char* name;
        std::string input;
        std::string want;
    } rows[] = {
        {"written_form", plan_text("1", 1), plan_text("1", 1)},
        {"extra_key_refused", plan_text("1", 1, R"(,"note":"x")"),
         "error: unknown field `note`, expected one of `version`, `target`, `sources` at line 1 column 515"},
        {"version_256", plan_text("256", 1),
         "error: invalid value: integer `256`, expected u8 at line 1 column 14"},
        {"version_negative", plan_text("-1", 1),
         "error: invalid value: integer `-1`, expected u8 at line 1 column 13"},
        {"sources_missing",
         R"({"version":1,"target":{"account_id":"9","remote_id":"INBOX","remote_rev":null}})",
         "error: missing field `sources` at line 1 column 79"},
        {"array_form",
         "[1," + std::string(R"({"account_id":"9","remote_id":"INBOX","remote_rev":null})") + ",[" +
             written_source + "]]",
         plan_text("1", 1)},
        {"not_a_record", R"("plan")",
         "error: invalid type: string \"plan\", expected struct TransferPlan at line 1 column 6"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(from_text_outcome<TransferPlan>(row.input), row.want);
    }
}

TEST(TransferPlan, BadRecordDeepInsideFailsThePlan) {
    auto broken = source_members();
    // Index 6 is meta. This record goes in second, behind a good one, so the reader has to get
    // past the first source before it meets the bad flag.
    broken[6].value = R"({"received_at":"2024-03-01T10:00:00Z","flags":{"seen":"yes"},"keywords":[]})";
    const std::string input =
        R"({"version":1,"target":{"account_id":"9","remote_id":"INBOX","remote_rev":null},"sources":[)" +
        written_source + "," + object_of(broken) + "]}";
    // One bad flag fails the whole plan; the bad source is not dropped from the list, and the
    // message does not say which source it was.
    EXPECT_EQ(from_value_outcome<TransferPlan>(input),
              "error: invalid type: string \"yes\", expected a boolean");
}

// A usable plan has version 1 and from 1 to 256 sources. The rows stand on both sides of these
// limits, and the same error text answers a wrong version and a wrong count.
TEST(TransferPlan, Usability) {
    const struct {
        const char* name;
        std::string_view version;
        std::size_t sources;
        bool usable;
    } rows[] = {
        {"version_1_one_source", "1", 1, true}, {"version_1_256_sources", "1", 256, true},
        {"no_sources", "1", 0, false},          {"257_sources", "1", 257, false},
        {"version_2", "2", 1, false},           {"version_0", "0", 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The reader sets no bounds of its own: every one of these plans reads.
        const auto plan = json::from_text<TransferPlan>(plan_text(row.version, row.sources));
        // Versions 0 and 2 fit a u8 and pass the reader, so refusing them is left to check_usable;
        // 256 would already fail here.
        ASSERT_TRUE(plan.has_value()) << plan.error().message;
        EXPECT_EQ(plan->sources.size(), row.sources);
        const auto usable = check_usable(*plan);
        EXPECT_EQ(usable.has_value(), row.usable);
        if (!row.usable) {
            // The error may be read only if there is one, so the test stops here when the plan was
            // accepted after all.
            ASSERT_FALSE(usable.has_value());
            EXPECT_EQ(usable.error(), "Unsupported transfer plan");
        }
    }
}

TEST(TransferPlan, ReadsIntoTheRecordFields) {
    // Thirty-two ones become 32 bytes of value 1, and each byte is two hex digits, which gives the
    // 64 digits of "01" repeated that are expected below.
    auto members = with("cached", "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]");
    // Index 9 is followup_due, which is null in the normal form.
    members[9].value = "1700000000";
    const auto source = json::from_text<TransferSource>(object_of(members));
    ASSERT_TRUE(source.has_value()) << source.error().message;
    EXPECT_EQ(source->subject, "Quarterly report");
    // IDs are strings in the JSON, "5" here, and integers in the record.
    EXPECT_EQ(source->id.value(), 5);
    EXPECT_EQ(source->remote.account_id.value(), 2);
    EXPECT_EQ(source->remote.remote_id, "m-1");
    EXPECT_EQ(source->remote.remote_rev, "r9");
    EXPECT_EQ(source->folder_id.value(), 3);
    EXPECT_EQ(source->size, 120u);
    ASSERT_TRUE(source->cached.has_value());
    EXPECT_EQ(source->cached->hex(), "0101010101010101010101010101010101010101010101010101010101010101");
    // 1709287200 is 2024-03-01T10:00:00Z, the received_at text in meta, counted in seconds since
    // 1970.
    EXPECT_EQ(source->meta.received_at, *text::Instant::from_unix(1709287200));
    EXPECT_EQ(source->meta.keywords, std::vector<std::string>{"$label1"});
    EXPECT_EQ(source->importance, Importance::Normal);
    // Must stop the test on a wrong size, since the next line indexes the second element.
    ASSERT_EQ(source->categories.size(), 2u);
    EXPECT_EQ(source->categories[1].value(), 8);
    EXPECT_EQ(source->followup_due, 1700000000);
    EXPECT_FALSE(source->followup_done);
}

}  // namespace
}  // namespace quorvane::contracts::transfer_plan_test
