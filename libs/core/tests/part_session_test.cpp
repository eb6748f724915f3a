#include "quorvane/core/part_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "account_manager_fixture.hpp"
#include "quorvane/store/message_rows.hpp"

namespace quorvane::core::attachments {
namespace {

using contracts::AccountKind;
using testing::id;
using testing::ok;
using testing::outcome;

class PartSessions : public testing::AccountManagerFixture {
  protected:
    // A message of `account` in a folder of its own; answers the message id.
    contracts::LocalId message_of(const contracts::Account& account) {
        const auto row = std::to_string(account.id.value());
        exec("INSERT INTO folders(account_id,name,full_path,remote_id) VALUES(" + row + ",'In','In','in-" +
             std::to_string(++messages_) + "')");
        exec("INSERT INTO threads(account_id) VALUES(" + row + ")");
        exec(
            "INSERT INTO "
            "messages(account_id,folder_id,remote_id,thread_id,size,received_at,from_json,to_json,cc_json,"
            "subject,"
            "snippet) VALUES(" +
            row + ",(SELECT max(id) FROM folders),'m" + std::to_string(messages_) +
            "',(SELECT max(id) FROM threads),1,0,'[]','[]','[]','','')");
        auto message = id(std::stoll(value("SELECT max(id) FROM messages")));
        auto listed = store::message_rows::message_row(store_, message);
        EXPECT_TRUE(listed) << listed.error().diagnostic();
        return message;
    }

    // A part file of `size` bytes.
    std::filesystem::path file(const std::string& name, std::size_t size) {
        auto path = dir_.path() / name;
        std::ofstream(path) << std::string(size, 'x');
        return path;
    }

    static PartKey key(contracts::LocalId message, std::string part = "1") {
        return PartKey{message, {}, std::move(part)};
    }

    static std::vector<std::string> parts(const PartSession& session) {
        std::vector<std::string> names;
        for (const auto& [key, path] : session.parts())
            names.push_back(path.filename().string());
        return names;
    }

    int messages_ = 0;
};

TEST_F(PartSessions, PruneRemovesTheAccountsPartsAndThoseOfGoneMessages) {
    const auto ann = add_account(AccountKind::Imap);
    const auto bob = add_account(AccountKind::Pop3);
    PartSession session(dir_.path(), false);
    session.add(key(message_of(ann)), file("ann-1", 10), 10);
    session.add(key(message_of(bob)), file("bob-1", 20), 20);
    session.add(key(id(9999)), file("gone-1", 5), 5);  // its message no longer exists
    session.add(key(message_of(ann), "2"), dir_.path() / "ann-missing-file", 7);  // its file is gone already

    EXPECT_EQ(outcome(session.prune_account(store_, ann.id)), ok);
    EXPECT_EQ(parts(session), std::vector<std::string>{"bob-1"});
    // 42 - 10 - 5, and nothing for the file whose size could not be read.
    EXPECT_EQ(session.bytes(), 27u);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ann-1"));
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "bob-1"));
}

TEST_F(PartSessions, BytesNeverGoBelowZero) {
    const auto ann = add_account(AccountKind::Imap);
    PartSession session(dir_.path(), false);
    session.add(key(message_of(ann)), file("ann-1", 100), 100);
    session.set_bytes(30);
    EXPECT_EQ(outcome(session.prune_account(store_, ann.id)), ok);
    EXPECT_EQ(session.bytes(), 0u);
}

TEST_F(PartSessions, UndeletableFileStopsThePruneAndStaysInTheSession) {
    const auto ann = add_account(AccountKind::Imap);
    PartSession session(dir_.path(), false);
    const auto first = message_of(ann);
    session.add(key(first), file("ann-1", 4), 4);
    // A non-empty folder where the part's file should be cannot be deleted as a file.
    const auto folder = dir_.path() / "ann-2";
    std::filesystem::create_directory(folder);
    std::ofstream(folder / "inside") << "x";
    session.add(key(message_of(ann)), folder, 6);

    EXPECT_EQ(outcome(session.prune_account(store_, ann.id)),
              "Protocol: Could not write the attachment. Check folder access and free disk space.");
    EXPECT_EQ(parts(session), std::vector<std::string>{"ann-2"});
    EXPECT_EQ(session.bytes(), 6u);
}

TEST_F(PartSessions, EmptySlotSucceedsWithoutTheStore) {
    PartSessionSlot slot;
    runtime_.stop();
    // Any store would do: an empty slot never asks it.
    EXPECT_EQ(outcome(prune_account_in_slot(slot, store_, id(1))), ok);
}

}  // namespace
}  // namespace quorvane::core::attachments
