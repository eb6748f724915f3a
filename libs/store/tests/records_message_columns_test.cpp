/*
 * Checks how the JSON columns of a message are read and written: the sidecar, the narrower view
 * that takes just the received time from the same text, and the lists of addresses, keywords,
 * attachments and labelled values. Tables of texts state the value or the literal error expected,
 * and separate comparisons fix the written form. The recurring question is how an absent value is
 * treated, since some members are written as null and others are dropped.
 */
#include "quorvane/store/records/message_columns.hpp"

#include "quorvane/contracts/message.hpp"
#include "records_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::store::records {
namespace {

using contracts::Address;
using contracts::AttachmentMeta;
using testing::at;
using testing::check_reads;
using testing::id;
using testing::ReadCase;

// This value and the text below describe the same document and are used together for the full
// sidecar, so they must be edited as a pair. The five values follow the member order of the text.
const SearchDocument document{"Hi", "a@example.org", "b@example.org", "Body", "x.pdf"};
const std::string document_text =
    R"({"subject":"Hi","from_text":"a@example.org","to_text":"b@example.org","body":"Body","attachment_names":"x.pdf"})";

// Reading is lenient and writing is strict about absence. A missing member and a null one both
// read as no value, but received_at and index are written as null while draft, submission and
// sent_submission disappear when unset.
TEST(RecordMessageColumns, SidecarLeavesOutAbsentDraftAndSubmissions) {
    const MessageSidecar empty{};
    // The quarter second in the time must survive both directions. DraftState{2, 3} has no earlier
    // copy, and the expected text shows that this member is dropped as well.
    const MessageSidecar full{at("2024-05-01T08:00:00.250Z"), document, DraftState{2, 3}, id(17), id(18)};
    // With a submission and no draft, this shows that the optional members are left out
    // independently of each other.
    MessageSidecar queued{};
    queued.submission = id(17);
    const std::string full_text =
        R"({"received_at":"2024-05-01T08:00:00.250Z","index":)" + document_text +
        R"(,"draft":{"version":2,"revision":3},"submission":"17","sent_submission":"18"})";
    const std::string index_without_body =
        R"({"index":{"subject":"","from_text":"","to_text":"","attachment_names":""}})";
    // The sidecar itself skips unknown members such as "discarded", but the draft inside it
    // refuses them. An empty object is a valid sidecar while an empty array is not: the array form
    // needs at least its first element, which may be null. A revision must fit 32 bits, so
    // 4294967296, one above the largest value 4294967295, is refused. A repeated received_at is an
    // error even when the first one was null.
    const ReadCase<MessageSidecar> cases[] = {
        {"empty_object", "{}", empty},
        {"array_of_null", "[null]", empty},
        {"nulls_read_as_absent", R"({"received_at":null,"index":null,"draft":null,"submission":null})",
         empty},
        {"discarded_marker_skipped", R"({"received_at":null,"index":null,"discarded":1})", empty},
        {"full", full_text, full},
        {"array_full",
         R"(["2024-05-01T08:00:00.250Z",["Hi","a@example.org","b@example.org","Body","x.pdf"],[2,3],"17","18"])",
         full},
        {"empty_array", "[]", std::nullopt,
         "invalid length 0, expected struct MessageSidecar with 5 elements at line 1 column 2"},
        {"draft_extra_member", R"({"draft":{"version":1,"revision":1,"base":0}})", std::nullopt,
         "unknown field `base`, expected one of `version`, `revision`, `earlier` at line 1 column 41"},
        {"draft_with_earlier_copy",
         R"({"draft":{"version":1,"revision":2,"earlier":{"remote_id":"[\"Drafts\",7,3]","remote_rev":"9:ab"}}})",
         MessageSidecar{.draft = DraftState{1, 2, EarlierCopy{R"(["Drafts",7,3])", "9:ab"}}}},
        {"earlier_copy_without_revision",
         R"({"draft":{"version":1,"revision":2,"earlier":{"remote_id":"x"}}})",
         MessageSidecar{.draft = DraftState{1, 2, EarlierCopy{"x", std::nullopt}}}},
        {"draft_revision_above_u32", R"({"draft":{"version":1,"revision":4294967296}})", std::nullopt,
         "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
        {"index_without_body", index_without_body, std::nullopt, "missing field `body` at line 1 column 73"},
        {"received_twice", R"({"received_at":null,"received_at":null})", std::nullopt,
         "duplicate field `received_at` at line 1 column 33"},
        {"submission_as_number", R"({"submission":17})", std::nullopt,
         "invalid type: integer `17`, expected a string at line 1 column 16"},
    };
    check_reads(cases);
    // An empty sidecar is therefore not written as {}, although {} reads back as the same value.
    EXPECT_EQ(to_json(empty), R"({"received_at":null,"index":null})");
    EXPECT_EQ(to_json(queued), R"({"received_at":null,"index":null,"submission":"17"})");
    EXPECT_EQ(to_json(full), full_text);
}

