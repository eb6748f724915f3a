#include "quorvane/migration/journal.hpp"

#include <algorithm>

#include "journal_fixture.hpp"

namespace quorvane::migration::journal::testing {
namespace {

struct SeedItem {
    std::string remote_id;
    std::optional<RemoteRef> target;
    std::optional<std::string> payload;
    std::optional<std::string> outcome;  // "verified", "failed" or none (pending)
    bool present = false;
};

class ReceiptTest : public JournalTest {
  protected:
    // A whole run of `p` whose first collection listed `items`, left in state `final_state`.
    std::string seed_run(const Plan& p, const std::vector<SeedItem>& items,
                         const char* final_state = "completed") {
        const std::string run = start(p);
        std::vector<PendingItem> page;
        const Collection& c = p.collections.front();
        for (const auto& i : items) {
            page.push_back(PendingItem{.key = std::string(model::wire_name(c.kind)) + ":" + i.remote_id,
                                       .kind = c.kind,
                                       .source = ref(p.source.value(), i.remote_id),
                                       .payload = shared(i.payload)});
        }
        EXPECT_TRUE(await(record_page(journal_, run, c, page, std::nullopt)));
        for (const auto& i : items) {
            const std::string key = (c.kind == DataKind::Mail ? "" : c.key + "::") +
                                    std::string(model::wire_name(c.kind)) + ":" + i.remote_id;
            EXPECT_TRUE(await(set_item_target(journal_, run, key, i.target, i.present)));
            if (i.outcome) {
                EXPECT_TRUE(await(
                    finish_item(journal_, run, key,
                                *i.outcome == "failed" ? std::optional<std::string>("x") : std::nullopt)));
            }
        }
        set_state(run, final_state);
        return run;
    }
};

TEST_F(ReceiptTest, CopyOfAnotherMessageOfTheRun) {
    // In the run, m1's copy is t1 and an event's is t2 (a message may carry an event's id); an
    // earlier run copied m1 to t0 and m5, which this run does not list, to t5, and a run from
    // another source account copied its own m7 to t7 while this run lists an m7 too.
    auto inbox = collection(DataKind::Mail, "inbox");
    auto calendar = collection(DataKind::Calendar, "cal", "dest-cal");
    seed_run(plan({inbox}), {{"m1", ref(2, "t0")}, {"m5", ref(2, "t5")}});
    seed_run(plan({inbox}, 3, 2), {{"m7", ref(2, "t7")}});
    const std::string run =
        seed_run(plan({inbox, calendar}), {{"m1", ref(2, "t1")}, {"m7", std::nullopt}}, "running");
    ASSERT_TRUE(await(
        record_page(journal_, run, calendar,
                    {PendingItem{.key = "calendar:e1", .kind = DataKind::Calendar, .source = ref(1, "e1")}},
                    std::nullopt)));
    ASSERT_TRUE(await(set_item_target(journal_, run, "calendar:cal::calendar:e1", ref(2, "t2"), false)));
    ASSERT_TRUE(await(record_page(
        journal_, run, collection(DataKind::Mail, "inbox"),
        {PendingItem{.key = "mail:m2", .kind = DataKind::Mail, .source = ref(1, "m2")}}, std::nullopt)));
    const struct {
        const char* name;
        RemoteRef source;
        RemoteRef target;
        bool taken;
    } cases[] = {
        {"another_message_copy", ref(1, "m2"), ref(2, "t1"), true},
        {"its_own_copy", ref(1, "m1"), ref(2, "t1"), false},
        {"only_an_event_has_the_id", ref(1, "m2"), ref(2, "t2"), false},
        {"another_message_copy_in_an_earlier_run", ref(1, "m2"), ref(2, "t0"), true},
        {"its_own_copy_in_an_earlier_run", ref(1, "m1"), ref(2, "t0"), false},
        {"copied_in_a_run_between_other_accounts", ref(1, "m2"), ref(2, "t7"), false},
        {"copy_of_a_message_the_run_does_not_list", ref(1, "m2"), ref(2, "t5"), false},
        {"another_destination_account", ref(1, "m2"), ref(3, "t1"), false},
    };
    for (const auto& c : cases) {
        for (const bool one_per_content : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (one_per_content ? ", one message per content" : ""));
            // m2's row stands for the item whose copy is recorded, whatever source the case names.
            exec("UPDATE items SET target=NULL,present=0 WHERE run=" + run + " AND key='mail:m2'");
            // A destination that keeps one message per content and names it may share it.
            const bool refused = c.taken && !one_per_content;
            auto recorded = await(
                record_message_copy(journal_, {run, "mail:m2", c.source, c.target, true, one_per_content}));
            ASSERT_TRUE(recorded) << recorded.error().message();
            EXPECT_EQ(*recorded, !refused);
            EXPECT_EQ(rows("SELECT coalesce(target,'none'),present FROM items WHERE run=" + run +
                           " AND key='mail:m2'"),
                      refused ? "none|0" : json::to_text(c.target) + "|1");
        }
    }
}

TEST_F(ReceiptTest, CopyStaysAnotherMessagesWhileAnyRowRecordsIt) {
    // Runs 1 and 2 both record t1 for m1; run 3 lists m1 and m2, and m2 is offered t1. A journal
    // written by an earlier build (without the journal's list of copies) knows the same.
    auto inbox = collection(DataKind::Mail, "inbox");
    seed_run(plan({inbox}), {{"m1", ref(2, "t1")}});
    seed_run(plan({inbox}), {{"m1", ref(2, "t1"), std::nullopt, std::nullopt, true}});
    exec(
        "DROP TRIGGER message_copies_insert; DROP TRIGGER message_copies_update; "
        "DROP TRIGGER message_copies_delete; DROP TABLE message_copies; DROP INDEX item_receipts; "
        "CREATE INDEX item_receipts ON items(key) WHERE target IS NOT NULL");
    journal_.reset();
    auto reopened = Journal::open(database().string(), clock_);
    ASSERT_TRUE(reopened) << reopened.error().message();
    journal_ = std::move(*reopened);
    const std::string run = seed_run(plan({inbox}), {{"m1", std::nullopt}, {"m2", std::nullopt}}, "running");
    auto offered = [&]() {
        auto taken = await(record_message_copy(journal_, {run, "mail:m2", ref(1, "m2"), ref(2, "t1")}));
        EXPECT_TRUE(taken) << taken.error().message();
        exec("UPDATE items SET target=NULL WHERE run=" + run + " AND key='mail:m2'");
        return taken && !*taken ? "taken" : "free";
    };
    EXPECT_EQ(offered(), "taken");
    // One of the two rows gives the copy up (cleared, replaced, or the item dropped): the other
    // still records it.
    auto target_in = [](const char* run, const char* copy) {
        return "UPDATE items SET target='" + json::to_text(ref(2, copy)) + "' WHERE run=" + run;
    };
    const struct {
        const char* name;
        std::string change;
        const char* want;
    } changes[] = {
        {"cleared_in_run_2", "UPDATE items SET target=NULL WHERE run=2", "taken"},
        {"replaced_in_run_1", target_in("1", "t9"), "free"},
        {"back_in_run_2", target_in("2", "t1"), "taken"},
        {"dropped_in_run_2", "DELETE FROM items WHERE run=2", "free"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        exec(c.change);
        EXPECT_EQ(offered(), std::string(c.want));
    }
}

TEST_F(ReceiptTest, ResetCollectionKeepsTheCopiesThatAnotherRunRecords) {
    // Run 1 copied m1 to t1; run 2 records t1 for m1 too, and t3 for m3, until its inbox is reset
    // (its items are deleted) and listed again. t1 is still m1's by run 1's record; t3 is nobody's.
    auto inbox = collection(DataKind::Mail, "inbox");
    seed_run(plan({inbox}), {{"m1", ref(2, "t1")}});
    const std::string run = seed_run(
        plan({inbox}), {{"m1", ref(2, "t1")}, {"m2", std::nullopt}, {"m3", ref(2, "t3")}}, "running");
    ASSERT_TRUE(await(reset_collection(journal_, run, inbox.key)));
    ASSERT_EQ(rows("SELECT count(*) FROM items WHERE run=" + run), "0");
    std::vector<PendingItem> listed;
    for (const char* remote_id : {"m1", "m2", "m3"}) {
        listed.push_back(PendingItem{
            .key = std::string("mail:") + remote_id, .kind = DataKind::Mail, .source = ref(1, remote_id)});
    }
    ASSERT_TRUE(await(record_page(journal_, run, inbox, listed, std::nullopt)));
    const struct {
        const char* copy;
        const char* want;
    } cases[] = {{"t1", "taken"}, {"t3", "free"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.copy);
        auto taken = await(record_message_copy(journal_, {run, "mail:m2", ref(1, "m2"), ref(2, c.copy)}));
        ASSERT_TRUE(taken) << taken.error().message();
        exec("UPDATE items SET target=NULL WHERE run=" + run + " AND key='mail:m2'");
        EXPECT_EQ(*taken ? "free" : "taken", std::string(c.want));
    }
}

TEST_F(ReceiptTest, CopiesOfOtherMessagesOfTheSameSize) {
    // In the run, m1 and m2 have copies and 5 bytes, m3 a copy and 6 bytes, m4 5 bytes and no copy
    // yet, and the event e1 a copy of 5 bytes; an earlier run copied m5 and m6, of 5 bytes, to t0
    // and t6, m2 to t2 already and m9, of 5 bytes, which this run does not list, to t9; and a run
    // from another source account copied its m7, of 5 bytes, to t7. This run lists m5, m6 and an m7
    // of its own, not copied yet.
    auto inbox = collection(DataKind::Mail, "inbox");
    auto calendar = collection(DataKind::Calendar, "cal", "dest-cal");
    seed_run(plan({inbox}), {{"m2", ref(2, "t2"), "22222"},
                             {"m5", ref(2, "t0"), "55555"},
                             {"m6", ref(2, "t6"), "66666"},
                             {"m9", ref(2, "t9"), "99999"}});
    seed_run(plan({inbox}, 3, 2), {{"m7", ref(2, "t7"), "77777"}});
    const std::string run = seed_run(plan({inbox, calendar}),
                                     {{"m1", ref(2, "t1"), "11111"},
                                      {"m2", ref(2, "t2"), "22222"},
                                      {"m3", ref(2, "t3"), "333333"},
                                      {"m4", std::nullopt, "44444"},
                                      {"m5", std::nullopt, "55555"},
                                      {"m6", std::nullopt, "66666"},
                                      {"m7", std::nullopt, "77777"}},
                                     "running");
    exec("UPDATE items SET size=length(payload)");
    ASSERT_TRUE(await(record_page(journal_, run, calendar,
                                  {PendingItem{.key = "calendar:e1",
                                               .kind = DataKind::Calendar,
                                               .source = ref(1, "e1"),
                                               .payload = shared(std::string("EVENT"))}},
                                  std::nullopt)));
    ASSERT_TRUE(await(set_item_target(journal_, run, "calendar:cal::calendar:e1", ref(2, "te"), false)));
    exec("UPDATE items SET size=length(payload)");
    auto query = [&](const char* remote_id, std::uint64_t size) {
        return ReceiptQuery{run,
                            std::string("mail:") + remote_id,
                            DataKind::Mail,
                            ref(1, remote_id),
                            id(1),
                            id(2),
                            std::nullopt,
                            size};
    };
    const struct {
        const char* name;
        ReceiptQuery query;
        std::vector<RemoteRef> want;
    } cases[] = {
        {"the_others_of_its_size_in_every_run_of_the_accounts",
         query("m4", 5),
         {ref(2, "t0"), ref(2, "t1"), ref(2, "t2"), ref(2, "t6")}},
        {"never_its_own", query("m1", 5), {ref(2, "t0"), ref(2, "t2"), ref(2, "t6")}},
        {"another_size", query("m4", 6), {ref(2, "t3")}},
        {"no_other_of_its_size", query("m4", 7), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto known = await(earlier_receipt(journal_, c.query));
        ASSERT_TRUE(known) << known.error().message();
        EXPECT_EQ(known->receipt, std::nullopt);
        auto copies = known->copies_of_others;
        std::ranges::sort(copies, {}, &RemoteRef::remote_id);
        EXPECT_EQ(copies, c.want);
    }
    // A message with a receipt of an earlier run is not written again: no copies are looked for.
    auto known = await(earlier_receipt(journal_, query("m5", 5)));
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, (KnownCopies{.receipt = ref(2, "t0"), .copies_of_others = {}}));
    // Unless another message of this run has taken that copy: then it is written anew, passing over
    // that copy with the others.
    ASSERT_TRUE(
        await(record_page(journal_, run, inbox,
                          {PendingItem{.key = "mail:m6", .kind = DataKind::Mail, .source = ref(1, "m6")},
                           PendingItem{.key = "mail:m8", .kind = DataKind::Mail, .source = ref(1, "m8")}},
                          std::nullopt)));
    ASSERT_TRUE(await(set_item_target(journal_, run, "mail:m8", ref(2, "t6"), false)));
    exec("UPDATE items SET size=5 WHERE key IN ('mail:m6','mail:m8')");
    auto taken = await(earlier_receipt(journal_, query("m6", 5)));
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(taken->receipt, std::nullopt);
    auto copies = taken->copies_of_others;
    std::ranges::sort(copies, {}, &RemoteRef::remote_id);
    EXPECT_EQ(copies, (std::vector<RemoteRef>{ref(2, "t0"), ref(2, "t1"), ref(2, "t2"), ref(2, "t6")}));
}

TEST_F(ReceiptTest, FailedTwinsNameTheCopyTheyHoldAndGiveItUp) {
    // In the run, m4 is to be written; m1 has its bytes and failed with t1; m2 has them too and
    // verified with t2, which m5 (its bytes, failed) records as well; m3 has other bytes of the same
    // size and failed with t3.
    auto inbox = collection(DataKind::Mail, "inbox");
    const std::string run = seed_run(plan({inbox}),
                                     {{"m1", ref(2, "t1"), "AAAAA", "failed"},
                                      {"m2", ref(2, "t2"), "AAAAA", "verified"},
                                      {"m3", ref(2, "t3"), "BBBBB", "failed"},
                                      {"m4", std::nullopt, "AAAAA"},
                                      {"m5", ref(2, "t2"), "AAAAA", "failed"}},
                                     "running");
    const contracts::MessageMeta flagged{.received_at = *text::Instant::from_unix(1'600'000'000),
                                         .flags = {.flagged = true},
                                         .keywords = {"x"}};
    exec("UPDATE items SET size=5 WHERE run=" + run);
    exec("UPDATE items SET meta='" + json::to_text(flagged) + "' WHERE run=" + run +
         " AND state!='verified'");
    const ReceiptQuery query{.run = run,
                             .key = "mail:m4",
                             .kind = DataKind::Mail,
                             .source = ref(1, "m4"),
                             .plan_source = id(1),
                             .plan_target = id(2),
                             .destination_collection = std::nullopt,
                             .size = 5,
                             .payload = shared(std::string("AAAAA"))};
    auto known = await(earlier_receipt(journal_, query));
    ASSERT_TRUE(known) << known.error().message();
    auto copies = known->copies_of_others;
    std::ranges::sort(copies, {}, &RemoteRef::remote_id);
    EXPECT_EQ(copies, (std::vector<RemoteRef>{ref(2, "t1"), ref(2, "t2"), ref(2, "t3")}));
    EXPECT_EQ(known->twins,
              (std::vector<contracts::MimeImport::Twin>{{.meta = flagged, .copy = ref(2, "t1")}}));

    const struct {
        const char* name;
        RemoteRef copy;
        bool reclaim;
        bool recorded;
    } cases[] = {
        {"a_copy_held_by_a_message_that_verified", ref(2, "t2"), true, false},
        {"a_failed_twins_copy_without_reclaiming_it", ref(2, "t1"), false, false},
        {"a_failed_twins_copy_reclaimed", ref(2, "t1"), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorded = await(record_message_copy(journal_, {.run = run,
                                                             .key = "mail:m4",
                                                             .source = ref(1, "m4"),
                                                             .target = c.copy,
                                                             .present = true,
                                                             .one_per_content = false,
                                                             .reclaim = c.reclaim}));
        ASSERT_TRUE(recorded) << recorded.error().message();
        EXPECT_EQ(*recorded, c.recorded);
    }
    // m4 holds t1 now; m1 is to be written anew, its staged content kept.
    EXPECT_EQ(
        rows("SELECT key,state,coalesce(target,'none'),present,coalesce(error,'none'),payload FROM items "
             "WHERE run=" +
             run + " AND key IN ('mail:m1','mail:m4') ORDER BY key"),
        "mail:m1|pending|none|0|none|blob:AAAAA\nmail:m4|pending|" + json::to_text(ref(2, "t1")) +
            "|1|none|blob:AAAAA");
}

TEST_F(ReceiptTest, EarlierReceipt) {
    auto inbox = collection(DataKind::Mail, "inbox");
    auto book_a = collection(DataKind::Contacts, "book", "dest-a");
    auto book_b = collection(DataKind::Contacts, "book", "dest-b");
    seed_run(plan({inbox}), {{"m1", ref(2, "t1-run1")}});                                  // run 1
    seed_run(plan({inbox}), {{"m1", ref(2, "t1-run2", "etag-x")}, {"m2", std::nullopt}});  // run 2
    seed_run(plan({inbox}, 1, 3), {{"m1", ref(3, "t1-run3")}});  // run 3: other destination
    seed_run(plan({book_a}), {{"c1", ref(2, "c1-run4")}});       // run 4
    seed_run(plan({book_b}), {{"c1", ref(2, "c1-run5")}});       // run 5: other book
    // Run 6 planned for account 3 but holds a target in account 2: the plan decides.
    seed_run(plan({inbox}, 1, 3), {{"m9", ref(2, "t9")}});
    const std::string current = start(plan({inbox, book_a}));  // run 7

    const std::string contact_key = "contacts:book::contacts:c1";
    const struct {
        const char* name;
        ReceiptQuery query;
        std::optional<RemoteRef> want;
    } cases[] = {
        {"newest_run_of_the_same_pair_wins_with_its_revision",
         {current, "mail:m1", DataKind::Mail, ref(1, "m1"), id(1), id(2), std::nullopt},
         ref(2, "t1-run2", "etag-x")},
        {"other_destination_account",
         {current, "mail:m1", DataKind::Mail, ref(1, "m1"), id(1), id(3), std::nullopt},
         ref(3, "t1-run3")},
        {"never_the_current_run",
         {"2", "mail:m1", DataKind::Mail, ref(1, "m1"), id(1), id(2), std::nullopt},
         ref(2, "t1-run1")},
        {"other_source_account",
         {current, "mail:m1", DataKind::Mail, ref(7, "m1"), id(1), id(2), std::nullopt},
         std::nullopt},
        {"other_plan_source",
         {current, "mail:m1", DataKind::Mail, ref(1, "m1"), id(9), id(2), std::nullopt},
         std::nullopt},
        {"other_remote_id",
         {current, "mail:m1", DataKind::Mail, ref(1, "M1"), id(1), id(2), std::nullopt},
         std::nullopt},
        {"plan_of_another_destination",
         {current, "mail:m9", DataKind::Mail, ref(1, "m9"), id(1), id(2), std::nullopt},
         std::nullopt},
        {"no_target_is_no_receipt",
         {current, "mail:m2", DataKind::Mail, ref(1, "m2"), id(1), id(2), std::nullopt},
         std::nullopt},
        {"contact_into_the_same_book",
         {current, contact_key, DataKind::Contacts, ref(1, "c1"), id(1), id(2), ref(2, "dest-a")},
         ref(2, "c1-run4")},
        {"contact_into_the_other_book",
         {current, contact_key, DataKind::Contacts, ref(1, "c1"), id(1), id(2), ref(2, "dest-b")},
         ref(2, "c1-run5")},
        {"contact_into_a_third_book",
         {current, contact_key, DataKind::Contacts, ref(1, "c1"), id(1), id(2), ref(2, "dest-c")},
         std::nullopt},
        {"contact_without_destination",
         {current, contact_key, DataKind::Contacts, ref(1, "c1"), id(1), id(2), std::nullopt},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = await(earlier_receipt(journal_, c.query));
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(found->receipt, c.want);
    }
}

TEST_F(ReceiptTest, BrokenNewerRowEndsTheSearch) {
    auto inbox = collection(DataKind::Mail, "inbox");
    seed_run(plan({inbox}), {{"m1", ref(2, "t1")}});
    seed_run(plan({inbox}), {{"m1", ref(2, "t2")}});
    const ReceiptQuery query{"9", "mail:m1", DataKind::Mail, ref(1, "m1"), id(1), id(2), std::nullopt};
    const std::string restore = "UPDATE items SET source='" + json::to_text(ref(1, "m1")) + "',target='" +
                                json::to_text(ref(2, "t2")) + "' WHERE run=2";
    const struct {
        const char* name;
        const char* damage;
    } cases[] = {
        {"source", "UPDATE items SET source='[]' WHERE run=2"},
        {"target", "UPDATE items SET target='{\"remote_id\":\"t2\"}' WHERE run=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(c.damage);
        // Although run 1 holds a receipt that would be accepted.
        auto found = await(earlier_receipt(journal_, query));
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message(), "Invalid migration record");
        exec(restore);
    }
    EXPECT_EQ(await(earlier_receipt(journal_, query)).value().receipt, ref(2, "t2"));
}

// A run whose plan does not decode is between no two accounts: its rows are passed over, and it fails
// no search of another run, for receipts of any kind.
TEST_F(ReceiptTest, RunWhosePlanDoesNotDecodeIsPassedOver) {
    auto inbox = collection(DataKind::Mail, "inbox");
    auto cal = collection(DataKind::Calendar, "cal", "dcal");
    seed_run(plan({inbox}), {{"m1", ref(2, "t1")}});                    // run 1
    seed_run(plan({inbox}), {{"m1", ref(2, "t2")}});                    // run 2
    seed_run(plan({cal}), {{"e1", ref(2, "ev1"), "EVENT", "failed"}});  // run 3
    seed_run(plan({cal}), {{"e1", ref(2, "ev2"), "EVENT", "failed"}});  // run 4
    exec("UPDATE runs SET plan='{}' WHERE id IN (2,4)");
    const ReceiptQuery mail{"9", "mail:m1", DataKind::Mail, ref(1, "m1"), id(1), id(2), std::nullopt};
    auto found = await(earlier_receipt(journal_, mail));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->receipt, ref(2, "t1"));
    auto event = [&](std::string expected) {
        return CalendarReceiptQuery{"9",
                                    "calendar:cal::calendar:e1",
                                    ref(1, "e1"),
                                    id(1),
                                    id(2),
                                    ref(2, "dcal"),
                                    shared(std::string("EVENT")),
                                    ref(2, std::move(expected))};
    };
    auto newer = await(calendar_receipt(journal_, event("ev2")));
    ASSERT_TRUE(newer) << newer.error().message();
    EXPECT_EQ(*newer, std::nullopt);
    auto older = await(calendar_receipt(journal_, event("ev1")));
    ASSERT_TRUE(older) << older.error().message();
    EXPECT_EQ(*older, ref(2, "ev1"));
}

TEST_F(ReceiptTest, CalendarReceipt) {
    auto cal = collection(DataKind::Calendar, "cal", "dcal");
    seed_run(plan({cal}), {{"e1", ref(2, "ev1"), "EVENT", "failed"}});          // run 1
    seed_run(plan({cal}), {{"e1", ref(2, "ev2"), "EVENT", "verified"}});        // run 2: payload cleared
    seed_run(plan({cal}), {{"e1", ref(2, "ev3"), "EVENT", "verified", true}});  // run 3: present
    seed_run(plan({cal}), {{"e1", ref(2, "ev4"), "EVENT", std::nullopt}},
             "cancelled");  // run 4: still pending
    const std::string current = seed_run(plan({cal}), {{"e1", ref(2, "ev5"), "EVENT"}}, "running");  // run 5

    const std::string key = "calendar:cal::calendar:e1";
    auto query = [&](std::string run, std::string expected, std::string payload = "EVENT",
                     std::string destination = "dcal", std::int64_t expected_account = 2) {
        return CalendarReceiptQuery{std::move(run),
                                    key,
                                    ref(1, "e1"),
                                    id(1),
                                    id(2),
                                    ref(2, std::move(destination)),
                                    shared(std::move(payload)),
                                    ref(expected_account, std::move(expected))};
    };
    const struct {
        const char* name;
        CalendarReceiptQuery query;
        std::optional<RemoteRef> want;
    } cases[] = {
        {"the_current_run_itself", query(current, "ev5"), ref(2, "ev5")},
        {"a_pending_earlier_run", query(current, "ev4"), ref(2, "ev4")},
        {"a_failed_earlier_run", query(current, "ev1"), ref(2, "ev1")},
        {"verified_has_no_payload", query(current, "ev2"), std::nullopt},
        {"present_never_counts", query(current, "ev3"), std::nullopt},
        {"other_payload", query(current, "ev5", "EVENT2"), std::nullopt},
        {"other_destination_calendar", query(current, "ev5", "EVENT", "dcal2"), std::nullopt},
        {"expected_target_in_other_account", query(current, "ev5", "EVENT", "dcal", 3), std::nullopt},
        {"later_runs_are_not_searched", query("4", "ev5"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = await(calendar_receipt(journal_, c.query));
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(*found, c.want);
    }
}

TEST_F(ReceiptTest, SecondRunCountsEverythingAsAlreadyPresent) {
    auto inbox = collection(DataKind::Mail, "inbox");
    auto archive = collection(DataKind::Mail, "archive");
    auto book = collection(DataKind::Contacts, "book", "dest-book");
    const Plan p = plan({inbox, archive, book});
    auto page_of = [](const Collection& c, std::vector<std::string> ids) {
        std::vector<PendingItem> items;
        for (auto& remote_id : ids) {
            items.push_back(PendingItem{.key = std::string(model::wire_name(c.kind)) + ":" + remote_id,
                                        .kind = c.kind,
                                        .source = ref(1, remote_id),
                                        .payload = shared("content of " + remote_id)});
        }
        return items;
    };
    // One run as the engine drives the journal: inventory, then each pending item either found in
    // an earlier run's receipts or written (here: a made-up destination id), then verified.
    auto migrate = [&]() -> std::string {
        const std::string run = start(p);
        EXPECT_TRUE(await(record_page(journal_, run, inbox, page_of(inbox, {"m1", "m2"}), "more")));
        EXPECT_TRUE(await(record_page(journal_, run, inbox, page_of(inbox, {"m3"}), std::nullopt)));
        EXPECT_TRUE(await(record_page(journal_, run, archive, page_of(archive, {"m2", "m4"}), std::nullopt)));
        EXPECT_TRUE(await(record_page(journal_, run, book, page_of(book, {"c1"}), std::nullopt)));
        EXPECT_TRUE(await(complete_inventory(journal_, run)));
        for (;;) {
            auto next = await(next_pending_item(journal_, run));
            EXPECT_TRUE(next);
            if (!next || !*next) break;
            const PendingItem& item = **next;
            auto collections = await(item_collections(journal_, run, item.key));
            EXPECT_TRUE(collections && !collections->empty());
            ReceiptQuery query{
                run, item.key, item.kind, item.source, p.source, p.target, collections->front().target};
            auto known = await(earlier_receipt(journal_, query));
            EXPECT_TRUE(known);
            if (known->receipt) {
                EXPECT_TRUE(await(set_item_target(journal_, run, item.key, *known->receipt, true)));
            } else {
                EXPECT_TRUE(await(stage_item(journal_, run, item.key, item.payload, item.meta, item.uid, 0)));
                EXPECT_TRUE(
                    await(set_item_target(journal_, run, item.key, ref(2, "dest-" + item.key), false)));
            }
            EXPECT_TRUE(await(finish_item(journal_, run, item.key, std::nullopt)));
        }
        EXPECT_TRUE(await(finish_run(journal_, run)));
        return run;
    };

    const std::string first = migrate();
    auto view = await(run_view(journal_, first));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->state, "completed");
    EXPECT_EQ(view->counts.total, 5U);
    EXPECT_EQ(view->counts.verified, 5U);
    EXPECT_EQ(view->counts.already_present, 0U);
    EXPECT_EQ(view->counts.bytes,
              std::string("content of m1").size() * 4 + std::string("content of c1").size());

    const std::string second = migrate();
    view = await(run_view(journal_, second));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->state, "completed");
    EXPECT_EQ(view->counts.total, 5U);
    EXPECT_EQ(view->counts.verified, 5U);
    EXPECT_EQ(view->counts.already_present, 5U);
    // Every item points at what the first run wrote; nothing new was written.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM items a JOIN items b ON a.key=b.key AND a.target=b.target "
                   "WHERE a.run=1 AND b.run=2 AND b.present=1"),
              "5");
}

}  // namespace
}  // namespace quorvane::migration::journal::testing
