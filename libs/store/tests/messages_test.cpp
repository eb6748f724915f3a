#include <quorvane/store/messages.hpp>
#include <quorvane/store/statements.hpp>

#include "messages_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::store {
namespace {

using testing::id;
using testing::Sample;

class MessageImport : public testing::MailStore {
  protected:
    std::string blobs() const { return query("SELECT refcount FROM blobs ORDER BY created_at,hash"); }
};

TEST_F(MessageImport, SameBytesAreStoredOncePerFolder) {
    auto changes = store_.subscribe_changes();
    const Sample sample{.subject = "Budget", .flags = {.seen = false}};
    const auto first = import(1, sample);
    EXPECT_EQ(first, (messages::ImportOutcome{messages::ImportKind::Imported, {id(1), "1", std::nullopt}}));
    EXPECT_EQ(drain(changes), (std::vector<StoreChange>{{.folder_id = id(1),
                                                         .ids = {id(1)},
                                                         .account_id = id(1),
                                                         .action = ChangeAction::Stored,
                                                         .area = ChangeArea::Messages}}));
    const auto again = import(1, sample);
    EXPECT_EQ(again, (messages::ImportOutcome{messages::ImportKind::Existing, {id(1), "1", std::nullopt}}));
    EXPECT_TRUE(drain(changes).empty());
    EXPECT_EQ(blobs(), "1");

    // Another folder holds its own copy with its own reference.
    EXPECT_EQ(import(5, sample).message.remote_id, "2");
    EXPECT_EQ(blobs(), "2");
    EXPECT_EQ(query("SELECT id,folder_id,remote_id FROM messages ORDER BY id"), "1|1|1\n2|5|2");
    EXPECT_EQ(query("SELECT id,total_count,unread_count FROM folders WHERE id IN (1,5) ORDER BY id"),
              "1|1|1\n5|1|1");

    // The blob is written once and is what the row names.
    auto connection = store_.read_connection();
    ASSERT_TRUE(connection);
    auto stored = blobs::read_blob(store_, testing::content_of(sample).fingerprint);
    ASSERT_TRUE(stored) << stored.error().diagnostic();
    EXPECT_EQ(*stored, testing::content_of(sample).mime);
}

TEST_F(MessageImport, ListedCopiesOfOthersArePassedOver) {
    // Two source messages with the same bytes: the second gets a row of its own with its own flags and
    // keywords, and its repeated import still finds that row.
    const Sample first{.flags = {.seen = true}, .keywords = {"$first"}};
    const Sample second{.flags = {.flagged = true}, .keywords = {"$second"}};
    const auto import_passing_over = [&](const Sample& sample, const std::vector<std::string>& others) {
        const auto envelope = testing::envelope_of(sample);
        auto outcome =
            messages::import_message(store_, id(1), testing::content_of(sample), envelope,
                                     messages::SearchDocument::from_envelope(envelope, ""), others);
        if (!outcome) return outcome.error().diagnostic();
        return (outcome->kind == messages::ImportKind::Existing ? "existing " : "imported ") +
               outcome->message.remote_id;
    };
    EXPECT_EQ(import_passing_over(first, {}), "imported 1");
    const struct {
        const char* name;
        std::vector<std::string> others;
        std::string want;
    } cases[] = {
        {"first_listed_second_stored", {"1"}, "imported 2"},
        {"repeated_after_interruption", {"1"}, "existing 2"},
        {"unknown_ids_change_nothing", {"1", "77", "2') OR (1=1"}, "existing 2"},
        {"both_listed_third_stored", {"2", "1"}, "imported 3"},
        {"nothing_listed_takes_the_oldest", {}, "existing 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(import_passing_over(second, c.others), c.want);
    }
    EXPECT_EQ(query("SELECT remote_id,seen,flagged,keywords_json FROM messages ORDER BY id"),
              "1|1|0|[\"$first\"]\n2|0|1|[\"$second\"]\n3|0|1|[\"$second\"]");
    EXPECT_EQ(query("SELECT total_count,unread_count FROM folders WHERE id=1"), "3|2");
    EXPECT_EQ(blobs(), "3");
}

TEST_F(MessageImport, RefusalsLeaveNothingBehind) {
    exec("INSERT INTO folders(id,account_id,name,full_path,is_virtual) VALUES(9,1,'Search','Search',1)");
    auto wrong_digest = testing::content_of(Sample{});
    wrong_digest.fingerprint = contracts::Fingerprint::sha256("other bytes");
    const struct {
        const char* name;
        std::int64_t folder;
        messages::MessageImport content;
        std::string want;
    } cases[] = {
        {"fingerprint_mismatch", 99, wrong_digest, "Invalid(\"MIME fingerprint mismatch\")"},
        {"unknown_folder", 99, testing::content_of(Sample{}), "NotFound"},
        {"virtual_folder", 9, testing::content_of(Sample{}),
         "Invalid(\"Cannot import into a virtual folder\")"},
        {"server_account_folder", 7, testing::content_of(Sample{}),
         "Invalid(\"Messages can only be imported into Local Folders\")"},
    };
    auto changes = store_.subscribe_changes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto envelope = testing::envelope_of(Sample{});
        auto outcome = messages::import_message(store_, id(c.folder), c.content, envelope,
                                                messages::SearchDocument::from_envelope(envelope, ""));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().diagnostic(), c.want);
    }
    EXPECT_EQ(query("SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM blobs WHERE refcount>0"), "0");
    EXPECT_TRUE(drain(changes).empty());
}

