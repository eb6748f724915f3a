// A mail folder or calendar deleted on the scripted Graph server while a run reads it: the reads a
// migration makes of it answer NotFound, as Graph's 404 says.
#include "graph_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorvane::graph {
namespace {

using testing::GraphScript;

using GraphCollectionGone = GraphFakeServerTest;

TEST_F(GraphCollectionGone, ScriptedFolderOrCalendarDeletedWhileReadAnswersNotFound) {
    using Outcome = std::expected<void, ProviderError>;
    const auto done = [](const auto& answer) -> Outcome {
        if (!answer) return std::unexpected(answer.error());
        return {};
    };
    const auto june = contracts::DateRange{.start = *text::parse_rfc3339("2024-06-01T00:00:00Z"),
                                           .end = *text::parse_rfc3339("2024-07-01T00:00:00Z")};
    server_->script([](GraphScript& s) {
        for (const std::string id : {"first-page", "later-page", "export"}) {
            s.add_folder(id, id);
            s.add_message(id, id + "-1", "Subject: 1\r\n\r\nx\r\n", GraphScript::message_properties("1"));
            s.add_message(id, id + "-2", "Subject: 2\r\n\r\nx\r\n", GraphScript::message_properties("2"));
        }
        s.calendars.push_back(json::Value(json::Value::Object{{"id", json::Value("trips")},
                                                              {"name", json::Value("Trips")},
                                                              {"isDefaultCalendar", json::Value(false)}}));
        // Pages of one message, so that a folder has a page after its first.
        s.page_size = 1;
    });
    // Each case reads what a run reads before the deletion (a cursor), then reads on.
    const struct {
        const char* name;
        std::function<std::optional<std::string>()> before;
        std::function<void(GraphScript&)> remove;
        std::function<Outcome(std::optional<std::string>)> read;
    } cases[] = {
        {"mail folder, first page", [] { return std::optional<std::string>(); },
         [](GraphScript& s) { s.delete_folder("first-page"); },
         [&](std::optional<std::string> cursor) {
             return done(run(provider_->migration_page(ref("first-page"), std::move(cursor))));
         }},
        {"mail folder, later page",
         [&] {
             auto first = run(provider_->migration_page(ref("later-page"), std::nullopt));
             EXPECT_TRUE(first && first->next);
             return first ? first->next : std::nullopt;
         },
         [](GraphScript& s) { s.delete_folder("later-page"); },
         [&](std::optional<std::string> cursor) {
             return done(run(provider_->migration_page(ref("later-page"), std::move(cursor))));
         }},
        {"message of the folder", [] { return std::optional<std::string>(); },
         [](GraphScript& s) { s.delete_folder("export"); },
         [&](std::optional<std::string>) { return done(run(provider_->export_mime(ref("export-1")))); }},
        {"calendar", [] { return std::optional<std::string>(); },
         [](GraphScript& s) { s.delete_calendar("trips"); },
         [&](std::optional<std::string>) {
             return done(run(desktop_->sync_calendar(ref("trips"), std::nullopt, june)));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cursor = c.before();
        server_->script(c.remove);
        auto answer = c.read(std::move(cursor));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), ProviderError::not_found()) << answer.error().message();
    }
}

}  // namespace
}  // namespace quorvane::graph
