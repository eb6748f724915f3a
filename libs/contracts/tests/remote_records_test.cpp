/*
 * Checks the JSON form of the mail records and two rules on them: what makes two envelopes the
 * same, and how a patch changes flags. The JSON tables pass text through from_text_outcome, which
 * reads a record and writes it back, so the wanted column holds either normalised JSON or an error
 * with its position. The envelope test works with one fixed text instead and checks writing and
 * reading against it separately.
 */
#include "quorvane/contracts/remote_records.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "quorvane/json/json.hpp"
#include "record_json_support.hpp"

namespace quorvane::contracts::remote_records_test {
namespace {

using testing::from_text_outcome;

// The result of from_row_id is dereferenced unchecked, so value has to be a valid row ID, that is,
// a positive number.
LocalId id(std::int64_t value) {
    return *LocalId::from_row_id(value);
}

RemoteRef ref(std::int64_t account, std::string remote_id, std::optional<std::string> rev = std::nullopt) {
    return RemoteRef{
        .account_id = id(account), .remote_id = std::move(remote_id), .remote_rev = std::move(rev)};
}

// The fields cover awkward cases for the writer: the largest 64-bit size, present and absent
// optionals, empty lists, an address without a name, and a subject with a newline, a tab, a
// control byte, a slash and a two-byte UTF-8 letter. In the subject the space after \x01 matters:
// a hex escape takes in all hex digits that follow, so without the space it would swallow the
// letter a.
RemoteEnvelope sample_envelope() {
    return RemoteEnvelope{
        .remote = ref(3, "m1", "r1"),
        .folder = ref(3, "INBOX"),
        .message_id = "<a@example.test>",
        .thread_id = std::nullopt,
        .size = std::numeric_limits<std::uint64_t>::max(),
        .received_at = *text::Instant::from_unix(1709626150, 250'000'000),
        .sent_at = std::nullopt,
        .from = {Address{.name = "Ann \"A\"", .email = "ann@example.test"}},
        .to = {},
        .cc = {},
        .bcc = {},
        .reply_to = {Address{.name = std::nullopt, .email = "reply@example.test"}},
        .subject = "Line\nTab\t\x01 a/b \xc3\xa9",
        .snippet = "",
        .flags = Flags{.seen = true},
        .keywords = {"$label"},
        .importance = Importance::High,
        .has_attachments = true,
        .attachments = {AttachmentMeta{.part_id = "2",
                                       .filename = std::nullopt,
                                       .mime_type = "image/png",
                                       .size = 10,
                                       .content_id = "<c>",
                                       .blob_ref = std::nullopt}},
    };
}

// The Local Folders account fingerprints exactly this text, so every byte of it is fixed: key
// order, null for absent values, the UTC date-time form and the minimal string escaping.
TEST(RemoteEnvelope, JsonTextIsFixedByteForByte) {
    const std::string want =
        R"({"remote":{"account_id":"3","remote_id":"m1","remote_rev":"r1"},)"
        R"("folder":{"account_id":"3","remote_id":"INBOX","remote_rev":null},)"
        R"("message_id":"<a@example.test>","thread_id":null,"size":18446744073709551615,)"
        R"("received_at":"2024-03-05T08:09:10.250Z","sent_at":null,)"
        R"("from":[{"name":"Ann \"A\"","email":"ann@example.test"}],"to":[],"cc":[],"bcc":[],)"
        R"("reply_to":[{"name":null,"email":"reply@example.test"}],)"
        "\"subject\":\"Line\\nTab\\t\\u0001 a/b \xc3\xa9\",\"snippet\":\"\","
        R"("flags":{"seen":true,"flagged":false,"answered":false,"forwarded":false,"draft":false,)"
        R"("deleted":false,"junk":false},"keywords":["$label"],"importance":"High","has_attachments":true,)"
        R"("attachments":[{"part_id":"2","filename":null,"mime_type":"image/png","size":10,)"
        R"("content_id":"<c>","blob_ref":null}]})";
    EXPECT_EQ(json::to_text(sample_envelope()), want);
    // Reading starts from the fixed text and not from the writer's output, so an error made alike
    // by writer and reader cannot cancel out.
    auto back = json::from_text<RemoteEnvelope>(want);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, sample_envelope());
}

