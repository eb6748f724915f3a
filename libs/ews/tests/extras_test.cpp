// Automatic replies and the refused extras against the scripted EWS server.
#include <quorvane/ews/extras.hpp>
#include <quorvane/ews/provider.hpp>

#include "ews_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvane::ews {
namespace {

using contracts::AutoReply;
using contracts::ProviderError;

text::Instant utc(std::string_view rfc3339) {
    return *text::parse_rfc3339(rfc3339);
}

// A GetUserOofSettings answer with the given OofSettings children, as Exchange writes it.
testing::FakeReply oof_answer(std::string_view settings, std::string_view code = "NoError") {
    return testing::FakeReply{.body = testing::ews_envelope(
                                  "<GetUserOofSettingsResponse "
                                  "xmlns=\"http://schemas.microsoft.com/exchange/services/2006/messages\">"
                                  "<ResponseMessage ResponseClass=\"Success\"><ResponseCode>" +
                                  std::string(code) +
                                  "</ResponseCode></ResponseMessage><OofSettings "
                                  "xmlns=\"http://schemas.microsoft.com/exchange/services/2006/types\">" +
                                  std::string(settings) + "</OofSettings></GetUserOofSettingsResponse>")};
}

class EwsOutOfOfficeTest : public EwsServerTest {
  protected:
    testing::EwsOof oof() {
        testing::EwsOof out;
        server_->script([&](testing::EwsScript& s) { out = s.oof; });
        return out;
    }
    std::size_t settings_requests() const { return signed_bodies("SetUserOofSettingsRequest").size(); }
};

TEST_F(EwsOutOfOfficeTest, ReadsStateTimesAndTheInternalReply) {
    const std::string duration =
        "<Duration><StartTime>2024-07-01T10:00:00+02:00</StartTime><EndTime>2024-07-08T10:00:00Z</EndTime>"
        "</Duration>";
    const std::string replies =
        "<InternalReply><Message>Away &amp; back</Message></InternalReply>"
        "<ExternalReply><Message>External text</Message></ExternalReply>";
    const struct {
        std::string settings;
        bool enabled;
        std::optional<text::Instant> start;
        std::optional<text::Instant> end;
        std::string message;
    } cases[] = {
        {"<OofState>Scheduled</OofState>" + duration + replies, true, utc("2024-07-01T08:00:00Z"),
         utc("2024-07-08T10:00:00Z"), "Away & back"},
        {"<OofState>Enabled</OofState>" + duration + replies, true, std::nullopt, std::nullopt,
         "Away & back"},
        {"<OofState>Disabled</OofState>" + duration + replies, false, std::nullopt, std::nullopt,
         "Away & back"},
        {replies, true, std::nullopt, std::nullopt, "Away & back"},
        {"<OofState>Scheduled</OofState><ExternalReply><Message>External text</Message></ExternalReply>",
         true, std::nullopt, std::nullopt, ""},
        {"<OofState>Scheduled</OofState><Duration><StartTime>2024-07-01T10:00:00</StartTime><EndTime>soon"
         "</EndTime></Duration><InternalReply></InternalReply>",
         true, std::nullopt, std::nullopt, ""},
    };
    auto p = connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        server_->queue("GetUserOofSettingsRequest", oof_answer(c.settings));
        auto read = run(p->get_oof());
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(*read, (AutoReply{.subject = std::string(),
                                    .message = c.message,
                                    .html_message = std::nullopt,
                                    .start = c.start,
                                    .end = c.end,
                                    .enabled = c.enabled}));
    }
}

TEST_F(EwsOutOfOfficeTest, AnswersWithoutSettings) {
    auto p = connected();
    server_->queue("GetUserOofSettingsRequest",
                   testing::FakeReply{.body = testing::ews_envelope("<Other xmlns=\"urn:x\"/>")});
    EXPECT_EQ(run(p->get_oof()).error(), ProviderError::invalid("Missing Exchange automatic reply response"));
    server_->queue("GetUserOofSettingsRequest", oof_answer("", "ErrorAccessDenied"));
    EXPECT_EQ(run(p->get_oof()).error(), ProviderError::auth(contracts::AuthKind::PermissionDenied));
    server_->queue("GetUserOofSettingsRequest",
                   testing::FakeReply{.body = testing::ews_envelope(
                                          "<GetUserOofSettingsResponse xmlns=\"http://schemas.microsoft.com/"
                                          "exchange/services/2006/messages\"><ResponseMessage "
                                          "ResponseClass=\"Success\"><ResponseCode>NoError</ResponseCode>"
                                          "</ResponseMessage></GetUserOofSettingsResponse>")});
    EXPECT_EQ(run(p->get_oof()).error(), ProviderError::invalid("EWS response lacks OofSettings"));
}

