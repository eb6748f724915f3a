// A migration from one workspace account into another through the migration engine, both on the
// scripted JMAP server (one server per account): the JMAP provider as source (inventory pages,
// export with memberships) and as destination (verified imports, folders created and matched by
// role). Every message arrives byte for byte in the folder of the same path; a second run finds
// everything present.

#include "jmap_migration.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/listed_contents.hpp>
#include <quorvane/testing/sqlite_rows.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::jmap_migration {
namespace {

using testing::JmapScript;

class JmapMigrationFakeServer : public ::testing::Test {
  protected:
    std::shared_ptr<jmap::JmapProvider> connect(testing::FakeJmapServer& server, std::int64_t account) {
        return jmap_migration::connect(runtime_, server, account);
    }

    rt::Runtime runtime_{2, 1};
    testing::TempDir dir_{"jmap-migration"};
    std::unique_ptr<testing::FakeJmapServer> source_server_ = testing::FakeJmapServer::start();
    std::unique_ptr<testing::FakeJmapServer> target_server_ = testing::FakeJmapServer::start();
};

TEST_F(JmapMigrationFakeServer, EveryMessageArrivesVerifiedInTheFolderOfTheSamePath) {
    source_server_->script([](JmapScript& s) {
        s.mailboxes = {testing::mailbox_record("in", "Inbox", "inbox"),
                       testing::mailbox_record("ar", "Archive"),
                       testing::mailbox_record("y", "2023", std::nullopt, "ar"),
                       testing::mailbox_record("tr", "Trash", "trash")};
        for (int i = 0; i < 12; ++i)
            testing::add_email(s, fmt::format("From: a@example.com\r\nSubject: {0}\r\n\r\nBody {0}\r\n", i),
                               {"in"}, {"$seen"}, fmt::format("2024-01-01T00:{:02}:{:02}Z", i / 60, i % 60));
        testing::add_email(s, "From: b@example.com\r\nSubject: filed twice\r\n\r\nBoth\r\n", {"ar", "y"});
        testing::add_email(s, "From: c@example.com\nSubject: bare LF\n\nbody\n", {"y"});
    });
    target_server_->script([](JmapScript& s) {
        s.account_id = "B7";
        s.mailboxes = {testing::mailbox_record("Mi", "Posteingang", "inbox"),
                       testing::mailbox_record("Mt", "Papierkorb", "trash"),
                       testing::mailbox_record("Md", "Entwürfe", "drafts")};
    });
    auto source = connect(*source_server_, 1);
    auto destination = connect(*target_server_, 2);

    const auto outcome = migrate(runtime_, dir_.path(), source, destination);
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.total, 14u);
    EXPECT_EQ(outcome.verified, 14u);
    EXPECT_EQ(outcome.failed, 0u);

    const auto before = contents(runtime_, *source);
    const auto after = contents(runtime_, *destination);
    EXPECT_EQ(after.at("Posteingang"), before.at("Inbox"));
    EXPECT_EQ(after.at("Papierkorb"), before.at("Trash"));
    EXPECT_EQ(after.at("Archive"), before.at("Archive"));
    EXPECT_EQ(after.at("Archive/2023"), before.at("Archive/2023"));
    // One Email filed in two folders stays one Email.
    const auto stored = [&](JmapScript& s) { return s.mail_store.emails.size(); };
    std::size_t count = 0;
    target_server_->script([&](JmapScript& s) { count = stored(s); });
    EXPECT_EQ(count, 14u);
    target_server_->script(
        [&](JmapScript& s) { EXPECT_TRUE(s.mail_store.emails.front().keywords.contains("$seen")); });

    // The source was only read.
    for (const auto& request : source_server_->requests_to(JmapScript::api_path))
        EXPECT_EQ(request.body.find("/set"), std::string::npos) << request.body;
    EXPECT_TRUE(source_server_->requests_to(JmapScript::upload_path).empty());

