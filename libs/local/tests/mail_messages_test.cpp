#include "local_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvane::local {
namespace {

using testing::LocalFolders;
using testing::outcome;
using testing::sample_mime;

constexpr std::string_view with_attachment =
    "From: ann@example.test\r\nTo: bob@example.test\r\nSubject: Report\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nSee the attachment.\r\n"
    "--b\r\nContent-Type: text/plain; name=\"notes.txt\"\r\nContent-Disposition: attachment; "
    "filename=\"notes.txt\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8gbm90ZXM=\r\n--b--\r\n";

TEST_F(LocalFolders, AnImportIsStoredOnceAndReadBackExactly) {
    const auto bytes = sample_mime(1);
    contracts::MessageMeta meta{
        .received_at = testing::at(1'700'000'000), .flags = {.seen = true}, .keywords = {"b", "a", "b"}};
    auto first = run(
        provider_->import_mime(ref("inbox"), contracts::MimeImport::of(meta, contracts::SharedBytes(bytes))));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->kind, contracts::ImportKind::Imported);
    EXPECT_EQ(first->target, ref(rows("SELECT id FROM messages")));
    auto again = run(
        provider_->import_mime(ref("inbox"), contracts::MimeImport::of(meta, contracts::SharedBytes(bytes))));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (contracts::ImportOutcome{.kind = contracts::ImportKind::AlreadyPresent,
                                                .target = first->target}));
    EXPECT_EQ(rows("SELECT total_count,unread_count FROM folders WHERE remote_id='inbox'"), "1|0");
    EXPECT_EQ(rows("SELECT refcount FROM blobs"), "1");

    EXPECT_EQ(run(provider_->fetch_mime(first->target)).value_or(""), bytes);
    auto exported = run(provider_->export_mime(first->target));
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->mime, bytes);
    EXPECT_EQ(exported->meta.received_at, meta.received_at);
    EXPECT_EQ(exported->meta.flags, meta.flags);
    EXPECT_EQ(exported->meta.keywords, (std::vector<std::string>{"a", "b"}));

    // The same bytes in another folder are another message.
    auto elsewhere = run(provider_->import_mime(
        ref("archive"), contracts::MimeImport::of(meta, contracts::SharedBytes(bytes))));
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->kind, contracts::ImportKind::Imported);
}

