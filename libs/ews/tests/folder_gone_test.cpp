// A folder deleted on the scripted EWS server while a run reads it: each read a migration makes of it
// answers NotFound, as Exchange's codes for a folder or item that is not there say.
#include <quorvane/ews/provider.hpp>

#include "ews_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorvane::ews {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;

class EwsFolderGoneTest : public EwsServerTest {};

TEST_F(EwsFolderGoneTest, ScriptedFolderDeletedWhileReadAnswersNotFound) {
    using Read = std::function<std::expected<void, ProviderError>(provider::EwsProvider&, RemoteRef)>;
    const auto done = [](const auto& answer) -> std::expected<void, ProviderError> {
        if (!answer) return std::unexpected(answer.error());
        return {};
    };
    const struct {
        const char* name;
        const char* folder_class;
        Read read;
    } cases[] = {
        {"mail inventory", "IPF.Note",
         [&](provider::EwsProvider& p, RemoteRef f) { return done(run(p.migration_page(f, std::nullopt))); }},
        {"message export", "IPF.Note",
         [&](provider::EwsProvider& p, RemoteRef f) {
             f.remote_id = "item-of-" + f.remote_id;
             return done(run(p.export_mime(f)));
         }},
        {"calendar", "IPF.Appointment",
         [&](provider::EwsProvider& p, RemoteRef f) {
             return done(run(p.sync_calendar(f, std::nullopt, contracts::DateRange{})));
         }},
        {"contacts", "IPF.Contact",
         [&](provider::EwsProvider& p, RemoteRef f) {
             return done(run(p.sync_addressbook(f, std::nullopt)));
         }},
        {"tasks", "IPF.Task",
         [&](provider::EwsProvider& p, RemoteRef f) { return done(run(p.sync_tasks(f, std::nullopt))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("AAMk-gone-") + c.folder_class;
        server_->script([&](testing::EwsScript& s) {
            s.folders.push_back(testing::EwsFolder{
                .id = id,
                .parent = s.root_id,
                .name = "Gone",
                .folder_class = c.folder_class,
                .items = {testing::EwsItem{.id = "item-of-" + id, .mime = "Subject: x\r\n\r\nx\r\n"}}});
        });
        auto p = connected();
        server_->script(
            [&](testing::EwsScript& s) { std::erase_if(s.folders, [&](auto& f) { return f.id == id; }); });
        auto answer = c.read(*p, RemoteRef{.account_id = account(), .remote_id = id, .remote_rev = {}});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), ProviderError::not_found()) << answer.error().message();
    }
}

}  // namespace
}  // namespace quorvane::ews