    testing::TempDir again{"jmap-migration-again"};
    const auto second = migrate(runtime_, again.path(), source, destination);
    EXPECT_EQ(second.state, "completed");
    EXPECT_EQ(second.already_present, 14u);
    target_server_->script([&](JmapScript& s) { count = stored(s); });
    EXPECT_EQ(count, 14u);
}

TEST_F(JmapMigrationFakeServer, MessagesWithTheSameBytesArriveEachWithTheirOwnKeywords) {
    const std::string twin = "From: a@example.com\r\nSubject: twice\r\n\r\nSame bytes\r\n";
    source_server_->script([&](JmapScript& s) {
        s.mailboxes = {testing::mailbox_record("in", "Inbox", "inbox"),
                       testing::mailbox_record("ar", "Archive")};
        testing::add_email(s, twin, {"in"}, {"$seen"}, "2024-01-01T00:00:01Z");
        testing::add_email(s, twin, {"in"}, {"$flagged"}, "2024-01-01T00:00:02Z");
        testing::add_email(s, twin, {"ar"}, {"$answered", "later"}, "2024-01-01T00:00:03Z");
    });
    target_server_->script([](JmapScript& s) {
        s.account_id = "B7";
        s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox")};
    });
    auto source = connect(*source_server_, 1);
    auto destination = connect(*target_server_, 2);

    const auto outcome = migrate(runtime_, dir_.path(), source, destination);
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.verified, 3u);
    EXPECT_EQ(outcome.failed, 0u);
    std::multiset<std::string> stored;
    target_server_->script([&](JmapScript& s) {
        for (const auto& email : s.mail_store.emails) {
            EXPECT_EQ(s.blobs.at(email.blob_id), twin);
            std::string keywords = email.received_at;
            for (const auto& [keyword, on] : email.keywords)
                keywords += " " + keyword;
            stored.insert(keywords);
        }
    });
    EXPECT_EQ(stored,
              (std::multiset<std::string>{"2024-01-01T00:00:01Z $seen", "2024-01-01T00:00:02Z $flagged",
                                          "2024-01-01T00:00:03Z $answered later"}));
}