TEST_F(MessageImport, FailedInsertGivesTheReferenceBack) {
    // A thread row that cannot be written makes the insertion fail after the blob was stored.
    exec(
        "CREATE TRIGGER refuse_threads BEFORE INSERT ON threads BEGIN SELECT RAISE(ABORT,'no threads'); END");
    const auto envelope = testing::envelope_of(Sample{});
    auto outcome = messages::import_message(store_, id(1), testing::content_of(Sample{}), envelope,
                                            messages::SearchDocument::from_envelope(envelope, ""));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().diagnostic(), "Sql(no threads)");
    EXPECT_EQ(blobs(), "0");
    EXPECT_EQ(query("SELECT count(*) FROM messages"), "0");
}

class MessageLookup : public testing::MailStore {
  protected:
    static std::string show(const std::expected<messages::StoredMessage, StoreError>& m) {
        if (!m) return m.error().diagnostic();
        return m->id.to_string() + "|" + m->folder_id.to_string() + "|" + m->remote_id + "|" + m->subject +
               "|" + text::format_rfc3339(m->received_at) + "|" + std::to_string(m->attachments.size()) +
               "|" + (m->reply_to.empty() ? "-" : m->reply_to.front().email);
    }
};

TEST_F(MessageLookup, ByIdAndByServerReference) {
    Sample sample{.subject = "Report", .nanoseconds = 5000000};
    sample.attachments = {{.part_id = "2", .filename = "a.pdf", .mime_type = "application/pdf"}};
    import(1, sample);
    insert(2, 7, Sample{.subject = "Queued"}, "srv-9");
    // The queued message sits in its account's virtual Outbox as well.
    exec("INSERT INTO message_folders(message_id,folder_id) VALUES(2,8)");

    EXPECT_EQ(show(messages::message(store_, id(1))), "1|1|1|Report|2023-11-14T22:13:20.005Z|1|-");
    EXPECT_EQ(show(messages::message(store_, id(2))), "2|8|srv-9|Queued|2023-11-14T22:13:20Z|0|-");
    EXPECT_EQ(show(messages::resolve_message(store_, {id(2), "srv-9", "any revision"})),
              "2|7|srv-9|Queued|2023-11-14T22:13:20Z|0|-");
    EXPECT_EQ(show(messages::resolve_message(store_, {id(1), "srv-9", std::nullopt})), "NotFound");
    EXPECT_EQ(show(messages::message(store_, id(3))), "NotFound");

    exec("INSERT INTO settings(key,value_json) VALUES('internal.account_removal.2','true')");
    EXPECT_EQ(show(messages::message(store_, id(2))), "NotFound");
    EXPECT_EQ(show(messages::resolve_message(store_, {id(2), "srv-9", std::nullopt})),
              "2|7|srv-9|Queued|2023-11-14T22:13:20Z|0|-");
}

