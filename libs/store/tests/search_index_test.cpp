#include <quorvane/store/messages.hpp>

#include <quorvane/mime/parse.hpp>
#include <quorvane/testing/build_path.hpp>

#include "messages_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace quorvane::store {
namespace {

using testing::id;
using testing::rows_of;
using testing::Sample;

TEST(SearchDocument, TextsTakenFromTheEnvelope) {
    const contracts::AttachmentMeta unnamed{.part_id = "2", .mime_type = "image/png"};
    const contracts::AttachmentMeta named{.part_id = "3", .filename = "plan v2.pdf", .mime_type = "a/b"};
    const struct {
        const char* name;
        std::vector<contracts::Address> from;
        std::vector<contracts::AttachmentMeta> attachments;
        std::string want_from;
        std::string want_names;
    } cases[] = {
        {"no_sender", {}, {}, "", ""},
        {"sender_without_name", {{std::nullopt, "a@x.test"}}, {unnamed}, " a@x.test", ""},
        {"two_senders",
         {{"Ann", "a@x.test"}, {"", "b@x.test"}},
         {unnamed, named},
         "Ann a@x.test  b@x.test",
         "plan v2.pdf"},
        {"two_names", {}, {named, unnamed, named}, "", "plan v2.pdf plan v2.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        contracts::RemoteEnvelope envelope{.remote = {id(1), "m", std::nullopt},
                                           .folder = {id(1), "f", std::nullopt}};
        envelope.subject = "Subject";
        envelope.from = c.from;
        envelope.to = {{"To", "t@x.test"}};
        envelope.cc = {{"Cc", "c@x.test"}};
        envelope.attachments = c.attachments;
        const auto document = messages::SearchDocument::from_envelope(envelope, "the body");
        EXPECT_EQ(document, (messages::SearchDocument{.subject = "Subject",
                                                      .from_text = c.want_from,
                                                      .to_text = "To t@x.test",
                                                      .body = "the body",
                                                      .attachment_names = c.want_names}));
    }
}

TEST(SearchDocument, LowerCaseIsTheFullUnicodeMapping) {
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"prefix_stays", "Re: Hello", "re: hello"},
        {"latin", "ÄRGER Über ÉTÉ", "ärger über été"},
        {"dotted_capital_i", "İstanbul", "i\u0307stanbul"},
        {"final_sigma", "ΟΔΥΣΣΕΥΣ Σ", "οδυσσευς σ"},
        {"cyrillic", "ПРИВЕТ", "привет"},
        {"stray_byte_kept",
         "A\xff"
         "B",
         "a\xff"
         "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messages::lower_case(c.text), c.want);
    }
}

class SearchIndex : public testing::MailStore {};

TEST_F(SearchIndex, InsertWritesRowThreadSidecarAndEntry) {
    Sample sample{.subject = "Re: Hello",
                  .body = "quarterly figures",
                  .received = 1700000000,
                  .nanoseconds = 250000000,
                  .flags = {.seen = true, .junk = true},
                  .keywords = {"b", "a"},
                  .importance = contracts::Importance::Low};
    const auto server = insert(2, 7, sample, "srv-1");
    sample.importance = contracts::Importance::High;
    sample.subject = "Re: Hello";
    const auto local = insert(1, 1, sample, std::nullopt);

    EXPECT_EQ(query("SELECT id,remote_id,folder_id,thread_id,size,received_at,sent_at,seen,junk,importance,"
                    "keywords_json,body_cached,length(blob_hash),blob_hash=fingerprint,subject,"
                    "json_extract(sidecar_json,'$.received_at'),json_extract(sidecar_json,'$.index.body') "
                    "FROM messages ORDER BY id"),
              "1|srv-1|7|1|59|1700000000|1699999940|1|1|-1|[\"b\",\"a\"]|1|32|1|Re: Hello|"
              "2023-11-14T22:13:20.250Z|quarterly figures\n"
              "2|2|1|2|59|1700000000|1699999940|1|1|1|[\"b\",\"a\"]|1|32|1|Re: Hello|"
              "2023-11-14T22:13:20.250Z|quarterly figures");
    EXPECT_EQ(server, id(1));
    EXPECT_EQ(local, id(2));
    // A thread of its own for each, whatever the subject; only the case of the subject is changed.
    EXPECT_EQ(query("SELECT id,account_id,subject_norm,newest_at,remote_thread_id FROM threads ORDER BY id"),
              "1|2|re: hello|1700000000|NULL\n2|1|re: hello|1700000000|NULL");
    EXPECT_EQ(query("SELECT message_id,fts_rowid FROM messages_fts_map ORDER BY 1"), "1|1\n2|2");
    EXPECT_EQ(query("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'quarterly' ORDER BY 1"),
              "1\n2");
}

TEST_F(SearchIndex, IdsComeFromTheCounterAndAreNeverReused) {
    insert(2, 7, Sample{.subject = "one"}, "a");
    const auto second = insert(2, 7, Sample{.subject = "two"}, "b");
    exec("DELETE FROM messages_fts_map; DELETE FROM messages WHERE id=" + second.to_string());
    EXPECT_EQ(insert(2, 7, Sample{.subject = "three"}, "c"), id(3));
}

TEST_F(SearchIndex, RemovingTheIndexedTextsLeavesNoWordBehind) {
    const Sample sample{.subject = "Zebrafish", .body = "okapi narwhal"};
    const auto message = insert(2, 7, sample, "srv");
    EXPECT_EQ(vocabulary(), "ann bo example narwhal okapi test zebrafish");
    const auto envelope = testing::envelope_of(sample);
    const auto document = messages::SearchDocument::from_envelope(envelope, sample.body);
    EXPECT_EQ(
        run([&](sqlite::Connection& c) { return messages::remove_search_document(c, message, document); }),
        "ok");
    EXPECT_EQ(vocabulary(), "");
    EXPECT_EQ(query("SELECT count(*) FROM messages_fts_map"), "0");
}

