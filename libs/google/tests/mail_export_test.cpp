#include "gmail_fixture.hpp"

#include "quorvane/google/envelopes.hpp"

#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

namespace quorvane::google {
namespace {

using json::Value;
using quorvane::testing::GmailScript;

constexpr std::string_view with_attachment =
    "From: Ann <ann@example.com>\r\n"
    "To: bob@example.com\r\n"
    "Subject: Verslag\r\n"
    "Message-ID: <verslag-1@example.com>\r\n"
    "Date: Tue, 01 Oct 2024 09:30:00 +0200\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Zie bijlage.\r\n"
    "--b1\r\n"
    "Content-Type: text/csv; name=\"cijfers.csv\"\r\n"
    "Content-Disposition: attachment; filename=\"cijfers.csv\"\r\n"
    "\r\n"
    "a,b\r\n1,2\r\n"
    "--b1--\r\n";

class GmailExportTest : public testing::GmailTest {
  protected:
    contracts::Async<contracts::MigrationPage> page(std::string folder, std::optional<std::string> cursor) {
        co_return co_await provider_->migration_page(ref(std::move(folder)), std::move(cursor));
    }
    contracts::Async<contracts::Bytes> mime(contracts::RemoteRef message) {
        co_return co_await provider_->fetch_mime(std::move(message));
    }
    contracts::Async<contracts::Bytes> part(std::string message, std::string part_id) {
        co_return co_await provider_->fetch_part(ref(std::move(message)), std::move(part_id));
    }
    contracts::Async<contracts::MimeExport> export_of(std::string message) {
        co_return co_await provider_->export_mime(ref(std::move(message)));
    }
    contracts::Async<contracts::RemoteEnvelope> envelope_of(std::string message_json) {
        co_return co_await provider_->envelope(*json::from_text<Value>(message_json), ref("quorvane:all"));
    }
};

TEST_F(GmailExportTest, PagesCarryTheirFolderAndGmailsToken) {
    std::vector<std::string> inbox;
    server_->script([&](GmailScript& s) {
        for (int i = 0; i < 250; ++i)
            inbox.push_back(
                s.add_message("Subject: " + std::to_string(i) + "\r\n\r\nx", {"INBOX"}, 1000 + i));
        s.add_message("Subject: spam\r\n\r\nx", {"SPAM"}, 5000);
    });
    const auto first = run(page("INBOX", std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->entries.size(), 200U);
    EXPECT_EQ(first->entries.front(), ref(inbox.back()));
    EXPECT_EQ(first->next, R"(["INBOX","p200"])");
    const auto second = run(page("INBOX", first->next));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->entries.size(), 50U);
    EXPECT_EQ(second->next, std::nullopt);
    // All Mail covers every message, Spam and Trash included, without a label filter.
    const auto all = run(page("quorvane:all", std::nullopt));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->entries.size(), 200U);
    EXPECT_EQ(targets(),
              (std::vector<std::string>{
                  "GET messages?maxResults=200&includeSpamTrash=true&labelIds=INBOX",
                  "GET messages?maxResults=200&includeSpamTrash=true&labelIds=INBOX&pageToken=p200",
                  "GET messages?maxResults=200&includeSpamTrash=true",
              }));
}

TEST_F(GmailExportTest, CursorsOfAnotherFolderOrFormConflict) {
    for (const std::string cursor : {R"(["Label_13","p200"])", "p200", R"(["Label_12","p200","x"])",
                                     R"(["Label_12"])", R"(["Label_12",200])", R"(["Label_12","p"] x)"})
        EXPECT_EQ(run(page("Label_12", cursor)), std::unexpected(ProviderError::conflict())) << cursor;
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(run(provider_->migration_page(foreign("INBOX"), std::nullopt)),
              std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied)));
}