// A destination that keeps one message per content: its "Email/import" answers "alreadyExists" for
// bytes it holds already. Byte-identical source messages then share that one message, which is filed
// into each of their folders and verified for each of them.
TEST_F(JmapMigrationFakeServer, OnADestinationKeepingOneMessagePerContentTwinsShareOneVerifiedMessage) {
    const std::string twin = "From: a@example.com\r\nSubject: twice\r\n\r\nSame bytes\r\n";
    source_server_->script([&](JmapScript& s) {
        s.mailboxes = {testing::mailbox_record("in", "Inbox", "inbox"),
                       testing::mailbox_record("ar", "Archive")};
        for (const char* mailbox : {"in", "in", "ar"})
            testing::add_email(s, twin, {mailbox}, {"$seen"}, "2024-01-01T00:00:01Z");
        testing::add_email(s, "From: b@example.com\r\nSubject: once\r\n\r\nOther\r\n", {"in"});
    });
    target_server_->script([](JmapScript& s) {
        s.account_id = "B7";
        s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox")};
        s.mail_store.report_already_exists = true;
    });
    auto source = connect(*source_server_, 1);
    auto destination = connect(*target_server_, 2);

    auto started = start(runtime_, dir_.path(), source, destination);
    const auto outcome = drive_without_waiting(runtime_, started);
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.verified, 4u);
    EXPECT_EQ(outcome.failed, 0u);

    // One message for the three twins, in both folders; the journal records it for each of them.
    std::string twin_id;
    std::set<std::string> folders;
    target_server_->script([&](JmapScript& s) {
        EXPECT_EQ(s.mail_store.emails.size(), 2u);
        for (const auto& email : s.mail_store.emails) {
            if (s.blobs.at(email.blob_id) != twin) continue;
            twin_id = email.id;
            for (const auto& [mailbox, on] : email.mailbox_ids)
                folders.insert(mailbox);
        }
    });
    EXPECT_EQ(folders.size(), 2u);
    EXPECT_TRUE(folders.contains("Mi"));
    auto journal = sqlite::Connection::open((dir_.path() / "migration.db").string(), {});
    ASSERT_TRUE(journal);
    EXPECT_EQ(testing::sqlite_rows(*journal, "SELECT count(*),count(DISTINCT target) FROM items"), "4|2");
    EXPECT_EQ(testing::sqlite_rows(*journal,
                                   "SELECT count(*) FROM items WHERE json_extract(target,'$.remote_id')=" +
                                       testing::sql_literal(twin_id)),
              "3");
    const auto after = contents(runtime_, *destination);
    EXPECT_EQ(after.at("Inbox").size(), 2u);
    EXPECT_EQ(after.at("Archive"), std::vector<std::string>{twin});

    // The import into Archive hears "alreadyExists" of the message in Inbox, and files that message
    // into Archive itself: its "Email/set" (guarded by the Email state, read just before) follows its
    // one read of the message it was named, before the copy's verification reads the message again.
    // Without that, the verification would still file it (it completes a copy's folders with
    // copy_messages, the same "Email/set"), and only the order of the requests tells which of the
    // two added the mailbox. Each request is listed by its method names, an "Email/get" with the
    // number of ids it asks for.
    std::string archive;
    target_server_->script([&](JmapScript& s) {
        for (const auto& m : s.mailboxes)
            if (m["name"] == json::Value("Archive")) archive = *m["id"].as_string();
    });
    ASSERT_FALSE(archive.empty());
    const auto requests = target_server_->requests_to(JmapScript::api_path);
    std::vector<std::string> methods;  // each API request's method names
    std::optional<std::size_t> import_at;
    std::optional<std::size_t> addition_at;
    for (const auto& request : requests) {
        auto body = json::from_text<json::Value>(request.body);
        ASSERT_TRUE(body) << request.body;
        std::string names;
        for (const auto& call : *(*body)["methodCalls"].as_array()) {
            const std::string name = *call[0].as_string();
            names += (names.empty() ? "" : "+") + name;
            if (const auto* ids = call[1]["ids"].as_array(); name == "Email/get" && ids != nullptr)
                names += "(" + std::to_string(ids->size()) + ")";
            if (name == "Email/import" &&
                json::to_text(call[1]["emails"]).find("\"" + archive + "\"") != std::string::npos)
                import_at = methods.size();
            if (name == "Email/set" &&
                json::to_text(call[1]["update"]).find("\"mailboxIds/" + archive + "\"") !=
                    std::string::npos) {
                EXPECT_FALSE(addition_at) << "Archive added twice";
                addition_at = methods.size();
            }
        }
        methods.push_back(names);
    }
    ASSERT_TRUE(import_at && addition_at) << testing::joined(methods);
    EXPECT_EQ(
        std::vector<std::string>(methods.begin() + static_cast<std::ptrdiff_t>(*import_at),
                                 methods.begin() + static_cast<std::ptrdiff_t>(*addition_at) + 1),
        (std::vector<std::string>{"Email/import+Email/get(1)", "Email/get(1)", "Email/get(0)", "Email/set"}))
        << "the import into Archive did not file the message it was named";
}

