// The calendar phase against real CalDAV servers on loopback (Radicale, Xandikos, Cyrus) through the
// CalDAV provider: what another client changes on the server arrives in the store, and a calendar's
// token advances only with the store commit that holds its changes. Each test makes a calendar of its
// own; other calendars of the shared home may fail on their own, which the run reports under their names.

#include <quorvane/dav/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/store/accounts.hpp>
#include <quorvane/store/calendars.hpp>
#include <quorvane/store/collections.hpp>
#include <quorvane/sync/calendar.hpp>
#include <quorvane/testing/caldav_peer.hpp>
#include <quorvane/testing/temp_dir.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace quorvane::sync::calendar {
namespace {

using contracts::ProviderError;

std::string event(const std::string& uid, const std::string& summary) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quorvane//sync peer "
        "test//EN\r\nBEGIN:VEVENT\r\nUID:{}\r\n"
        "DTSTAMP:20260101T000000Z\r\nDTSTART:20260301T090000Z\r\nDTEND:20260301T100000Z\r\nSUMMARY:{}\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n",
        uid, summary);
}

class CalendarSyncPeer : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        auto peer = testing::CalDavPeer::load(GetParam());
        ASSERT_TRUE(peer) << "peer " << GetParam() << " is not running; run through ctest";
        requests_.emplace(*peer, runtime_);
        auto store = store::Store::open(dir_.path() / "profile");
        ASSERT_TRUE(store) << store.error().diagnostic();
        store_.emplace(std::move(*store));
        contracts::AccountSettings settings{.kind = contracts::AccountKind::CalDav,
                                            .email = peer->user + "@example.test",
                                            .display_name = "CalDAV",
                                            .colour = "#2f6db5",
                                            .sync_window = contracts::SyncWindow::All{}};
        settings.endpoints.emplace("caldav_url", peer->origin + peer->home);
        auto account = store::accounts::insert_account(*store_, settings, std::nullopt);
        ASSERT_TRUE(account) << account.error().diagnostic();
        account_ = account->id;
        provider_ =
            dav::DavProvider::create(*account_, runtime_.executor(),
                                     tls::Reach{.trust_anchors = tls::TrustAnchors::only(peer->ca_pem)});
        const contracts::Credentials credentials(contracts::Credentials::Password{
            contracts::SecretString(peer->user), contracts::SecretString(peer->password)});
        auto connected = runtime_.block_on(provider_->connect(settings, credentials));
        ASSERT_TRUE(connected) << connected.error().message();
    }

    // The run's result, with failures of other tests' calendars in the shared home left aside.
    void refresh(const std::string& own_name) {
        const SyncContext context{.store = *store_, .provider = provider_, .account = *account_};
        const auto run = runtime_.block_on(refresh_calendars(context));
        if (run) return;
        const auto* labelled = run.error().get_if<SyncError::Labelled>();
        ASSERT_TRUE(labelled) << run.error().message();
        EXPECT_NE(labelled->label, own_name) << run.error().message();
    }

    std::optional<contracts::Calendar> stored(const std::string& path) {
        auto calendars = store::calendars::calendars(*store_, *account_);
        EXPECT_TRUE(calendars) << calendars.error().diagnostic();
        for (auto& calendar : calendars.value_or(std::vector<contracts::Calendar>{}))
            if (calendar.remote.remote_id == requests_->peer().origin + path) return calendar;
        return std::nullopt;
    }

    std::vector<std::string> titles(const std::string& path) {
        const auto calendar = stored(path);
        if (!calendar) return {};
        const contracts::DateRange all{.start = *text::Instant::from_unix(0),
                                       .end = *text::Instant::from_unix(4'000'000'000)};
        auto events = store::collections::events(*store_, calendar->id, all, 0, 500);
        EXPECT_TRUE(events) << events.error().diagnostic();
        std::vector<std::string> out;
        for (const auto& e : events.value_or(std::vector<contracts::Event>{}))
            out.push_back(e.title);
        std::ranges::sort(out);
        return out;
    }

    // A local calendar change waiting for replay, written as the queue writes one, and its settling.
    void execute(const std::string& sql) {
        auto connection = store_->write_connection();
        ASSERT_TRUE(connection) << connection.error().diagnostic();
        auto ran = (*connection)->execute_batch(sql);
        ASSERT_TRUE(ran) << ran.error().message;
    }

    std::string unique(const std::string& label) {
        static std::atomic<int> counter{0};
        return fmt::format("{}-{}-{}", label, ::getpid(), counter++);
    }

    rt::Runtime runtime_{2, 2};
    quorvane::testing::TempDir dir_;
    std::optional<testing::CalDavRequests> requests_;
    std::optional<store::Store> store_;
    std::optional<contracts::LocalId> account_;
    std::shared_ptr<dav::DavProvider> provider_;
};

TEST_P(CalendarSyncPeer, ServerChangesArriveAndTheTokenAdvancesWithTheirCommit) {
    const auto name = unique("account-sync");
    const auto path = requests_->make_calendar(name);
    requests_->put(path + "a.ics", event(unique("a"), "Planning"));
    refresh(name);
    ASSERT_TRUE(stored(path));
    EXPECT_EQ(titles(path), std::vector<std::string>{"Planning"});
    const auto first = stored(path)->sync_token;
    ASSERT_TRUE(first);

    // Another client adds one event and deletes the other.
    requests_->put(path + "b.ics", event(unique("b"), "Review"));
    const auto deleted = requests_->raw("DELETE", path + "a.ics");
    EXPECT_TRUE(deleted.status == 200 || deleted.status == 204) << deleted.status;
    refresh(name);
    EXPECT_EQ(titles(path), std::vector<std::string>{"Review"});
    const auto second = stored(path)->sync_token;
    EXPECT_NE(second, first);

    // A run whose commit is refused changes neither the events nor the token.
    requests_->put(path + "c.ics", event(unique("c"), "Retro"));
    execute(
        fmt::format("INSERT INTO local_ops (id, account_id, kind, payload_json, state, created_at) "
                    "VALUES (1, {}, '\"UpsertEvent\"', '{{}}', 'pending', 0)",
                    account_->value()));
    const SyncContext context{.store = *store_, .provider = provider_, .account = *account_};
    const auto refused = runtime_.block_on(refresh_calendars(context));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Local synchronization conflict: Pending calendar changes must finish before inbound "
              "synchronization. Try again.");
    EXPECT_EQ(titles(path), std::vector<std::string>{"Review"});
    EXPECT_EQ(stored(path)->sync_token, second);
    execute("UPDATE local_ops SET state='done' WHERE id=1");
    refresh(name);
    EXPECT_EQ(titles(path), (std::vector<std::string>{"Retro", "Review"}));
    EXPECT_NE(stored(path)->sync_token, second);
}

INSTANTIATE_TEST_SUITE_P(Peers, CalendarSyncPeer, ::testing::Values("radicale", "xandikos", "cyrus"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorvane::sync::calendar
