// Mail import, drafts and sending against the scripted EWS server, and the XML builders they use.
#include <quorvane/ews/mail_writes.hpp>
#include <quorvane/ews/markers.hpp>
#include <quorvane/ews/provider.hpp>

#include "ews_fixture.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace quorvane::ews {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
using testing::EwsItem;

constexpr std::string_view import_message =
    "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\nSubject: Hi\r\n"
    "Message-ID: <m1@example.com>\r\n\r\nHello\r\n";

contracts::MessageMeta meta(contracts::Flags flags = {}, std::vector<std::string> keywords = {}) {
    return contracts::MessageMeta{
        .received_at = at("2024-05-06T07:08:09Z"), .flags = flags, .keywords = std::move(keywords)};
}

class EwsMailWriteTest : public EwsServerTest {
  protected:
    RemoteRef folder(std::string id = "AAMk-inbox") const {
        return RemoteRef{.account_id = account(), .remote_id = std::move(id), .remote_rev = {}};
    }
    std::vector<EwsItem> items_of(std::string_view distinguished) {
        std::vector<EwsItem> items;
        server_->script([&](testing::EwsScript& s) { items = s.distinguished(distinguished)->items; });
        return items;
    }
    std::vector<testing::EwsSent> sent() {
        std::vector<testing::EwsSent> out;
        server_->script([&](testing::EwsScript& s) { out = s.sent; });
        return out;
    }
};

TEST(EwsMailBuilders, FragmentsAsExchangeReadsThem) {
    EXPECT_EQ(mail::categories_xml({}), "<t:Categories></t:Categories>");
    EXPECT_EQ(mail::categories_xml({"a&b", "<c>"}),
              "<t:Categories><t:String>a&amp;b</t:String><t:String>&lt;c&gt;</t:String></t:Categories>");
    EXPECT_EQ(mail::mime_content_xml("hi"), "<t:MimeContent CharacterSet=\"UTF-8\">aGk=</t:MimeContent>");
    EXPECT_EQ(mail::mailboxes_xml({}), "");
    EXPECT_EQ(mail::mailboxes_xml({"a@x", "b&c@x"}),
              "<t:Mailbox><t:EmailAddress>a@x</t:EmailAddress></t:Mailbox>"
              "<t:Mailbox><t:EmailAddress>b&amp;c@x</t:EmailAddress></t:Mailbox>");
    EXPECT_EQ(mail::exchange_time(at("2024-05-06T07:08:09Z")), "2024-05-06T07:08:09+00:00");
    EXPECT_EQ(mail::exchange_time(at("2024-05-06T09:08:09.25+02:00")), "2024-05-06T07:08:09.250+00:00");
}

TEST(EwsMailBuilders, ImportedFlagsBecomeMapiValues) {
    struct Case {
        contracts::Flags flags;
        std::string message_flags;
        std::string last_verb;
        std::string flag_status;
    };
    const Case cases[] = {
        {{}, "0", "0", "NotFlagged"},
        {{.seen = true}, "1", "0", "NotFlagged"},
        {{.draft = true}, "8", "0", "NotFlagged"},
        {{.seen = true, .draft = true}, "9", "0", "NotFlagged"},
        {{.answered = true}, "0", "102", "NotFlagged"},
        {{.forwarded = true}, "0", "104", "NotFlagged"},
        {{.answered = true, .forwarded = true}, "0", "104", "NotFlagged"},
        {{.flagged = true, .deleted = true, .junk = true}, "0", "0", "Flagged"},
    };
    for (const auto& c : cases) {
        const std::string xml = mail::import_item_xml("x", meta(c.flags), "ab");
        SCOPED_TRACE(xml);
        EXPECT_NE(
            xml.find("PropertyTag=\"0x0E07\" PropertyType=\"Integer\"/><t:Value>" + c.message_flags + "<"),
            std::string::npos);
        EXPECT_NE(xml.find("PropertyTag=\"0x1081\" PropertyType=\"Integer\"/><t:Value>" + c.last_verb + "<"),
                  std::string::npos);
        EXPECT_NE(xml.find("<t:Flag><t:FlagStatus>" + c.flag_status + "</t:FlagStatus></t:Flag>"),
                  std::string::npos);
    }
    // Schema order: content, categories (empty too), the three MAPI properties, the marker, the flag.
    const std::string xml = mail::import_item_xml("x", meta(), "ab");
    const std::size_t order[] = {xml.find("<t:MimeContent"), xml.find("<t:Categories></t:Categories>"),
                                 xml.find("0x0E07"),         xml.find("0x0E06"),
                                 xml.find("0x1081"),         xml.find("PropertyName=\"Fingerprint\""),
                                 xml.find("<t:Flag>")};
    for (std::size_t i = 1; i < std::size(order); ++i)
        EXPECT_LT(order[i - 1], order[i]) << i;
    EXPECT_NE(xml.find("<t:Value>2024-05-06T07:08:09+00:00</t:Value>"), std::string::npos);
}

