#include "quorvane/migration/engine.hpp"

#include <functional>
#include <set>

#include <quorvane/testing/sqlite_syncs.hpp>

#include "engine_fixture.hpp"

namespace quorvane::migration::testing {
namespace {

using contracts::FolderRole;
using contracts::MessageMeta;

constexpr const char* metadata_differs =
    "Destination message metadata differs from the source; original retained";

// One message m1 in the source inbox, copied into the destination inbox.
class EngineCopy : public EngineTest {
  protected:
    void SetUp() override {
        source_->add_folder("inbox", "Inbox", FolderRole::Inbox);
        destination_->add_folder("dinbox", "Inbox", FolderRole::Inbox);
        source_->add_message("inbox", "m1", mime_of("m1"), meta_of(1'600'000'000));
    }

    // Runs the migration of the inbox and answers "view / failures" of that run.
    std::string migrate() {
        const std::string run = start(plan_of({selected(DataKind::Mail, "inbox", "Inbox")}));
        const std::string stepped = step(run);
        if (stepped != "ok") return stepped;
        return view(run) + " / " +
               rows("SELECT key||': '||error FROM items WHERE state='failed' AND run=" + run);
    }
};

TEST_F(EngineCopy, ComparesTheDestinationMessageWithTheSource) {
    const struct {
        const char* name;
        std::function<void(std::string&, MessageMeta&)> change;  // of the destination's copy
        const char* failure;                                     // "" when it verifies
    } cases[] = {
        {"identical", [](std::string&, MessageMeta&) {}, ""},
        {"keyword in another letter case", [](std::string&, MessageMeta& m) { m.keywords = {"$LABEL1"}; },
         ""},
        {"additional keyword", [](std::string&, MessageMeta& m) { m.keywords.push_back("$Seen-by-server"); },
         ""},
        {"received time differs in fractions of a second",
         [](std::string&, MessageMeta& m) {
             m.received_at = *text::Instant::from_unix(1'600'000'000, 999'999'999);
         },
         ""},
        {"keyword missing", [](std::string&, MessageMeta& m) { m.keywords.clear(); }, metadata_differs},
        {"received a second later",
         [](std::string&, MessageMeta& m) { m.received_at = *text::Instant::from_unix(1'600'000'001); },
         metadata_differs},
        {"flag differs", [](std::string&, MessageMeta& m) { m.flags.junk = true; }, metadata_differs},
        {"one byte differs", [](std::string& mime, MessageMeta&) { mime.back() = '!'; },
         "Destination MIME differs from the source; original retained"},
        {"longer", [](std::string& mime, MessageMeta&) { mime += "\r\n"; },
         "Destination MIME differs from the source; original retained"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new message per case, so that no receipt of an earlier case's run applies.
        const std::string message_id = "m" + std::to_string(++n);
        for (const auto& earlier : source_->ids_in("inbox"))
            source_->remove(earlier);
        source_->add_message("inbox", message_id, mime_of(message_id), meta_of(1'600'000'000));
        std::string mime = mime_of(message_id);
        MessageMeta meta = meta_of(1'600'000'000);
        c.change(mime, meta);
        destination_->script(
            "export_mime_with_memberships",
            Scripted::value(contracts::MimeExportWithMemberships{
                contracts::MimeExport{mime, meta}, {RemoteRef{id(2), "dinbox", std::nullopt}}}));
        const std::string want =
            *c.failure == '\0'
                ? std::string("completed|finished|1|1|0|0 / ")
                : "completed_with_errors|finished|1|0|0|1 / mail:" + message_id + ": " + c.failure;
        EXPECT_EQ(migrate(), want);
    }
}

TEST_F(EngineCopy, AddsTheMessageToEveryOtherSelectedFolder) {
    const struct {
        const char* name;
        bool copy_keeps_id;  // whether the destination keeps a message's id in every folder
        std::optional<ProviderError> copy_error;
        const char* want;
        const char* retry;  // side/operation of the wait, or "NULL"
    } cases[] = {
        {"copy keeps the id", true, std::nullopt, "completed|finished|1|1|0|0 / ", "NULL"},
        {"copy under a new id", false, std::nullopt,
         "completed_with_errors|finished|1|0|0|1 / mail:s1: Destination folder membership could not be "
         "verified",
         "NULL"},
        {"copy refused", true, ProviderError::unsupported("Copy"),
         "completed_with_errors|finished|1|0|0|1 / mail:s1: Not supported: Copy", "NULL"},
        {"copy throttled", true, ProviderError::Throttled{}, "completed|finished|1|1|0|0 / ",
         "destination/membership"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new message id and journal per case: each case's destination is new, and no copy that
        // an earlier case's run records may apply to it.
        const std::string message_id = "s" + std::to_string(++n);
        auto journal = journal::Journal::open((dir_.path() / (message_id + ".db")).string(), clock_);
        ASSERT_TRUE(journal) << journal.error().message();
        journal_ = *journal;
        context_.journal = journal_;
        std::string want = c.want;
        if (auto at = want.find("mail:s1"); at != std::string::npos)
            want.replace(at, 7, "mail:" + message_id);
        FakeOptions options;
        options.kind = contracts::AccountKind::Vantrel;
        options.account = id(2);
        options.copy_keeps_id = c.copy_keeps_id;
        options.clock = clock_;
        destination_ = FakeProvider::make(options);
        context_.destination = destination_;
        destination_->add_folder("dinbox", "Inbox", FolderRole::Inbox);
        destination_->add_folder("darchive", "Archive");
        if (c.copy_error) destination_->script("copy_messages", Scripted::error(*c.copy_error));
        FakeOptions source_options;
        source_options.kind = contracts::AccountKind::ExchangeEws;
        source_options.account = id(1);
        source_ = FakeProvider::make(source_options);
        context_.source = source_;
        source_->add_folder("inbox", "Inbox", FolderRole::Inbox);
        source_->add_folder("archive", "Archive");
        source_->add_message("archive", message_id, mime_of(message_id), meta_of(1'600'000'000));
        source_->add_message("inbox", message_id, mime_of(message_id), meta_of(1'600'000'000));
        std::string retry = "NULL";
        clock_->on_sleep = [&](int) -> asio::awaitable<void> {
            retry = rows(
                "SELECT json_extract(retry_info,'$.side')||'/'||json_extract(retry_info,'$.operation') "
                "FROM runs ORDER BY id DESC LIMIT 1");
            co_return;
        };

        // Imported into "mail:archive", the first selected folder by key, then added to the inbox.
        const std::string run = start(plan_of(
            {selected(DataKind::Mail, "inbox", "Inbox"), selected(DataKind::Mail, "archive", "Archive")}));
        ASSERT_EQ(step(run), "ok");
        EXPECT_EQ(view(run) + " / " +
                      rows("SELECT key||': '||error FROM items WHERE state='failed' AND run=" + run),
                  want);
        EXPECT_EQ(retry, c.retry);
        EXPECT_EQ(destination_->ids_in("darchive").size(), 1u);
        EXPECT_EQ(calls_of(*destination_, "import_mime(").size(), 1u);
    }
}

TEST_F(EngineCopy, RefusesPayloadsOverTheLimitAndIncompleteResources) {
    // A vCard of exactly `size` bytes.
    auto card_of_size = [](std::size_t size) {
        std::string head = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:big\r\nNOTE:";
        std::string tail = "\r\nFN:Big\r\nEND:VCARD\r\n";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    const struct {
        const char* name;
        const char* contact;  // a new id per case, so that no receipt of an earlier case applies
        std::string vcard;
        const char* want;
    } cases[] = {
        {"at the limit", "c1", card_of_size(4194304), "completed|finished|1|1|0|0 / "},
        {"one byte over", "c2", card_of_size(4194305),
         "completed_with_errors|finished|1|0|0|1 / contacts:book::contacts:c2: Message exceeds the limit of "
         "4194304 bytes"},
        {"without UID", "c3", contact_of("", "Ann"),
         "completed_with_errors|finished|1|0|0|1 / contacts:book::contacts:c3: Missing contact UID"},
    };
    destination_->add_address_book("dbook", "Contacts");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* earlier : {"c1", "c2", "c3"})
            source_->remove(earlier);
        source_->add_contact("book", c.contact, c.vcard);
        const std::string run = start(plan_of({selected(DataKind::Contacts, "book", "People", "dbook")}));
        ASSERT_EQ(step(run), "ok");
        EXPECT_EQ(view(run) + " / " +
                      rows("SELECT key||': '||error FROM items WHERE run=" + run + " AND state='failed'"),
                  c.want);
    }
}

// An item that verification is bound to refuse fails with that refusal before anything is written,
// so no copy stays behind at the destination for a retry to write again.
TEST_F(EngineCopy, RefusesBeforeWritingWhatVerificationWouldRefuse) {
    const auto with = [](std::string_view lines) {
        std::string text = event_of("ev", "Review");
        text.insert(text.find("END:VEVENT"), lines);
        return text;
    };
    const struct {
        const char* name;
        const char* id;  // a new id per case, so that no receipt of an earlier case applies
        std::string ical;
        const char* want;
    } cases[] = {
        {"audio_alarm", "e1", with("BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"),
         "Not supported: Non-display or repeating calendar alarm"},
        {"day_trigger", "e2", with("BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-P1D\r\nEND:VALARM\r\n"),
         "Not supported: Calendar-day alarm trigger"},
        {"attendee_not_mailto", "e3", with("ATTENDEE:tel:+4930123\r\n"),
         "Not supported: Calendar addresses other than mailto"},
    };
    destination_->add_calendar("dcal", "Calendar");
    source_->add_calendar("cal", "Work");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* earlier : {"e1", "e2", "e3"})
            source_->remove(earlier);
        source_->add_event("cal", c.id, c.ical);
        const std::string run = start(plan_of({selected(DataKind::Calendar, "cal", "Work", "dcal")}));
        ASSERT_EQ(step(run), "ok");
        EXPECT_EQ(rows("SELECT error FROM items WHERE state='failed' AND run=" + run), c.want);
        EXPECT_TRUE(calls_of(*destination_, "import_ical(").empty());
        EXPECT_TRUE(destination_->ids_in("dcal").empty());
    }
}

TEST_F(EngineCopy, MessagesWithTheSameBytesGetACopyEachWithTheirOwnFlags) {
    // m1 and its twin in the inbox, and another twin in a second folder, each with other flags.
    source_->add_folder("archive", "Archive");
    destination_->add_folder("darchive", "Archive");
    MessageMeta flagged = meta_of(1'600'000'100);
    flagged.flags = {.flagged = true};
    MessageMeta answered = meta_of(1'600'000'200);
    answered.flags = {.answered = true};
    answered.keywords = {"Later"};
    source_->add_message("inbox", "m2", mime_of("m1"), flagged);
    source_->add_message("archive", "m3", mime_of("m1"), answered);
    const std::string run = start(plan_of(
        {selected(DataKind::Mail, "inbox", "Inbox"), selected(DataKind::Mail, "archive", "Archive")}));
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed|finished|3|3|0|0");

    // Each copy carries the meta of its own source message.
    std::vector<std::pair<std::string, std::int64_t>> stored;
    for (const auto& folder : {"dinbox", "darchive"})
        for (const auto& id : destination_->ids_in(folder))
            stored.emplace_back(folder, destination_->message(id)->meta.received_at.unix_seconds());
    std::ranges::sort(stored);
    EXPECT_EQ(stored,
              (std::vector<std::pair<std::string, std::int64_t>>{
                  {"darchive", 1'600'000'200}, {"dinbox", 1'600'000'000}, {"dinbox", 1'600'000'100}}));
    EXPECT_EQ(rows("SELECT count(DISTINCT target) FROM items WHERE run=" + run), "3");
    // One import each: the destination is told up front of the copies of the run's other messages
    // of the same size, instead of offering one and being asked again.
    EXPECT_EQ(calls_of(*destination_, "import_mime(").size(), 3u);
}

TEST_F(EngineCopy, CopyOfAnotherMessageThatTheDestinationOffersIsRefusedAndTheImportAskedAgain) {
    // m2 has m1's bytes. The run records a thousand other copies of that size before m1's, so the
    // list of the others' copies that the destination is given for m2 ends before m1's copy, and the
    // destination offers that copy: it is not taken, and the destination is asked again with it named.
    MessageMeta flagged = meta_of(1'600'000'100);
    flagged.flags = {.flagged = true};
    source_->add_message("inbox", "m2", mime_of("m1"), flagged);
    const std::string run = start(plan_of({selected(DataKind::Mail, "inbox", "Inbox")}));
    EXPECT_EQ(rows("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                   std::to_string(journal::max_copies_of_others) +
                   ") INSERT INTO items(run,key,kind,source,target,state,size) SELECT " + run +
                   ",'mail:f'||i,'mail',json_object('account_id','1','remote_id','f'||i,'remote_rev',NULL),"
                   "json_object('account_id','2','remote_id','elsewhere-'||i,'remote_rev',NULL),'verified'," +
                   std::to_string(mime_of("m1").size()) + " FROM n"),
              "");
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(rows("SELECT key||' '||state FROM items WHERE key IN ('mail:m1','mail:m2')"),
              "mail:m1 verified\nmail:m2 verified");
    EXPECT_EQ(rows("SELECT count(DISTINCT target) FROM items WHERE key IN ('mail:m1','mail:m2')"), "2");
    std::vector<std::int64_t> received;
    for (const auto& id : destination_->ids_in("dinbox"))
        received.push_back(destination_->message(id)->meta.received_at.unix_seconds());
    std::ranges::sort(received);
    EXPECT_EQ(received, (std::vector<std::int64_t>{1'600'000'000, 1'600'000'100}));
    // m2 was offered m1's copy once, then asked again with that copy named.
    EXPECT_EQ(calls_of(*destination_, "import_mime(").size(), 3u);
}

// A message copied by a first run gets a byte-identical twin at the source before a second run of the
// same accounts: the twin must get a copy of its own, whichever of the two the second run takes first.
struct TwinCase {
    const char* name;
    const char* twin;    // its id; "m16" is listed (by key) before "m8", "m9" after
    const char* folder;  // where it arrives
    bool other_flags;
};

class EngineTwinArrivesBetweenRuns : public EngineTest, public ::testing::WithParamInterface<TwinCase> {};

TEST_P(EngineTwinArrivesBetweenRuns, EachSourceMessageEndsWithACopyOfItsOwn) {
    const TwinCase& c = GetParam();
    source_->add_folder("inbox", "Inbox", FolderRole::Inbox);
    source_->add_folder("archive", "Archive");
    destination_->add_folder("dinbox", "Inbox", FolderRole::Inbox);
    destination_->add_folder("darchive", "Archive");
    source_->add_message("inbox", "m8", mime_of("m8"), meta_of(1'600'000'000));
    const auto plan =
        plan_of({selected(DataKind::Mail, "inbox", "Inbox"), selected(DataKind::Mail, "archive", "Archive")});
    const std::string first = start(plan);
    ASSERT_EQ(step(first), "ok");
    ASSERT_EQ(view(first), "completed|finished|1|1|0|0");

    MessageMeta twin_meta = meta_of(1'600'000'000);
    if (c.other_flags) twin_meta.flags = {.answered = true};
    source_->add_message(c.folder, c.twin, mime_of("m8"), twin_meta);
    const std::string second = start(plan);
    ASSERT_EQ(step(second), "ok");
    // m8 is found where the first run put it; the twin is copied.
    EXPECT_EQ(view(second), "completed|finished|2|2|1|0");
    EXPECT_EQ(rows("SELECT count(DISTINCT target) FROM items WHERE run=" + second), "2");
    EXPECT_EQ(
        rows("SELECT json_extract(source,'$.remote_id') FROM items WHERE run=" + second + " AND present=1"),
        "m8");

    // One destination message per source message, each with its source's flags.
    std::multiset<std::string> stored;
    for (const auto& folder : {"dinbox", "darchive"}) {
        for (const auto& id : destination_->ids_in(folder)) {
            const auto message = destination_->message(id);
            ASSERT_TRUE(message);
            EXPECT_EQ(message->mime, mime_of("m8"));
            stored.insert(std::string(folder) + (message->meta.flags.answered ? " answered" : " seen"));
        }
    }
    const std::string twin_folder = std::string_view(c.folder) == "inbox" ? "dinbox" : "darchive";
    EXPECT_EQ(stored, (std::multiset<std::string>{"dinbox seen",
                                                  twin_folder + (c.other_flags ? " answered" : " seen")}));
}

const TwinCase twin_cases[] = {
    {"same_folder_same_flags_listed_first", "m16", "inbox", false},
    {"same_folder_other_flags_listed_first", "m16", "inbox", true},
    {"other_folder_same_flags_listed_first", "m16", "archive", false},
    {"other_folder_other_flags_listed_first", "m16", "archive", true},
    {"same_folder_same_flags_listed_after", "m9", "inbox", false},
};

INSTANTIATE_TEST_SUITE_P(Table, EngineTwinArrivesBetweenRuns, ::testing::ValuesIn(twin_cases),
                         [](const ::testing::TestParamInfo<TwinCase>& info) {
                             return std::string(info.param.name);
                         });

// The messages of a source folder as (id, content, received time); the same content and time make
// messages that a destination cannot tell apart.
struct SourceMessage {
    const char* id;
    const char* content;
    std::int64_t received;
};

void fill_inbox(FakeProvider& source, const std::vector<SourceMessage>& messages) {
    for (const auto& m : messages)
        source.add_message("inbox", m.id, mime_of(m.content), meta_of(m.received));
}

class EngineAcrossRuns : public EngineTest {
  protected:
    void SetUp() override {
        source_->add_folder("inbox", "Inbox", FolderRole::Inbox);
        destination_->add_folder("dinbox", "Inbox", FolderRole::Inbox);
    }

    // The contents of the destination inbox with their received times, sorted.
    std::vector<std::string> destination_inbox() const {
        std::vector<std::string> out;
        for (const auto& id : destination_->ids_in("dinbox")) {
            const auto message = destination_->message(id);
            out.push_back(std::string(message->mime.substr(17, 2)) + "@" +
                          std::to_string(message->meta.received_at.unix_seconds()));
        }
        std::ranges::sort(out);
        return out;
    }
};

TEST_F(EngineAcrossRuns, RenumberedSourceMessagesAreFoundWhereTheFirstRunPutThem) {
    fill_inbox(*source_,
               {{"m1", "m1", 1'600'000'001}, {"m2", "m2", 1'600'000'002}, {"m3", "m3", 1'600'000'003}});
    const auto plan = plan_of({selected(DataKind::Mail, "inbox", "Inbox")});
    const std::string first = start(plan);
    ASSERT_EQ(step(first), "ok");
    ASSERT_EQ(view(first), "completed|finished|3|3|0|0");

    // The source gives its messages new ids (same folder, bytes and flags); a new message and a
    // twin of m2 (same bytes, flags and time, listed after it) arrive too.
    for (const auto* gone : {"m1", "m2", "m3"})
        ASSERT_TRUE(source_->remove(gone));
    fill_inbox(*source_, {{"n1", "m1", 1'600'000'001},
                          {"n2", "m2", 1'600'000'002},
                          {"n3", "m3", 1'600'000'003},
                          {"n4", "m4", 1'600'000'004},
                          {"n5", "m2", 1'600'000'002}});
    const std::string second = start(plan);
    ASSERT_EQ(step(second), "ok");
    EXPECT_EQ(view(second), "completed|finished|5|5|3|0");
    EXPECT_EQ(rows("SELECT key FROM items WHERE run=" + second + " AND present=1 ORDER BY key"),
              "mail:n1\nmail:n2\nmail:n3");
    // One destination message per source message.
    EXPECT_EQ(destination_inbox(),
              (std::vector<std::string>{"m1@1600000001", "m2@1600000002", "m2@1600000002", "m3@1600000003",
                                        "m4@1600000004"}));
    EXPECT_EQ(rows("SELECT count(DISTINCT target) FROM items WHERE run=" + second), "5");
}

TEST_F(EngineAcrossRuns, SecondSourceAccountFindsWhatTheFirstOneCopied) {
    // The second source account names its messages as the first does, each id on the other's bytes:
    // a copy is only another message's between the same two accounts.
    fill_inbox(*source_, {{"m1", "m1", 1'600'000'001}, {"m2", "m2", 1'600'000'002}});
    const std::string first = start(plan_of({selected(DataKind::Mail, "inbox", "Inbox")}));
    ASSERT_EQ(step(first), "ok");
    ASSERT_EQ(view(first), "completed|finished|2|2|0|0");

    FakeOptions options;
    options.kind = contracts::AccountKind::ExchangeEws;
    options.account = id(3);
    options.page_size = 2;
    options.clock = clock_;
    auto other = FakeProvider::make(options);
    other->add_folder("inbox", "Inbox", FolderRole::Inbox);
    fill_inbox(*other, {{"m1", "m2", 1'600'000'002}, {"m2", "m1", 1'600'000'001}});
    Collection inbox = selected(DataKind::Mail, "inbox", "Inbox");
    inbox.remote.account_id = id(3);
    const std::string second =
        start(Plan{id(3), id(2), "other@example.org", "target@example.org", {std::move(inbox)}});
    EngineContext context{journal_, other, destination_, clock_};
    auto stepped = await(engine_step(context, second));
    ASSERT_TRUE(stepped) << stepped.error().message();
    EXPECT_EQ(view(second), "completed|finished|2|2|2|0");
    EXPECT_EQ(destination_inbox(), (std::vector<std::string>{"m1@1600000001", "m2@1600000002"}));
}

TEST_F(EngineCopy, LabelAndCategoryNamesArriveAsKeywordsTheDestinationCanHold) {
    // Gmail labels and Exchange categories allow spaces and any letter; a keyword does not.
    source_->remove("m1");
    MessageMeta labelled = meta_of(1'600'000'000);
    labelled.keywords = {"Receipts", "My Project", "Re\xc3\xa7us", "a]b", ""};
    source_->add_message("inbox", "m2", mime_of("m2"), labelled);
    const std::string run = start(plan_of({selected(DataKind::Mail, "inbox", "Inbox")}));
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed|finished|1|1|0|0");
    const auto stored = destination_->ids_in("dinbox");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(destination_->message(stored.front())->meta.keywords,
              (std::vector<std::string>{"Receipts", "My&20Project", "Re&c3&a7us", "a&5db"}));
}

TEST_F(EngineCopy, AlteredCopyIsRecordedAndNeverImportedAgain) {
    // The destination stored other bytes than it was given, kept them, and says which.
    destination_->add_message("dinbox", "altered", mime_of("m1") + "changed\r\n", meta_of(1'600'000'000));
    const std::string refusal = "Target changed the MIME bytes; do not remove the source message";
    destination_->script(
        "import_mime",
        Scripted::error(ProviderError::invalid(refusal).leaving(destination_->ref("altered"))));
    const std::string run = start(plan_of({selected(DataKind::Mail, "inbox", "Inbox")}));
    ASSERT_EQ(step(run), "ok");
    const std::string failure = "SELECT error||' @ '||json_extract(target,'$.remote_id') FROM items";
    EXPECT_EQ(rows(failure), "Invalid data or provider response: " + refusal + " @ altered");

    // A retry finds the altered copy, fails on it, and stores nothing more.
    ASSERT_TRUE(await(journal::control_run(journal_, run, "retry_failed")));
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed_with_errors|finished|1|0|0|1");
    EXPECT_EQ(rows(failure), "Destination MIME differs from the source; original retained @ altered");
    EXPECT_EQ(calls_of(*destination_, "import_mime(").size(), 1u);
    EXPECT_EQ(destination_->ids_in("dinbox"), std::vector<std::string>{"altered"});
}

TEST_F(EngineCopy, ImportAnsweredInAnotherAccountRecordsNothing) {
    destination_->script("import_mime",
                         Scripted::value(contracts::ImportOutcome{
                             contracts::ImportKind::Imported, RemoteRef{id(3), "elsewhere", std::nullopt}}));
    EXPECT_EQ(migrate(), "completed_with_errors|finished|1|0|0|1 / mail:m1: Import returned another account");
    EXPECT_EQ(rows("SELECT ifnull(target,'NULL'), present FROM items"), "NULL|0");
}

TEST_F(EngineCopy, RecordedTargetIsVerifiedWithoutReadingOrImportingAgain) {
    destination_->add_message("dinbox", "already", mime_of("m1"), meta_of(1'600'000'000));
    const std::string run = start(plan_of({selected(DataKind::Mail, "inbox", "Inbox")}));
    // The inventory and an earlier attempt's read and import are already in the journal.
    source_->script("export_mime", Scripted::error(ProviderError::network("must not be read")));
    auto open = await(journal::next_open_collection(journal_, run));
    ASSERT_TRUE(open && *open);
    const Plan plan = plan_of({selected(DataKind::Mail, "inbox", "Inbox")});
    ASSERT_TRUE(await(engine::inventory_step((*open)->collection, std::nullopt, context_, run, plan)));
    ASSERT_TRUE(await(journal::stage_item(journal_, run, "mail:m1", contracts::SharedBytes(mime_of("m1")),
                                          meta_of(1'600'000'000), std::nullopt, 0)));
    ASSERT_TRUE(
        await(journal::set_item_target(journal_, run, "mail:m1", destination_->ref("already"), false)));
    destination_->clear_calls();

    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed|finished|1|1|0|0");
    EXPECT_EQ(calls_of(*source_, "export_mime(").size(), 0u);
    EXPECT_TRUE(calls_of(*destination_, "import_mime(").empty());
    EXPECT_EQ(destination_->ids_in("dinbox"), std::vector<std::string>{"already"});
}

// The journal's syncs per copied message: a power cut may take back a staged payload (read again from
// the unchanging source) or an item's end (verified again), but never a recorded destination copy.
class EngineJournalSyncs : public EngineTest {
  protected:
    // Before the fixture opens its journal: only connections opened afterwards are counted.
    static void SetUpTestSuite() { (void)quorvane::testing::SqliteSyncs::install(); }

    // The syncs of a whole run that migrates `count` new messages of a folder of their own.
    std::uint64_t syncs_of_run(const std::string& folder, int count) {
        source_->add_folder(folder, folder);
        for (int i = 0; i < count; ++i) {
            const std::string message = folder + std::to_string(i);
            source_->add_message(folder, message, mime_of(message), meta_of(1'600'000'000 + i));
        }
        const std::string run = start(plan_of({selected(DataKind::Mail, folder, folder)}));
        const auto before = quorvane::testing::SqliteSyncs::install().count();
        EXPECT_EQ(step(run), "ok");
        EXPECT_EQ(view(run),
                  "completed|finished|" + std::to_string(count) + "|" + std::to_string(count) + "|0|0");
        return quorvane::testing::SqliteSyncs::install().count() - before;
    }
};

TEST_F(EngineJournalSyncs, EachCopiedMessageCostsOneSync) {
    FakeOptions options;
    options.kind = contracts::AccountKind::ExchangeEws;
    options.account = id(1);
    options.page_size = 100;  // every run's inventory is one page, whatever its size
    options.clock = clock_;
    source_ = FakeProvider::make(options);
    context_.source = source_;
    destination_->add_folder("dinbox", "Inbox", FolderRole::Inbox);
    const auto one = syncs_of_run("one", 1);
    const auto five = syncs_of_run("five", 5);
    EXPECT_EQ(five - one, 4U);
}

}  // namespace
}  // namespace quorvane::migration::testing
