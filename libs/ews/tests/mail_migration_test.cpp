// The migration inventory and MIME export against the scripted EWS server, and the readers of
// message items.
#include <quorvane/ews/provider.hpp>

#include "ews_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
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

// A folder that changes between pages, as a busy Inbox does: Exchange lists the newest first, so
// arrivals come in front of the listing's position and removals from the pages already read move it
// back. Each page is what follows the last item of the page before, wherever that item now stands;
// only its own removal (or a shift past the margin) lists the folder again, once.
TEST_F(EwsMigrationTest, AMessageThatStaysInTheFolderIsNeverSkippedWhileTheFolderChanges) {
    using Items = std::vector<EwsItem>;
    using Change = std::function<void(Items&)>;
    const auto arrive = [](int count, std::string tag) -> Change {
        return [count, tag](Items& items) {
            for (int i = 0; i < count; ++i)
                items.insert(items.begin(), EwsItem{.id = tag + std::to_string(i)});
        };
    };
    // m{first} to m{first + count - 1} leave the folder.
    const auto remove = [](int first, int count) -> Change {
        return [first, count](Items& items) {
            std::erase_if(items, [&](const EwsItem& item) {
                for (int n = first; n < first + count; ++n)
                    if (item.id == "m" + std::to_string(n)) return true;
                return false;
            });
        };
    };
    const auto both = [](Change a, Change b) -> Change {
        return [a, b](Items& items) {
            a(items);
            b(items);
        };
    };
    // 450 messages m0 (newest) to m449: the pages end with m199 and m399.
    const struct {
        const char* name;
        std::map<std::size_t, Change> before_page;  // the change made before the n-th page is asked for
        std::size_t restarts;
    } cases[] = {
        {"arrivals_in_front", {{1, arrive(5, "a")}, {2, arrive(7, "b")}}, 0},
        {"a_page_of_arrivals", {{1, arrive(200, "a")}}, 0},
        {"more_arrivals_than_a_page", {{1, arrive(201, "a")}}, 1},
        {"removed_before_the_offset", {{1, remove(10, 10)}, {2, remove(250, 3)}}, 0},
        {"fifteen_removed_before_the_anchor", {{1, remove(184, 15)}}, 0},
        {"sixteen_removed_before_the_anchor", {{1, remove(183, 16)}}, 1},
        {"removed_after_the_offset", {{1, remove(200, 1)}}, 0},
        {"the_anchor_removed", {{1, remove(199, 1)}}, 1},
        {"the_second_anchor_removed", {{2, remove(399, 1)}}, 1},
        {"arrivals_and_removals",
         {{1, both(arrive(12, "a"), remove(3, 9))}, {2, both(remove(300, 2), arrive(4, "b"))}},
         0},
    };
    for (const bool resumed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (resumed ? ", resumed" : ""));
            server_ = testing::FakeEwsServer::start();
            fill_inbox(450);
            std::set<std::string> ever;
            server_->script([&ever](testing::EwsScript& s) {
                for (const auto& item : s.distinguished("inbox")->items)
                    ever.insert(item.id);
            });
            auto p = connected();
            std::vector<std::string> listed;
            std::size_t restarts = 0;
            std::optional<std::string> cursor;
            for (std::size_t asked = 0; asked < 20; ++asked) {
                if (const auto change = c.before_page.find(asked); change != c.before_page.end()) {
                    server_->script([&](testing::EwsScript& s) {
                        auto& items = s.distinguished("inbox")->items;
                        change->second(items);
                        for (const auto& item : items)
                            ever.insert(item.id);
                    });
                }
                // A resumed inventory has nothing of the pages before but the cursor's text.
                if (resumed) p = connected();
                auto page = run(p->migration_page(inbox(), cursor));
                if (!page && page.error().is<ProviderError::Conflict>()) {
                    ++restarts;
                    cursor.reset();
                    continue;
                }
                ASSERT_TRUE(page.has_value()) << page.error().message();
                for (const auto& entry : page->entries)
                    listed.push_back(entry.remote_id);
                if (!page->next) break;
                cursor = page->next;
            }
            EXPECT_EQ(restarts, c.restarts);
            const std::set<std::string> distinct(listed.begin(), listed.end());
            // Without a restart, no message is listed twice.
            if (c.restarts == 0) {
                EXPECT_EQ(distinct.size(), listed.size());
            }
            std::vector<std::string> missing;
            server_->script([&](testing::EwsScript& s) {
                for (const auto& item : s.distinguished("inbox")->items)
                    if (item.id.starts_with("m") && !distinct.contains(item.id)) missing.push_back(item.id);
            });
            EXPECT_EQ(missing, std::vector<std::string>{});
            for (const auto& id : distinct)
                EXPECT_TRUE(ever.contains(id)) << id;
        }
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
