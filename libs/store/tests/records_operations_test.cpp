/*
 * Fixes the stored form of local operations: the kind column, the send progress state, and the
 * payloads for sending, flag changes, drafts, trash and deletion. Sample values and their texts
 * are declared side by side, then tables of accepted and refused input are read and known values
 * are written back. The payloads refuse members they do not know, while the SMTP envelope nested
 * in a send payload skips them. Members with defaults may be left out, and in array form the
 * defaults decide which length an error reports.
 */
#include "quorvane/store/records/operations.hpp"

#include "records_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace quorvane::store::records {
namespace {

using testing::check_reads;
using testing::digest;
using testing::digest_text;
using testing::id;
using testing::ReadCase;
using testing::refusal;

// Shared by the confirmed receipt, the flag payloads and the delete list. Their texts spell out
// account "3" and remote ID "x", so changing this value means changing those texts.
const RemoteRef sent_copy{id(3), "x", std::nullopt};

// The kind is stored as JSON text, quotes included, so "Send" takes 6 characters: 4 letters and 2
// quotes. A query that compares the column with the bare name would not match. Reading also
// accepts an object with the kind as its name and null as its value.
TEST(RecordOperations, KindColumnKeepsTheQuotes) {
    EXPECT_EQ(to_json(LocalOpKind::SetFlags), R"("SetFlags")");
    EXPECT_EQ(to_json(LocalOpKind::Send).size(), 6u);
    auto from_object = from_json<LocalOpKind>(R"({"SetOof":null})");
    ASSERT_TRUE(from_object);
    EXPECT_EQ(*from_object, LocalOpKind::SetOof);
}

// The state name and the receipt are sibling members, and they may come in either order. When the
// receipt comes first it has to be kept until the state tells how to read it, so many rows exist
// in both orders.
TEST(RecordOperations, SendProgressIsAdjacentlyTagged) {
    const SendProgress preparing = SendPreparing{};
    const SendProgress submitting = SendSubmitting{};
    // A confirmed send may have a receipt with nothing in it. That differs from having no receipt
    // member, which is refused for this state.
    const SendProgress empty_confirmed = SendConfirmed{};
    const SendProgress confirmed = SendConfirmed{SendReceipt{"m", sent_copy}};
    // Order shows in the error columns. A receipt after its state fails where it stands, at
    // character 31 for preparing, but a kept receipt fails once the state has been read: the
    // number 5 is reported at character 32, the end of "confirmed". Preparing and submitting take
    // no receipt or a null one, and confirmed needs a real one. The object form of the state is
    // accepted in an object but refused in an array. Unknown siblings are skipped, and repeats are
    // refused wherever they appear, even after both members have been read.
    const ReadCase<SendProgress> cases[] = {
        {"preparing", R"({"state":"preparing"})", preparing},
        {"submitting", R"({"state":"submitting"})", submitting},
        {"receipt_first", R"({"receipt":{"message_id":null,"remote":null},"state":"confirmed"})",
         empty_confirmed},
        {"receipt_after_other_member",
         R"({"state":"confirmed","other":[1],"receipt":{"message_id":"m","remote":["3","x",null]}})",
         confirmed},
        {"kept_receipt_array", R"({"receipt":["m",{"account_id":"3","remote_id":"x"}],"state":"confirmed"})",
         confirmed},
        {"preparing_null_receipt", R"({"state":"preparing","receipt":null})", preparing},
        {"kept_null_receipt", R"({"receipt":null,"state":"submitting"})", submitting},
        {"state_object", R"({"state":{"preparing":null}})", preparing},
        {"array", R"(["preparing",null])", preparing},
        {"array_confirmed", R"(["confirmed",{"message_id":"m","remote":["3","x",null]}])", confirmed},
        {"confirmed_without_receipt", R"({"state":"confirmed"})", std::nullopt,
         "missing field `receipt` at line 1 column 21"},
        {"receipt_without_state", R"({"receipt":null})", std::nullopt,
         "missing field `state` at line 1 column 16"},
        {"empty", "{}", std::nullopt, "missing field `state` at line 1 column 2"},
        {"preparing_with_receipt", R"({"state":"preparing","receipt":{}})", std::nullopt,
         "invalid type: map, expected unit variant SendProgress::Preparing at line 1 column 31"},
        {"kept_receipt_for_submitting", R"({"receipt":{},"state":"submitting"})", std::nullopt,
         "invalid type: map, expected unit variant SendProgress::Submitting at line 1 column 34"},
        {"unknown_state", R"({"state":"done"})", std::nullopt,
         "unknown variant `done`, expected one of `preparing`, `submitting`, `confirmed` at line 1 column "
         "15"},
        {"state_number", R"({"state":1})", std::nullopt, "expected value at line 1 column 10"},
        {"state_twice", R"({"state":"preparing","state":"preparing"})", std::nullopt,
         "duplicate field `state` at line 1 column 28"},
        {"receipt_twice", R"({"receipt":null,"receipt":null})", std::nullopt,
         "duplicate field `receipt` at line 1 column 25"},
        {"state_after_receipt_read", R"({"state":"submitting","receipt":null,"state":"submitting"})",
         std::nullopt, "duplicate field `state` at line 1 column 44"},
        {"kept_receipt_three_elements", R"({"receipt":["id",null,1],"state":"confirmed"})", std::nullopt,
         "invalid length 3, expected 2 elements in sequence at line 1 column 44"},
        {"kept_receipt_one_element", R"({"receipt":["id"],"state":"confirmed"})", std::nullopt,
         "invalid length 1, expected struct SendReceipt with 2 elements at line 1 column 37"},
        {"kept_remote_four_elements", R"({"receipt":{"remote":["3","x",null,4]},"state":"confirmed"})",
         std::nullopt, "invalid length 4, expected 3 elements in sequence at line 1 column 58"},
        {"kept_receipt_number", R"({"receipt":5,"state":"confirmed"})", std::nullopt,
         "invalid type: integer `5`, expected struct SendReceipt at line 1 column 32"},
        {"empty_array", "[]", std::nullopt,
         "invalid length 0, expected adjacently tagged enum SendProgress at line 1 column 2"},
        {"array_state_only", R"(["preparing"])", std::nullopt,
         "invalid length 1, expected adjacently tagged enum SendProgress at line 1 column 13"},
        {"array_state_object", R"([{"preparing":null},null])", std::nullopt,
         "invalid type: map, expected variant identifier at line 1 column 1"},
        {"array_too_long", R"(["preparing",null,1])", std::nullopt,
         "trailing characters at line 1 column 19"},
        {"string", R"("preparing")", std::nullopt,
         "invalid type: string \"preparing\", expected adjacently tagged enum SendProgress at line 1 column "
         "11"},
    };
    check_reads(cases);
    // States without data are written with no receipt member at all, not with a null one.
    EXPECT_EQ(to_json(preparing), R"({"state":"preparing"})");
    EXPECT_EQ(to_json(submitting), R"({"state":"submitting"})");
    // Here the receipt has to appear even though it holds nothing, since reading a confirmed state
    // without it fails.
    EXPECT_EQ(to_json(empty_confirmed),
              R"({"state":"confirmed","receipt":{"message_id":null,"remote":null}})");
}

// This is the text that send() must produce and the base for the altered texts in the next test.
// It is joined from pieces at start-up because the digest comes from a helper.
const std::string send_text = R"({"version":2,"draft_id":"5","revision":3,"blob_ref":)" + digest_text() +
                              R"(,"envelope":{"request_delivery_receipt":false,"from":"a@example.org",)"
                              R"("to":["b@example.org"]},"not_before":-5,"save_to_sent":true,)"
                              R"("progress":{"state":"preparing"}})";

// Must agree with send_text member by member: version 2, draft 5, revision 3, not_before -5. The
// braces fill members by position, so a new member has to be placed in its declared order.
SendPayload send() {
    return SendPayload{
        2,    id(5),          3, digest(), SmtpEnvelope{false, "a@example.org", {"b@example.org"}}, -5,
        true, SendPreparing{}};
}

// Returns a changed copy and leaves the shared text alone. Only the first match is replaced, and
// the fragment must occur in send_text: otherwise find returns npos and replace throws
// std::out_of_range, which fails the test instead of quietly testing unchanged text.
std::string send_with(const std::string& from, const std::string& to) {
    std::string text = send_text;
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Of the eight members just progress has a default, preparing, and it applies both to an object
// without it and to an array of seven.
TEST(RecordOperations, SendPayloadRefusesUnknownMembers) {
    // Version 0 and an empty receipt are the two values here that a writer could mistake for
    // absent and drop.
    SendPayload confirmed = send();
    confirmed.version = 0;
    confirmed.progress = SendConfirmed{};
    const std::string without_progress = send_with(R"(,"progress":{"state":"preparing"})", "");
    const std::string null_not_before = send_with(R"("not_before":-5)", R"("not_before":null)");
    const std::string with_note = send_with(R"("version":2,)", R"("version":2,"note":"x",)");
    const std::string seven =
        R"([2,"5",3,)" + digest_text() + R"(,[false,"a@example.org",["b@example.org"]],-5,true])";
    const std::string six =
        R"([2,"5",3,)" + digest_text() + R"(,[false,"a@example.org",["b@example.org"]],-5])";
    // The array is one element too short, with save_to_sent missing, and this is noticed at the
    // closing bracket. Columns count from 1, so the column of the last character equals the length
    // of the text.
    const std::string six_error =
        "invalid length 6, expected struct SendPayload with 8 elements at line 1 column " +
        std::to_string(six.size());
    // not_before may not be null. Its expected column is computed: find gives the zero-based index
    // of the n, so adding 4 gives the one-based column of the final l. With null starting at index
    // 10, for example, it covers columns 11 to 14.
    const ReadCase<SendPayload> cases[] = {
        {"object", send_text, send()},
        {"without_progress", without_progress, send()},
        {"array_of_seven", seven, send()},
        {"array_of_six", six, std::nullopt, six_error},
        {"null_not_before", null_not_before, std::nullopt,
         "invalid type: null, expected i64 at line 1 column " +
             std::to_string(null_not_before.find("null,") + 4)},
        {"unknown_note", with_note, std::nullopt,
         "unknown field `note`, expected one of `version`, `draft_id`, `revision`, `blob_ref`, `envelope`, "
         "`not_before`, `save_to_sent`, `progress` at line 1 column 19"},
        {"version_twice", R"({"version":1,"version":1})", std::nullopt,
         "duplicate field `version` at line 1 column 22"},
    };
    check_reads(cases);
    EXPECT_EQ(to_json(send()), send_text);
    testing::expect_round_trip<SendPayload>(to_json(confirmed));
    // The round trip alone does not show how the version is spelled, so this looks for the zero in
    // the written text.
    EXPECT_NE(to_json(confirmed).find(R"({"version":0,)"), std::string::npos);
}

// The delivery receipt flag comes first and defaults to false, so an empty array fails on the
// second element and reports length 1. The recipient list may be empty but not missing, and a
// single string does not stand in for a list.
TEST(RecordOperations, SmtpEnvelope) {
    const ReadCase<SmtpEnvelope> cases[] = {
        {"receipt_defaults_false", R"({"from":"a","to":[]})", SmtpEnvelope{false, "a", {}}},
        {"unknown_member_skipped", R"({"cc":["c"],"from":"a","to":["b"],"request_delivery_receipt":true})",
         SmtpEnvelope{true, "a", {"b"}}},
        {"array", R"([true,"a",["b","c"]])", SmtpEnvelope{true, "a", {"b", "c"}}},
        {"empty_array", "[]", std::nullopt,
         "invalid length 1, expected struct SmtpEnvelope with 3 elements at line 1 column 2"},
        {"array_before_to", R"([false,"a"])", std::nullopt,
         "invalid length 2, expected struct SmtpEnvelope with 3 elements at line 1 column 11"},
        {"to_twice", R"({"to":["x"],"from":"a","to":["y"]})", std::nullopt,
         "duplicate field `to` at line 1 column 27"},
        {"missing_from", R"({"to":[]})", std::nullopt, "missing field `from` at line 1 column 9"},
        {"to_not_list", R"({"from":"a","to":"b"})", std::nullopt,
         "invalid type: string \"b\", expected a sequence at line 1 column 20"},
    };
    check_reads(cases);
}

// A patch has three answers for each flag: set it, clear it or leave it alone. No value means
// leave alone, so false must never be folded into absent.
TEST(RecordOperations, FlagsPatchAndFlagPayload) {
    // By position the sixth value is deleted and the seventh is junk, which is why false lands on
    // deleted in the array row. An object may omit all flags, but an array needs all seven even
    // when they are null.
    const ReadCase<FlagsPatch> patches[] = {
        {"empty_changes_nothing", "{}", FlagsPatch{}},
        {"only_junk", R"({"seen":null,"junk":true})",
         FlagsPatch{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    true}},
        {"array", "[true,null,null,null,null,false,null]",
         FlagsPatch{true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt}},
        {"short_array", "[true,null,null,null,null,false]", std::nullopt,
         "invalid length 6, expected struct FlagsPatch with 7 elements at line 1 column 32"},
        {"seen_twice", R"({"seen":true,"seen":false})", std::nullopt,
         "duplicate field `seen` at line 1 column 19"},
    };
    check_reads(patches);
    // Unset flags are written as null, so the text has the same seven members whatever the patch
    // changes.
    EXPECT_EQ(
        to_json(FlagsPatch{true}),
        R"({"seen":true,"flagged":null,"answered":null,"forwarded":null,"draft":null,"deleted":null,"junk":null})");

    // The two payloads differ in version and in the draft list. An empty draft list is left out of
    // the text, so a payload without drafts looks the same as one from a form that has no such
    // member.
    const FlagPayload without_drafts{1, {sent_copy}, {}, FlagsPatch{true}};
    FlagPayload with_drafts = without_drafts;
    with_drafts.version = 2;
    with_drafts.drafts = {id(8)};
    const std::string patch =
        R"({"seen":true,"flagged":null,"answered":null,"forwarded":null,"draft":null,"deleted":null,"junk":null})";
    const std::string without_text =
        R"({"version":1,"messages":[{"account_id":"3","remote_id":"x","remote_rev":null}],"patch":)" + patch +
        "}";
    const std::string with_text =
        R"({"version":2,"messages":[{"account_id":"3","remote_id":"x","remote_rev":null}],"drafts":["8"],"patch":)" +
        patch + "}";
    // The array row holds a version and an empty message list. Drafts at index 2 falls back to its
    // default, so the failure is at the patch, index 3, and the reported length is 3 although two
    // elements were given.
    const ReadCase<FlagPayload> payloads[] = {
        {"without_drafts", without_text, without_drafts},
        {"with_drafts", with_text, with_drafts},
        {"array_without_drafts_and_patch", R"([1,[]])", std::nullopt,
         "invalid length 3, expected struct FlagPayload with 4 elements at line 1 column 6"},
        {"unknown_member", R"({"version":1,"keywords":[]})", std::nullopt,
         "unknown field `keywords`, expected one of `version`, `messages`, `drafts`, `patch` at line 1 "
         "column 23"},
    };
    check_reads(payloads);
    EXPECT_EQ(to_json(without_drafts), without_text);
    EXPECT_EQ(to_json(with_drafts), with_text);
    // An empty message list, unlike an empty draft list, is still written. The expected prefix is
    // exactly 27 characters, the count given to substr, so both numbers change together if the
    // text does.
    EXPECT_EQ(to_json(FlagPayload{1, {}, {}, FlagsPatch{}}).substr(0, 27), R"({"version":1,"messages":[],)");
}

// Flags in a draft payload are either null or complete. They are not a patch: leaving out just
// junk is refused, at the brace that closes the inner object.
TEST(RecordOperations, DraftPayloads) {
    const std::string folder = R"({"account_id":"3","remote_id":"Drafts","remote_rev":null})";
    const std::string draft_text = R"({"version":1,"draft_id":"5","revision":1,"blob_ref":)" + digest_text() +
                                   R"(,"folder":)" + folder + R"(,"flags":null})";
    const DraftPayload draft{1, id(5), 1, digest(), RemoteRef{id(3), "Drafts", std::nullopt}, std::nullopt};
    DraftPayload flagged = draft;
    flagged.version = 2;
    // The fifth flag is draft, matching the one true value in the text below.
    flagged.flags = contracts::Flags{false, false, false, false, true};
    const std::string flagged_text =
        R"({"version":2,"draft_id":"5","revision":1,"blob_ref":)" + digest_text() + R"(,"folder":)" + folder +
        R"(,"flags":{"seen":false,"flagged":false,"answered":false,"forwarded":false,"draft":true,"deleted":false,"junk":false}})";
    const std::string without_junk =
        R"({"flags":{"seen":false,"flagged":false,"answered":false,"forwarded":false,)"
        R"("draft":true,"deleted":false}})";
    const ReadCase<DraftPayload> cases[] = {
        {"flags_null", draft_text, draft},
        {"flags", flagged_text, flagged},
        {"flags_without_junk", without_junk, std::nullopt, "missing field `junk` at line 1 column 103"},
        {"unknown_member", R"({"subject":"x"})", std::nullopt,
         "unknown field `subject`, expected one of `version`, `draft_id`, `revision`, `blob_ref`, `folder`, "
         "`flags` "
         "at line 1 column 10"},
    };
    check_reads(cases);
    EXPECT_EQ(to_json(flagged), flagged_text);

    // With two known members the message reads "expected `version` or `draft_id`", where longer
    // lists say "expected one of". Both wordings are compared literally.
    const ReadCase<DraftDiscardPayload> discards[] = {
        {"object", R"({"version":2,"draft_id":"5"})", DraftDiscardPayload{2, id(5)}},
        {"unknown_member", R"({"version":2,"draft_id":"5","why":1})", std::nullopt,
         "unknown field `why`, expected `version` or `draft_id` at line 1 column 33"},
    };
    check_reads(discards);
    testing::expect_round_trip<DraftDiscardPayload>(R"({"version":2,"draft_id":"5"})");
}

// Version, root and folder are required. The two switches default to false and the new name to
// none, so an operation with just the first three has neither switch set and no rename.
TEST(RecordOperations, TrashOperationDefaults) {
    const RemoteRef trash{id(3), "Trash", std::nullopt};
    const TrashOperation emptying{1, id(4), trash, false, false, std::nullopt};
    const TrashOperation rename{3, id(4), trash, true, false, "Old"};
    const std::string rename_text =
        R"({"version":3,"root":"4","folder":{"account_id":"3","remote_id":"Trash","remote_rev":null},)"
        R"("delete_root":true,"move_to_trash":false,"rename_to":"Old"})";
    // Defaults fill an array from the end: three and five elements give the same value as the
    // short object. Two elements fail because folder, the third, has no default.
    const ReadCase<TrashOperation> cases[] = {
        {"object_defaults", R"({"version":1,"root":"4","folder":["3","Trash",null]})", emptying},
        {"array_of_three", R"([1,"4",["3","Trash",null]])", emptying},
        {"array_of_five", R"([1,"4",["3","Trash",null],false,false])", emptying},
        {"rename", rename_text, rename},
        {"array_of_two", R"([1,"4"])", std::nullopt,
         "invalid length 2, expected struct TrashOperation with 6 elements at line 1 column 7"},
        {"unknown_member", R"({"version":1,"purge":true})", std::nullopt,
         "unknown field `purge`, expected one of `version`, `root`, `folder`, `delete_root`, "
         "`move_to_trash`, "
         "`rename_to` at line 1 column 20"},
    };
    check_reads(cases);
    EXPECT_EQ(to_json(rename), rename_text);
}

// A delete payload comes in two shapes with no tag, a list of remote messages or a draft discard
// object. The first character that is not a space decides, which the leading space in the first
// row checks.
TEST(RecordOperations, DeletePayloadByFirstCharacter) {
    // A row expects success when want is set, and its error is then ignored. The bad list row
    // shows that an opening bracket settles the choice: the error is about RemoteRef and the
    // object form is not tried.
    const struct {
        const char* name;
        std::string_view text;
        std::optional<DeletePayload> want;
        std::string_view error;
    } cases[] = {
        {"message_list", R"( [{"account_id":"3","remote_id":"x"}])",
         DeletePayload(std::vector<RemoteRef>{sent_copy}), ""},
        {"draft_discard", R"({"version":2,"draft_id":"5"})", DeletePayload(DraftDiscardPayload{2, id(5)}),
         ""},
        {"bad_list", R"(["x"])", std::nullopt,
         "invalid type: string \"x\", expected struct RemoteRef at line 1 column 4"},
        {"not_json", "x", std::nullopt, "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = read_delete_payload(c.text);
        // Both branches assert before touching the value or the error, since reading the wrong
        // side of the result is not valid. A failed assertion leaves the test, so later rows are
        // not run.
        if (c.want) {
            ASSERT_TRUE(payload) << payload.error().message;
            EXPECT_TRUE(*payload == *c.want);
        } else {
            ASSERT_FALSE(payload);
            EXPECT_EQ(payload.error().message, c.error);
        }
    }
}

}  // namespace
}  // namespace quorvane::store::records
