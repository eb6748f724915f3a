// Message envelopes and folder synchronisation: the envelope readers and the bounded checkpoint, and
// fetch_envelopes, recent_envelopes, sync_folder and sync_folder_bounded against the scripted server.
#include <quorvane/ews/envelopes.hpp>
#include <quorvane/ews/provider.hpp>

#include "ews_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorvane::ews {
namespace {

using contracts::Address;
using contracts::ProviderError;
using contracts::RemoteEnvelope;
using contracts::RemoteRef;
using mail::BoundedCheckpoint;
using testing::EwsItem;

// One item element as it stands in an answer.
xml::Node envelope_item(std::string_view kind, std::string_view inner) {
    const std::string k(kind);
    auto envelope = xml::parse(testing::ews_envelope(
        "<m:Wrap xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
        "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><t:" +
        k + "><t:ItemId Id=\"m1\" ChangeKey=\"k1\"/>" + std::string(inner) + "</t:" + k + "></m:Wrap>"));
    EXPECT_TRUE(envelope.has_value()) << envelope.error().message();
    return envelope->child("Body")->child("Wrap")->children.front();
}

TEST(EwsEnvelopes, ShapeAsksForTheEnvelopePropertiesInOrder) {
    const std::string shape = mail::mail_envelope_shape();
    EXPECT_TRUE(
        shape.starts_with("<t:BaseShape>IdOnly</t:BaseShape><t:IncludeMimeContent>false</"
                          "t:IncludeMimeContent><t:AdditionalProperties><t:FieldURI "
                          "FieldURI=\"item:Subject\"/><t:FieldURI FieldURI=\"item:DateTimeReceived\"/>"));
    EXPECT_TRUE(
        shape.ends_with("<t:FieldURI FieldURI=\"message:IsRead\"/><t:FieldURI "
                        "FieldURI=\"message:InternetMessageId\"/><t:ExtendedFieldURI "
                        "PropertyTag=\"0x1081\" PropertyType=\"Integer\"/></t:AdditionalProperties>"));
    EXPECT_EQ(std::count(shape.begin(), shape.end(), '/'), 18 + 1 + 2 + 1);
}

TEST(EwsEnvelopes, FieldsAreReadAsTheServerWritesThem) {
    const RemoteRef remote{
        .account_id = *contracts::LocalId::from_row_id(7), .remote_id = "m1", .remote_rev = "k1"};
    const RemoteRef folder{.account_id = remote.account_id, .remote_id = "f", .remote_rev = {}};
    const contracts::MessageMeta meta{
        .received_at = at("2024-03-01T09:30:00Z"), .flags = {}, .keywords = {"k"}};
    const auto read = [&](std::string_view inner, std::string_view kind = "Message") {
        return mail::envelope_of(envelope_item(kind, inner), remote, folder, meta);
    };

    const auto full = read(
        "<t:Subject>Hi &amp; bye</t:Subject><t:DateTimeSent>2024-03-01T10:00:00+01:00</t:DateTimeSent>"
        "<t:Size>1234</t:Size><t:Importance>High</t:Importance><t:HasAttachments>true</t:HasAttachments>"
        "<t:ConversationId Id=\"c1\"/><t:Preview>short</t:Preview>"
        "<t:ToRecipients><t:Mailbox><t:Name>Bo</t:Name><t:EmailAddress>bo@example.com</t:EmailAddress></"
        "t:Mailbox>"
        "<t:Mailbox><t:Name>Nobody</t:Name></t:Mailbox><t:Mailbox><t:Name></t:Name>"
        "<t:EmailAddress>cy@example.com</t:EmailAddress></t:Mailbox><t:Mailbox><t:EmailAddress/></t:Mailbox>"
        "</t:ToRecipients><t:InternetMessageId>&lt;id@example.com&gt;</t:InternetMessageId>");
    EXPECT_EQ(full.remote, remote);
    EXPECT_EQ(full.folder, folder);
    EXPECT_EQ(full.subject, "Hi & bye");
    EXPECT_EQ(full.sent_at, at("2024-03-01T09:00:00Z"));
    EXPECT_EQ(full.size, 1234u);
    EXPECT_EQ(full.importance, contracts::Importance::High);
    EXPECT_TRUE(full.has_attachments);
    EXPECT_EQ(full.thread_id, "c1");
    EXPECT_EQ(full.snippet, "short");
    EXPECT_EQ(full.to, (std::vector<Address>{{"Bo", "bo@example.com"}, {std::nullopt, "cy@example.com"}}));
    EXPECT_TRUE(full.from.empty());
    EXPECT_EQ(full.message_id, "id@example.com");
    EXPECT_EQ(full.received_at, meta.received_at);
    EXPECT_EQ(full.keywords, meta.keywords);
    EXPECT_TRUE(full.attachments.empty());

    const auto bare = read("");
    EXPECT_EQ(bare.subject, "");
    EXPECT_EQ(bare.size, 0u);
    EXPECT_EQ(bare.importance, contracts::Importance::Normal);
    EXPECT_EQ(bare.thread_id, std::nullopt);
    EXPECT_EQ(bare.message_id, std::nullopt);
    EXPECT_EQ(bare.sent_at, std::nullopt);

    const struct {
        const char* name;
        std::string inner;
        std::optional<std::string> message_id;
        std::optional<std::string> thread_id;
        std::uint64_t size;
    } cases[] = {
        {"only_brackets", "<t:InternetMessageId>&lt;&gt;</t:InternetMessageId>", "", std::nullopt, 0},
        {"empty_id", "<t:InternetMessageId/>", std::nullopt, std::nullopt, 0},
        {"conversation_without_id", "<t:ConversationId/>", std::nullopt, "", 0},
        {"size_not_a_number", "<t:Size>12 </t:Size>", std::nullopt, std::nullopt, 0},
        {"size_over_64_bits", "<t:Size>18446744073709551616</t:Size>", std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = read(c.inner);
        EXPECT_EQ(e.message_id, c.message_id);
        EXPECT_EQ(e.thread_id, c.thread_id);
        EXPECT_EQ(e.size, c.size);
    }
    EXPECT_EQ(read("<t:DateTimeSent>yesterday</t:DateTimeSent>").sent_at, std::nullopt);

    // 300 characters of two bytes each: 200 characters, no character split.
    std::string preview;
    for (int i = 0; i < 300; ++i)
        preview += "\xc3\xa9";
    EXPECT_EQ(read("<t:Preview>" + preview + "</t:Preview>").snippet, preview.substr(0, 400));

    EXPECT_TRUE(mail::is_message_element(envelope_item("MeetingCancellation", "")));
    EXPECT_FALSE(mail::is_message_element(envelope_item("CalendarItem", "")));
    EXPECT_FALSE(mail::is_message_element(envelope_item("PostItem", "")));
}

TEST(EwsEnvelopes, BoundedCheckpointTexts) {
    EXPECT_EQ(
        mail::write_bounded_checkpoint(BoundedCheckpoint{"f", 30, at("2024-03-01T00:00:00Z"), R"({"a":1})"}),
        R"({"folder":"f","days":30,"cutoff":"2024-03-01T00:00:00Z","token":"{\"a\":1}"})");
    EXPECT_EQ(mail::write_bounded_checkpoint(BoundedCheckpoint{"f", 1, at("2024-03-01T00:00:00.5Z"), "t"}),
              R"({"folder":"f","days":1,"cutoff":"2024-03-01T00:00:00.500Z","token":"t"})");
    EXPECT_EQ(mail::write_bounded_checkpoint(BoundedCheckpoint{"f\xc3", 1, at("2024-03-01T00:00:00Z"), "t"}),
              std::nullopt);
    const BoundedCheckpoint plain{"f", 30, at("2024-03-01T00:00:00Z"), "t"};
    const struct {
        const char* text;
        std::optional<BoundedCheckpoint> want;
    } cases[] = {
        {R"({"folder":"f","days":30,"cutoff":"2024-03-01T00:00:00Z","token":"t"})", plain},
        {R"({"token":"t","extra":null,"cutoff":"2024-03-01T01:00:00+01:00","days":30,"folder":"f"})", plain},
        {R"(["f",30,"2024-03-01T00:00:00Z","t"])", plain},
        {R"({"folder":"f","days":30,"cutoff":"2024-03-01T00:00:00Z","token":"t"} x)", std::nullopt},
        {R"({"folder":"f","days":30,"days":30,"cutoff":"2024-03-01T00:00:00Z","token":"t"})", std::nullopt},
        {R"({"folder":"f","days":65536,"cutoff":"2024-03-01T00:00:00Z","token":"t"})", std::nullopt},
        {R"({"folder":"f","days":-1,"cutoff":"2024-03-01T00:00:00Z","token":"t"})", std::nullopt},
        {R"({"folder":"f","days":"30","cutoff":"2024-03-01T00:00:00Z","token":"t"})", std::nullopt},
        {R"({"folder":"f","days":30,"cutoff":"2024-03-01","token":"t"})", std::nullopt},
        {R"({"folder":"f","days":30,"cutoff":"2024-03-01T00:00:00Z"})", std::nullopt},
        {R"(["f",30,"2024-03-01T00:00:00Z"])", std::nullopt},
        {R"({"folder":"f","state":"S"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mail::read_bounded_checkpoint(c.text), c.want);
    }
}

class EwsMailSyncTest : public EwsServerTest {
  protected:
    static RemoteRef mail_inbox() {
        return RemoteRef{.account_id = account(), .remote_id = "AAMk-inbox", .remote_rev = {}};
    }

    // A message received `days_ago` days before now (whole seconds), with envelope properties.
    static EwsItem message(std::string id, int days_ago = 0) {
        const auto received =
            text::Instant::from_unix(rt::default_clock()->now().unix_seconds() - days_ago * 86'400);
        return EwsItem{.id = id,
                       .mime = "Subject: " + id + "\r\n\r\nbody\r\n",
                       .received = text::format_rfc3339(*received),
                       .subject = "About " + id,
                       .from = {{"Bo", "bo@example.com"}},
                       .to = {{"", "ann@example.com"}},
                       .message_id = "<" + id + "@example.com>",
                       .conversation_id = "conv-" + id,
                       .preview = "body"};
    }

    void put(std::vector<EwsItem> items) {
        server_->script([&items](testing::EwsScript& s) {
            auto& inbox = s.distinguished("inbox")->items;
            inbox.insert(inbox.end(), items.begin(), items.end());
        });
    }

    static std::vector<std::string> envelope_ids(const std::vector<RemoteEnvelope>& envelopes) {
        std::vector<std::string> ids;
        for (const auto& e : envelopes)
            ids.push_back(e.remote.remote_id);
        return ids;
    }
};

TEST_F(EwsMailSyncTest, FetchEnvelopesInBatchesLeavesOutWhatIsNoMessage) {
    std::vector<EwsItem> items;
    std::vector<std::string> ids;
    for (int i = 0; i < 68; ++i) {
        items.push_back(message("m" + std::to_string(i)));
        ids.push_back("m" + std::to_string(i));
    }
    items.push_back(EwsItem{.id = "appointment", .kind = "CalendarItem"});
    ids.insert(ids.begin() + 40, "appointment");
    ids.insert(ids.begin() + 10, "vanished");
    put(items);
    auto p = connected();
    auto envelopes = run(p->fetch_envelopes(mail_inbox(), ids));
    ASSERT_TRUE(envelopes.has_value()) << envelopes.error().message();
    std::vector<std::string> expected = ids;
    std::erase(expected, "appointment");
    std::erase(expected, "vanished");
    EXPECT_EQ(envelope_ids(*envelopes), expected);
    // Three batches (32, 32, 6) and the refused appointment read again with ids only.
    EXPECT_EQ(server_->count("GetItem"), 4u);
    const RemoteEnvelope& first = envelopes->front();
    EXPECT_EQ(first.subject, "About m0");
    EXPECT_EQ(first.from, (std::vector<Address>{{"Bo", "bo@example.com"}}));
    EXPECT_EQ(first.to, (std::vector<Address>{{std::nullopt, "ann@example.com"}}));
    EXPECT_EQ(first.message_id, "m0@example.com");
    EXPECT_EQ(first.thread_id, "conv-m0");
    EXPECT_EQ(first.size, items.front().mime.size());
    EXPECT_EQ(first.folder, mail_inbox());
    EXPECT_EQ(first.remote.remote_rev, "CK1");
}

TEST_F(EwsMailSyncTest, AMessageThatRefusesTheEnvelopePropertiesFails) {
    put({message("m1")});
    auto p = connected();
    server_->queue("GetItem", testing::ews_error("GetItem", "ErrorInvalidPropertyRequest"));
    EXPECT_EQ(
        run(p->fetch_envelopes(mail_inbox(), {"m1"})),
        std::unexpected(ProviderError::invalid("EWS rejected the operation: ErrorInvalidPropertyRequest")));
    auto foreign = mail_inbox();
    foreign.account_id = *contracts::LocalId::from_row_id(99);
    EXPECT_EQ(run(p->fetch_envelopes(foreign, {"m1"})),
              std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied)));
}

TEST_F(EwsMailSyncTest, RecentEnvelopesAreTheNewestWithinTheWindow) {
    put({message("old", 8), message("today", 0), message("yesterday", 1), message("week", 6)});
    auto p = connected();
    for (std::uint32_t limit : {0u, 101u})
        EXPECT_EQ(run(p->recent_envelopes(mail_inbox(), limit, contracts::SyncWindow::All{})),
                  std::unexpected(ProviderError::invalid("Recent mail limit must be between 1 and 100")));
    EXPECT_EQ(server_->count("FindItem"), 0u);

    auto week = run(p->recent_envelopes(mail_inbox(), 10, contracts::SyncWindow::Days{7}));
    ASSERT_TRUE(week.has_value()) << week.error().message();
    EXPECT_EQ(envelope_ids(*week), (std::vector<std::string>{"today", "yesterday", "week"}));
    auto newest = run(p->recent_envelopes(mail_inbox(), 2, contracts::SyncWindow::All{}));
    ASSERT_TRUE(newest.has_value()) << newest.error().message();
    EXPECT_EQ(envelope_ids(*newest), (std::vector<std::string>{"today", "yesterday"}));

    // A server that answers more than it was asked for.
    server_->queue(
        "FindItem",
        testing::FakeReply{
            .body = testing::ews_envelope(
                "<m:FindItemResponse xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/"
                "messages\" xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">"
                "<m:ResponseMessages><m:FindItemResponseMessage ResponseClass=\"Success\">"
                "<m:ResponseCode>NoError</m:ResponseCode><m:RootFolder IncludesLastItemInRange=\"true\">"
                "<t:Items><t:Message><t:ItemId Id=\"today\"/></t:Message><t:Message><t:ItemId "
                "Id=\"week\"/></t:Message></t:Items></m:RootFolder></m:FindItemResponseMessage>"
                "</m:ResponseMessages></m:FindItemResponse>")});
    EXPECT_EQ(run(p->recent_envelopes(mail_inbox(), 1, contracts::SyncWindow::All{})),
              std::unexpected(ProviderError::invalid("Exchange exceeded the requested Inbox preview limit")));
}

TEST_F(EwsMailSyncTest, SyncFolderCarriesEnvelopesAndFetchesOnlyWhatCameWithout) {
    put({message("a"), message("b"), message("c"), EwsItem{.id = "appointment", .kind = "CalendarItem"}});
    auto p = connected();
    auto first = run(p->sync_folder(mail_inbox(), std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(envelope_ids(first->envelopes), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(first->removed, std::vector<std::string>{"appointment"});
    EXPECT_TRUE(first->flag_updates.empty());
    EXPECT_EQ(first->envelopes[1].subject, "About b");
    EXPECT_EQ(item_sync::read_checkpoint(first->checkpoint)->folder, "AAMk-inbox");
    // Only the appointment, which came without the envelope properties, was read again.
    EXPECT_EQ(server_->count("GetItem"), 2u);

    server_->script([](testing::EwsScript& s) {
        auto& items = s.distinguished("inbox")->items;
        items[0].read = true;
        items.erase(items.begin() + 2);
    });
    auto delta = run(p->sync_folder(mail_inbox(), first->checkpoint, contracts::SyncWindow::All{}));
    ASSERT_TRUE(delta.has_value()) << delta.error().message();
    ASSERT_EQ(envelope_ids(delta->envelopes), std::vector<std::string>{"a"});
    EXPECT_TRUE(delta->envelopes.front().flags.seen);
    EXPECT_EQ(delta->removed, std::vector<std::string>{"c"});
}

TEST_F(EwsMailSyncTest, AWindowLeavesOutOlderMessagesWithoutRemovingThem) {
    put({message("recent", 2), message("old", 40)});
    auto p = connected();
    auto batch = run(p->sync_folder(mail_inbox(), std::nullopt, contracts::SyncWindow::Days{30}));
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    EXPECT_EQ(envelope_ids(batch->envelopes), std::vector<std::string>{"recent"});
    EXPECT_TRUE(batch->removed.empty());
}

TEST_F(EwsMailSyncTest, ASynchronisationRefusedForItsShapeRunsWithIdsOnly) {
    put({message("a"), message("b")});
    auto p = connected();
    server_->queue("SyncFolderItems",
                   testing::ews_error("SyncFolderItems", "ErrorInvalidPropertyForOperation"));
    auto batch = run(p->sync_folder(mail_inbox(), std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    EXPECT_EQ(envelope_ids(batch->envelopes), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(server_->count("SyncFolderItems"), 2u);
    EXPECT_EQ(server_->count("GetItem"), 1u);

    server_->queue("SyncFolderItems", testing::ews_error("SyncFolderItems", "ErrorMailboxStoreUnavailable"));
    EXPECT_EQ(
        run(p->sync_folder(mail_inbox(), std::nullopt, contracts::SyncWindow::All{})),
        std::unexpected(ProviderError::invalid("EWS rejected the operation: ErrorMailboxStoreUnavailable")));
}

TEST_F(EwsMailSyncTest, BoundedCheckpointsResumeOnlyTheirOwnWindow) {
    put({message("recent", 2), message("old", 40)});
    auto p = connected();
    const text::Instant cutoff =
        *text::Instant::from_unix(rt::default_clock()->now().unix_seconds() - 30 * 86'400);
    const contracts::SyncBound bound{.cutoff = cutoff, .days = 30};
    auto first = run(p->sync_folder_bounded(mail_inbox(), std::nullopt, bound));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(envelope_ids(first->envelopes), std::vector<std::string>{"recent"});
    const auto stored = mail::read_bounded_checkpoint(first->checkpoint);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->folder, "AAMk-inbox");
    EXPECT_EQ(stored->days, 30);
    EXPECT_EQ(stored->cutoff, cutoff);
    const auto token = item_sync::read_checkpoint(stored->token);
    ASSERT_TRUE(token.has_value());

    auto plain = run(p->sync_folder(mail_inbox(), std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(plain.has_value());
    const std::size_t before = server_->count("SyncFolderItems");
    const auto later_cutoff = *cutoff.plus(std::chrono::hours(1));
    const auto with = [&](auto change) {
        auto c = *stored;
        change(c);
        return *mail::write_bounded_checkpoint(c);
    };
    const struct {
        const char* name;
        std::string checkpoint;
        contracts::SyncBound bound;
    } refused[] = {
        {"other_folder", with([](BoundedCheckpoint& c) { c.folder = "AAMk-drafts"; }), bound},
        {"other_days", first->checkpoint, contracts::SyncBound{.cutoff = cutoff, .days = 31}},
        {"stored_cutoff_later", with([&](BoundedCheckpoint& c) { c.cutoff = later_cutoff; }), bound},
        {"plain_checkpoint", plain->checkpoint, bound},
        {"unreadable", "{", bound},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(p->sync_folder_bounded(mail_inbox(), c.checkpoint, c.bound)),
                  std::unexpected(ProviderError::conflict()));
    }
    EXPECT_EQ(server_->count("SyncFolderItems"), before);

    // Time moved on: the same window with a later cutoff resumes from the stored state.
    put({message("new", 0)});
    const contracts::SyncBound moved{.cutoff = later_cutoff, .days = 30};
    auto resumed = run(p->sync_folder_bounded(mail_inbox(), first->checkpoint, moved));
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
    EXPECT_EQ(envelope_ids(resumed->envelopes), std::vector<std::string>{"new"});
    EXPECT_EQ(mail::read_bounded_checkpoint(resumed->checkpoint)->cutoff, later_cutoff);
    const auto requests = server_->requests();
    EXPECT_NE(requests.back().body.find("<m:SyncState>" + token->state + "</m:SyncState>"),
              std::string::npos);
}

}  // namespace
}  // namespace quorvane::ews
