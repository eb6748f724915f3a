#include "mail_fixture.hpp"

namespace quorvane::jmap {
namespace {

using contracts::ProviderError;
using testing::JmapScript;

using MailExportFakeServer = MailFakeServer;

std::string at_minute(int minute) {
    return fmt::format("2024-03-01T{:02}:{:02}:00Z", minute / 60, minute % 60);
}

TEST_F(MailExportFakeServer, InventoryPagesThroughAMailboxOldestFirst) {
    std::vector<std::string> ids;
    server_->script([&](JmapScript& s) {
        // Delivered newest first, so the listing order is the server's sort, not the store's.
        for (int i = 449; i >= 0; --i)
            ids.push_back(testing::add_email(s, message(fmt::format("m{}", i)), {"work"}, {}, at_minute(i)));
        testing::add_email(s, message("elsewhere"), {"inbox"});
    });
    std::reverse(ids.begin(), ids.end());
    std::vector<std::string> listed;
    std::optional<std::string> cursor;
    std::vector<std::size_t> sizes;
    do {
        auto page = run(provider_->migration_page(ref("work"), cursor));
        ASSERT_TRUE(page) << page.error().message();
        sizes.push_back(page->entries.size());
        for (const auto& e : page->entries)
            listed.push_back(e.remote_id);
        cursor = page->next;
        if (cursor) {
            auto read = mail::read_cursor(*cursor);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->position, listed.size());
            EXPECT_EQ(read->mailbox, "work");
        }
    } while (cursor);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
    EXPECT_EQ(listed, ids);

    auto empty = run(provider_->migration_page(ref("trash"), std::nullopt));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());
    EXPECT_FALSE(empty->next);
}

TEST_F(MailExportFakeServer, CursorsThatDoNotFitAreConflicts) {
    for (int i = 0; i < 3; ++i)
        add(message(fmt::format("m{}", i)), {"work"}, at_minute(i));
    server_->script([](JmapScript& s) { s.mail_store.query_limit = 2; });
    auto first = run(provider_->migration_page(ref("work"), std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->next);
    const std::string good = *first->next;
    for (const std::string& bad : {std::string(R"(["inbox","q3",2])"), std::string(R"(["work","q3"])"),
                                   good + " x", std::string("")}) {
        SCOPED_TRACE(bad);
        auto page = run(provider_->migration_page(ref("work"), bad));
        ASSERT_FALSE(page);
        EXPECT_TRUE(page.error().get_if<ProviderError::Conflict>()) << page.error().message();
    }
    auto next = run(provider_->migration_page(ref("work"), " " + good + "\n"));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->entries.size(), 1u);
}

// A live mailbox keeps receiving mail while it is inventoried: the pages already handed out stay
// valid while their prefix is untouched; a change inside it restarts the inventory.
TEST_F(MailExportFakeServer, LiveMailboxKeepsItsInventoryUnlessThePagedPrefixChanged) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(add(message(fmt::format("m{}", i)), {"work"}, at_minute(10 + i)));
    server_->script([](JmapScript& s) { s.mail_store.query_limit = 2; });
    auto first = run(provider_->migration_page(ref("work"), std::nullopt));
    ASSERT_TRUE(first && first->next);

    // New mail after the paged prefix, and a flag change inside it: the inventory goes on.
    ids.push_back(add(message("new"), {"work"}, at_minute(50)));
    ASSERT_TRUE(run(provider_->set_flags({ref(ids[0])}, contracts::FlagsPatch{.seen = true})));
    auto second = run(provider_->migration_page(ref("work"), first->next));
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_EQ(second->entries.size(), 2u);
    EXPECT_EQ(second->entries[0].remote_id, ids[2]);
    auto third = run(provider_->migration_page(ref("work"), second->next));
    ASSERT_TRUE(third) << third.error().message();
    ASSERT_EQ(third->entries.size(), 1u);
    EXPECT_EQ(third->entries[0].remote_id, ids[4]);
    EXPECT_FALSE(third->next);

    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"older message delivered into the prefix", [&] { add(message("old"), {"work"}, at_minute(1)); }},
        {"paged message removed", [&] { ASSERT_TRUE(run(provider_->delete_messages({ref(ids[0])}, true))); }},
        {"changes forgotten by the server",
         [&] {
             add(message("any"), {"inbox"});
             server_->script([](JmapScript& s) { s.mail_store.horizon = s.mail_store.state; });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = run(provider_->migration_page(ref("work"), std::nullopt));
        ASSERT_TRUE(start && start->next);
        c.change();
        auto page = run(provider_->migration_page(ref("work"), start->next));
        ASSERT_FALSE(page);
        EXPECT_TRUE(page.error().get_if<ProviderError::Conflict>()) << page.error().message();
    }
}