TEST_F(EwsOutOfOfficeTest, SetsStatePeriodAndBothReplies) {
    const auto start = utc("2024-07-01T08:00:00Z");
    const auto end = utc("2024-07-08T10:00:00.5Z");
    const struct {
        AutoReply settings;
        testing::EwsOof stored;
    } cases[] = {
        {{.message = "Away", .start = start, .end = end, .enabled = true},
         {.state = "Scheduled",
          .start = "2024-07-01T08:00:00+00:00",
          .end = "2024-07-08T10:00:00.500+00:00",
          .internal_reply = "Away",
          .external_reply = "Away"}},
        {{.message = "Away", .enabled = true},
         {.state = "Enabled", .internal_reply = "Away", .external_reply = "Away"}},
        {{.message = "", .start = start, .end = end, .enabled = false},
         {.state = "Disabled", .start = "2024-07-01T08:00:00+00:00", .end = "2024-07-08T10:00:00.500+00:00"}},
        {{.subject = "ignored", .message = "a < b & c", .html_message = "<p>ignored</p>", .enabled = true},
         {.state = "Enabled", .internal_reply = "a < b & c", .external_reply = "a < b & c"}},
    };
    auto p = connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.state);
        ASSERT_TRUE(run(p->set_oof(c.settings)).has_value());
        const auto stored = oof();
        EXPECT_EQ(stored.state, c.stored.state);
        EXPECT_EQ(stored.external_audience, "All");
        EXPECT_EQ(stored.start, c.stored.start);
        EXPECT_EQ(stored.end, c.stored.end);
        EXPECT_EQ(stored.internal_reply, c.stored.internal_reply);
        EXPECT_EQ(stored.external_reply, c.stored.external_reply);
    }
    // Read back as written.
    auto read = run(p->get_oof());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->message, "a < b & c");
}

TEST_F(EwsOutOfOfficeTest, PeriodsWithoutAValidStartAndEndAreNotSent) {
    const auto start = utc("2024-07-01T08:00:00Z");
    const AutoReply cases[] = {
        {.message = "x", .start = start, .enabled = true},
        {.message = "x", .end = start, .enabled = false},
        {.message = "x", .start = start, .end = start, .enabled = true},
        {.message = "x", .start = utc("2024-07-02T00:00:00Z"), .end = start, .enabled = false},
    };
    auto p = connected();
    for (const auto& c : cases) {
        auto set = run(p->set_oof(c));
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(set.error(), ProviderError::invalid("Automatic replies require a valid start and end"));
    }
    EXPECT_EQ(settings_requests(), 0U);
}

TEST_F(EwsOutOfOfficeTest, ReadingIsSentAgainAfterABrokenConnectionSettingIsNot) {
    auto p = connected();
    server_->queue("GetUserOofSettingsRequest", testing::FakeReply{.reset = true});
    auto read = run(p->get_oof());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(server_->count("GetUserOofSettingsRequest"), 2U);

    server_->queue("SetUserOofSettingsRequest", testing::FakeReply{.reset = true});
    auto set = run(p->set_oof(AutoReply{.message = "x", .enabled = true}));
    ASSERT_FALSE(set.has_value());
    EXPECT_TRUE(set.error().is<ProviderError::Network>());
    EXPECT_EQ(server_->count("SetUserOofSettingsRequest"), 1U);
}

TEST_F(EwsOutOfOfficeTest, RulesAndMeetingLinksAreRefusedWithoutAConnection) {
    auto p = provider::EwsProvider::create(account(), reach());
    ASSERT_EQ(p->extras(), static_cast<contracts::ExtrasProvider*>(p.get()));
    const auto rules = ProviderError::unsupported("Exchange rules use a different format than Sieve");
    EXPECT_EQ(run(p->list_server_rules()).error(), rules);
    EXPECT_EQ(run(p->set_server_rules({})).error(), rules);
    EXPECT_EQ(run(p->create_meet_link("Standup", contracts::DateRange{})).error(),
              ProviderError::unsupported("Vantrel Meet is provided by Vantrel Daderized"));
    EXPECT_EQ(run(p->get_oof()).error(), ProviderError::auth(contracts::AuthKind::SignInRequired));
    EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace quorvane::ews