TEST_F(EwsMailWriteTest, ImportWritesOnceAndFindsItsMarkerAfterwards) {
    auto p = connected();
    const auto message =
        contracts::MimeImport::of(meta({.seen = true, .flagged = true, .answered = true}, {"b", "a"}),
                                  contracts::SharedBytes::copy_of(import_message));
    auto first = run(p->import_mime(folder(), message));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_FALSE(first->already_present());
    auto again = run(p->import_mime(folder(), message));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(again->already_present());
    EXPECT_EQ(again->target.remote_id, first->target.remote_id);
    EXPECT_EQ(server_->count("CreateItem"), 1U);

    const auto stored = items_of("inbox");
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].mime, import_message);
    EXPECT_EQ(stored[0].received, "2024-05-06T07:08:09+00:00");
    EXPECT_TRUE(stored[0].read);
    EXPECT_FALSE(stored[0].draft);
    EXPECT_TRUE(stored[0].flagged);
    EXPECT_EQ(stored[0].last_verb, "102");
    EXPECT_EQ(stored[0].categories, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(stored[0].properties.at("Fingerprint"), message.fingerprint.hex());
}

TEST_F(EwsMailWriteTest, ImportRecognisesAMessageWithoutMarkerByMessageIdAndBytes) {
    struct Case {
        std::string stored_mime;
        std::string written_id;  // the Message-ID header of the imported bytes
        bool present;
    };
    const std::string same = "Message-ID: <m1@example.com>\r\nSubject: s\r\n\r\nbody\r\n";
    const Case cases[] = {
        {same, "<m1@example.com>", true},
        {"Message-ID: m1@example.com\r\nSubject: s\r\n\r\nbody\r\n", "m1@example.com", true},
        {"Message-ID: <<m1@example.com>>\r\nSubject: s\r\n\r\nbody\r\n", "<<m1@example.com>>", true},
        {"Message-ID: <m1@example.com>\r\nSubject: s\r\n\r\nother\r\n", "<m1@example.com>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored_mime);
        server_ = testing::FakeEwsServer::start();
        server_->script([&c](testing::EwsScript& s) {
            // Exchange reads the header into InternetMessageId with its angle brackets.
            s.distinguished("inbox")->items.push_back(
                EwsItem{.id = "copied", .mime = c.stored_mime, .message_id = "<m1@example.com>"});
        });
        auto p = connected();
        std::string bytes = c.stored_mime;
        if (!c.present) bytes = same;
        const std::string header = "Message-ID: " + c.written_id + "\r\n";
        bytes.replace(0, bytes.find("\r\n") + 2, header);
        auto outcome =
            run(p->import_mime(folder(), contracts::MimeImport::of(meta(), contracts::SharedBytes(bytes))));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        EXPECT_EQ(outcome->already_present(), c.present);
        EXPECT_EQ(outcome->target.remote_id == "copied", c.present);
        EXPECT_EQ(server_->count("CreateItem"), c.present ? 0U : 1U);
        const auto searches = signed_bodies("FindItem");
        ASSERT_EQ(searches.size(), 2U);
        EXPECT_NE(searches[1].find("Value=\"&lt;m1@example.com&gt;\""), std::string::npos);
    }
}

TEST_F(EwsMailWriteTest, ImportPassesOverCopiesOfOtherSourceMessages) {
    auto p = connected();
    auto message = contracts::MimeImport::of(meta(), contracts::SharedBytes::copy_of(import_message));
    auto first = run(p->import_mime(folder(), message));
    ASSERT_TRUE(first.has_value());
    message.copies_of_others = {first->target};
    auto second = run(p->import_mime(folder(), message));
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_FALSE(second->already_present());
    EXPECT_NE(second->target.remote_id, first->target.remote_id);
    EXPECT_EQ(items_of("inbox").size(), 2U);
}

TEST_F(EwsMailWriteTest, ConcurrentImportsOfTheSameBytesWriteOneItem) {
    auto p = connected();
    // Optional: a spawned coroutine's result must be default-constructible.
    using Outcome = std::optional<std::expected<contracts::ImportOutcome, ProviderError>>;
    const auto import = [](std::shared_ptr<provider::EwsProvider> provider, RemoteRef target,
                           contracts::MimeImport message) -> asio::awaitable<Outcome> {
        co_return co_await provider->import_mime(std::move(target), std::move(message));
    };
    const auto message = contracts::MimeImport::of(meta(), contracts::SharedBytes::copy_of(import_message));
    auto a = asio::co_spawn(runtime_.executor(), import(p, folder(), message), asio::use_future);
    auto b = asio::co_spawn(runtime_.executor(), import(p, folder(), message), asio::use_future);
    const auto first = *a.get();
    const auto second = *b.get();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(first->target.remote_id, second->target.remote_id);
    EXPECT_NE(first->already_present(), second->already_present());
    EXPECT_EQ(server_->count("CreateItem"), 1U);
}

TEST_F(EwsMailWriteTest, ImportStopsWhenACandidateCannotBeRead) {
    server_->script([](testing::EwsScript& s) {
        s.distinguished("inbox")->items.push_back(
            EwsItem{.id = "copied", .mime = std::string(import_message), .message_id = "<m1@example.com>"});
    });
    auto p = connected();
    server_->queue("GetItem", testing::ews_error("GetItem", "ErrorAccessDenied"));
    auto outcome = run(p->import_mime(
        folder(), contracts::MimeImport::of(meta(), contracts::SharedBytes::copy_of(import_message))));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), ProviderError::auth(contracts::AuthKind::PermissionDenied));
    EXPECT_EQ(server_->count("CreateItem"), 0U);
}

