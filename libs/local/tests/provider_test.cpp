#include "quorvane/local/provider.hpp"

#include "local_fixture.hpp"

#include <quorvane/json/json.hpp>
#include <quorvane/store/error.hpp>

#include <gtest/gtest.h>

namespace quorvane::local {
namespace {

using testing::LocalFolders;
using testing::outcome;

TEST_F(LocalFolders, ASecondProviderOnTheStoreServesTheSameAccountAndWritesNothing) {
    const auto accounts = rows("SELECT id,kind,capabilities_json FROM accounts");
    auto again = LocalProvider::create(*store_);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)->account_id(), provider_->account_id());
    EXPECT_EQ(rows("SELECT id,kind,capabilities_json FROM accounts"), accounts);
    EXPECT_EQ(rows("SELECT count(*) FROM folders"), "6");
}

TEST_F(LocalFolders, IsALocalAccountWithMailViewsAndNoConnectionState) {
    EXPECT_EQ(provider_->kind(), contracts::AccountKind::Local);
    EXPECT_EQ(provider_->received_bytes(), std::nullopt);
    EXPECT_EQ(provider_->mail(), static_cast<contracts::MailProvider*>(provider_.get()));
    EXPECT_EQ(provider_->calendar(), static_cast<contracts::CalendarProvider*>(provider_.get()));
    EXPECT_EQ(provider_->contacts(), static_cast<contracts::ContactsProvider*>(provider_.get()));
    EXPECT_EQ(provider_->tasks(), nullptr);
    EXPECT_EQ(provider_->extras(), nullptr);

    const contracts::AccountSettings settings{.kind = contracts::AccountKind::Local,
                                              .email = "",
                                              .display_name = "Local Folders",
                                              .colour = "#185b94",
                                              .sync_window = contracts::SyncWindow::All{},
                                              .endpoints = {}};
    auto connected = run(provider_->connect(settings, contracts::Credentials{}));
    ASSERT_TRUE(connected) << connected.error().message();
    EXPECT_EQ(connected->capabilities, local_capabilities());
    EXPECT_TRUE(connected->identities.empty());
    EXPECT_EQ(run(provider_->capabilities()), local_capabilities());
    auto verified = run(provider_->verify_settings(settings, contracts::Credentials{}));
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(*verified, settings);
    EXPECT_EQ(provider_->received_bytes(), std::nullopt);
}

TEST_F(LocalFolders, CapabilitiesAreThoseOfAStoreOnlyAccount) {
    const auto c = local_capabilities();
    EXPECT_TRUE(c.mail && c.mail_import && c.arbitrary_keywords && c.folder_hierarchy && c.calendar &&
                c.calendar_ical_native && c.contacts);
    EXPECT_FALSE(c.mail_push || c.server_threads || c.server_search || c.multi_folder_message ||
                 c.move_within_account || c.drafts_on_server || c.sent_on_server || c.vacation_response ||
                 c.server_rules || c.shared_mailboxes || c.freebusy || c.scheduling || c.tasks ||
                 c.directory_search || c.oauth);
    EXPECT_EQ(c.keyword_limit, std::nullopt);
    EXPECT_EQ(c.max_message_size, std::nullopt);
    // The account row keeps what it was created with.
    EXPECT_EQ(rows("SELECT capabilities_json FROM accounts WHERE kind='local'"), json::to_text(c));
}

TEST_F(LocalFolders, OperationsWithoutAStoreOnlyMeaningAreRefusedWithTheirLabels) {
    EXPECT_EQ(outcome(run(provider_->subscribe_push({ref("inbox")}))),
              "Not supported: Local changes use store events");
    EXPECT_EQ(outcome(run(provider_->send(
                  contracts::SharedBytes(testing::sample_mime(1)),
                  contracts::SmtpEnvelope{.from = "ann@example.test", .to = {"b@example.test"}}, true))),
              "Not supported: Local Folders has no mail transport");
    EXPECT_EQ(outcome(run(provider_->search(contracts::SearchQuery{.text = "x", .limit = 10}))),
              "Not supported: Use offline store search");
    EXPECT_EQ(outcome(run(provider_->recent_envelopes(ref("inbox"), 10, contracts::SyncWindow::All{}))),
              "Not supported: Recent Inbox preview");
    EXPECT_EQ(outcome(run(provider_->directory_search("ann", 10))), "Not supported: Local directory search");
    EXPECT_EQ(
        outcome(run(provider_->respond(ref("1"), contracts::ParticipationStatus::Accepted, std::nullopt))),
        "Not supported: Local scheduling");
    EXPECT_EQ(outcome(run(provider_->freebusy({"ann@example.test"}, {}))), "Not supported: Local free/busy");
    // Scheduling is refused before the reference is looked at, also one of another account.
    EXPECT_EQ(
        outcome(run(provider_->upsert_event(foreign("calendar"), "BEGIN:VCALENDAR", std::nullopt, true))),
        "Not supported: Local scheduling");
    EXPECT_EQ(outcome(run(provider_->delete_event(foreign("1"), true))), "Not supported: Local scheduling");
}

TEST(LocalError, StoreFailuresBecomeProviderFailuresWithoutTheStoresOwnText) {
    using E = store::StoreError;
    const struct {
        const char* name;
        E store;
        const char* provider;
    } cases[] = {
        {"not found", E::not_found(), "Item not found"},
        {"forbidden", E(E::Forbidden{}), "Permission denied"},
        {"unsupported", E(E::Unsupported{"Remote moves require durable synchronization"}),
         "Not supported: Remote moves require durable synchronization"},
        {"conflict", E::conflict("Folder already exists"), "Item changed or conflicts with existing data"},
        {"invalid", E::invalid("Select between 1 and 256 messages"),
         "Invalid data or provider response: Select between 1 and 256 messages"},
        {"busy", E(E::Busy{}), "Invalid data or provider response: Local storage operation failed"},
        {"json", E(E::Json{"expected a string at line 1"}),
         "Invalid data or provider response: Local storage operation failed"},
        {"io", E::io(std::make_error_code(std::errc::io_error), "/home/ann/profile/blobs/ab"),
         "Invalid data or provider response: Local storage operation failed"},
        {"cache limit", E(E::CacheLimit{1024}),
         "Invalid data or provider response: Local storage operation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error(c.store).message(), c.provider);
    }
}

}  // namespace
}  // namespace quorvane::local