// Received reads a whole sidecar text and ignores the members it has no use for, so callers can
// get the time without building the rest. The time 10:00 at offset +02:00 equals 08:00 UTC, which
// shows that the instant is compared and not its spelling.
TEST(RecordMessageColumns, ReceivedView) {
    const ReadCase<Received> cases[] = {
        {"from_sidecar", R"({"received_at":"2024-05-01T10:00:00+02:00","index":null,"submission":"3"})",
         Received{at("2024-05-01T08:00:00Z")}},
        {"null", R"({"received_at":null})", Received{}},
        {"array", R"([null])", Received{}},
        {"empty_array", "[]", std::nullopt,
         "invalid length 0, expected struct Received with 1 element at line 1 column 2"},
        {"twice", R"({"received_at":null,"received_at":null})", std::nullopt,
         "duplicate field `received_at` at line 1 column 33"},
    };
    check_reads(cases);
}

TEST(RecordMessageColumns, ListColumns) {
    // The error for a map in place of the list has column 0 because the type is rejected before
    // the first character is consumed.
    const ReadCase<std::vector<Address>> addresses[] = {
        {"without_name", R"([{"email":"x@example.org"}])",
         std::vector<Address>{{std::nullopt, "x@example.org"}}},
        {"array_form", R"([["X","x@example.org"]])", std::vector<Address>{{"X", "x@example.org"}}},
        {"empty", "[]", std::vector<Address>{}},
        {"without_email", R"([{"name":"A"}])", std::nullopt, "missing field `email` at line 1 column 13"},
        {"not_a_list", R"({"email":"x"})", std::nullopt,
         "invalid type: map, expected a sequence at line 1 column 0"},
    };
    check_reads(addresses);
    // A missing name may be left out on input but is written as an explicit null.
    EXPECT_EQ(to_json(std::vector<Address>{{std::nullopt, "x@example.org"}}),
              R"([{"name":null,"email":"x@example.org"}])");
    EXPECT_EQ(to_json(std::vector<Address>{}), "[]");

    // Reading into a set sorts and removes repeats, so b, a, b becomes a, b. Writing a vector does
    // neither and keeps the given order, as the check after this table shows.
    const ReadCase<std::set<std::string>> keywords[] = {
        {"sorted_once", R"(["b","a","b"])", std::set<std::string>{"a", "b"}},
        {"not_text", "[1]", std::nullopt, "invalid type: integer `1`, expected a string at line 1 column 2"},
    };
    check_reads(keywords);
    EXPECT_EQ(to_json(std::vector<std::string>{"$seen", "b", "a"}), R"(["$seen","b","a"])");

    // All three optional members are absent here, and unlike the sidecar's draft they are written
    // as null. A size of zero is an ordinary value and stays in the text.
    const AttachmentMeta uncached{"1.2", std::nullopt, "application/pdf", 0, std::nullopt, std::nullopt};
    const std::string uncached_text =
        R"([{"part_id":"1.2","filename":null,"mime_type":"application/pdf","size":0,"content_id":null,"blob_ref":null}])";
    EXPECT_EQ(to_json(std::vector<AttachmentMeta>{uncached}), uncached_text);
    testing::expect_round_trip<std::vector<AttachmentMeta>>(uncached_text);

    // Objects and two-element arrays may be mixed within one list. Both members are required text:
    // leaving value out and setting it to null fail with different messages.
    const ReadCase<std::vector<Labelled>> labelled[] = {
        {"object_and_array", R"([{"label":"work","value":"a@example.org"},["home","b@example.org"]])",
         std::vector<Labelled>{{"work", "a@example.org"}, {"home", "b@example.org"}}},
        {"without_value", R"([{"label":"work"}])", std::nullopt, "missing field `value` at line 1 column 17"},
        {"null_value", R"([{"label":"work","value":null}])", std::nullopt,
         "invalid type: null, expected a string at line 1 column 29"},
    };
    check_reads(labelled);
    testing::expect_round_trip<std::vector<Labelled>>(R"([{"label":"work","value":"a@example.org"}])");
}

}  // namespace
}  // namespace quorvane::store::records
