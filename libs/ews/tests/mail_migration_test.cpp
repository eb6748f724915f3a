// The migration inventory and MIME export against the scripted EWS server, and the readers of
// message items.
#include <quorvane/ews/provider.hpp>

#include "ews_fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvane::ews {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
using testing::EwsItem;

class EwsMigrationTest : public EwsServerTest {
  protected:
    RemoteRef inbox() const {
        return RemoteRef{.account_id = account(), .remote_id = "AAMk-inbox", .remote_rev = {}};
    }

    void fill_inbox(int count, std::string_view prefix = "m") {
        server_->script([count, prefix](testing::EwsScript& s) {
            for (int i = 0; i < count; ++i)
                s.distinguished("inbox")->items.push_back(
                    EwsItem{.id = std::string(prefix) + std::to_string(i),
                            .mime = "Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n"});
        });
    }

    // Pages the inbox as the migration engine does: a Conflict starts the folder again, and an item
    // listed twice counts once.
    std::vector<std::string> inventory(std::shared_ptr<provider::EwsProvider> p,
                                       std::size_t* restarts = nullptr) {
        std::vector<std::string> listed;
        std::optional<std::string> cursor;
        for (int pages = 0; pages < 100; ++pages) {
            auto page = run(p->migration_page(inbox(), cursor));
            if (!page && page.error().is<ProviderError::Conflict>()) {
                if (restarts != nullptr) ++*restarts;
                cursor.reset();
                continue;
            }
            EXPECT_TRUE(page.has_value()) << page.error().message();
            if (!page) break;
            for (const auto& entry : page->entries)
                if (std::find(listed.begin(), listed.end(), entry.remote_id) == listed.end())
                    listed.push_back(entry.remote_id);
            if (!page->next) break;
            cursor = page->next;
        }
        return listed;
    }
};

TEST_F(EwsMigrationTest, PagesOfTwoHundred) {
    fill_inbox(450);
    auto p = connected();
    std::vector<std::size_t> sizes;
    std::optional<std::string> cursor;
    std::vector<std::string> cursors;
    for (;;) {
        auto page = run(p->migration_page(inbox(), cursor));
        ASSERT_TRUE(page.has_value()) << page.error().message();
        sizes.push_back(page->entries.size());
        EXPECT_FALSE(page->entries.front().remote_rev.has_value());
        if (!page->next) break;
        cursors.push_back(*page->next);
        cursor = page->next;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
    EXPECT_EQ(cursors,
              (std::vector<std::string>{R"(["AAMk-inbox",200,"m199"])", R"(["AAMk-inbox",400,"m399"])"}));
}

TEST_F(EwsMigrationTest, EmptyFoldersAndItemsThatAreNotMessages) {
    auto p = connected();
    auto empty = run(p->migration_page(inbox(), std::nullopt));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, (contracts::MigrationPage{}));

    server_->script([](testing::EwsScript& s) {
        for (int i = 0; i < 210; ++i)
            s.distinguished("inbox")->items.push_back(
                EwsItem{.id = "i" + std::to_string(i),
                        .kind = i % 70 == 0 ? "CalendarItem" : (i == 1 ? "MeetingRequest" : "Message")});
    });
    auto page = run(p->migration_page(inbox(), std::nullopt));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->entries.size(), 197u);  // i0, i70 and i140 are calendar items
    EXPECT_TRUE(page->next.has_value());
}