TEST_F(MessageLookup, RowsTheReaderRefuses) {
    import(1, Sample{});
    const struct {
        const char* name;
        std::string change;
        std::string want;
    } cases[] = {
        {"no_blob", "UPDATE messages SET blob_hash=NULL",
         "Sql(Invalid column type Null at index: 8, name: blob_hash)"},
        {"short_blob", "UPDATE messages SET blob_hash=X'00'",
         "Sql(Conversion error from type at index: 8, a SHA-256 digest needs 32 bytes, found 1)"},
        {"null_subject", "UPDATE messages SET subject=NULL",
         "Sql(Invalid column type Null at index: 17, name: subject)"},
        {"unknown_index_state",
         "PRAGMA ignore_check_constraints=1; UPDATE messages SET os_index_state='later'; "
         "PRAGMA ignore_check_constraints=0",
         "Sql(Conversion error from type at index: 35, unknown index state `later`)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(
            "PRAGMA foreign_keys=OFF; UPDATE messages SET blob_hash=fingerprint,subject='Hello',"
            "os_index_state=NULL; " +
            c.change);
        EXPECT_EQ(show(messages::resolve_message(store_, {id(1), "1", std::nullopt})), c.want);
    }
}

TEST_F(MessageLookup, SidecarReading) {
    import(1, Sample{});
    const struct {
        const char* name;
        std::string sidecar;
        std::string want;
    } cases[] = {
        {"null", "NULL", "none|none|none"},
        {"extra_member_skipped", "'{\"received_at\":null,\"index\":null,\"discarded\":1}'", "none|none|none"},
        {"array_form", "'[\"2024-01-02T03:04:05.5Z\",null,{\"version\":1,\"revision\":3}]'",
         "2024-01-02T03:04:05.500Z|none|3"},
        {"repeated_member", "'{\"index\":null,\"index\":null}'",
         "Json(duplicate field `index` at line 1 column 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE messages SET sidecar_json=" + c.sidecar);
        auto connection = store_.read_connection();
        ASSERT_TRUE(connection);
        auto sidecar = messages::load_sidecar(**connection, id(1));
        const std::string got =
            sidecar ? (sidecar->received_at ? text::format_rfc3339(*sidecar->received_at) : "none") + "|" +
                          (sidecar->index ? "index" : "none") + "|" +
                          (sidecar->draft ? std::to_string(sidecar->draft->revision) : "none")
                    : sidecar.error().diagnostic();
        EXPECT_EQ(got, c.want);
    }
}

class MessageListing : public testing::MailStore {
  protected:
    std::string page(std::optional<std::int64_t> folder, std::optional<std::string> search,
                     std::uint32_t offset, std::uint32_t limit) const {
        std::optional<contracts::LocalId> in;
        if (folder) in = id(*folder);
        auto listed = messages::messages(store_, in, std::move(search), offset, limit);
        if (!listed) return listed.error().diagnostic();
        std::string out = std::to_string(listed->total) + ":";
        for (const auto& m : listed->messages)
            out += " " + m.subject + "@" + m.folder_id.to_string();
        return out;
    }
};