TEST_F(GmailExportTest, PageAnswersAreCheckedAndBounded) {
    const auto messages = [](std::size_t count) {
        std::string list;
        for (std::size_t i = 0; i < count; ++i)
            list +=
                std::string(i == 0 ? "" : ",") + R"({"id":"m)" + std::to_string(i) + R"(","threadId":"t"})";
        return R"({"messages":[)" + list + "]}";
    };
    struct Case {
        std::string name;
        std::string body;
        std::expected<std::size_t, ProviderError> entries;
        std::optional<std::string> next;
    };
    const std::vector<Case> cases{
        {"no messages member", R"({"resultSizeEstimate":0})", 0, std::nullopt},
        {"empty page token", R"({"messages":[{"id":"m1"}],"nextPageToken":""})", 1, std::nullopt},
        {"not an object", "[1]", 0, std::nullopt},
        {"exactly 200", messages(200), 200, std::nullopt},
        {"201", messages(201),
         std::unexpected(ProviderError::invalid("Migration page exceeds requested size")), std::nullopt},
        {"element without id", R"({"messages":[{"id":"m1"},{"threadId":"t"}]})",
         std::unexpected(ProviderError::invalid("Incomplete Google response")), std::nullopt},
        {"token with a quote", R"({"messages":[],"nextPageToken":"a\"b"})", 0, R"(["INBOX","a\"b"])"},
    };
    for (const auto& c : cases) {
        reply_next(json_reply(c.body));
        const auto result = run(page("INBOX", std::nullopt));
        ASSERT_EQ(result.has_value(), c.entries.has_value()) << c.name;
        if (!result) {
            EXPECT_EQ(result.error(), c.entries.error()) << c.name;
            continue;
        }
        EXPECT_EQ(result->entries.size(), *c.entries) << c.name;
        EXPECT_EQ(result->next, c.next) << c.name;
    }
}

TEST_F(GmailExportTest, RawMessagesDecodeWithOrWithoutPadding) {
    std::string id;
    server_->script([&](GmailScript& s) { id = s.add_message("Subject: é?\r\n\r\nab", {"INBOX"}, 1); });
    const auto padded = run(mime(ref(id)));
    server_->script([](GmailScript& s) { s.raw_padding = false; });
    const auto bare = run(mime(ref(id)));
    ASSERT_TRUE(padded && bare);
    EXPECT_EQ(*padded, "Subject: é?\r\n\r\nab");
    EXPECT_EQ(*bare, *padded);
    EXPECT_EQ(server_->requests().back().target, "/gmail/v1/users/me/messages/" + id + "?format=raw");

    for (const std::string raw : {"U3ViamVjd+A/", "U3ViamVjd/A", "!!", "U3ViamVjdD"}) {
        reply_next(json_reply(R"({"id":"m","raw":")" + raw + "\"}"));
        EXPECT_EQ(run(mime(ref(id))), std::unexpected(ProviderError::invalid("Invalid Gmail MIME encoding")))
            << raw;
    }
    reply_next(json_reply(R"({"id":"m","raw":""})"));
    EXPECT_EQ(run(mime(ref(id))), std::unexpected(ProviderError::invalid("Incomplete Google response")));
    EXPECT_EQ(run(mime(ref("nothing-here"))), std::unexpected(ProviderError::not_found()));
}

TEST_F(GmailExportTest, PartsComeFromTheWholeRawMessage) {
    std::string id;
    server_->script([&](GmailScript& s) { id = s.add_message(std::string(with_attachment), {"INBOX"}, 1); });
    EXPECT_EQ(run(part(id, "2")), "a,b\r\n1,2");
    EXPECT_EQ(run(part(id, "9")), std::unexpected(ProviderError::not_found()));
    EXPECT_EQ(run(part(id, "x")), std::unexpected(ProviderError::not_found()));
    EXPECT_EQ(run(part(id, "1")), std::unexpected(ProviderError::not_found()));
}

