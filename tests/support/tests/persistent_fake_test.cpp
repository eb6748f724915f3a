#include "quorvane/testing/persistent_fake.hpp"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/runtime/runtime.hpp"
#include "quorvane/testing/temp_dir.hpp"

namespace quorvane::testing::persistent_fake_test {
namespace {

using namespace contracts;

class PersistentFakeTest : public ::testing::Test {
  protected:
    std::shared_ptr<PersistentFake> open(PersistentFakeOptions options = {}) {
        auto opened = PersistentFake::open(dir_.file("account.db"), options);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        return opened ? *opened : nullptr;
    }

    template <class T>
    T await(asio::awaitable<T> work) {
        return runtime_.block_on(std::move(work));
    }

    TempDir dir_{"persistent-fake"};
    rt::Runtime runtime_{2, 2};
};

MessageMeta meta(std::int64_t received) {
    MessageMeta m{.received_at = *text::Instant::from_unix(received)};
    m.flags.seen = true;
    m.keywords = {"$label1"};
    return m;
}

TEST_F(PersistentFakeTest, WhatWasWrittenIsThereAfterReopening) {
    {
        auto fake = open();
        ASSERT_TRUE(fake->add_folder("inbox", "Inbox", FolderRole::Inbox));
        ASSERT_TRUE(fake->add_folder("sub", "Sub", std::nullopt, "inbox"));
        ASSERT_TRUE(fake->add_message("inbox", "m1", "Subject: one\r\n\r\nbody\r\n", meta(100)));
        ASSERT_TRUE(fake->add_collection(PersistentCollectionKind::TaskList, "list", "Tasks"));
        ASSERT_TRUE(fake->add_entry("list", "t1", "BEGIN:VTODO\r\nUID:t-1\r\nEND:VTODO\r\n"));
        auto created = await(fake->create_folder(fake->ref("sub"), "Created"));
        ASSERT_TRUE(created) << created.error().message();
    }
    auto fake = open();
    EXPECT_EQ(fake->folders(), (std::vector<PersistentFolder>{
                                   {"inbox", "Inbox", std::nullopt, FolderRole::Inbox},
                                   {"sub", "Sub", "inbox", std::nullopt},
                                   {"folder-3", "Created", "sub", std::nullopt},
                               }));
    EXPECT_EQ(fake->messages(), (std::vector<PersistentMessage>{
                                    {"m1", "Subject: one\r\n\r\nbody\r\n", meta(100), {"inbox"}},
                                }));
    EXPECT_EQ(fake->entries(), (std::vector<PersistentEntry>{
                                   {"t1", "list", PersistentCollectionKind::TaskList, "t-1",
                                    "BEGIN:VTODO\r\nUID:t-1\r\nEND:VTODO\r\n"},
                               }));
}

// A repeated import (after a crash before the caller recorded the answer) must find the first
// copy instead of storing a second one.
TEST_F(PersistentFakeTest, RepeatedImportsAnswerTheFirstCopy) {
    auto fake = open();
    ASSERT_TRUE(fake->add_folder("inbox", "Inbox", FolderRole::Inbox));
    ASSERT_TRUE(fake->add_folder("other", "Other"));
    ASSERT_TRUE(fake->add_collection(PersistentCollectionKind::Calendar, "cal", "Calendar"));
    ASSERT_TRUE(fake->add_collection(PersistentCollectionKind::AddressBook, "book", "Contacts"));
    ASSERT_TRUE(fake->add_collection(PersistentCollectionKind::TaskList, "list", "Tasks"));
    using Import = std::function<asio::awaitable<std::expected<ImportOutcome, ProviderError>>()>;
    const std::string event = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e-1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const std::string task_without_uid =
        "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:x\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
    const struct {
        const char* name;
        Import first;
        Import again;
        std::string again_target;  // empty: a second object was stored
    } cases[] = {
        {"mail_same_bytes_same_folder",
         [&] {
             return fake->import_mime(fake->ref("inbox"), MimeImport::of(meta(1), SharedBytes("A\r\n\r\nx")));
         },
         [&] {
             return fake->import_mime(fake->ref("inbox"), MimeImport::of(meta(2), SharedBytes("A\r\n\r\nx")));
         },
         "imported-1"},
        {"mail_same_bytes_other_folder",
         [&] {
             return fake->import_mime(fake->ref("inbox"), MimeImport::of(meta(1), SharedBytes("B\r\n\r\nx")));
         },
         [&] {
             return fake->import_mime(fake->ref("other"), MimeImport::of(meta(1), SharedBytes("B\r\n\r\nx")));
         },
         ""},
        {"event_same_uid", [&] { return fake->import_ical(fake->ref("cal"), event, "e-1"); },
         [&] { return fake->import_ical(fake->ref("cal"), event + "\r\n", "e-1"); }, "imported-1"},
        {"contact_same_uid",
         [&] { return fake->import_vcard(fake->ref("book"), "BEGIN:VCARD\r\nUID:c\r\n", "c"); },
         [&] { return fake->import_vcard(fake->ref("book"), "BEGIN:VCARD\r\nUID:c\r\n", "c"); },
         "imported-2"},
        {"task_without_uid_same_text",
         [&] { return fake->import_vtodo(fake->ref("list"), task_without_uid); },
         [&] { return fake->import_vtodo(fake->ref("list"), task_without_uid); }, "imported-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = await(c.first());
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(first->kind, ImportKind::Imported);
        auto again = await(c.again());
        ASSERT_TRUE(again) << again.error().message();
        if (c.again_target.empty()) {
            EXPECT_EQ(again->kind, ImportKind::Imported);
            EXPECT_NE(again->target, first->target);
        } else {
            EXPECT_EQ(again->kind, ImportKind::AlreadyPresent);
            EXPECT_EQ(again->target, fake->ref(c.again_target));
            EXPECT_EQ(first->target, fake->ref(c.again_target));
        }
    }
    EXPECT_EQ(fake->messages().size(), 3U);
    EXPECT_EQ(fake->entries().size(), 3U);
    // Every answer is logged in answering order, with the object it stored or found.
    EXPECT_EQ(fake->imports(), (std::vector<PersistentImport>{{"message:imported-1", false},
                                                              {"message:imported-1", true},
                                                              {"message:imported-2", false},
                                                              {"message:imported-3", false},
                                                              {"entry:imported-1", false},
                                                              {"entry:imported-1", true},
                                                              {"entry:imported-2", false},
                                                              {"entry:imported-2", true},
                                                              {"entry:imported-3", false},
                                                              {"entry:imported-3", true}}));
}

TEST_F(PersistentFakeTest, ADestinationThatStoresDuplicatesStoresEveryImport) {
    auto fake = open({.store_duplicates = true});
    ASSERT_TRUE(fake->add_folder("inbox", "Inbox", FolderRole::Inbox));
    ASSERT_TRUE(fake->add_collection(PersistentCollectionKind::AddressBook, "book", "Contacts"));
    for (int round = 0; round < 2; ++round) {
        auto mail =
            await(fake->import_mime(fake->ref("inbox"), MimeImport::of(meta(1), SharedBytes("A\r\n\r\nx"))));
        ASSERT_TRUE(mail) << mail.error().message();
        EXPECT_EQ(mail->kind, ImportKind::Imported);
        auto contact = await(fake->import_vcard(fake->ref("book"), "BEGIN:VCARD\r\nUID:c\r\n", "c"));
        ASSERT_TRUE(contact) << contact.error().message();
        EXPECT_EQ(contact->kind, ImportKind::Imported);
    }
    EXPECT_EQ(fake->messages().size(), 2U);
    EXPECT_EQ(fake->entries().size(), 2U);
    EXPECT_EQ(fake->imports(), (std::vector<PersistentImport>{{"message:imported-1", false},
                                                              {"entry:imported-1", false},
                                                              {"message:imported-2", false},
                                                              {"entry:imported-2", false}}));
}

// A destination that keeps one message per content names the message it holds for the bytes, in
// whatever folder and whatever the caller calls it, and adds the target folder to it.
TEST_F(PersistentFakeTest, ADestinationKeepingOneMessagePerContentAnswersTheMessageItHolds) {
    auto fake = open({.one_per_content = true});
    ASSERT_TRUE(fake->add_folder("inbox", "Inbox", FolderRole::Inbox));
    ASSERT_TRUE(fake->add_folder("other", "Other"));
    const auto request = [](std::string bytes, std::vector<RemoteRef> copies_of_others = {}) {
        auto made = MimeImport::of(meta(1), SharedBytes(std::move(bytes)));
        made.copies_of_others = std::move(copies_of_others);
        return made;
    };
    const struct {
        const char* name;
        std::string folder;
        MimeImport request;
        ImportOutcome want;
    } cases[] = {
        {"first_of_its_bytes",
         "inbox",
         request("A\r\n\r\nx"),
         {.kind = ImportKind::Imported, .target = fake->ref("imported-1"), .one_per_content = false}},
        {"same_bytes_same_folder_named_a_copy_of_another",
         "inbox",
         request("A\r\n\r\nx", {fake->ref("imported-1")}),
         {.kind = ImportKind::AlreadyPresent, .target = fake->ref("imported-1"), .one_per_content = true}},
        {"same_bytes_other_folder",
         "other",
         request("A\r\n\r\nx"),
         {.kind = ImportKind::Imported, .target = fake->ref("imported-1"), .one_per_content = true}},
        {"same_bytes_in_both_folders_now",
         "other",
         request("A\r\n\r\nx"),
         {.kind = ImportKind::AlreadyPresent, .target = fake->ref("imported-1"), .one_per_content = true}},
        {"other_bytes_of_the_same_size",
         "inbox",
         request("B\r\n\r\nx"),
         {.kind = ImportKind::Imported, .target = fake->ref("imported-2"), .one_per_content = false}},
    };
    // As text, so that a failure reads.
    const auto described = [](const ImportOutcome& o) {
        return std::string(o.already_present() ? "already present " : "imported ") + o.target.remote_id +
               (o.one_per_content ? ", one per content" : "");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = await(fake->import_mime(fake->ref(c.folder), c.request));
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(described(*answer), described(c.want));
        EXPECT_EQ(*answer, c.want);
    }
    const auto messages = fake->messages();
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0].folders, (std::vector<std::string>{"inbox", "other"}));
    EXPECT_EQ(messages[1].folders, (std::vector<std::string>{"inbox"}));
    EXPECT_EQ(fake->imports(), (std::vector<PersistentImport>{{"message:imported-1", false, false},
                                                              {"message:imported-1", true, true},
                                                              {"message:imported-1", false, true},
                                                              {"message:imported-1", true, true},
                                                              {"message:imported-2", false, false}}));
}

TEST_F(PersistentFakeTest, CopyAddsAFolderToTheOneMessage) {
    auto fake = open({.account = *LocalId::from_row_id(2)});
    ASSERT_TRUE(fake->add_folder("a", "A"));
    ASSERT_TRUE(fake->add_folder("b", "B"));
    ASSERT_TRUE(fake->add_message("a", "m1", "M\r\n\r\nx", meta(5)));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto copied = await(fake->copy_messages({fake->ref("m1")}, fake->ref("b")));
        ASSERT_TRUE(copied) << copied.error().message();
        EXPECT_EQ(*copied, std::vector<RemoteRef>{fake->ref("m1")});
    }
    ASSERT_EQ(fake->messages().size(), 1U);
    EXPECT_EQ(fake->messages()[0].folders, (std::vector<std::string>{"a", "b"}));
    auto exported =
        await(fake->export_mime_with_memberships(fake->ref("m1"), {fake->ref("b"), fake->ref("a")}));
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(exported->memberships, (std::vector<RemoteRef>{fake->ref("b"), fake->ref("a")}));
    EXPECT_EQ(exported->message.mime, "M\r\n\r\nx");
    EXPECT_EQ(exported->message.meta, meta(5));
    auto envelopes = await(fake->fetch_envelopes(fake->ref("b"), {"m1", "m2"}));
    ASSERT_TRUE(envelopes) << envelopes.error().message();
    ASSERT_EQ(envelopes->size(), 1U);
    EXPECT_EQ((*envelopes)[0].remote, fake->ref("m1"));
    EXPECT_EQ((*envelopes)[0].folder, fake->ref("b"));
}

