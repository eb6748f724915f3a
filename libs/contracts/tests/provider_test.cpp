/*
 * Pins down what a provider does when an implementation leaves the interface defaults in place:
 * absent views, settings verified by way of connect, and views that share ownership. Table rows
 * build a fresh fake, run the coroutine to its end with block_on, then compare the answer and what
 * the fake recorded. The recorded vectors are read after block_on has returned, when the calls are
 * complete. SwitchableProvider joins two fakes in one object to test views that point back at the
 * provider.
 */
#include "quorvane/contracts/provider.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/runtime/runtime.hpp"
#include "service_fakes.hpp"

namespace quorvane::contracts {
namespace {

using testing::BareProvider;
using testing::RecordingCalendar;
using testing::RecordingMail;
using testing::ref;

// Callers vary the endpoints alone; kind, address, colour and the 30-day window stay the same in
// the rows.
AccountSettings settings_with(std::map<std::string, std::string> endpoints) {
    return AccountSettings{.kind = AccountKind::Imap,
                           .email = "ann@example.test",
                           .display_name = "Ann",
                           .colour = "#2f6db5",
                           .sync_window = SyncWindow::Days{30},
                           .endpoints = std::move(endpoints)};
}

// BareProvider reports the kind CalDav, yet calendar() is null here: a view comes from overriding
// its accessor, and the kind plays no part. server_host is the one default in this test that must
// be awaited.
TEST(Provider, BaseDefaultsAnswerNothing) {
    rt::Runtime runtime(2, 1);
    const auto provider = std::make_shared<BareProvider>();
    EXPECT_EQ(runtime.block_on(provider->server_host()), std::nullopt);
    EXPECT_EQ(provider->received_bytes(), std::nullopt);
    EXPECT_EQ(provider->mail(), nullptr);
    EXPECT_EQ(provider->calendar(), nullptr);
    EXPECT_EQ(provider->contacts(), nullptr);
    EXPECT_EQ(provider->tasks(), nullptr);
    EXPECT_EQ(provider->extras(), nullptr);
}

// Verification by default is a connect call whose ConnectInfo is dropped: in the second row
// connect reports mail and an identity, and the result is still the two endpoints passed in.
TEST(Provider, DefaultVerifySettingsConnectsAndReturnsTheSettingsUnchanged) {
    const struct {
        const char* name;
        AccountSettings settings;
        std::expected<ConnectInfo, ProviderError> connect_answer;
        std::expected<AccountSettings, ProviderError> want;
    } cases[] = {
        {"empty_endpoints", settings_with({}), ConnectInfo{}, settings_with({})},
        {"endpoints_kept_although_connect_found_more",
         settings_with({{"imap_host", "imap.example.test"}, {"allow_unencrypted", "false"}}),
         ConnectInfo{.capabilities = CapabilitySet{.mail = true},
                     .identities = {Identity{.name = "Ann", .email = "ann@example.test"}}},
         settings_with({{"imap_host", "imap.example.test"}, {"allow_unencrypted", "false"}})},
        {"connect_error_unchanged", settings_with({}),
         std::unexpected(ProviderError::auth(AuthKind::TokenExpired)),
         std::unexpected(ProviderError::auth(AuthKind::TokenExpired))},
        {"throttle_details_unchanged", settings_with({}),
         std::unexpected(ProviderError(ProviderError::Throttled{.server = "imap.example.test",
                                                                .http_status = 429,
                                                                .server_delay = true,
                                                                .retry_after = std::chrono::seconds(7)})),
         std::unexpected(ProviderError(ProviderError::Throttled{.server = "imap.example.test",
                                                                .http_status = 429,
                                                                .server_delay = true,
                                                                .retry_after = std::chrono::seconds(7)}))},
    };
    rt::Runtime runtime(2, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto provider = std::make_shared<BareProvider>();
        provider->connect_answer = c.connect_answer;
        const Credentials credentials = Credentials::Bearer{SecretString(std::string("token"))};
        // A success carries the settings passed in, a failure carries connect's error whole, down
        // to the 7-second retry_after of the throttled row.
        EXPECT_EQ(runtime.block_on(provider->verify_settings(c.settings, credentials)), c.want);
        // A single entry proves that connect ran exactly once with unaltered settings, in the
        // error rows too, so the default does not retry.
        EXPECT_EQ(provider->connected_with, std::vector<AccountSettings>{c.settings});
    }
}

// A provider whose calendar view depends on how it was built, as the Microsoft Graph provider's
// does, while mail is always offered.
class SwitchableProvider : public Provider, public RecordingMail, public RecordingCalendar {
  public:
    explicit SwitchableProvider(bool calendar_on) : calendar_on_(calendar_on) {}