TEST_F(GmailExportTest, ExportsListTheLabelsTheirKeywordsNeedFirst) {
    std::string id;
    std::string work;
    server_->script([&](GmailScript& s) {
        work = s.add_user_label("Werk/Projecten");
        const std::string answered = s.add_user_label("Quorvane/Answered");
        id = s.add_message(std::string(with_attachment),
                           {"INBOX", "UNREAD", work, "CATEGORY_SOCIAL", answered, "STARRED"}, 1727767800123);
    });
    const auto exported = run(export_of(id));
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(exported->mime, with_attachment);
    EXPECT_EQ(exported->meta.keywords, (std::vector<std::string>{"Werk/Projecten", "Quorvane/Answered"}));
    EXPECT_EQ(exported->meta.flags, (contracts::Flags{.seen = false,
                                                      .flagged = true,
                                                      .answered = true,
                                                      .forwarded = false,
                                                      .draft = false,
                                                      .deleted = false,
                                                      .junk = false}));
    EXPECT_EQ(exported->meta.received_at, *text::Instant::from_unix(1727767800, 123000000));
    const std::string metadata =
        "GET messages/" + id +
        "?format=metadata&metadataHeaders=From&metadataHeaders=Reply-To&metadataHeaders=To&metadataHeaders="
        "Cc&"
        "metadataHeaders=Bcc&metadataHeaders=Subject&metadataHeaders=Date&metadataHeaders=Message-ID&"
        "metadataHeaders=In-Reply-To&metadataHeaders=References&metadataHeaders=Content-Type&"
        "metadataHeaders=Content-Disposition";
    EXPECT_EQ(targets(),
              (std::vector<std::string>{metadata, "GET labels?", "GET messages/" + id + "?format=raw"}));

    // The map now knows the labels: the next export asks for none; a label made since is listed.
    ASSERT_TRUE(run(export_of(id)));
    EXPECT_EQ(server_->requests().size(), 5U);
    std::string later;
    server_->script([&](GmailScript& s) {
        const std::string fresh = s.add_user_label("Later");
        later = s.add_message("Subject: l\r\n\r\nx", {fresh}, 5);
    });
    const auto labelled_later = run(export_of(later));
    ASSERT_TRUE(labelled_later);
    EXPECT_EQ(labelled_later->meta.keywords, std::vector<std::string>{"Later"});
    EXPECT_EQ(server_->requests().size(), 8U);

    // A message that is gone fails on its metadata; no raw request follows.
    EXPECT_EQ(run(export_of("0123456789abcdef")), std::unexpected(ProviderError::not_found()));
    EXPECT_EQ(server_->requests().size(), 9U);
}