TEST_F(PersistentFakeTest, MigrationPagesFollowTheCursor) {
    auto fake = open({.page_size = 2});
    ASSERT_TRUE(fake->add_folder("a", "A"));
    ASSERT_TRUE(fake->add_folder("b", "B"));
    for (const char* id : {"m1", "m2", "m3", "m4", "m5"})
        ASSERT_TRUE(fake->add_message("a", id, std::string("x") + id, meta(1)));
    ASSERT_TRUE(fake->add_message("b", "m6", "y", meta(1)));
    std::vector<std::vector<std::string>> pages;
    std::optional<std::string> cursor;
    do {
        auto page = await(fake->migration_page(fake->ref("a"), cursor));
        ASSERT_TRUE(page) << page.error().message();
        std::vector<std::string> ids;
        for (const auto& r : page->entries)
            ids.push_back(r.remote_id);
        pages.push_back(ids);
        cursor = page->next;
    } while (cursor && pages.size() < 10);
    EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"m1", "m2"}, {"m3", "m4"}, {"m5"}}));
}

TEST_F(PersistentFakeTest, Refusals) {
    auto fake = open({.account = *LocalId::from_row_id(2)});
    ASSERT_TRUE(fake->add_folder("a", "A"));
    const RemoteRef foreign{*LocalId::from_row_id(3), "a", std::nullopt};
    const struct {
        const char* name;
        std::function<asio::awaitable<std::expected<void, ProviderError>>()> call;
        std::string want;
    } cases[] = {
        {"foreign_folder",
         [&]() -> asio::awaitable<std::expected<void, ProviderError>> {
             auto page = co_await fake->migration_page(foreign, std::nullopt);
             if (!page) co_return std::unexpected(page.error());
             co_return std::expected<void, ProviderError>();
         },
         "Permission denied"},
        {"cursor_of_another_folder",
         [&]() -> asio::awaitable<std::expected<void, ProviderError>> {
             auto page = co_await fake->migration_page(fake->ref("a"), "pf/b/1");
             if (!page) co_return std::unexpected(page.error());
             co_return std::expected<void, ProviderError>();
         },
         "Invalid data or provider response: persistent fake: cursor of another folder"},
        {"unknown_parent",
         [&]() -> asio::awaitable<std::expected<void, ProviderError>> {
             auto created = co_await fake->create_folder(fake->ref("nope"), "X");
             if (!created) co_return std::unexpected(created.error());
             co_return std::expected<void, ProviderError>();
         },
         "Item not found"},
        {"operation_outside_a_migration", [&] { return fake->rename_folder(fake->ref("a"), "B"); },
         "Not supported: Persistent fake: rename_folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = await(c.call());
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), c.want);
    }
    EXPECT_EQ(fake->folders().size(), 1U);
}

}  // namespace
}  // namespace quorvane::testing::persistent_fake_test
