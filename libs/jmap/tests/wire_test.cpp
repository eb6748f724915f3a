/*
 * Exercises the decoding of JSON into email, mailbox, identity and autoconfig records, covering
 * both what is accepted and how a refusal is worded. JSON text goes through parse into a
 * json::Value, which a type's decode turns into either a record or an error holding a message and
 * a path. The list tests go one level up, where mail::wire_emails folds such an error into a
 * single ProviderError string. Many expectations compare messages and paths literally, so
 * rewording a decoder error breaks them. The tests share only constant text and helpers, so they
 * can run in any order.
 */
#include "quorvane/jmap/wire.hpp"

#include "quorvane/jmap/answers.hpp"

#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

namespace quorvane::jmap::wire_test {
namespace {

using mapping::WireEmail;
using mapping::WireMailbox;
using mapping::WirePart;

// Bad JSON is recorded as a non-fatal failure and a default Value is returned, so the calling test
// carries on. ASSERT_TRUE would not compile here, because it needs a function returning void.
json::Value parse(std::string_view text) {
    auto v = json::from_text<json::Value>(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// Holds the members without the enclosing braces so that email_with can append more. Cases that
// change or drop one of these members spell out the whole object instead of appending a second
// copy of the key.
constexpr std::string_view email_base =
    R"("id":"e1","blobId":"b1","threadId":"t1","mailboxIds":{"m2":true,"m1":false},"keywords":{"$seen":true},"size":12,"receivedAt":"2024-05-01T10:00:00+02:00","hasAttachment":false)";

std::string email_with(std::string_view extra) {
    std::string out = "{" + std::string(email_base);
    if (!extra.empty()) out += "," + std::string(extra);
    return out + "}";
}

TEST(WireEmail, ReadsFieldsAndDefaults) {
    // The number inside headers must not cause a refusal, and a null subject must read as no
    // subject.
    auto e = WireEmail::decode(parse(email_with(R"("headers":[1],"subject":null,"attachments":[])")));
    ASSERT_TRUE(e) << e.error().error.message;
    EXPECT_EQ(e->preview, "");
    EXPECT_FALSE(e->subject);
    ASSERT_TRUE(e->attachments);
    // An empty list stays distinct from an absent one: here attachments is set but empty, while
    // the email without the key leaves it unset.
    EXPECT_TRUE(e->attachments->empty());
    EXPECT_EQ(e->mailboxIds, (std::map<std::string, bool>{{"m1", false}, {"m2", true}}));
    // The +02:00 offset is normalised to UTC, so 10:00 becomes 08:00Z.
    EXPECT_EQ(text::format_rfc3339(e->receivedAt), "2024-05-01T08:00:00Z");
    auto absent = WireEmail::decode(parse(email_with("")));
    EXPECT_FALSE(absent->attachments);
}

// A path of "." means the record itself: a missing field is named in the message, while the path
// stops at the object lacking it, as in from[0]. With several faults the order is fixed too: id is
// reported before size, and cc before to although to comes first in the text. A whole number
// written as 12.0 is still refused for size. The 16-element array reports length 17, like the
// 17-element one, because the number is the position of the first required element not found, and
// the seventeenth may be left out.
TEST(WireEmail, Refusals) {
    const struct {
        const char* name;
        std::string text;
        std::string message;
        std::string path;
    } cases[] = {
        {"preview_null", email_with(R"("preview":null)"), "invalid type: null, expected a string", "preview"},
        {"subject_number", email_with(R"("subject":5)"), "invalid type: integer `5`, expected a string",
         "subject"},
        {"keyword_text",
         R"({"id":"e","blobId":"b","threadId":"t","mailboxIds":{},"keywords":{"$seen":"yes"},"size":1,"receivedAt":"2024-05-01T10:00:00Z","hasAttachment":false})",
         "invalid type: string \"yes\", expected a boolean", "keywords.$seen"},
        {"mailbox_ids_null",
         R"({"id":"e","blobId":"b","threadId":"t","mailboxIds":null,"keywords":{},"size":1,"receivedAt":"2024-05-01T10:00:00Z","hasAttachment":false})",
         "invalid type: null, expected a map", "mailboxIds"},
        {"size_fraction",
         R"({"id":"e","blobId":"b","threadId":"t","mailboxIds":{},"keywords":{},"size":12.0,"receivedAt":"2024-05-01T10:00:00Z","hasAttachment":false})",
         "invalid type: floating point `12.0`, expected u64", "size"},
        {"size_negative",
         R"({"id":"e","blobId":"b","threadId":"t","mailboxIds":{},"keywords":{},"size":-1,"receivedAt":"2024-05-01T10:00:00Z","hasAttachment":false})",
         "invalid value: integer `-1`, expected u64", "size"},
        {"received_null",
         R"({"id":"e","blobId":"b","threadId":"t","mailboxIds":{},"keywords":{},"size":1,"receivedAt":null,"hasAttachment":false})",
         "invalid type: null, expected an RFC 3339 formatted date and time string", "receivedAt"},
        {"id_and_size_missing",
         R"({"blobId":"b","threadId":"t","mailboxIds":{},"keywords":{},"receivedAt":"2024-05-01T10:00:00Z","hasAttachment":false})",
         "missing field `id`", "."},
        {"cc_before_to", email_with(R"("to":[{"email":1}],"cc":[{"email":2}])"),
         "invalid type: integer `2`, expected a string", "cc[0].email"},
        {"address_without_email", email_with(R"("from":[{"name":"A"}])"), "missing field `email`", "from[0]"},
        {"part_without_type", email_with(R"("attachments":[{"size":1}])"), "missing field `type`",
         "attachments[0]"},
        {"string_record", R"("e1")", "invalid type: string \"e1\", expected struct WireEmail", "."},
        {"array_16",
         R"(["e","b","t",{},{},1,"2024-05-01T10:00:00Z",null,null,null,null,null,null,null,null,false])",
         "invalid length 17, expected struct WireEmail with 18 elements", "."},
        {"array_17",
         R"(["e","b","t",{},{},1,"2024-05-01T10:00:00Z",null,null,null,null,null,null,null,null,false,"p"])",
         "invalid length 17, expected struct WireEmail with 18 elements", "."},
        {"array_19",
         R"(["e","b","t",{},{},1,"2024-05-01T10:00:00Z",null,null,null,null,null,null,null,null,false,"p",null,1])",
         "invalid length 19, expected fewer elements in array", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = WireEmail::decode(parse(c.text));
        // Stops the whole test if a case decodes, since there would be no error to read below; the
        // trace names the case.
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().error.message, c.message);
        EXPECT_EQ(e.error().path_text(), c.path);
    }
}

// Only the path and a non-empty message are checked, which leaves the date parser free to choose
// its wording.
TEST(WireEmail, InstantParserMessagePassesThrough) {
    auto e = WireEmail::decode(parse(
        R"({"id":"e","blobId":"b","threadId":"t","mailboxIds":{},"keywords":{},"size":1,"receivedAt":"yesterday","hasAttachment":false})"));
    ASSERT_FALSE(e);
    EXPECT_FALSE(e.error().error.message.empty());
    EXPECT_EQ(e.error().path_text(), "receivedAt");
}

TEST(WireMailbox, CountsAndMissing) {
    auto ok = WireMailbox::decode(parse(
        R"({"id":"m","name":"n","totalEmails":4294967295,"unreadEmails":0,"isSubscribed":true,"parentId":null})"));
    ASSERT_TRUE(ok);
    // 4294967295 is the largest 32-bit unsigned value; one more must be refused, not wrapped to 0.
    EXPECT_EQ(ok->totalEmails, 4294967295u);
    auto big = WireMailbox::decode(
        parse(R"({"id":"m","name":"n","totalEmails":4294967296,"unreadEmails":0,"isSubscribed":true})"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().error.message, "invalid value: integer `4294967296`, expected u32");
    auto missing =
        WireMailbox::decode(parse(R"({"id":"m","name":"n","unreadEmails":0,"isSubscribed":true})"));
    EXPECT_EQ(missing.error().error.message, "missing field `totalEmails`");
}

// A null replyTo reads as unset, whereas name is required.
TEST(WireIdentity, ReplyToAndMissingName) {
    auto ok = WireIdentity::decode(parse(R"({"id":"i","name":"N","email":"a@b","replyTo":null})"));
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->replyTo);
    auto missing = WireIdentity::decode(parse(R"({"id":"i","email":"a@b"})"));
    EXPECT_EQ(missing.error().error.message, "missing field `name`");
}

TEST(WireLists, MalformedRecordsText) {
    const struct {
        const char* name;
        std::string list;
        std::string want;
    } cases[] = {
        {"null_list", "null", "JMAP returned malformed records at ."},
        {"fifth_without_id",
         "[" + email_with("") + "," + email_with("") + "," + email_with("") + "," + email_with("") +
             R"(,{"blobId":"b","threadId":"t","mailboxIds":{},"keywords":{},"size":1,"receivedAt":"2024-05-01T10:00:00Z","hasAttachment":false}])",
         "JMAP returned malformed records at [4].id"},
        {"fourth_from_email",
         "[" + email_with("") + "," + email_with("") + "," + email_with("") + "," +
             email_with(R"("from":[{"email":3}])") + "]",
         "JMAP returned malformed records at [3].from[0].email"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case becomes the list member of the arguments object, and paths count from the list
        // with zero-based indexes, so the fifth record is [4]. Unlike path_text, this text also
        // appends the missing field's name, giving [4].id.
        json::Value args(json::Value::Object{{"list", parse(c.list)}});
        auto r = mail::wire_emails(args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), contracts::ProviderError::invalid(c.want));
    }
    // No list key at all gets its own message, different from the one for a null list.
    EXPECT_EQ(mail::wire_emails(json::Value(json::Value::Object{})).error(),
              contracts::ProviderError::invalid("JMAP result list is missing"));
}

TEST(WireLists, PathIsCutBeforeTheMissingName) {
    const std::string key(150, 'k');
    WireError e{json::missing_field("id"), {std::size_t{0}, key}};
    const std::string text = malformed_records_text(e);
    // The path "[0]." plus 150 letters is 154 characters, cut to 120, which keeps 116 of the
    // letters. The field name is added after the cut, so .id survives whole.
    EXPECT_EQ(text, "JMAP returned malformed records at " + ("[0]." + key).substr(0, 120) + ".id");
    // The name a-b is left out of the text, which ends at the record's index.
    WireError odd{json::missing_field("a-b"), {std::size_t{2}}};
    EXPECT_EQ(malformed_records_text(odd), "JMAP returned malformed records at [2]");
}

// Both the object and the seven-element array form are accepted. A missing jmap_session_url is
// refused, and so is auth given as a bare string instead of a list.
TEST(Autoconfig, ShapeRefusals) {
    EXPECT_TRUE(Autoconfig::decode(parse(
        R"({"provider":"vantrel","jmap_session_url":"https://x/","auth":["password"],"portal_url":null})")));
    EXPECT_TRUE(Autoconfig::decode(parse(R"(["vantrel","https://x/",["oauth"],null,null,null,null])")));
    EXPECT_FALSE(Autoconfig::decode(parse(R"({"provider":"vantrel","auth":["password"]})")));
    EXPECT_FALSE(Autoconfig::decode(
        parse(R"({"provider":"vantrel","jmap_session_url":"https://x/","auth":"password"})")));
}

}  // namespace
}  // namespace quorvane::jmap::wire_test