TEST_F(GmailExportTest, EnvelopesReadTheMetadataForm) {
    // Labels listed once, so that the conversions below ask nothing more.
    ASSERT_TRUE(run(provider_->list_labels()));
    const auto envelope = run(envelope_of(R"({"id":"m1","threadId":"t1","sizeEstimate":0,"snippet":"Hoi",
        "internalDate":"-1","payload":{"headers":[{"name":"Subject","value":"a\r\nb"},
        {"name":"From","value":"Ann <ann@example.com>"}],"parts":[{"parts":[{"parts":[{"filename":"x.pdf"}]}]}]}})"));
    ASSERT_TRUE(envelope) << envelope.error().message();
    EXPECT_EQ(envelope->remote, ref("m1"));
    EXPECT_EQ(envelope->folder, ref("quorvane:all"));
    EXPECT_EQ(envelope->thread_id, "t1");
    EXPECT_EQ(envelope->subject, "a  b");
    ASSERT_EQ(envelope->from.size(), 1U);
    EXPECT_EQ(envelope->from[0].email, "ann@example.com");
    EXPECT_EQ(envelope->received_at, *text::Instant::from_unix(-1, 999000000));
    EXPECT_EQ(envelope->size, 0U);
    EXPECT_EQ(envelope->snippet, "Hoi");
    EXPECT_TRUE(envelope->has_attachments);
    EXPECT_EQ(envelope->flags, (contracts::Flags{.seen = true}));
    EXPECT_TRUE(envelope->keywords.empty());

    struct Case {
        std::string json;
        std::string error;
    };
    const std::vector<Case> refused{
        {R"({"threadId":"t","sizeEstimate":1,"internalDate":"1"})", "Incomplete Google response"},
        {R"({"id":"m","sizeEstimate":1,"internalDate":"-"})", "Invalid Gmail received date"},
        {R"({"id":"m","sizeEstimate":1,"internalDate":"12a"})", "Invalid Gmail received date"},
        {R"({"id":"m","sizeEstimate":1,"internalDate":12})", "Invalid Gmail received date"},
        {R"({"id":"m","sizeEstimate":1,"internalDate":"9999999999999999"})", "Invalid Gmail received date"},
        {R"({"id":"m","sizeEstimate":-1,"internalDate":"1"})", "Missing Gmail size estimate"},
        {R"({"id":"m","sizeEstimate":1.5,"internalDate":"1"})", "Missing Gmail size estimate"},
        {R"({"id":"m","internalDate":"1"})", "Missing Gmail size estimate"},
        {R"({"id":"m","sizeEstimate":1,"internalDate":"+1","payload":{"headers":[{"name":"X:Y","value":"v"}]}})",
         "Invalid Gmail message header"},
        {R"({"id":"m","sizeEstimate":1,"internalDate":"1","payload":{"headers":[{"name":"X","value":"a\u0000"}]}})",
         "Invalid Gmail message header"},
        {R"({"id":"m","sizeEstimate":1,"internalDate":"1","payload":{"headers":[{"value":"v"}]}})",
         "Incomplete Google response"},
        // A name beginning with a blank would continue the header line before it.
        {R"({"id":"m","sizeEstimate":1,"internalDate":"1","payload":{"headers":[{"name":"Subject","value":"a"},)"
         R"({"name":" Bcc","value":"b@example.com"}]}})",
         "Invalid Gmail message header"},
        {R"({"id":"m","sizeEstimate":1,"internalDate":"1","payload":{"headers":[{"name":"\tTo","value":"v"}]}})",
         "Invalid Gmail message header"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(run(envelope_of(c.json)), std::unexpected(ProviderError::invalid(c.error))) << c.json;
}

TEST_F(GmailExportTest, LabelsDecideMembershipAndFlags) {
    const auto message = [](std::string labels) {
        return *json::from_text<Value>(R"({"id":"m","labelIds":)" + labels + "}");
    };
    struct Case {
        std::string labels;
        std::string folder;
        bool belongs;
    };
    const std::vector<Case> cases{
        {"[]", "quorvane:all", true},
        {"[]", "quorvane:any", true},
        {"[]", "INBOX", false},
        {R"(["INBOX","TRASH"])", "INBOX", false},
        {R"(["INBOX","TRASH"])", "quorvane:all", false},
        {R"(["INBOX","TRASH"])", "TRASH", true},
        {R"(["INBOX","TRASH"])", "quorvane:any", true},
        {R"(["SPAM"])", "SPAM", true},
        {R"(["Label_1","SPAM"])", "Label_1", false},
        {R"(["Label_1",7])", "Label_1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(belongs_to_folder(message(c.labels), c.folder), c.belongs) << c.labels << " " << c.folder;
    EXPECT_EQ(label_flags(message("[]")), (contracts::Flags{.seen = true}));
    EXPECT_EQ(
        label_flags(message(R"(["UNREAD","STARRED","DRAFT","TRASH","SPAM"])")),
        (contracts::Flags{.seen = false, .flagged = true, .draft = true, .deleted = true, .junk = true}));
    const LabelNames names{{"Label_1", "Werk"}, {"Label_2", "Quorvane/Forwarded"}, {"INBOX", "INBOX"}};
    EXPECT_EQ(user_label_names(message(R"(["Label_2","INBOX","Label_9","Label_1"])"), names),
              (std::vector<std::string>{"Quorvane/Forwarded", "Werk"}));
    EXPECT_TRUE(labels_unknown(message(R"(["Label_9"])"), names));
    EXPECT_FALSE(labels_unknown(message(R"(["Label_1","CATEGORY_SOCIAL"])"), names));
    EXPECT_TRUE(labels_unknown(message("[]"), LabelNames{}));
}

}  // namespace
}  // namespace quorvane::google