    AccountKind kind() const noexcept override { return AccountKind::MicrosoftGraph; }
    Async<ConnectInfo> connect(AccountSettings, Credentials) override { co_return ConnectInfo{}; }
    asio::awaitable<CapabilitySet> capabilities() override { co_return CapabilitySet{}; }
    MailProvider* mail() noexcept override { return this; }
    // A null pointer stays null when converted to the CalendarProvider base, so the switched-off
    // answer compares equal to nullptr.
    CalendarProvider* calendar() noexcept override { return calendar_on_ ? this : nullptr; }

  private:
    bool calendar_on_;
};

TEST(Provider, ViewsAnswerTheSameObjectOrNothing) {
    const struct {
        const char* name;
        bool calendar_on;
        bool want_calendar;
    } cases[] = {
        {"calendar_switched_off", false, false},
        {"calendar_switched_on", true, true},
    };
    rt::Runtime runtime(2, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per row keeps mail_calls down to the one move made below.
        const auto object = std::make_shared<SwitchableProvider>(c.calendar_on);
        const std::shared_ptr<Provider> provider = object;
        // The mail and calendar bases sit at their own places inside the object, so the cast to
        // the matching base gives the address to compare with.
        EXPECT_EQ(provider->mail(), static_cast<MailProvider*>(object.get()));
        EXPECT_EQ(provider->calendar(),
                  c.want_calendar ? static_cast<CalendarProvider*>(object.get()) : nullptr);
        EXPECT_EQ(provider->contacts(), nullptr);
        EXPECT_EQ(provider->tasks(), nullptr);
        EXPECT_EQ(provider->extras(), nullptr);
        // An operation called through the view runs on the provider object itself.
        const auto moved =
            runtime.block_on(provider->mail()->move_messages_from({ref(3, "m1")}, ref(3, "A"), ref(3, "B")));
        EXPECT_TRUE(moved);
        // The source folder 3:A is missing from the log because the default hands the messages and
        // the target to move_messages and drops the source.
        EXPECT_EQ(object->mail_calls, std::vector<std::string>{"move_messages([3:m1] -> 3:B)"});
    }
}

TEST(Provider, SharedViewKeepsTheProviderAlive) {
    std::shared_ptr<Provider> provider = std::make_shared<SwitchableProvider>(false);
    const std::weak_ptr<Provider> watch = provider;

    // The view has to share ownership of the whole provider, because the MailProvider part lives
    // inside it and cannot be freed by itself.
    std::shared_ptr<MailProvider> mail = share_view(provider, &Provider::mail);
    EXPECT_EQ(mail.get(), provider->mail());
    // A view that is not offered and an empty provider pointer both give a null result instead of
    // an error, so callers must test it before use.
    EXPECT_EQ(share_view(provider, &Provider::calendar), nullptr);
    EXPECT_EQ(share_view(std::shared_ptr<Provider>(), &Provider::mail), nullptr);

    provider.reset();
    // With provider reset, mail is the last owner, and the call below still needs a living object.
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(mail->migration_by_folder());
    mail.reset();
    // Expiry here shows that share_view left no further owner behind.
    EXPECT_TRUE(watch.expired());
}

TEST(CalendarDefaults, RepairImportedIcalAnswersNoneAtOnce) {
    rt::Runtime runtime(2, 1);
    RecordingCalendar calendar;
    const auto repaired = runtime.block_on(calendar.repair_imported_ical(
        ref(3, "e1", "etag1"), "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", ref(3, "cal")));
    // The answer has two layers: the expected reports success, and the optional inside it is
    // empty. The outer one must be checked before it is dereferenced.
    ASSERT_TRUE(repaired);
    EXPECT_EQ(*repaired, std::nullopt);
    EXPECT_EQ(calendar.calendar_calls, std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvane::contracts