TEST_F(MailExportFakeServer, InventoryAnswersThatBreakThePageRules) {
    struct Case {
        const char* name;
        const char* answer;
        const char* text;
    };
    const Case cases[] = {
        {"no total", R"({"accountId":"A1","queryState":"q","ids":[]})", "Migration inventory total missing"},
        {"no query state", R"({"accountId":"A1","ids":[],"total":0})", "JMAP result field is missing"},
        {"empty page before the total", R"({"accountId":"A1","queryState":"q","ids":[],"total":3})",
         "Invalid migration inventory page"},
        {"past the total", R"({"accountId":"A1","queryState":"q","ids":["a","b"],"total":1})",
         "Invalid migration inventory page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->script([&](JmapScript& s) {
            s.method_faults["Email/query"].push_back(
                {.method_responses = parse_json(fmt::format(R"([["Email/query",{},"qv0"]])", c.answer))});
        });
        auto page = run(provider_->migration_page(ref("work"), std::nullopt));
        ASSERT_FALSE(page);
        EXPECT_EQ(detail(page.error()), c.text);
    }
}

TEST_F(MailExportFakeServer, ExportsExactBytesMetaAndMemberships) {
    const std::string bytes = "From: a@example.com\r\nSubject: x\r\n\r\nbody \xff\x00 bytes\r\n";
    const std::string id =
        add(bytes, {"work", "sent"}, "2024-05-06T07:08:09Z", {"$seen", "$flagged", "project"});
    auto exported = run(provider_->export_mime(ref(id)));
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(exported->mime, bytes);
    EXPECT_EQ(exported->meta.received_at, *text::Instant::from_unix(1714979289));
    EXPECT_EQ(exported->meta.flags, (contracts::Flags{.seen = true, .flagged = true}));
    EXPECT_EQ(exported->meta.keywords, (std::vector<std::string>{"project"}));

    auto with =
        run(provider_->export_mime_with_memberships(ref(id), {ref("inbox"), ref("sent"), ref("trash")}));
    ASSERT_TRUE(with) << with.error().message();
    EXPECT_EQ(with->memberships, (std::vector<contracts::RemoteRef>{ref("sent")}));
    EXPECT_EQ(with->message, *exported);

    auto fetched = run(provider_->fetch_mime(ref(id)));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(*fetched, bytes);
    auto part = run(provider_->fetch_part(ref(id), "2"));
    ASSERT_FALSE(part);
    EXPECT_TRUE(part.error().get_if<ProviderError::NotFound>());
    auto missing = run(provider_->export_mime(ref("nope")));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().get_if<ProviderError::NotFound>());
    const contracts::RemoteRef foreign{*contracts::LocalId::from_row_id(99), "sent", std::nullopt};
    auto refused = run(provider_->export_mime_with_memberships(ref(id), {ref("sent"), foreign}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().get_if<ProviderError::Auth>());
}

TEST_F(MailExportFakeServer, MigrationIdentityNamesTheApiAndAccount) {
    auto identity = run(provider_->migration_identity());
    ASSERT_TRUE(identity && *identity);
    EXPECT_EQ(**identity, fmt::format(R"(["{}/jmap/api","A1"])", server_->origin()));
    auto other = JmapProvider::create(*contracts::LocalId::from_row_id(8), runtime_.executor(), options());
    ASSERT_TRUE(run(other->connect(settings(), password())));
    EXPECT_EQ(run(other->migration_identity()), identity);
}

}  // namespace
}  // namespace quorvane::jmap
