#pragma once
// A store with the Local Folders account (Inbox 1, Drafts 2, Sent 3, Trash 4, Archive 5, Outbox 6) and an
// IMAP account 2 (Inbox 7, a virtual Outbox 8), and messages made from a few header values, imported or
// inserted as the mail-data operations do.

#include <quorvane/contracts/capabilities.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/folders.hpp>
#include <quorvane/store/messages.hpp>

#include "accounts_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::store::testing {

// What a test says about a message; everything else takes a plain default.
struct Sample {
    std::string subject = "Hello";
    std::string body = "plain body";
    std::vector<contracts::Address> from = {{"Ann", "ann@example.test"}};
    std::vector<contracts::Address> to = {{std::nullopt, "bo@example.test"}};
    std::int64_t received = 1700000000;
    std::uint32_t nanoseconds = 0;
    contracts::Flags flags = {};
    std::vector<std::string> keywords = {};
    std::vector<contracts::AttachmentMeta> attachments = {};
    contracts::Importance importance = contracts::Importance::Normal;
};

inline messages::MessageImport content_of(const Sample& sample) {
    // The bytes differ whenever subject, body or time differ, as real messages do.
    const std::string mime = "Subject: " + sample.subject + "\r\nDate: " + std::to_string(sample.received) +
                             "\r\n\r\n" + sample.body + "\r\n";
    return messages::MessageImport{
        .mime = mime,
        .fingerprint = contracts::Fingerprint::sha256(mime),
        .received_at = *text::Instant::from_unix(sample.received, sample.nanoseconds),
        .flags = sample.flags,
        .keywords = sample.keywords};
}

inline contracts::RemoteEnvelope envelope_of(const Sample& sample) {
    contracts::RemoteEnvelope envelope{.remote = {id(1), "message", std::nullopt},
                                       .folder = {id(1), "folder", std::nullopt}};
    envelope.subject = sample.subject;
    envelope.snippet = sample.body.substr(0, 20);
    envelope.from = sample.from;
    envelope.to = sample.to;
    envelope.received_at = *text::Instant::from_unix(sample.received, sample.nanoseconds);
    envelope.sent_at = text::Instant::from_unix(sample.received - 60);
    envelope.flags = sample.flags;
    envelope.keywords = sample.keywords;
    envelope.attachments = sample.attachments;
    envelope.has_attachments = !sample.attachments.empty();
    envelope.importance = sample.importance;
    envelope.message_id = "<" + std::to_string(sample.received) + "@example.test>";
    return envelope;
}

class MailStore : public StoreFixture {
  protected:
    void SetUp() override {
        contracts::CapabilitySet capabilities;
        capabilities.mail = true;
        auto local = folders::ensure_local_account(store_, capabilities);
        ASSERT_TRUE(local) << local.error().diagnostic();
        ASSERT_EQ(*local, id(1));
        exec(
            "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
            "VALUES(2,'imap','A','a@example.test','#000000','{}',0);"
            "INSERT INTO folders(id,account_id,name,full_path,role,remote_id,is_virtual) VALUES"
            "(7,2,'Inbox','Inbox','inbox','INBOX',0),(8,2,'Outbox','Outbox','outbox','outbox',1)");
    }

    // Imports `sample` into `folder` as the Local Folders provider does; fails the test on an error.
    messages::ImportOutcome import(std::int64_t folder, const Sample& sample) const {
        const auto envelope = envelope_of(sample);
        auto outcome =
            messages::import_message(store_, id(folder), content_of(sample), envelope,
                                     messages::SearchDocument::from_envelope(envelope, sample.body));
        EXPECT_TRUE(outcome) << outcome.error().diagnostic();
        if (!outcome) return {.message = {id(1), "failed", std::nullopt}};
        return *outcome;
    }

    // Inserts `sample` as a server message of `account` in its own write, the way the other store
    // modules call insert_message, and registers its blob row.
    contracts::LocalId insert(std::int64_t account, std::int64_t folder, const Sample& sample,
                              std::optional<std::string> remote_id) const {
        const auto content = content_of(sample);
        const auto envelope = envelope_of(sample);
        auto inserted = store_.write(
            [&](sqlite::Connection& connection) -> std::expected<Written<contracts::LocalId>, StoreError> {
                auto retained = blobs::retain_blob_row(connection, content.fingerprint, content.mime.size());
                if (!retained) return std::unexpected(retained.error());
                auto id = messages::insert_message(
                    connection, testing::id(account), testing::id(folder), content, envelope,
                    messages::SearchDocument::from_envelope(envelope, sample.body), remote_id);
                if (!id) return std::unexpected(id.error());
                return Written<contracts::LocalId>{.value = *id, .changes = {}};
            });
        EXPECT_TRUE(inserted) << inserted.error().diagnostic();
        return inserted ? *inserted : id(1);
    }

    // The words the full-text index holds, in order, joined by spaces.
    std::string vocabulary() const {
        exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.vocabulary USING fts5vocab(main,messages_fts,row)");
        auto connection = store_.write_connection();
        EXPECT_TRUE(connection);
        return rows_of(**connection,
                       "SELECT coalesce(group_concat(term,' '),'') FROM "
                       "(SELECT term FROM temp.vocabulary ORDER BY term)");
    }
};

}  // namespace quorvane::store::testing
