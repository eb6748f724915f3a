#include "quorvane/migration/journal.hpp"

#include <functional>

#include "journal_fixture.hpp"

namespace quorvane::migration::journal::testing {
namespace {

using JournalItems = JournalTest;

PendingItem item(DataKind kind, std::string remote_id, std::optional<std::string> payload = std::nullopt) {
    return PendingItem{.key = std::string(model::wire_name(kind)) + ":" + remote_id,
                       .kind = kind,
                       .source = ref(1, remote_id, "rev-" + remote_id),
                       .payload = shared(std::move(payload))};
}

TEST_F(JournalItems, RecordPageKeysAndMemberships) {
    auto inbox = collection(DataKind::Mail, "inbox");
    auto archive = collection(DataKind::Mail, "archive");
    auto home = collection(DataKind::Contacts, "home", "dest-home");
    auto work = collection(DataKind::Contacts, "work", "dest-work");
    const std::string run = start(plan({inbox, archive, home, work}));

    ASSERT_TRUE(await(record_page(journal_, run, inbox, {item(DataKind::Mail, "m1")}, std::nullopt)));
    ASSERT_TRUE(await(record_page(journal_, run, archive, {item(DataKind::Mail, "m1")}, std::nullopt)));
    ASSERT_TRUE(
        await(record_page(journal_, run, home, {item(DataKind::Contacts, "c1", "BEGIN:VCARD")}, "p2")));
    ASSERT_TRUE(
        await(record_page(journal_, run, work, {item(DataKind::Contacts, "c1", "BEGIN:VCARD")}, "p2")));

    // The same message in two folders is one item; the same contact in two books is two.
    EXPECT_EQ(
        rows("SELECT key,kind,source,payload,state FROM items ORDER BY key"),
        "contacts:home::contacts:c1|contacts|{\"account_id\":\"1\",\"remote_id\":\"c1\",\"remote_rev\":\"rev-"
        "c1\"}"
        "|blob:BEGIN:VCARD|pending\n"
        "contacts:work::contacts:c1|contacts|{\"account_id\":\"1\",\"remote_id\":\"c1\",\"remote_rev\":\"rev-"
        "c1\"}"
        "|blob:BEGIN:VCARD|pending\n"
        "mail:m1|mail|{\"account_id\":\"1\",\"remote_id\":\"m1\",\"remote_rev\":\"rev-m1\"}|NULL|pending");
    EXPECT_EQ(rows("SELECT item,collection FROM memberships ORDER BY item,collection"),
              "contacts:home::contacts:c1|contacts:home\ncontacts:work::contacts:c1|contacts:work\n"
              "mail:m1|mail:archive\nmail:m1|mail:inbox");
    EXPECT_EQ(rows("SELECT key,cursor,done FROM collections ORDER BY key"),
              "contacts:home|p2|0\ncontacts:work|p2|0\nmail:archive|NULL|1\nmail:inbox|NULL|1");
    EXPECT_EQ(rows("SELECT current_collection FROM runs"), "Name of work");

    auto collections = await(item_collections(journal_, run, "mail:m1"));
    ASSERT_TRUE(collections);
    EXPECT_EQ(*collections, (std::vector<Collection>{archive, inbox}));
    EXPECT_EQ(await(item_collections(journal_, run, "mail:none")).value(), std::vector<Collection>{});
}

TEST_F(JournalItems, RecordPageLeavesKnownItemsAlone) {
    auto inbox = collection(DataKind::Mail, "inbox");
    auto archive = collection(DataKind::Mail, "archive");
    const std::string run = start(plan({inbox, archive}));
    ASSERT_TRUE(await(record_page(journal_, run, inbox, {item(DataKind::Mail, "m1", "first")}, "c1")));
    ASSERT_TRUE(
        await(stage_item(journal_, run, "mail:m1", shared(std::string("staged")), std::nullopt, "uid-1", 2)));
    ASSERT_TRUE(await(set_item_target(journal_, run, "mail:m1", ref(2, "t1"), false)));
    ASSERT_TRUE(await(finish_item(journal_, run, "mail:m1", "Too large")));
    ASSERT_TRUE(
        await(record_page(journal_, run, archive, {item(DataKind::Mail, "m1", "second")}, std::nullopt)));
    EXPECT_EQ(rows("SELECT payload,uid,state,error,size,attachments,target IS NOT NULL FROM items"),
              "blob:staged|uid-1|failed|Too large|6|2|1");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM memberships"), "2");
}

TEST_F(JournalItems, StagedPayloadComesBackOctetForOctet) {
    // Written and read in place, a payload must cross SQLite's page boundaries intact: every octet
    // value, NULs and a length that is no multiple of the page size (4096 here), over many pages.
    std::string bytes;
    for (int i = 0; i < 300'001; ++i)
        bytes.push_back(static_cast<char>((i * 31 + i / 256) % 256));
    auto inbox = collection(DataKind::Mail, "inbox");
    const std::string run = start(plan({inbox}));
    ASSERT_TRUE(await(record_page(journal_, run, inbox,
                                  {item(DataKind::Mail, "m1"), item(DataKind::Mail, "m2")}, std::nullopt)));
    const struct {
        const char* name;
        std::string payload;
    } cases[] = {{"many pages", bytes}, {"empty", ""}, {"one octet", std::string(1, '\0')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            await(stage_item(journal_, run, "mail:m1", shared(c.payload), std::nullopt, std::nullopt, 0)));
        auto pending = await(next_pending_item(journal_, run));
        ASSERT_TRUE(pending && *pending);
        EXPECT_EQ((*pending)->key, "mail:m1");
        ASSERT_TRUE((*pending)->payload);
        EXPECT_TRUE((*pending)->payload->view() == c.payload);
        EXPECT_EQ(rows("SELECT size,length(payload),typeof(payload) FROM items WHERE key='mail:m1'"),
                  std::to_string(c.payload.size()) + "|" + std::to_string(c.payload.size()) + "|blob");
    }
    // The other item was never staged: still without payload.
    auto second = await(next_pending_item(journal_, run, "mail:m1"));
    ASSERT_TRUE(second && *second);
    EXPECT_FALSE((*second)->payload);
}

TEST_F(JournalItems, RecordPageCursorTable) {
    const struct {
        const char* name;
        std::vector<PendingItem> items;
        std::optional<std::string> next;
        const char* want;  // cursor|done
    } cases[] = {
        {"last_page_without_items", {}, std::nullopt, "NULL|1"},
        {"page_without_items_and_next_cursor", {}, "c2", "c2|0"},
        {"page_with_items_and_next_cursor", {item(DataKind::Mail, "x")}, "c3", "c3|0"},
        {"last_page_with_items", {item(DataKind::Mail, "y")}, std::nullopt, "NULL|1"},
    };
    auto inbox = collection(DataKind::Mail, "inbox");
    const std::string run = start(plan({inbox}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE collections SET cursor='c1',done=0; UPDATE runs SET detail='old'");
        ASSERT_TRUE(await(record_page(journal_, run, inbox, c.items, c.next)));
        EXPECT_EQ(rows("SELECT cursor,done FROM collections"), c.want);
        EXPECT_EQ(rows("SELECT current_collection,detail FROM runs"), "Name of inbox|NULL");
    }
}

TEST_F(JournalItems, FailedPageStoresNothing) {
    auto inbox = collection(DataKind::Mail, "inbox");
    const std::string run = start(plan({inbox}));
    exec("UPDATE collections SET cursor='c1'");
    // A collection the run does not have violates the memberships' foreign key after the first
    // item is already inserted: the whole page goes.
    auto stray = collection(DataKind::Mail, "stray");
    auto recorded = await(record_page(journal_, run, stray,
                                      {item(DataKind::Mail, "a"), item(DataKind::Mail, "b")}, std::nullopt));
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().message(),
              "Migration journal is unavailable: Could not commit or read local migration progress");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM items"), "0");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM memberships"), "0");
    EXPECT_EQ(rows("SELECT cursor,done FROM collections"), "c1|0");
    EXPECT_EQ(rows("SELECT current_collection FROM runs"), "NULL");
    // The connection is usable again: the transaction was rolled back.
    EXPECT_TRUE(await(record_page(journal_, run, inbox, {item(DataKind::Mail, "a")}, std::nullopt)));
}

TEST_F(JournalItems, OpenCollectionsInKeyOrder) {
    auto b = collection(DataKind::Mail, "b");
    auto a = collection(DataKind::Mail, "a");
    const std::string run = start(plan({b, a}));
    auto first = await(next_open_collection(journal_, run));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, (OpenCollection{a, std::nullopt}));
    ASSERT_TRUE(await(record_page(journal_, run, a, {}, "next-page")));
    EXPECT_EQ(**await(next_open_collection(journal_, run)), (OpenCollection{a, "next-page"}));
    ASSERT_TRUE(await(complete_inventory(journal_, run)));
    EXPECT_EQ(rows("SELECT inventory_complete,phase,current_collection FROM runs"), "0|inventory|Name of a");
    ASSERT_TRUE(await(record_page(journal_, run, a, {}, std::nullopt)));
    EXPECT_EQ(**await(next_open_collection(journal_, run)), (OpenCollection{b, std::nullopt}));
    ASSERT_TRUE(await(record_page(journal_, run, b, {}, std::nullopt)));
    EXPECT_EQ(*await(next_open_collection(journal_, run)), std::nullopt);
    ASSERT_TRUE(await(complete_inventory(journal_, run)));
    EXPECT_EQ(rows("SELECT inventory_complete,phase,current_collection FROM runs"), "1|copy|NULL");

