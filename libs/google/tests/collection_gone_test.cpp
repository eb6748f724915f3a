// A label, calendar or task list deleted on the scripted Google services while a run reads it: the
// reads a migration (or a header pass) makes of it answer NotFound, however the service words its
// refusal.
#include "calendar_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorvane::google {
namespace {

using contracts::ProviderError;
using quorvane::testing::GmailScript;

class GoogleCollectionGoneTest : public testing::GoogleCalendarTest {};

TEST_F(GoogleCollectionGoneTest, ScriptedLabelCalendarOrListDeletedWhileReadAnswersNotFound) {
    using Outcome = std::expected<void, ProviderError>;
    const auto done = [](const auto& answer) -> Outcome {
        if (!answer) return std::unexpected(answer.error());
        return {};
    };
    // Each case makes its collection, reads what a run reads before the deletion, deletes it on the
    // server, and reads on.
    const struct {
        const char* name;
        std::function<std::string(GmailScript&)> make;
        std::function<std::optional<std::string>(const std::string&)> before;
        std::function<void(GmailScript&, const std::string&)> remove;
        std::function<Outcome(const std::string&, std::optional<std::string>)> read;
    } cases[] = {
        {"label, first page",
         [](GmailScript& s) {
             const std::string label = s.add_user_label("Trips");
             s.add_message("Subject: one\r\n\r\nx\r\n", {label}, 1700000000000);
             return label;
         },
         [](const std::string&) { return std::optional<std::string>(); },
         [](GmailScript& s, const std::string& id) { s.remove_label(id); },
         [&](const std::string& id, std::optional<std::string> cursor) {
             return done(run(provider_->migration_page(ref(id), std::move(cursor))));
         }},
        {"label, later page",
         [](GmailScript& s) {
             const std::string label = s.add_user_label("Receipts");
             for (int i = 0; i < 201; ++i)
                 s.add_message("Subject: " + std::to_string(i) + "\r\n\r\nx\r\n", {label}, 1700000000000 + i);
             return label;
         },
         [&](const std::string& id) {
             auto first = run(provider_->migration_page(ref(id), std::nullopt));
             EXPECT_TRUE(first && first->next);
             return first ? first->next : std::nullopt;
         },
         [](GmailScript& s, const std::string& id) { s.remove_label(id); },
         [&](const std::string& id, std::optional<std::string> cursor) {
             return done(run(provider_->migration_page(ref(id), std::move(cursor))));
         }},
        {"label, header pass", [](GmailScript& s) { return s.add_user_label("Invoices"); },
         [](const std::string&) { return std::optional<std::string>(); },
         [](GmailScript& s, const std::string& id) { s.remove_label(id); },
         [&](const std::string& id, std::optional<std::string>) {
             return done(run(provider_->sync_folder(ref(id), std::nullopt, contracts::SyncWindow::All{})));
         }},
        {"calendar",
         [](GmailScript& s) {
             s.calendar.add_calendar("trips@group.calendar.google.com", "Trips", "owner");
             return std::string("trips@group.calendar.google.com");
         },
         [](const std::string&) { return std::optional<std::string>(); },
         [](GmailScript& s, const std::string& id) { s.calendar.remove_calendar(id); },
         [&](const std::string& id, std::optional<std::string>) {
             return done(run(sync(calendar_ref(id), {})));
         }},
        {"task list", [](GmailScript& s) { return s.tasks.add_list("Errands"); },
         [](const std::string&) { return std::optional<std::string>(); },
         [](GmailScript& s, const std::string& id) { s.tasks.remove_list(id); },
         [&](const std::string& id, std::optional<std::string>) {
             return done(run(provider_->sync_tasks(calendar_ref(id), std::nullopt)));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id;
        server_->script([&](GmailScript& s) { id = c.make(s); });
        auto cursor = c.before(id);
        server_->script([&](GmailScript& s) { c.remove(s, id); });
        auto answer = c.read(id, std::move(cursor));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), ProviderError::not_found()) << answer.error().message();
    }
}

}  // namespace
}  // namespace quorvane::google