TEST_F(MessageListing, PagesNewestFirst) {
    for (int i = 0; i < 5; ++i)
        import(1, Sample{.subject = "m" + std::to_string(i), .received = 1700000000 + i % 3});
    import(5, Sample{.subject = "archived"});
    EXPECT_EQ(page(1, std::nullopt, 0, 2), "5: m2@1 m4@1");
    EXPECT_EQ(page(1, std::nullopt, 2, 2), "5: m1@1 m3@1");
    EXPECT_EQ(page(1, std::nullopt, 4, 500), "5: m0@1");
    EXPECT_EQ(page(1, std::nullopt, 9, 1), "5:");
    EXPECT_EQ(page(std::nullopt, std::nullopt, 0, 1), "6: m2@1");
    EXPECT_EQ(page(5, "   \t ", 0, 10), "1: archived@5");
    for (std::uint32_t limit : {0u, 501u})
        EXPECT_EQ(page(1, std::nullopt, 0, limit), "Invalid(\"Page size must be between 1 and 500\")");
}

TEST_F(MessageListing, HidesPurgedAndShowsQueuedInTheOutbox) {
    insert(2, 7, Sample{.subject = "plain"}, "a");
    insert(2, 7, Sample{.subject = "queued", .received = 1700000001}, "b");
    insert(2, 7, Sample{.subject = "purged", .received = 1700000002}, "c");
    exec(
        "INSERT INTO message_folders(message_id,folder_id) VALUES(2,8);"
        "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES(1,2,'\"Delete\"','{}',0);"
        "UPDATE messages SET pending_purge=1 WHERE id=3");
    EXPECT_EQ(page(7, std::nullopt, 0, 10), "1: plain@7");
    EXPECT_EQ(page(8, std::nullopt, 0, 10), "1: queued@8");
    EXPECT_EQ(page(std::nullopt, std::nullopt, 0, 10), "2: queued@8 plain@7");
}

// A folder's listing runs its own pair of statements; they must list exactly what the single folder
// condition lists, in the same order, whatever mix of own folders, extra memberships (a message listed
// in its own folder as well, a message of another account's Outbox) and searches the store holds.
TEST_F(MessageListing, FolderStatementsListWhatTheFolderConditionLists) {
    insert(2, 7, Sample{.subject = "own", .body = "w1"}, "a");
    insert(2, 7, Sample{.subject = "queued", .body = "w1", .received = 1700000001}, "b");
    insert(2, 7, Sample{.subject = "both", .body = "w2", .received = 1700000001}, "c");
    insert(2, 7, Sample{.subject = "labelled", .body = "w1", .received = 1700000003}, "d");
    import(1, Sample{.subject = "local", .body = "w2", .received = 1700000002});
    import(5, Sample{.subject = "archived", .body = "w1", .received = 1700000004});
    exec(
        "INSERT INTO message_folders(message_id,folder_id) SELECT id,8 FROM messages WHERE subject='queued';"
        "INSERT INTO message_folders(message_id,folder_id) SELECT id,7 FROM messages WHERE subject='both';"
        "INSERT INTO message_folders(message_id,folder_id) SELECT id,1 FROM messages WHERE "
        "subject='labelled';"
        "INSERT INTO message_folders(message_id,folder_id) SELECT id,5 FROM messages WHERE "
        "subject='labelled';"
        "INSERT INTO message_folders(message_id,folder_id) SELECT id,7 FROM messages WHERE "
        "subject='archived';"
        "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES(1,2,'\"Delete\"','{}',0);"
        "UPDATE messages SET pending_purge=1 WHERE subject='own'");
    const auto& texts = messages::listing_statements();
    const auto listed = [&](const std::string& count, const std::string& page, std::int64_t folder,
                            const std::optional<std::string>& search, std::int64_t offset) {
        auto connection = store_.read_connection();
        if (!connection) return connection.error().diagnostic();
        const auto expression = search ? messages::search_expression(*search) : std::nullopt;
        auto total = statements::query_row<std::int64_t>(**connection, count, folder, expression);
        if (!total) return total.error().message;
        std::string out = std::to_string(std::get<0>(*total)) + ":";
        auto rows = statements::prepare(**connection, page, folder, expression, std::int64_t{2}, offset);
        if (!rows) return rows.error().message;
        while (true) {
            auto more = rows->step();
            if (!more) return more.error().message;
            if (!*more) break;
            out += " " + rows->get<std::string>("subject").value_or("?") + "@" +
                   std::to_string(rows->get<std::int64_t>("display_folder_id").value_or(0));
        }
        return out;
    };
    for (std::int64_t folder : {1, 5, 7, 8})
        for (const std::optional<std::string>& search : {std::optional<std::string>(), {"w1"}, {"w2"}})
            for (std::int64_t offset : {0, 1, 2, 4}) {
                SCOPED_TRACE(std::to_string(folder) + " " + search.value_or("-") + " " +
                             std::to_string(offset));
                const auto want = listed(texts.count, texts.page, folder, search, offset);
                EXPECT_EQ(listed(texts.folder_count, texts.folder_page, folder, search, offset), want);
                if (offset == 0 && !search) {
                    EXPECT_NE(want, "0:");
                }
            }
    EXPECT_EQ(page(7, std::nullopt, 0, 10), "3: archived@5 labelled@7 both@7");
}

