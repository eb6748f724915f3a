#pragma once
// A server mail account as the synchronisation tests need it: an IMAP account whose folders came from a
// server listing (Inbox, Archive, Work) plus its virtual Outbox, envelopes as a server lists them, and
// notices and rows rendered as text so that tables of cases compare one string each.

#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/store/accounts.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/remote_folders.hpp>
#include <quorvane/store/server_delta.hpp>

#include "accounts_fixture.hpp"
#include "statements_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::store::testing {

inline std::string show_changes(const std::vector<StoreChange>& changes) {
    static constexpr const char* areas[] = {"Folders", "Messages", "Events",   "Contacts",     "Tasks",
                                            "Jobs",    "Accounts", "Outbound", "SetupProfiles"};
    static constexpr const char* actions[] = {"Changed", "Stored", "Removed", "Evicted"};
    std::string out;
    for (const auto& change : changes) {
        if (!out.empty()) out += "; ";
        out += std::string(areas[static_cast<int>(change.area)]) + "/" +
               actions[static_cast<int>(change.action)] + "[";
        for (std::size_t i = 0; i < change.ids.size(); ++i)
            out += (i ? "," : "") + change.ids[i].to_string();
        out += "]";
    }
    return out;
}

// One store with the account; each instance has its own profile folder, so a table of cases can start
// every case from the same state.
class MailWorld {
  public:
    MailWorld() : store_(profile_.store()) {
        auto created = accounts::insert_account(
            store_, settings_of(contracts::AccountKind::Imap, "ann@example.org"), std::nullopt);
        EXPECT_TRUE(created) << created.error().diagnostic();
        if (!created) return;
        account_ = created->id;
        auto listed = remote::upsert_remote_folders(
            store_, account_,
            {server_folder("INBOX", contracts::FolderRole::Inbox),
             server_folder("Archive", contracts::FolderRole::Archive), server_folder("Work", std::nullopt)});
        EXPECT_TRUE(listed) << listed.error().diagnostic();
        if (!listed) return;
        for (const auto& folder : *listed)
            (folder.remote_id == "INBOX"     ? inbox_
             : folder.remote_id == "Archive" ? archive_
                                             : work_) = folder.id;
        exec("INSERT INTO folders(account_id,name,full_path,role,remote_id,is_virtual) VALUES(" +
             account_.to_string() + ",'Outbox','Outbox','outbox','outbox',1)");
        outbox_ = id(std::stoll(query("SELECT id FROM folders WHERE remote_id='outbox'")));
    }

    [[nodiscard]] std::string query(std::string_view sql) const { return profile_.rows(sql); }
    void exec(std::string_view sql) const { profile_.exec(sql); }
    static std::vector<StoreChange> drain(rt::broadcast::Receiver<StoreChange>& changes) {
        return testing::drain(changes);
    }

    // Another server account of `kind` with a real Inbox (remote id "INBOX"): its id and the Inbox's.
    [[nodiscard]] std::pair<contracts::LocalId, contracts::LocalId> add_server_account(
        contracts::AccountKind kind, std::string email) const {
        auto created = accounts::insert_account(store_, settings_of(kind, std::move(email)), std::nullopt);
        EXPECT_TRUE(created) << created.error().diagnostic();
        auto inbox = server_folder("INBOX", contracts::FolderRole::Inbox);
        inbox.remote.account_id = created->id;
        auto listed = remote::upsert_remote_folders(store_, created->id, {inbox});
        EXPECT_TRUE(listed) << listed.error().diagnostic();
        return {created->id, listed->front().id};
    }

    [[nodiscard]] contracts::RemoteRef ref(std::string remote_id) const {
        return contracts::RemoteRef{
            .account_id = account_, .remote_id = std::move(remote_id), .remote_rev = {}};
    }

    [[nodiscard]] contracts::RemoteFolder server_folder(std::string remote_id,
                                                        std::optional<contracts::FolderRole> role) const {
        return contracts::RemoteFolder{.remote = ref(remote_id),
                                       .parent = std::nullopt,
                                       .name = remote_id,
                                       .full_path = remote_id,
                                       .role = role,
                                       .counts = {},
                                       .is_subscribed = true};
    }

    // A header as a server lists it in `folder`, received `minute` minutes after a fixed instant.
    [[nodiscard]] contracts::RemoteEnvelope envelope(std::string remote_id, std::string folder,
                                                     std::string subject, int minute = 0) const {
        return contracts::RemoteEnvelope{
            .remote = ref(std::move(remote_id)),
            .folder = ref(std::move(folder)),
            .message_id = std::nullopt,
            .thread_id = std::nullopt,
            .size = 1000,
            .received_at = *text::Instant::from_unix(1'700'000'000 + 60 * minute, 250'000'000),
            .sent_at = std::nullopt,
            .from = {contracts::Address{.name = "Bo Berg", .email = "bo@example.net"}},
            .to = {contracts::Address{.name = std::nullopt, .email = "ann@example.org"}},
            .cc = {},
            .bcc = {},
            .reply_to = {},
            .subject = std::move(subject),
            .snippet = {},
            .flags = {},
            .keywords = {},
            .importance = contracts::Importance::Normal,
            .has_attachments = false,
            .attachments = {}};
    }

    [[nodiscard]] remote::FolderDeltaEntry entry(contracts::LocalId folder, std::optional<std::string> base,
                                                 std::string token, remote::FolderDelta delta = {}) const {
        delta.sync_token = std::move(token);
        return remote::FolderDeltaEntry{
            .delta = std::move(delta), .folder_id = folder, .base_token = std::move(base)};
    }

    // "ok" or the error's diagnostic.
    [[nodiscard]] std::string apply(const std::vector<remote::FolderDeltaEntry>& entries, bool advance = true,
                                    bool staging = false) const {
        auto applied = remote::apply_server_delta(store_, account_, entries, advance, std::nullopt, staging);
        return applied ? "ok" : applied.error().diagnostic();
    }

    // The account's messages as "remote_id@own folder's remote id(+extra folders) seen", by remote id.
    [[nodiscard]] std::string messages() const {
        return query(
            "SELECT m.remote_id||'@'||f.remote_id||coalesce((SELECT '+'||group_concat(g.remote_id,'+') FROM "
            "message_folders mf JOIN folders g ON g.id=mf.folder_id WHERE mf.message_id=m.id),'')||' "
            "'||m.seen FROM "
            "messages m JOIN folders f ON f.id=m.folder_id WHERE m.account_id=" +
            account_.to_string() + " ORDER BY m.remote_id");
    }

    [[nodiscard]] std::string tokens() const {
        return query(
            "SELECT group_concat(coalesce(sync_token,'-'),',') FROM (SELECT sync_token FROM folders WHERE "
            "is_virtual=0 AND account_id=" +
            account_.to_string() + " ORDER BY id)");
    }

    ProfileStore profile_;  // before store_, which refers to its store
    const Store& store_;
    contracts::LocalId account_ = id(1);
    contracts::LocalId inbox_ = id(1);
    contracts::LocalId archive_ = id(1);
    contracts::LocalId work_ = id(1);
    contracts::LocalId outbox_ = id(1);
};

}  // namespace quorvane::store::testing