    // The collection's record is replaced, e.g. once its destination folder exists.
    b.target = ref(2, "made");
    ASSERT_TRUE(await(update_collection(journal_, run, b)));
    EXPECT_EQ(await(item_collections(journal_, run, "none")).value(), std::vector<Collection>{});
    EXPECT_EQ(
        rows("SELECT data FROM collections WHERE key='mail:b'"),
        R"({"key":"mail:b","kind":"mail","remote":{"account_id":"1","remote_id":"b","remote_rev":null},)"
        R"("name":"Name of b","folder":null,"target":{"account_id":"2","remote_id":"made","remote_rev":null}})");
}

TEST_F(JournalItems, NextPendingItemDecoding) {
    const std::string flags =
        R"({"seen":true,"flagged":false,"answered":false,"forwarded":false,"draft":false,)"
        R"("deleted":false,"junk":true})";
    const std::string source = R"('{"account_id":"1","remote_id":"m","remote_rev":null}')";
    const struct {
        const char* name;
        std::string kind;
        std::string payload;  // SQL literal
        std::string meta;     // SQL literal
        std::string target;   // SQL literal
        const char* want;     // error text, or the meta as written back (or "no meta")
    } cases[] = {
        {"meta_with_offset_is_read_as_utc", "'mail'", "x'4142'",
         "'{\"received_at\":\"2024-03-01T10:15:00+01:00\",\"flags\":" + flags +
             ",\"keywords\":[\"$label1\"]}'",
         "NULL",
         R"({"received_at":"2024-03-01T09:15:00Z","flags":{"seen":true,"flagged":false,"answered":false,)"
         R"("forwarded":false,"draft":false,"deleted":false,"junk":true},"keywords":["$label1"]})"},
        {"meta_with_extra_member", "'mail'", "NULL",
         "'{\"received_at\":\"2024-03-01T09:15:00.250Z\",\"flags\":" + flags + ",\"keywords\":[],\"x\":1}'",
         "NULL",
         R"({"received_at":"2024-03-01T09:15:00.250Z","flags":{"seen":true,"flagged":false,"answered":false,)"
         R"("forwarded":false,"draft":false,"deleted":false,"junk":true},"keywords":[]})"},
        {"meta_as_array", "'mail'", "NULL",
         "'[\"2024-03-01T09:15:00Z\",[true,false,false,false,false,false,true],[]]'", "NULL",
         R"({"received_at":"2024-03-01T09:15:00Z","flags":{"seen":true,"flagged":false,"answered":false,)"
         R"("forwarded":false,"draft":false,"deleted":false,"junk":true},"keywords":[]})"},
        {"no_meta", "'calendar'", "x''", "NULL", R"('{"account_id":"2","remote_id":"t","remote_rev":"e1"}')",
         "no meta"},
        {"meta_without_keywords", "'mail'", "NULL",
         "'{\"received_at\":\"2024-03-01T09:15:00Z\",\"flags\":" + flags + "}'", "NULL",
         "Invalid migration record"},
        {"flags_without_junk", "'mail'", "NULL",
         "'{\"received_at\":\"2024-03-01T09:15:00Z\",\"flags\":{\"seen\":true,\"flagged\":false,\"answered\":"
         "false,"
         "\"forwarded\":false,\"draft\":false,\"deleted\":false},\"keywords\":[]}'",
         "NULL", "Invalid migration record"},
        {"kind_with_capital", "'Mail'", "NULL", "NULL", "NULL", "Invalid migration record"},
        {"unknown_kind", "'notes'", "NULL", "NULL", "NULL", "Invalid migration record"},
        {"broken_target", "'mail'", "NULL", "NULL", "'{\"remote_id\":\"t\"}'", "Invalid migration record"},
        {"payload_stored_as_text", "'mail'", "'text'", "NULL", "NULL",
         "Migration journal is unavailable: Could not commit or read local migration progress"},
    };
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM items");
        exec("INSERT INTO items(run,key,kind,source,payload,meta,uid,target,present) VALUES(1,'k'," + c.kind +
             "," + source + "," + c.payload + "," + c.meta + ",'uid-1'," + c.target + ",1)");
        auto next = await(next_pending_item(journal_, run));
        const std::string_view want = c.want;
        if (want.starts_with("{") || want == "no meta") {
            ASSERT_TRUE(next) << next.error().message();
            ASSERT_TRUE(*next);
            const PendingItem& got = **next;
            EXPECT_EQ(got.key, "k");
            EXPECT_EQ(got.source, ref(1, "m"));
            EXPECT_EQ(got.uid, "uid-1");
            EXPECT_TRUE(got.present);
            EXPECT_EQ(got.attachments, 0U);
            if (want == "no meta") {
                EXPECT_EQ(got.kind, DataKind::Calendar);
                EXPECT_EQ(got.meta, std::nullopt);
                EXPECT_EQ(got.payload, shared(std::string()));  // an empty BLOB is still a payload
                EXPECT_EQ(got.target, ref(2, "t", "e1"));
            } else {
                ASSERT_TRUE(got.meta);
                EXPECT_EQ(json::to_text(*got.meta), want);
            }
        } else {
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error().message(), want);
        }
    }
}

