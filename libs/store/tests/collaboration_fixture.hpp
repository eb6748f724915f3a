#pragma once
// Helpers of the calendar, contact and task tests: a Local Folders account and three server accounts
// with their collections, rows written straight into the tables, and the reference-count invariant
// every such test ends with: each blob's count equals the event, contact and task rows naming it, plus
// one for every queued collaboration change that is not done, plus the references the test holds.

#include <quorvane/contracts/account.hpp>
#include <quorvane/store/records/collaboration.hpp>
#include <quorvane/store/records/conventions.hpp>

#include "outbound_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

namespace quorvane::store::testing {

// The rows that hold a blob reference (outbound_fixture.hpp), together with tasks and every collaboration
// change that is not done: a change holds its own reference on the item's text until it is acknowledged.
inline std::map<std::string, std::int64_t> collaboration_naming_rows(sqlite::Connection& connection) {
    auto named = blob_naming_rows(connection);
    auto tasks = connection.prepare("SELECT vtodo_blob_hash FROM tasks");
    EXPECT_TRUE(tasks);
    while (tasks && *tasks->step())
        ++named[hex_of(*tasks->bytes(0))];
    auto changes = connection.prepare("SELECT payload_json FROM local_ops WHERE state<>'done'");
    EXPECT_TRUE(changes);
    while (changes && *changes->step()) {
        if (auto change = records::from_json<records::CollaborationOperation>(*changes->text(0)))
            ++named[change->blob.hex()];
    }
    return named;
}

class CollaborationTest : public BlobStoreTest {
  public:
    // Accounts: 1 Local Folders, 2 workspace (with scheduling), 3 Exchange, 4 IMAP.
    static constexpr std::int64_t local = 1;
    static constexpr std::int64_t workspace = 2;
    static constexpr std::int64_t exchange = 3;
    static constexpr std::int64_t imap = 4;
    // Calendars: 10 local, 11 local read-only, 20 workspace, 30 Exchange, 40 IMAP.
    // Address books: 50 local, 60 workspace. Task list: 70 workspace.

    void SetUp() override {
        BlobStoreTest::SetUp();
        using contracts::AccountKind;
        exec(account_sql(local, "local", AccountKind::Local) +
             account_sql(workspace, "vantrel", AccountKind::Vantrel) +
             account_sql(exchange, "ews", AccountKind::ExchangeEws) +
             account_sql(imap, "imap", AccountKind::Imap) +
             "UPDATE accounts SET capabilities_json='{\"scheduling\":true}' WHERE id=2;"
             "INSERT INTO calendars(id,account_id,name,colour,remote_id,can_write) VALUES"
             "(10,1,'Calendar','#111111','calendar',1),(11,1,'Holidays','#111111','holidays',0),"
             "(20,2,'Work','#222222','cal-20',1),(30,3,'Ews','#333333','cal-30',1),"
             "(40,4,'Imap','#444444','cal-40',1);"
             "INSERT INTO addressbooks(id,account_id,name,remote_id) VALUES(50,1,'Contacts','contacts'),"
             "(60,2,'Work','/dav/ab/');"
             "INSERT INTO task_lists(id,account_id,remote_id,name,can_write) "
             "VALUES(70,2,'/dav/tasks/','Tasks',1);");
    }

    void TearDown() override {
        if (store_) expect_references_match();
        store_.reset();
    }

    void expect_references_match() { expect_counts_named_by(collaboration_naming_rows); }

    // An account whose stored settings read back with `settings_kind`.
    static std::string account_sql(std::int64_t account, std::string_view kind,
                                   contracts::AccountKind settings_kind) {
        const contracts::AccountSettings settings{.kind = settings_kind,
                                                  .email = "me@example.org",
                                                  .display_name = "A",
                                                  .colour = "#000000",
                                                  .sync_window = contracts::SyncWindow::Days{30},
                                                  .endpoints = {}};
        std::string json;
        for (char c : records::to_json(settings)) {
            json += c;
            if (c == '\'') json += c;
        }
        return "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES(" +
               std::to_string(account) + ",'" + std::string(kind) + "','A','me@example.org','#000000','" +
               json + "',0);";
    }

    void exec(std::string_view sql) { ASSERT_EQ(write_sql(sql), "") << sql; }

    // A blob whose one reference is handed to a row the test writes.
    contracts::Fingerprint blob_for_row(std::string_view bytes) {
        auto address = put(bytes);
        hold(address, -1);
        return address;
    }

    // A server event as a synchronisation leaves it: server id and revision, its text referenced.
    contracts::Fingerprint add_server_event(std::int64_t id, std::int64_t calendar, std::string_view uid,
                                            std::string_view remote_id = "ev",
                                            std::string_view remote_rev = "r1") {
        const auto blob =
            blob_for_row("BEGIN:VCALENDAR\r\nUID:" + std::string(uid) + "\r\nEND:VCALENDAR\r\n");
        exec(
            "INSERT INTO events(id,calendar_id,uid,remote_id,remote_rev,ical_blob_hash,start_utc,end_utc) "
            "VALUES(" +
            std::to_string(id) + "," + std::to_string(calendar) + ",'" + std::string(uid) + "'," +
            (remote_id.empty() ? std::string("NULL") : "'" + std::string(remote_id) + "'") + "," +
            (remote_rev.empty() ? std::string("NULL") : "'" + std::string(remote_rev) + "'") + ",x'" +
            blob.hex() + "',0,3600);");
        return blob;
    }

    // "state|attempts|last_error" of a queued row.
    std::string op_row(std::int64_t op) {
        return query("SELECT state,attempts,last_error FROM local_ops WHERE id=" + std::to_string(op));
    }
};

// "ok" or the error's diagnostic.
template <class T>
std::string result_text(const std::expected<T, StoreError>& result) {
    return result ? std::string("ok") : result.error().diagnostic();
}

}  // namespace quorvane::store::testing