TEST_F(EwsMailWriteTest, ImportRefusalsSendNothing) {
    auto p = connected();
    const std::size_t before = server_->requests().size();
    auto mismatched = contracts::MimeImport::of(meta(), contracts::SharedBytes::copy_of(import_message));
    mismatched.fingerprint = contracts::Fingerprint::sha256("other bytes");
    auto bad_keyword = contracts::MimeImport::of(meta({}, {std::string("a\x01")}),
                                                 contracts::SharedBytes::copy_of(import_message));
    RemoteRef foreign = folder();
    foreign.account_id = *contracts::LocalId::from_row_id(8);
    const struct {
        RemoteRef target;
        contracts::MimeImport message;
        ProviderError error;
    } cases[] = {
        {folder(), mismatched, ProviderError::invalid("MIME fingerprint mismatch")},
        {folder(), bad_keyword, ProviderError::invalid("Text contains characters Exchange cannot store")},
        {foreign, contracts::MimeImport::of(meta(), contracts::SharedBytes::copy_of(import_message)),
         ProviderError::auth(contracts::AuthKind::PermissionDenied)},
        {folder(""), contracts::MimeImport::of(meta(), contracts::SharedBytes::copy_of(import_message)),
         ProviderError::auth(contracts::AuthKind::PermissionDenied)},
    };
    for (const auto& c : cases) {
        auto outcome = run(p->import_mime(c.target, c.message));
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), c.error);
    }
    EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(EwsMailWriteTest, DraftSavedTwiceIsOneItemAndReplacedUnderItsChangeKey) {
    auto p = connected();
    const RemoteRef drafts = folder("AAMk-drafts");
    auto first = run(
        p->save_draft(drafts, contracts::SharedBytes::copy_of("Subject: one\r\n\r\na\r\n"), std::nullopt));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto twice = run(
        p->save_draft(drafts, contracts::SharedBytes::copy_of("Subject: one\r\n\r\na\r\n"), std::nullopt));
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->remote_id, first->remote_id);
    EXPECT_EQ(server_->count("CreateItem"), 1U);

    // The same content over the draft writes nothing; new content replaces it in place.
    auto unchanged =
        run(p->save_draft(drafts, contracts::SharedBytes::copy_of("Subject: one\r\n\r\na\r\n"), *first));
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_EQ(unchanged->remote_rev, first->remote_rev);
    EXPECT_EQ(server_->count("UpdateItem"), 0U);
    auto replaced =
        run(p->save_draft(drafts, contracts::SharedBytes::copy_of("Subject: two\r\n\r\nb\r\n"), *first));
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
    EXPECT_EQ(replaced->remote_id, first->remote_id);
    EXPECT_NE(replaced->remote_rev, first->remote_rev);
    const auto stored = items_of("drafts");
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].mime, "Subject: two\r\n\r\nb\r\n");
    EXPECT_EQ(stored[0].properties.at("DraftFingerprint"),
              contracts::Fingerprint::sha256("Subject: two\r\n\r\nb\r\n").hex());

    // The caller's old change key: the draft changed since, so the server refuses the update.
    auto stale =
        run(p->save_draft(drafts, contracts::SharedBytes::copy_of("Subject: three\r\n\r\nc\r\n"), *first));
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error(), ProviderError::conflict());
    // Without a change key the current one is read first.
    RemoteRef bare = *first;
    bare.remote_rev.reset();
    auto current =
        run(p->save_draft(drafts, contracts::SharedBytes::copy_of("Subject: three\r\n\r\nc\r\n"), bare));
    ASSERT_TRUE(current.has_value()) << current.error().message();

    RemoteRef gone = bare;
    gone.remote_id = "AAMk-gone";
    auto missing = run(p->save_draft(drafts, contracts::SharedBytes::copy_of("x"), gone));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ProviderError::not_found());
}