// The import that filed the shared message into a second folder is cut off after the server's
// write and before the journal's record (the server's answer to the addition is lost): the next
// attempt finds the message there, records it, and verifies, without adding it again.
TEST_F(JmapMigrationFakeServer, AdditionCutOffBeforeItsRecordResumesWithoutASecondAddition) {
    const std::string twin = "From: a@example.com\r\nSubject: twice\r\n\r\nSame bytes\r\n";
    source_server_->script([&](JmapScript& s) {
        s.mailboxes = {testing::mailbox_record("in", "Inbox", "inbox"),
                       testing::mailbox_record("ar", "Archive")};
        testing::add_email(s, twin, {"in"}, {"$seen"}, "2024-01-01T00:00:01Z");
        testing::add_email(s, twin, {"ar"}, {"$seen"}, "2024-01-01T00:00:01Z");
    });
    target_server_->script([](JmapScript& s) {
        s.account_id = "B7";
        s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox"),
                       testing::mailbox_record("Ma", "Archive")};
        s.mail_store.report_already_exists = true;
        s.method_faults["Email/set"].push_back(
            {.error = json::Value(json::Value::Object{{"type", json::Value("serverUnavailable")}}),
             .carried_out = true});
    });
    auto source = connect(*source_server_, 1);
    auto destination = connect(*target_server_, 2);

    auto started = start(runtime_, dir_.path(), source, destination);
    // The lost answer makes the run wait; the wait is ended at once.
    auto clock = std::make_shared<RunControlClock>(started, "retry_now");
    started.context.clock = clock;
    ASSERT_TRUE(runtime_.block_on(migration::engine_step(started.context, started.run)));
    EXPECT_EQ(clock->waits(), 1);
    auto view = runtime_.block_on(migration::journal::run_view(started.journal, started.run));
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->state, "completed");
    EXPECT_EQ(view->counts.verified, 2u);
    EXPECT_EQ(view->counts.failed, 0u);

    std::size_t additions = 0;
    for (const auto& request : target_server_->requests_to(JmapScript::api_path))
        if (request.body.find("\"Email/set\"") != std::string::npos) ++additions;
    EXPECT_EQ(additions, 1u);
    target_server_->script([&](JmapScript& s) {
        ASSERT_EQ(s.mail_store.emails.size(), 1u);
        EXPECT_EQ(json::Value(s.mail_store.emails.front().mailbox_ids),
                  json::Value(json::Value::Object{{"Ma", json::Value(true)}, {"Mi", json::Value(true)}}));
    });
}

TEST_F(JmapMigrationFakeServer, AnAlteredCopyFailsItsItemAndARetryStoresNoOther) {
    source_server_->script([](JmapScript& s) {
        s.mailboxes = {testing::mailbox_record("in", "Inbox", "inbox")};
        testing::add_email(s, "From: a@example.com\r\nSubject: kept\r\n\r\nOriginal\r\n", {"in"});
    });
    // A destination that rewrites every message it stores.
    target_server_->script([](JmapScript& s) {
        s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox")};
        for (int i = 0; i < 3; ++i)
            s.mail_store.altered_imports.push_back(
                "From: a@example.com\r\nSubject: kept\r\n\r\nRewritten\r\n");
    });
    auto source = connect(*source_server_, 1);
    auto destination = connect(*target_server_, 2);
    const auto stored = [&] {
        std::size_t count = 0;
        target_server_->script([&](JmapScript& s) { count = s.mail_store.emails.size(); });
        return count;
    };

    auto [journal, run, context] = start(runtime_, dir_.path(), source, destination);
    const auto failures = [&] {
        auto failed = runtime_.block_on(migration::journal::failed_items(journal, run));
        EXPECT_TRUE(failed) << failed.error().message();
        std::vector<std::string> out;
        if (failed)
            for (const auto& f : *failed)
                out.push_back(f.reason);
        return out;
    };

    ASSERT_TRUE(runtime_.block_on(migration::engine_step(context, run)));
    EXPECT_EQ(failures(),
              std::vector<std::string>{"Invalid data or provider response: Target changed the MIME "
                                       "bytes; do not remove the source message"});
    EXPECT_EQ(stored(), 1u);

    // Retried twice: the altered copy is found and verified each time, never a second one stored.
    for (int retry = 0; retry < 2; ++retry) {
        ASSERT_TRUE(runtime_.block_on(migration::journal::control_run(journal, run, "retry_failed")));
        ASSERT_TRUE(runtime_.block_on(migration::engine_step(context, run)));
        EXPECT_EQ(failures(),
                  std::vector<std::string>{"Destination MIME differs from the source; original retained"});
        EXPECT_EQ(stored(), 1u);
    }
    EXPECT_EQ(target_server_->requests_to(JmapScript::upload_path).size(), 1u);
}

}  // namespace
}  // namespace quorvane::jmap_migration