TEST_F(EwsMigrationTest, RefusedCursorsSendNothing) {
    fill_inbox(3);
    auto p = connected();
    const std::size_t before = server_->requests().size();
    const std::pair<std::optional<std::string>, RemoteRef> cases[] = {
        {R"(["other",200,"m199"])", inbox()},
        {R"(["AAMk-inbox",-1,"m1"])", inbox()},
        {R"(["AAMk-inbox",4294967296,"m1"])", inbox()},
        {R"(["AAMk-inbox",200,"m199"] x)", inbox()},
        {R"({"folder":"AAMk-inbox"})", inbox()},
        {"", inbox()},
        {R"(["AAMk-inbox",200])", inbox()},
        {R"(["AAMk-inbox",0,""])", inbox()},
    };
    for (const auto& [cursor, folder] : cases) {
        SCOPED_TRACE(*cursor);
        EXPECT_EQ(run(p->migration_page(folder, cursor)), std::unexpected(ProviderError::conflict()));
    }
    auto foreign = inbox();
    foreign.account_id = *contracts::LocalId::from_row_id(99);
    EXPECT_EQ(run(p->migration_page(foreign, std::nullopt)),
              std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied)));
    EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(EwsMigrationTest, APageOverTheRequestedSizeIsRefused) {
    fill_inbox(201);
    auto p = connected();
    // A server that ignores MaxEntriesReturned.
    server_->script([](testing::EwsScript& s) {
        s.before_answer = [](testing::EwsScript& script, const std::string& operation, const std::string&) {
            if (operation != "FindItem") return;
            std::string items;
            for (const auto& item : script.distinguished("inbox")->items)
                items += "<t:Message><t:ItemId Id=\"" + item.id + "\"/></t:Message>";
            script.queued["FindItem"].push_back(testing::FakeReply{
                .body = testing::ews_envelope(
                    "<m:FindItemResponse "
                    "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
                    "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/"
                    "types\"><m:ResponseMessages>"
                    "<m:FindItemResponseMessage "
                    "ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
                    "<m:RootFolder IncludesLastItemInRange=\"true\"><t:Items>" +
                    items +
                    "</t:Items></m:RootFolder></m:FindItemResponseMessage></m:ResponseMessages></"
                    "m:FindItemResponse>")});
        };
    });
    EXPECT_EQ(run(p->migration_page(inbox(), std::nullopt)),
              std::unexpected(ProviderError::invalid("Migration page exceeds requested size")));
}

TEST_F(EwsMigrationTest, MessagesDeletedAndAddedDuringTheInventoryAreNeitherSkippedNorTakenTwice) {
    using Change = void (*)(std::vector<EwsItem>&);
    const struct {
        const char* name;
        std::size_t before_request;  // the FindItem request the change comes before
        Change change;
        std::vector<std::string> listed_and_gone;
    } cases[] = {
        {"deleted_on_the_first_page",
         2,
         [](std::vector<EwsItem>& items) { items.erase(items.begin() + 10); },
         {"m10"}},
        // Exchange lists the newest first: an arrival moves every message behind it.
        {"arrived_at_the_front",
         3,
         [](std::vector<EwsItem>& items) { items.insert(items.begin(), EwsItem{.id = "new"}); },
         {}},
        {"deleted_and_arrived_apart",
         2,
         [](std::vector<EwsItem>& items) {
             items.erase(items.begin() + 300);
             items.insert(items.begin() + 5, EwsItem{.id = "new"});
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = testing::FakeEwsServer::start();
        fill_inbox(450);
        auto p = connected();
        server_->script([&c](testing::EwsScript& s) {
            s.before_answer = [when = c.before_request, change = c.change](testing::EwsScript& script,
                                                                           const std::string& operation,
                                                                           const std::string&) {
                if (operation == "FindItem" && script.operations["FindItem"] == when)
                    change(script.distinguished("inbox")->items);
            };
        });
        std::size_t restarts = 0;
        const auto listed = inventory(p, &restarts);
        EXPECT_EQ(restarts, 1u);
        std::vector<std::string> expected = c.listed_and_gone;
        server_->script([&expected](testing::EwsScript& s) {
            for (const auto& item : s.distinguished("inbox")->items)
                expected.push_back(item.id);
        });
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
                  std::set<std::string>(expected.begin(), expected.end()));
    }
}

TEST_F(EwsMigrationTest, ExportsMimeWithItsMetadata) {
    server_->script([](testing::EwsScript& s) {
        s.distinguished("inbox")->items = {
            EwsItem{.id = "a",
                    .mime = "Subject: a\r\n\r\nbody\r\n",
                    .received = "2024-03-01T10:30:00+01:00",
                    .read = true,
                    .flagged = true,
                    .last_verb = "103",
                    .categories = {"Red", "Blue"}},
            EwsItem{.id = "b", .mime = "Subject: b\r\n\r\nx\r\n", .draft = true, .last_verb = "104"},
        };
    });
    auto p = connected();
    auto a = run(p->export_mime(RemoteRef{.account_id = account(), .remote_id = "a"}));
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->mime, "Subject: a\r\n\r\nbody\r\n");
    EXPECT_EQ(text::format_rfc3339(a->meta.received_at), "2024-03-01T09:30:00Z");
    EXPECT_EQ(a->meta.flags, (contracts::Flags{.seen = true, .flagged = true, .answered = true}));
    EXPECT_EQ(a->meta.keywords, (std::vector<std::string>{"Red", "Blue"}));
    auto b = run(p->export_mime(RemoteRef{.account_id = account(), .remote_id = "b"}));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->meta.flags, (contracts::Flags{.forwarded = true, .draft = true}));

    EXPECT_EQ(run(p->export_mime(RemoteRef{.account_id = account(), .remote_id = "gone"})),
              std::unexpected(ProviderError::not_found()));
    EXPECT_EQ(run(p->fetch_mime(RemoteRef{.account_id = account(), .remote_id = "b"})),
              "Subject: b\r\n\r\nx\r\n");
    EXPECT_EQ(run(p->fetch_part(RemoteRef{.account_id = account(), .remote_id = "b"}, "7")),
              std::unexpected(ProviderError::not_found()));
}