TEST_F(SearchIndex, BusyWhileLocalWorkDependsOnTheMessage) {
    const auto message = insert(2, 7, Sample{}, "srv");
    exec(
        "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
        "VALUES(3,'imap','C','c@example.test','#000000','{}',0)");
    const std::string digest = "(SELECT fingerprint FROM messages WHERE id=1)";
    const struct {
        const char* name;
        std::string seed;
        bool want;
    } cases[] = {
        {"nothing", "", false},
        {"held_by_a_job",
         "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
         "VALUES(9,'x','{}','{}',"
         "'done',0,0); UPDATE messages SET in_flight_job_id=9",
         true},
        {"managed_draft", "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.draft',json('{}'))",
         true},
        {"ready_operation_of_the_account",
         "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) "
         "VALUES(1,2,'\"SetFlags\"','{}',0)",
         true},
        {"settled_operation",
         "INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) "
         "VALUES(1,2,'\"SetFlags\"','{}','done',0)",
         false},
        {"operation_of_another_account",
         "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) "
         "VALUES(1,3,'\"SetFlags\"','{}',0)",
         false},
        {"job_item_by_fingerprint",
         "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
         "VALUES(9,'x','{}','{}',"
         "'running',0,0); INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint) VALUES(9,1,'m',99," +
             digest + ")",
         true},
        {"job_item_of_a_finished_job",
         "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
         "VALUES(9,'x','{}','{}',"
         "'cancelled',0,0); INSERT INTO job_items(job_id,seq,kind,local_id) VALUES(9,1,'m',1)",
         false},
        {"job_with_the_account_as_target",
         "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES(9,'x','{}',"
         "'{\"account_id\":\"2\"}','paused',0,0)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(
            "UPDATE messages SET in_flight_job_id=NULL,sidecar_json=json_remove(sidecar_json,'$.draft');"
            "DELETE FROM job_items; DELETE FROM jobs; DELETE FROM local_ops;");
        if (!c.seed.empty()) exec(c.seed);
        auto connection = store_.read_connection();
        ASSERT_TRUE(connection);
        auto busy = messages::message_is_busy(**connection, message);
        ASSERT_TRUE(busy) << busy.error().diagnostic();
        EXPECT_EQ(*busy, c.want);
    }
    auto connection = store_.read_connection();
    ASSERT_TRUE(connection);
    auto missing = messages::message_is_busy(**connection, id(99));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<StoreError::Sql>());
}

// Every sample message of the MIME reader's tests, read as the Local Folders provider reads a message,
// imported into Inbox and again into Archive.
TEST_F(SearchIndex, EachMessageOfTheSampleMailboxStartsItsOwnThread) {
    const auto samples = quorvane::testing::beside_executable(QUORVANE_MIME_SAMPLES);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(samples))
        if (entry.path().extension() == ".eml") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 10u);

    std::vector<std::string> subjects;
    for (std::int64_t folder : {1, 5}) {
        std::int64_t received = 1700000000;
        for (const auto& file : files) {
            SCOPED_TRACE(file.filename().string());
            std::ifstream in(file, std::ios::binary);
            const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const contracts::MessageMeta meta{.received_at = *text::Instant::from_unix(received++)};
            auto parsed = mime::parse(std::as_bytes(std::span(raw.data(), raw.size())),
                                      {id(1), "sample", std::nullopt}, meta);
            ASSERT_TRUE(parsed) << parsed.error().message();
            const messages::MessageImport content{.mime = raw,
                                                  .fingerprint = contracts::Fingerprint::sha256(raw),
                                                  .received_at = meta.received_at};
            auto imported = messages::import_message(
                store_, id(folder), content, parsed->envelope,
                messages::SearchDocument::from_envelope(parsed->envelope, parsed->text));
            ASSERT_TRUE(imported) << imported.error().diagnostic();
            EXPECT_EQ(imported->kind, messages::ImportKind::Imported);
            if (folder == 1) subjects.push_back(parsed->envelope.subject);
        }
    }
    // One thread per stored message, never shared: not by the same message in two folders, not by
    // equal subjects.
    EXPECT_EQ(query("SELECT count(DISTINCT thread_id)=count(*),count(*) FROM messages"),
              "1|" + std::to_string(2 * files.size()));
    EXPECT_EQ(query("SELECT count(*) FROM threads"), std::to_string(2 * files.size()));
    auto connection = store_.read_connection();
    ASSERT_TRUE(connection);
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        SCOPED_TRACE(subjects[i]);
        EXPECT_EQ(rows_of(**connection,
                          "SELECT t.subject_norm||'|'||t.newest_at FROM messages m JOIN threads t "
                          "ON t.id=m.thread_id WHERE m.folder_id=1 ORDER BY m.received_at LIMIT 1 "
                          "OFFSET " +
                              std::to_string(i)),
                  messages::lower_case(subjects[i]) + "|" + std::to_string(1700000000 + i));
    }
    // Encoded subjects arrive decoded, so the mapping met letters beyond ASCII.
    EXPECT_TRUE(std::any_of(subjects.begin(), subjects.end(), [](const std::string& s) {
        return std::any_of(s.begin(), s.end(),
                           [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
    }));
}

}  // namespace
}  // namespace quorvane::store