TEST_F(LocalFolders, TheCopyOfAnotherSourceMessageWithTheSameBytesIsPassedOver) {
    const auto bytes = sample_mime(1);
    const contracts::MessageMeta first_meta{
        .received_at = testing::at(1'700'000'000), .flags = {.seen = true}, .keywords = {"$first"}};
    const contracts::MessageMeta second_meta{
        .received_at = testing::at(1'700'000'500), .flags = {.flagged = true}, .keywords = {"$second"}};
    const auto import_one = [&](const contracts::MessageMeta& meta,
                                std::vector<contracts::RemoteRef> others) {
        auto request = contracts::MimeImport::of(meta, contracts::SharedBytes(bytes));
        request.copies_of_others = std::move(others);
        return run(provider_->import_mime(ref("inbox"), std::move(request)));
    };
    auto first = import_one(first_meta, {});
    ASSERT_TRUE(first) << first.error().message();

    // A reference of another account names nothing in this folder: the first message is found.
    auto through_foreign = import_one(second_meta, {foreign(first->target.remote_id)});
    ASSERT_TRUE(through_foreign) << through_foreign.error().message();
    EXPECT_EQ(*through_foreign, (contracts::ImportOutcome{.kind = contracts::ImportKind::AlreadyPresent,
                                                          .target = first->target}));

    auto second = import_one(second_meta, {first->target});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->kind, contracts::ImportKind::Imported);
    EXPECT_NE(second->target, first->target);
    // Repeated after an interrupted attempt, the import finds the copy that attempt made.
    auto repeated = import_one(second_meta, {first->target});
    ASSERT_TRUE(repeated) << repeated.error().message();
    EXPECT_EQ(*repeated, (contracts::ImportOutcome{.kind = contracts::ImportKind::AlreadyPresent,
                                                   .target = second->target}));

    EXPECT_EQ(rows("SELECT total_count,unread_count FROM folders WHERE remote_id='inbox'"), "2|1");
    EXPECT_EQ(rows("SELECT refcount FROM blobs"), "2");
    const struct {
        const char* name;
        contracts::RemoteRef message;
        const contracts::MessageMeta& meta;
    } cases[] = {{"first", first->target, first_meta}, {"second", second->target, second_meta}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto exported = run(provider_->export_mime(c.message));
        ASSERT_TRUE(exported) << exported.error().message();
        EXPECT_EQ(exported->mime, bytes);
        EXPECT_EQ(exported->meta, c.meta);
    }
}

TEST_F(LocalFolders, RefusedImportsStoreNothing) {
    auto wrong = contracts::MimeImport::of({}, contracts::SharedBytes(sample_mime(1)));
    wrong.fingerprint = contracts::Fingerprint::sha256("other bytes");
    auto not_mime = contracts::MimeImport::of({}, contracts::SharedBytes(std::string()));
    not_mime.fingerprint = contracts::Fingerprint::sha256("other bytes");
    const struct {
        const char* name;
        std::string result;
        std::string expected;
    } cases[] = {
        {"fingerprint of other bytes", outcome(run(provider_->import_mime(ref("inbox"), wrong))),
         "Invalid data or provider response: MIME fingerprint mismatch"},
        {"no message, wrong fingerprint too", outcome(run(provider_->import_mime(ref("inbox"), not_mime))),
         "Invalid data or provider response: Not a valid MIME message"},
        {"folder of another account", outcome(run(provider_->import_mime(foreign("inbox"), wrong))),
         "Permission denied"},
        {"unknown folder", outcome(run(provider_->import_mime(ref("nowhere"), wrong))), "Item not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
    EXPECT_EQ(rows("SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(rows("SELECT count(*) FROM blobs WHERE refcount>0"), "0");
}

TEST_F(LocalFolders, PartsAreFetchedByTheirAttachmentNumber) {
    auto imported = run(provider_->import_mime(
        ref("inbox"), contracts::MimeImport::of({}, contracts::SharedBytes(std::string(with_attachment)))));
    ASSERT_TRUE(imported) << imported.error().message();
    auto envelopes = run(provider_->fetch_envelopes(ref("inbox"), {imported->target.remote_id}));
    ASSERT_TRUE(envelopes && envelopes->size() == 1 && (*envelopes)[0].attachments.size() == 1);
    const auto part = (*envelopes)[0].attachments[0].part_id;
    EXPECT_EQ(run(provider_->fetch_part(imported->target, part)).value_or(""), "hello notes");
    for (const char* id : {"first", "1", "99"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(outcome(run(provider_->fetch_part(imported->target, id))), "Item not found");
    }
    EXPECT_EQ(outcome(run(provider_->fetch_part(foreign(imported->target.remote_id), part))),
              "Permission denied");
}

TEST_F(LocalFolders, CopiesKeepTheSourcesMetaAndAreMadeOncePerFolder) {
    const auto source = import("inbox", 1, 1'700'000'000, {.flagged = true});
    ASSERT_TRUE(run(provider_->set_keywords({source}, {"Work", "b"}, {"work"})));
    EXPECT_EQ(run(provider_->copy_messages({}, ref("archive"))).value_or(std::vector{source}),
              std::vector<contracts::RemoteRef>{});
    // Into its own folder: the source itself, nothing stored.
    EXPECT_EQ(
        run(provider_->copy_messages({source}, ref("inbox"))).value_or(std::vector<contracts::RemoteRef>{}),
        std::vector{source});
    auto copies = run(provider_->copy_messages({source}, ref("archive")));
    ASSERT_TRUE(copies && copies->size() == 1);
    EXPECT_NE((*copies)[0], source);
    auto copy = run(provider_->export_mime((*copies)[0]));
    auto original = run(provider_->export_mime(source));
    ASSERT_TRUE(copy && original);
    EXPECT_EQ(copy->meta, original->meta);
    EXPECT_EQ(copy->meta.keywords, (std::vector<std::string>{"Work", "b"}));
    EXPECT_EQ(rows("SELECT count(*) FROM messages"), "2");
}

TEST_F(LocalFolders, AMoveIsAllOrNothingAndKeepsReferences) {
    const auto a = import("inbox", 1);
    const auto b = import("inbox", 2);
    const std::vector<contracts::RemoteRef> too_many(257, a);
    const struct {
        const char* name;
        std::string result;
        std::string expected;
    } cases[] = {
        {"no message", outcome(run(provider_->move_messages({}, ref("archive")))),
         "Invalid data or provider response: Select between 1 and 256 messages"},
        {"257 messages", outcome(run(provider_->move_messages(too_many, ref("archive")))),
         "Invalid data or provider response: Select between 1 and 256 messages"},
        {"into the outbox", outcome(run(provider_->move_messages({a}, ref("outbox")))),
         "Invalid data or provider response: Choose an ordinary mail folder"},
        {"one unknown", outcome(run(provider_->move_messages({a, ref("404")}, ref("archive")))),
         "Item not found"},
        {"one of another account",
         outcome(run(provider_->move_messages({a, foreign(b.remote_id)}, ref("archive")))),
         "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
    EXPECT_EQ(
        rows("SELECT count(*) FROM messages m JOIN folders f ON f.id=m.folder_id WHERE f.remote_id='inbox'"),
        "2");
    EXPECT_EQ(
        run(provider_->move_messages({a, b}, ref("archive"))).value_or(std::vector<contracts::RemoteRef>{}),
        (std::vector{a, b}));
    EXPECT_EQ(
        rows("SELECT total_count FROM folders WHERE remote_id IN ('inbox','archive') ORDER BY remote_id"),
        "2\n0");
}

TEST_F(LocalFolders, DeletionGoesToTrashOrRemovesTheMessageAndItsSearchEntry) {
    const auto message = import("inbox", 1);
    ASSERT_TRUE(run(provider_->delete_messages({message}, false)));
    EXPECT_EQ(rows("SELECT f.remote_id FROM messages m JOIN folders f ON f.id=m.folder_id"), "trash");
    ASSERT_TRUE(run(provider_->delete_messages({message}, false)));  // already in Trash: stays
    EXPECT_EQ(outcome(run(provider_->delete_messages({}, false))),
              "Invalid data or provider response: Select between 1 and 256 messages");
    EXPECT_EQ(rows("SELECT count(*) FROM messages_fts_map"), "1");

    const auto second = import("inbox", 2);
    EXPECT_TRUE(run(provider_->delete_messages({}, true)));
    EXPECT_EQ(outcome(run(provider_->delete_messages({message, ref("404"), second}, true))),
              "Item not found");
    EXPECT_EQ(rows("SELECT id FROM messages"), second.remote_id);
    // The index forgot the message: a search for its words finds only the second.
    EXPECT_EQ(rows("SELECT count(*) FROM messages_fts_map"), "1");
    EXPECT_EQ(rows("SELECT refcount FROM blobs ORDER BY refcount"), "0\n1");

    // Without a Trash folder a deletion to Trash has nowhere to go.
    ASSERT_TRUE(
        store_->write([&](sqlite::Connection& c) -> std::expected<store::Written<int>, store::StoreError> {
            auto done = c.execute_batch("UPDATE folders SET role=NULL WHERE remote_id='trash'");
            if (!done) return std::unexpected(store::StoreError(std::move(done.error())));
            return store::Written<int>{.value = 0, .changes = {}};
        }));
    EXPECT_EQ(outcome(run(provider_->delete_messages({second}, false))), "Item not found");
}

TEST_F(LocalFolders, ADraftReplacesTheOneBeforeIt) {
    const auto first_bytes = sample_mime(1, "Draft");
    auto first = run(provider_->save_draft(ref("drafts"), contracts::SharedBytes(first_bytes), std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    auto meta = run(provider_->export_mime(*first));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->meta.flags, (contracts::Flags{.draft = true}));
    EXPECT_TRUE(meta->meta.keywords.empty());

    // The same bytes again replace nothing.
    EXPECT_EQ(run(provider_->save_draft(ref("drafts"), contracts::SharedBytes(first_bytes), *first))
                  .value_or(ref("")),
              *first);
    auto second =
        run(provider_->save_draft(ref("drafts"), contracts::SharedBytes(sample_mime(2, "Draft")), *first));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(rows("SELECT id FROM messages"), second->remote_id);
    // Replacing a draft that is gone stores the new one, then reports the missing one.
    EXPECT_EQ(outcome(run(provider_->save_draft(ref("drafts"),
                                                contracts::SharedBytes(sample_mime(3, "Draft")), *first))),
              "Item not found");
    EXPECT_EQ(rows("SELECT count(*) FROM messages"), "2");
    EXPECT_EQ(outcome(run(provider_->save_draft(ref("drafts"), contracts::SharedBytes(sample_mime(4)),
                                                foreign("1")))),
              "Permission denied");
    EXPECT_EQ(rows("SELECT count(*) FROM messages"), "2");
}

TEST_F(LocalFolders, FlagsAndKeywordsChangeMessageByMessage) {
    const auto a = import("inbox", 1);
    const auto b = import("inbox", 2);
    EXPECT_EQ(outcome(run(provider_->set_flags({a, ref("404"), b}, contracts::FlagsPatch{.seen = true}))),
              "Item not found");
    EXPECT_EQ(rows("SELECT seen FROM messages ORDER BY id"), "1\n0");
    EXPECT_EQ(rows("SELECT unread_count FROM folders WHERE remote_id='inbox'"), "1");
    EXPECT_EQ(outcome(run(provider_->set_keywords({a, foreign(b.remote_id)}, {"x"}, {}))),
              "Permission denied");
    EXPECT_EQ(rows("SELECT keywords_json FROM messages ORDER BY id"), "[]\n[]");
    ASSERT_TRUE(run(provider_->set_keywords({a, b}, {"x", "y", "x"}, {"y"})));
    EXPECT_EQ(rows("SELECT keywords_json FROM messages ORDER BY id"), "[\"x\"]\n[\"x\"]");
}

}  // namespace
}  // namespace quorvane::local