TEST_F(JournalItems, NextPendingItemOrderAndEnd) {
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    ASSERT_TRUE(await(record_page(
        journal_, run, collection(DataKind::Mail, "inbox"),
        {item(DataKind::Mail, "b"), item(DataKind::Mail, "a"), item(DataKind::Mail, "C")}, std::nullopt)));
    std::vector<std::string> order;
    for (;;) {
        auto next = await(next_pending_item(journal_, run));
        ASSERT_TRUE(next);
        if (!*next) break;
        order.push_back((*next)->key);
        ASSERT_TRUE(await(finish_item(journal_, run, (*next)->key,
                                      order.size() == 2 ? std::optional<std::string>("x") : std::nullopt)));
    }
    // Byte order: upper case before lower case.
    EXPECT_EQ(order, (std::vector<std::string>{"mail:C", "mail:a", "mail:b"}));
}

TEST_F(JournalItems, StageTargetAndFinish) {
    const std::string run = start(plan({collection(DataKind::Mail, "inbox")}));
    ASSERT_TRUE(await(record_page(journal_, run, collection(DataKind::Mail, "inbox"),
                                  {item(DataKind::Mail, "a")}, std::nullopt)));
    const contracts::MessageMeta meta{
        *text::Instant::from_unix(1709284500), contracts::Flags{.seen = true}, {"k"}};
    const struct {
        const char* name;
        std::function<asio::awaitable<Result<void>>()> step;
        const char* columns;
        const char* want;
    } cases[] = {
        {"stage_with_payload",
         [&] { return stage_item(journal_, run, "mail:a", shared(std::string("12345")), meta, "u", 3); },
         "payload,meta,uid,size,attachments",
         R"(blob:12345|{"received_at":"2024-03-01T09:15:00Z","flags":{"seen":true,"flagged":false,"answered":false,)"
         R"("forwarded":false,"draft":false,"deleted":false,"junk":false},"keywords":["k"]}|u|5|3)"},
        {"stage_without_payload",
         [&] { return stage_item(journal_, run, "mail:a", std::nullopt, std::nullopt, std::nullopt, 0); },
         "payload,meta,uid,size,attachments", "NULL|NULL|NULL|0|0"},
        {"target_with_present",
         [&] { return set_item_target(journal_, run, "mail:a", ref(2, "t", "r"), true); },
         "target,present,state", R"({"account_id":"2","remote_id":"t","remote_rev":"r"}|1|pending)"},
        {"target_cleared", [&] { return set_item_target(journal_, run, "mail:a", std::nullopt, false); },
         "target,present", "NULL|0"},
        {"target_again", [&] { return set_item_target(journal_, run, "mail:a", ref(2, "t", "r"), true); },
         "json_extract(target,'$.remote_id'),present", "t|1"},
        // Only the copy found gone is forgotten, never one recorded since.
        {"clear_of_another_copy",
         [&] { return clear_item_target(journal_, run, "mail:a", ref(2, "u", "r")); },
         "json_extract(target,'$.remote_id'),present", "t|1"},
        {"clear_of_the_recorded_copy",
         [&] { return clear_item_target(journal_, run, "mail:a", ref(2, "t", "r")); }, "target,present",
         "NULL|0"},
        {"restage",
         [&] { return stage_item(journal_, run, "mail:a", shared(std::string("xy")), meta, "u", 1); }, "size",
         "2"},
        {"failed_with_empty_reason", [&] { return finish_item(journal_, run, "mail:a", ""); },
         "state,error,payload IS NOT NULL,meta IS NOT NULL", "failed||1|1"},
        {"verified_clears_content", [&] { return finish_item(journal_, run, "mail:a", std::nullopt); },
         "state,error,payload,meta", "verified|NULL|NULL|NULL"},
        {"verified_may_fail_again", [&] { return finish_item(journal_, run, "mail:a", "late"); },
         "state,error", "failed|late"},
        {"unknown_key_changes_nothing", [&] { return finish_item(journal_, run, "mail:none", std::nullopt); },
         "COUNT(*),state", "1|failed"},
        {"unknown_key_target", [&] { return set_item_target(journal_, run, "mail:none", ref(2, "t"), true); },
         "COUNT(*)", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto done = await(c.step());
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(rows("SELECT " + std::string(c.columns) + " FROM items"), c.want);
    }
}

}  // namespace
}  // namespace quorvane::migration::journal::testing