TEST(RemoteEnvelope, SameEnvelopeComparesOnlyMessageAndFolder) {
    const RemoteEnvelope base = sample_envelope();
    const struct {
        const char* name;
        RemoteEnvelope other;
        bool same;
    } cases[] = {
        {"identical", base, true},
        {"other_revisions_and_fields",
         [&] {
             auto e = base;
             // Both revisions, the subject and a flag differ and the envelopes still count as the
             // same, so a true result says nothing about equal content.
             e.remote.remote_rev = "r2";
             e.folder.remote_rev = "f9";
             e.subject = "changed";
             e.flags.seen = false;
             return e;
         }(),
         true},
        {"other_folder",
         [&] {
             auto e = base;
             // Message m1 seen in another folder is a different envelope.
             e.folder = ref(3, "Archive");
             return e;
         }(),
         false},
        {"same_ids_other_account",
         [&] {
             auto e = base;
             // Both references move to account 4 with their server IDs unchanged, which shows that
             // equal IDs count just within one account.
             e.remote = ref(4, "m1", "r1");
             e.folder = ref(4, "INBOX");
             return e;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(same_envelope(base, c.other), c.same);
    }
}

// The written key order is fixed, and the array form uses the same order: receipt, from, to. A
// missing receipt reads as false, but a null one is refused, so absent and null are not
// interchangeable here. Columns count from 1: {"to":[]} has nine characters, and the missing from
// is reported at the closing brace, column 9. A wrong value is reported at its last character, so
// null in columns 29 to 32 gives column 32.
TEST(SmtpEnvelopeRecord, Json) {
    const struct {
        const char* name;
        std::string_view text;
        std::string want;
    } cases[] = {
        {"object", R"({"request_delivery_receipt":true,"from":"a@x.test","to":["b@x.test","c@x.test"]})",
         R"({"request_delivery_receipt":true,"from":"a@x.test","to":["b@x.test","c@x.test"]})"},
        {"receipt_missing_reads_false", R"({"to":[],"from":"a@x.test"})",
         R"({"request_delivery_receipt":false,"from":"a@x.test","to":[]})"},
        {"unknown_member_skipped", R"({"from":"a@x.test","to":[],"bcc_count":2})",
         R"({"request_delivery_receipt":false,"from":"a@x.test","to":[]})"},
        {"array_form", R"([true,"a@x.test",["b@x.test"]])",
         R"({"request_delivery_receipt":true,"from":"a@x.test","to":["b@x.test"]})"},
        {"from_missing", R"({"to":[]})", "error: missing field `from` at line 1 column 9"},
        {"to_missing", R"({"from":"a@x.test"})", "error: missing field `to` at line 1 column 19"},
        {"receipt_null", R"({"request_delivery_receipt":null,"from":"a","to":[]})",
         "error: invalid type: null, expected a boolean at line 1 column 32"},
        {"recipient_not_text", R"({"from":"a","to":[1]})",
         "error: invalid type: integer `1`, expected a string at line 1 column 19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(from_text_outcome<SmtpEnvelope>(c.text), c.want);
    }
}

// Here a missing member reads like null, so {} is a valid receipt that reports nothing. In the
// last row column 14 is the closing quote of "s1": the wrong type is noticed once the string has
// been read.
TEST(SendReceipt, Json) {
    const struct {
        const char* name;
        std::string_view text;
        std::string want;
    } cases[] = {
        {"empty_object_is_nothing_reported", "{}", R"({"message_id":null,"remote":null})"},
        {"full",
         R"({"message_id":"<m@x.test>","remote":{"account_id":"2","remote_id":"s1","remote_rev":null}})",
         R"({"message_id":"<m@x.test>","remote":{"account_id":"2","remote_id":"s1","remote_rev":null}})"},
        {"unknown_member_skipped", R"({"remote":null,"state":"confirmed"})",
         R"({"message_id":null,"remote":null})"},
        {"remote_not_a_reference", R"({"remote":"s1"})",
         "error: invalid type: string \"s1\", expected struct RemoteRef at line 1 column 14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(from_text_outcome<SendReceipt>(c.text), c.want);
    }
}

// A member has three states: true sets the flag, false clears it, null leaves it alone. Leaving
// the key out equals null, so {"seen":true} is written back with seen and six nulls, and the two
// inputs cannot be told apart afterwards.
TEST(FlagsPatch, Json) {
    const struct {
        const char* name;
        std::string_view text;
        std::string want;
    } cases[] = {
        {"one_member_written_with_all_seven", R"({"seen":true})",
         R"({"seen":true,"flagged":null,"answered":null,"forwarded":null,"draft":null,"deleted":null,"junk":null})"},
        {"clear_and_set_unknown_skipped", R"({"junk":true,"seen":false,"label":"x"})",
         R"({"seen":false,"flagged":null,"answered":null,"forwarded":null,"draft":null,"deleted":null,"junk":true})"},
        {"null_is_unchanged", R"({"flagged":null})",
         R"({"seen":null,"flagged":null,"answered":null,"forwarded":null,"draft":null,"deleted":null,"junk":null})"},
        {"number_refused", R"({"seen":1})",
         "error: invalid type: integer `1`, expected a boolean at line 1 column 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(from_text_outcome<FlagsPatch>(c.text), c.want);
    }
}

TEST(FlagsPatch, AppliedToChangesOnlyPresentMembers) {
    // The start value mixes set and clear flags so that a patch can be seen working both ways:
    // clear_two takes away flagged and junk and leaves answered as the one set flag.
    const Flags start{.seen = false, .flagged = true, .answered = true, .junk = true};
    const struct {
        const char* name;
        FlagsPatch patch;
        Flags want;
    } cases[] = {
        {"empty_patch", FlagsPatch{}, start},
        {"set_one", FlagsPatch{.seen = true},
         Flags{.seen = true, .flagged = true, .answered = true, .junk = true}},
        {"clear_two", FlagsPatch{.flagged = false, .junk = false}, Flags{.answered = true}},
        {"same_value_kept", FlagsPatch{.answered = true}, start},
        {"every_member",
         FlagsPatch{.seen = true,
                    .flagged = false,
                    .answered = false,
                    .forwarded = true,
                    .draft = true,
                    .deleted = true,
                    .junk = false},
         Flags{.seen = true, .forwarded = true, .draft = true, .deleted = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The patched flags are returned and start is const, so the rows can share it. In the last
        // row all seven flags change: flagged, answered and junk go to false, the other four to
        // true.
        EXPECT_EQ(c.patch.applied_to(start), c.want);
    }
}

}  // namespace
}  // namespace quorvane::contracts::remote_records_test
