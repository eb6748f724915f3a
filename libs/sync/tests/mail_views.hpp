#pragma once
// What the mail header tests compare: an account's mail as the store holds it and as the server lists
// it to another client, each as "message folder seen flagged" lines, one per message and folder.

#include <quorvane/contracts/mail_provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/store/accounts.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/sync/mail_headers.hpp>
#include <quorvane/testing/sqlite_rows.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace quorvane::sync::mail_views {

// A new profile in `folder` with one account of `settings`; fails the test when either cannot be made.
inline void open_account(const std::filesystem::path& folder, const contracts::AccountSettings& settings,
                         std::optional<store::Store>& store, std::optional<contracts::LocalId>& account) {
    auto opened = store::Store::open(folder / "profile");
    ASSERT_TRUE(opened) << opened.error().diagnostic();
    store.emplace(std::move(*opened));
    auto inserted = store::accounts::insert_account(*store, settings, std::nullopt);
    ASSERT_TRUE(inserted) << inserted.error().diagnostic();
    account = inserted->id;
}

inline std::string store_rows(const store::Store& store, std::string_view sql) {
    auto connection = store.read_connection();
    EXPECT_TRUE(connection);
    return connection ? quorvane::testing::sqlite_rows(**connection, sql) : std::string();
}

// Each stored message in its own folder and in every further real folder it is in.
inline std::set<std::string> stored_mail_view(const store::Store& store) {
    std::set<std::string> view;
    std::istringstream lines(store_rows(
        store,
        "SELECT m.remote_id || ' ' || f.remote_id || ' ' || m.seen || ' ' || m.flagged FROM messages m "
        "JOIN folders f ON f.id=m.folder_id UNION ALL "
        "SELECT m.remote_id || ' ' || f.remote_id || ' ' || m.seen || ' ' || m.flagged FROM message_folders "
        "mf "
        "JOIN messages m ON m.id=mf.message_id JOIN folders f ON f.id=mf.folder_id WHERE f.is_virtual=0"));
    for (std::string line; std::getline(lines, line);)
        view.insert(line);
    return view;
}

// Every folder the server lists, each listed in full.
inline std::set<std::string> server_mail_view(rt::Runtime& runtime, contracts::MailProvider& mail) {
    std::set<std::string> view;
    auto folders = runtime.block_on(mail.list_folders());
    EXPECT_TRUE(folders) << folders.error().message();
    if (!folders) return view;
    for (const auto& folder : *folders) {
        auto listed =
            runtime.block_on(mail.sync_folder(folder.remote, std::nullopt, contracts::SyncWindow::All{}));
        EXPECT_TRUE(listed) << listed.error().message();
        if (!listed) continue;
        for (const auto& e : listed->envelopes)
            view.insert(fmt::format("{} {} {} {}", e.remote.remote_id, folder.remote.remote_id,
                                    e.flags.seen ? 1 : 0, e.flags.flagged ? 1 : 0));
    }
    return view;
}

// One header run of the context's account, its progress dropped.
inline std::expected<std::vector<contracts::RemoteRef>, SyncError> synchronise_headers(rt::Runtime& runtime,
                                                                                       SyncContext context) {
    mail::HeaderReporter ignore = [](const actor::HeaderProgress&) {};
    return runtime.block_on(mail::sync_headers_with_progress(std::move(context), std::move(ignore)));
}

}  // namespace quorvane::sync::mail_views