constexpr std::string_view send_message =
    "From: Ann <ann@example.com>\r\nTo: a@example.com\r\nCc: B@example.com\r\nSubject: s\r\n"
    "Message-ID: <s1@example.com>\r\n\r\nbody\r\n";

contracts::SmtpEnvelope envelope(std::vector<std::string> to, std::string from = "ANN@Example.com") {
    return contracts::SmtpEnvelope{
        .request_delivery_receipt = false, .from = std::move(from), .to = std::move(to)};
}

TEST_F(EwsMailWriteTest, SendRefusesEnvelopesThatDoNotMatchBeforeAnyWrite) {
    auto p = connected();
    const std::string two_from =
        "From: ann@example.com, other@example.com\r\nTo: a@example.com\r\nSubject: s\r\n\r\nb\r\n";
    const std::string with_bcc =
        "From: ann@example.com\r\nTo: a@example.com\r\nBcc: c@example.com\r\n\r\nb\r\n";
    const struct {
        std::string mime;
        contracts::SmtpEnvelope envelope;
        std::string text;
    } cases[] = {
        {std::string(send_message), envelope({}),
         "Exchange send requires this account's sender and at least one recipient"},
        {std::string(send_message), envelope({"a@example.com"}, "bob@example.com"),
         "Exchange send requires this account's sender and at least one recipient"},
        {std::string(send_message), envelope({"a@example.com"}),
         "Message recipients differ from the send envelope"},
        {with_bcc, envelope({"a@example.com", "c@example.com"}),
         "Message recipients differ from the send envelope"},
        {two_from, envelope({"a@example.com"}), "Message sender differs from the send envelope"},
    };
    const std::size_t before = server_->requests().size();
    for (const auto& c : cases) {
        auto sent = run(p->send(contracts::SharedBytes(c.mime), c.envelope, true));
        ASSERT_FALSE(sent.has_value()) << c.text;
        EXPECT_EQ(sent.error(), ProviderError::invalid(c.text));
    }
    EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(EwsMailWriteTest, SendWithoutDraftCreatesAndSendsInOneRequest) {
    auto p = connected();
    auto sent = run(p->send(contracts::SharedBytes::copy_of(send_message),
                            envelope({"a@example.com", "b@example.com", "C@example.com"}), false));
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    EXPECT_EQ(sent->message_id, std::optional<std::string>("s1@example.com"));
    const auto creates = signed_bodies("CreateItem");
    ASSERT_EQ(creates.size(), 1U);
    EXPECT_NE(creates[0].find("MessageDisposition=\"SendOnly\""), std::string::npos);
    EXPECT_EQ(creates[0].find("SavedItemFolderId"), std::string::npos);
    const auto delivered = this->sent();
    ASSERT_EQ(delivered.size(), 1U);
    EXPECT_EQ(delivered[0].mime, send_message);
    EXPECT_EQ(delivered[0].bcc, (std::vector<std::string>{"c@example.com"}));
    EXPECT_EQ(delivered[0].saved_to, "");
    EXPECT_EQ(server_->count("UpdateItem") + server_->count("SendItem"), 0U);
}

TEST_F(EwsMailWriteTest, SendOfASavedDraftSendsThatItem) {
    auto p = connected();
    auto draft = run(
        p->save_draft(folder("AAMk-drafts"), contracts::SharedBytes::copy_of(send_message), std::nullopt));
    ASSERT_TRUE(draft.has_value());
    auto plain = run(p->send(contracts::SharedBytes::copy_of(send_message),
                             envelope({"a@example.com", "b@example.com"}), true));
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(server_->count("SendItem"), 1U);
    EXPECT_EQ(server_->count("UpdateItem"), 0U);
    EXPECT_EQ(server_->count("CreateItem"), 1U);  // the draft's own
    EXPECT_TRUE(items_of("drafts").empty());
    ASSERT_EQ(items_of("sentitems").size(), 1U);
    EXPECT_EQ(sent().at(0).saved_to, "AAMk-sentitems");

    // Blind recipients and a receipt bring the draft up to date before it is sent.
    auto second = run(
        p->save_draft(folder("AAMk-drafts"), contracts::SharedBytes::copy_of(send_message), std::nullopt));
    ASSERT_TRUE(second.has_value());
    auto env = envelope({"a@example.com", "b@example.com", "z@example.com"});
    env.request_delivery_receipt = true;
    auto updated = run(p->send(contracts::SharedBytes::copy_of(send_message), env, false));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    const auto updates = signed_bodies("UpdateItem");
    ASSERT_EQ(updates.size(), 1U);
    const std::size_t order[] = {updates[0].find("item:Importance"),
                                 updates[0].find("IsDeliveryReceiptRequested"),
                                 updates[0].find("IsReadReceiptRequested"), updates[0].find("BccRecipients")};
    for (std::size_t i = 1; i < std::size(order); ++i)
        EXPECT_LT(order[i - 1], order[i]);
    const auto delivered = sent();
    ASSERT_EQ(delivered.size(), 2U);
    EXPECT_EQ(delivered[1].bcc, (std::vector<std::string>{"z@example.com"}));
    EXPECT_TRUE(delivered[1].delivery_receipt);
    EXPECT_EQ(delivered[1].saved_to, "");
}

TEST_F(EwsMailWriteTest, SendWhoseAnswerWasLostIsNotDeliveredAgain) {
    auto p = connected();
    const auto to = envelope({"a@example.com", "b@example.com"});
    // The server takes the message, and the connection breaks before its answer.
    server_->script([](testing::EwsScript& s) {
        s.before_answer = [](testing::EwsScript& script, const std::string& operation, const std::string&) {
            if (operation == "CreateItem")
                script.queued["CreateItem"].push_back(testing::FakeReply{.reset = true});
        };
    });
    auto lost = run(p->send(contracts::SharedBytes::copy_of(send_message), to, true));
    ASSERT_FALSE(lost.has_value());
    server_->script([](testing::EwsScript& s) { s.before_answer = nullptr; });
    auto retried = run(p->send(contracts::SharedBytes::copy_of(send_message), to, true));
    ASSERT_FALSE(retried.has_value());
    EXPECT_EQ(retried.error(), ProviderError::invalid(std::string(markers::unconfirmed_delivery)));
    EXPECT_EQ(server_->count("CreateItem"), 1U);
}

TEST_F(EwsMailWriteTest, SendThatTheServerRefusedMayBeTriedAgain) {
    auto p = connected();
    const auto to = envelope({"a@example.com", "b@example.com"});
    server_->queue("CreateItem", testing::ews_fault("ErrorServerBusy", "2000"));
    auto busy = run(p->send(contracts::SharedBytes::copy_of(send_message), to, true));
    ASSERT_FALSE(busy.has_value());
    EXPECT_TRUE(busy.error().is<ProviderError::Throttled>());
    auto again = run(p->send(contracts::SharedBytes::copy_of(send_message), to, true));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(sent().size(), 1U);
    // Delivered once: the same bytes are not sent a second time.
    auto twice = run(p->send(contracts::SharedBytes::copy_of(send_message), to, true));
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(sent().size(), 1U);
}

TEST_F(EwsMailWriteTest, PushIsDeclined) {
    auto p = provider::EwsProvider::create(account(), reach());
    auto push = run(p->subscribe_push({}));
    ASSERT_FALSE(push.has_value());
    EXPECT_EQ(push.error(), ProviderError::unsupported("Exchange uses background polling"));
}

}  // namespace
}  // namespace quorvane::ews
