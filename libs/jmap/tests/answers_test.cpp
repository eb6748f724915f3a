/*
 * Checks the small functions that interpret JMAP answers, without a server or a provider. Literal
 * JSON goes through parse and straight into the function under test, and the result is compared
 * with an exact value or an exact ProviderError. The tests share no state beyond that helper, so
 * they can run in any order.
 */
#include "quorvane/jmap/answers.hpp"

#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

namespace quorvane::jmap {
namespace {

using contracts::ProviderError;

// A text that does not parse marks the test as failed but still yields a default Value, so the
// caller runs on instead of dereferencing an empty result.
json::Value parse(std::string_view text) {
    auto v = json::from_text<json::Value>(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// Every row asks about the id "m1". The same notFound answer passes or fails by the tolerate flag
// alone, and an id listed under both members counts as failed. An answer that names "m1" under
// neither member, or gives the success member as plain text, is unconfirmed.
TEST(SetOutcome, Table) {
    const auto unconfirmed = ProviderError::invalid("Server did not confirm all requested changes");
    const struct {
        const char* name;
        std::string answer;
        const char* success;
        const char* failure;
        bool tolerate;
        std::optional<ProviderError> want;
    } cases[] = {
        {"mailbox_destroy_not_found", R"({"notDestroyed":{"m1":{"type":"notFound"}}})", "destroyed",
         "notDestroyed", true, std::nullopt},
        {"email_destroy_not_found", R"({"notDestroyed":{"m1":{"type":"notFound"}}})", "destroyed",
         "notDestroyed", false, ProviderError::not_found()},
        {"neither", R"({"destroyed":["x"]})", "destroyed", "notDestroyed", false, unconfirmed},
        {"success_is_text", R"({"created":"m1"})", "created", "notCreated", false, unconfirmed},
        {"created_array", R"({"created":["m1"]})", "created", "notCreated", false, std::nullopt},
        {"created_object", R"({"created":{"m1":{"id":"z"}}})", "created", "notCreated", false, std::nullopt},
        {"both_is_failure", R"({"created":{"m1":{}},"notCreated":{"m1":{"type":"overQuota"}}})", "created",
         "notCreated", false, ProviderError::invalid("Account storage quota is exceeded")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = mail::set_outcome(parse(c.answer), c.success, c.failure, "m1", c.tolerate);
        if (c.want) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.want);
        } else {
            EXPECT_TRUE(r);
        }
    }
    // Without an id there is nothing to look for, so even an empty answer passes.
    EXPECT_TRUE(mail::set_outcome(parse("{}"), "created", "notCreated", std::nullopt, false));
}

TEST(MigrationCursor, NextAndTotal) {
    // The last argument says whether more remains: at 200 of 200 there is no next cursor, at 200
    // of 201 there is one.
    EXPECT_FALSE(mail::next_cursor("m", "q", 200, 200 < 200));
    auto cursor = mail::next_cursor("m\"1", "q", 200, 200 < 201);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(*cursor, R"(["m\"1","q",200])");
    EXPECT_EQ(mail::read_cursor(*cursor), (mail::PageCursor{"m\"1", "q", 200}));
    EXPECT_FALSE(mail::read_cursor(R"(["m","q"])"));
    EXPECT_FALSE(mail::read_cursor(R"(["m","q",-1])"));
    const auto missing = ProviderError::invalid("Migration inventory total missing");
    // Only a non-negative integer counts as a total; 12.0 is refused although its value is whole,
    // and so is a number in quotes.
    for (const char* bad : {"12.0", "-1", "\"12\""}) {
        SCOPED_TRACE(bad);
        auto v = parse(bad);
        EXPECT_EQ(mail::inventory_total(&v).error(), missing);
    }
    EXPECT_EQ(mail::inventory_total(nullptr).error(), missing);
    auto twelve = parse("12");
    EXPECT_EQ(*mail::inventory_total(&twelve), 12u);
}

TEST(Answers, SmallHelpers) {
    EXPECT_EQ(
        json::to_text(mail::email_properties()),
        R"(["id","blobId","threadId","mailboxIds","keywords","size","receivedAt","messageId","from","to","cc","bcc","replyTo","subject","sentAt","hasAttachment","preview","attachments"])");
    // The offset is folded into UTC, 02:00 at +02:00 becoming 00:00, and the fraction .25 is
    // written with three digits.
    EXPECT_EQ(*utc_date_value(*text::parse_rfc3339("2025-03-01T02:00:00.25+02:00")).as_string(),
              "2025-03-01T00:00:00.250Z");
    EXPECT_EQ(transport::response_or_invalid(std::nullopt).error(),
              ProviderError::invalid("JMAP response does not match the request"));
    // One record without a text id fails the whole list; the good "a" is not returned alone.
    EXPECT_EQ(sync::record_ids(parse(R"([{"id":"a"},{"id":2}])")).error(),
              ProviderError::invalid("JMAP result field is missing"));
    EXPECT_EQ(*sync::record_ids(parse(R"([{"id":"a"},{"id":"b"}])")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(mail::created_or_invalid(std::nullopt).error(),
              ProviderError::invalid("Import returned no created message"));
    const auto account = *contracts::LocalId::from_row_id(3);
    EXPECT_EQ(mail::page_entries({"x", "y"}, account)[1], (contracts::RemoteRef{account, "y", std::nullopt}));
}

TEST(Answers, AddressesAndLabels) {
    EXPECT_TRUE(mail::valid_address("@"));
    EXPECT_TRUE(mail::valid_address("a@b"));
    EXPECT_FALSE(mail::valid_address("a@b "));
    EXPECT_FALSE(mail::valid_address("a\t@b"));
    EXPECT_FALSE(mail::valid_address("ab"));
    EXPECT_FALSE(mail::valid_address(""));
    // The no-break space is refused like ASCII blanks. The literal is split because a hex escape
    // takes in every hex digit that follows, so the "a" would otherwise become part of \xA0.
    EXPECT_FALSE(
        mail::valid_address("\xC2\xA0"
                            "a@b"));
    EXPECT_TRUE(discovery::bad_label("a_b.example"));
    EXPECT_TRUE(discovery::bad_label("example.com."));
    EXPECT_TRUE(discovery::bad_label("-a.com"));
    // Two dots in a row leave an empty label between them.
    EXPECT_TRUE(discovery::bad_label("a..com"));
    EXPECT_FALSE(discovery::bad_label("xn--bcher-kva.example"));
}

}  // namespace
}  // namespace quorvane::jmap