// The user's text is always searched as words: quotes, operators, prefixes, column filters and
// parentheses neither change the query nor break it.
TEST_F(MessageListing, SearchTextIsNeverQuerySyntax) {
    const struct {
        const char* subject;
        const char* body;
    } mailbox[] = {
        {"alpha", "alpha beta"},                 // A
        {"gamma", "delta"},                      // B: gamma only in the subject
        {"alpha or gamma", "not near"},          // C: holds the operator words as words
        {"alphabet", "epsilon"},                 // D: a prefix of it is alpha
        {"subject", "gamma beta"},               // E: "subject gamma" never adjacent
        {"quote \"inside\"", "he said \"hi\""},  // F
        {"Crème brûlée", "CAFÉ"},                // G
    };
    for (std::size_t i = 0; i < std::size(mailbox); ++i)
        import(1, Sample{.subject = mailbox[i].subject,
                         .body = mailbox[i].body,
                         .received = 1700000000 + static_cast<std::int64_t>(i)});
    const struct {
        const char* name;
        std::string search;
        std::string want;
    } cases[] = {
        {"one_word", "alpha", "2: alpha or gamma@1 alpha@1"},
        {"two_words_both_needed", "alpha beta", "1: alpha@1"},
        {"or_is_a_word", "alpha OR gamma", "1: alpha or gamma@1"},
        {"not_is_a_word", "alpha NOT beta", "0:"},
        {"and_is_a_word", "alpha AND beta", "0:"},
        {"near_group", "NEAR(alpha gamma)", "0:"},
        {"prefix_star", "alp*", "0:"},
        {"lone_star", "*", "0:"},
        {"initial_token", "^beta", "2: subject@1 alpha@1"},
        {"column_filter", "subject:gamma", "0:"},
        {"column_set", "{subject}: gamma", "1: subject@1"},
        {"parentheses", "(alpha OR delta)", "0:"},
        {"unbalanced_parenthesis", "(alpha", "2: alpha or gamma@1 alpha@1"},
        {"quoted_phrase", "\"beta alpha\"", "1: alpha@1"},
        {"unbalanced_quote", "alpha\"", "2: alpha or gamma@1 alpha@1"},
        {"quotes_inside_word", "\"inside\"", "1: quote \"inside\"@1"},
        {"minus_and_plus", "-alpha +beta", "1: alpha@1"},
        {"case_and_diacritics", "creme BRULEE cafe", "1: Crème brûlée@1"},
        {"no_break_space_separates", "gamma\u00a0delta", "1: gamma@1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page(1, c.search, 0, 10), c.want);
    }
}

}  // namespace
}  // namespace quorvane::store