TEST(EwsMessageItems, MetadataRules) {
    const auto item = [](std::string_view children) {
        auto envelope = xml::parse(testing::ews_envelope(
            "<t:Message xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">"
            "<t:DateTimeReceived>2024-01-02T03:04:05Z</t:DateTimeReceived>" +
            std::string(children) + "</t:Message>"));
        EXPECT_TRUE(envelope.has_value());
        return envelope->child("Body")->children.front();
    };
    const auto verb = [](std::string_view tag, std::string_view value) {
        return "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"" + std::string(tag) +
               "\" PropertyType=\"Integer\"/><t:Value>" + std::string(value) +
               "</t:Value></t:ExtendedProperty>";
    };
    const struct {
        const char* name;
        std::string children;
        contracts::Flags flags;
    } cases[] = {
        {"reply_all", verb("0x1081", "103"), {.answered = true}},
        {"forward", verb("0x1081", "104"), {.forwarded = true}},
        {"decimal_tag", verb("4225", "102"), {.answered = true}},
        {"verb_zero", verb("0x1081", "0"), {}},
        {"verb_padded", verb("0x1081", "0103"), {}},
        {"flag_complete", "<t:Flag><t:FlagStatus>Complete</t:FlagStatus></t:Flag>", {}},
        {"read_upper_case", "<t:IsRead>TRUE</t:IsRead>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto meta = mail::message_meta(item(c.children));
        ASSERT_TRUE(meta.has_value());
        EXPECT_EQ(meta->flags, c.flags);
    }
    auto no_categories = mail::message_meta(item("<t:Categories/>"));
    EXPECT_TRUE(no_categories->keywords.empty());

    auto envelope = xml::parse(testing::ews_envelope(
        "<t:Message "
        "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><t:MimeContent>IA==\r\n"
        "</t:MimeContent></t:Message>"));
    const auto& undated = envelope->child("Body")->children.front();
    EXPECT_EQ(mail::message_meta(undated),
              std::unexpected(ProviderError::invalid("EWS message has no valid received date")));
    EXPECT_EQ(mail::mime_content(undated), " ");
}

}  // namespace
}  // namespace quorvane::ews
