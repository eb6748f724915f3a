// The CalDAV provider against real servers on loopback, each reached over https: Radicale and
// Xandikos through the TLS front of their peer scripts, Cyrus through its own front. Every test
// makes its own calendars (MKCALENDAR) so that tests never see each other's events; changes "by
// someone else" between synchronisations are made with plain requests beside the provider.

#include <quorvane/dav/provider.hpp>
#include <quorvane/webdav/origin.hpp>

#include <quorvane/http/client.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/caldav_peer.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/radicale_storage.hpp>
#include <quorvane/text/base64.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

namespace quorvane::dav {
namespace {

using contracts::AccountKind;
using contracts::AccountSettings;
using contracts::AuthKind;
using contracts::Credentials;
using contracts::LocalId;
using contracts::ProviderError;
using contracts::RemoteRef;

const LocalId account = *LocalId::from_row_id(3);

using Peer = testing::CalDavPeer;

std::string event_text(const std::string& uid, const std::string& summary, const std::string& extra = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvane tests//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240301T090000Z\r\nDTEND:20240301T100000Z\r\nSUMMARY:" +
           summary + "\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

class CalendarPeer : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        auto peer = Peer::load(GetParam());
        ASSERT_TRUE(peer.has_value()) << "peer " << GetParam() << " is not running; run through ctest";
        peer_ = std::move(*peer);
        provider_ = DavProvider::create(account, runtime_.executor(), options());
    }

    tls::Reach options() const { return tls::Reach{.trust_anchors = tls::TrustAnchors::only(peer_.ca_pem)}; }

    AccountSettings settings(const std::string& caldav_url) const {
        AccountSettings s{.kind = AccountKind::CalDav, .sync_window = contracts::SyncWindow::All{}};
        s.endpoints.emplace("caldav_url", caldav_url);
        return s;
    }

    Credentials credentials(std::string password = {}) const {
        return Credentials(
            Credentials::Password{contracts::SecretString(peer_.user),
                                  contracts::SecretString(password.empty() ? peer_.password : password)});
    }

    std::expected<contracts::ConnectInfo, ProviderError> connect(const std::string& caldav_url) {
        return runtime_.block_on(provider_->connect(settings(caldav_url), credentials()));
    }

    // A plain request beside the provider, as another client of the same account would send it.
    http::Response raw(std::string method, const std::string& path, std::string body = {},
                       std::vector<http::Header> headers = {}) {
        return requests().raw(std::move(method), path, std::move(body), std::move(headers));
    }
    std::string make_calendar(const std::string& label,
                              const std::vector<std::string>& components = {"VEVENT"}) {
        return requests().make_calendar(label, components);
    }
    void put_raw(const std::string& path, const std::string& text) { requests().put(path, text); }
    testing::CalDavRequests requests() { return testing::CalDavRequests(peer_, runtime_); }

    RemoteRef calendar_ref(const std::string& path) const {
        return RemoteRef{account, peer_.origin + path, std::nullopt};
    }

    std::expected<contracts::CalendarChanges, ProviderError> sync(const std::string& path,
                                                                  std::optional<std::string> checkpoint) {
        return runtime_.block_on(provider_->sync_calendar(calendar_ref(path), std::move(checkpoint), {}));
    }

    rt::Runtime runtime_{2, 1};
    Peer peer_;
    std::shared_ptr<DavProvider> provider_;
};

std::vector<std::string> uids(const std::vector<contracts::RemoteEvent>& events) {
    std::vector<std::string> found;
    for (const auto& e : events)
        found.push_back(e.uid);
    std::sort(found.begin(), found.end());
    return found;
}

TEST_P(CalendarPeer, DiscoversFromTheFullHomeUrlAndFromTheBareHost) {
    const std::string calendar = make_calendar("discover");
    for (const std::string& start : {peer_.origin + peer_.home, peer_.origin + "/"}) {
        SCOPED_TRACE(start);
        auto connected = connect(start);
        ASSERT_TRUE(connected.has_value()) << connected.error().message();
        auto listed = runtime_.block_on(provider_->list_calendars());
        ASSERT_TRUE(listed.has_value()) << listed.error().message();
        auto found = std::find_if(listed->begin(), listed->end(), [&](const auto& c) {
            return c.remote.remote_id == peer_.origin + calendar;
        });
        ASSERT_NE(found, listed->end());
        EXPECT_EQ(found->name, "discover");
        EXPECT_TRUE(found->writable);
        EXPECT_TRUE(listed->front().is_default);
        EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end(), [](const auto& a, const auto& b) {
            return a.remote.remote_id < b.remote.remote_id;
        }));
    }
}

TEST_P(CalendarPeer, WellKnownRedirectStaysOnTheOrigin) {
    auto connected = connect(peer_.origin + "/.well-known/caldav");
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
    auto listed = runtime_.block_on(provider_->list_calendars());
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    EXPECT_FALSE(listed->empty());
}

TEST_P(CalendarPeer, CalendarsWithoutEventsAreNotListed) {
    const std::string tasks = make_calendar("tasks", {"VTODO"});
    const std::string events = make_calendar("events", {"VEVENT", "VTODO"});
    ASSERT_TRUE(connect(peer_.origin + peer_.home).has_value());
    auto listed = runtime_.block_on(provider_->list_calendars());
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    auto has = [&](const std::string& path) {
        return std::any_of(listed->begin(), listed->end(),
                           [&](const auto& c) { return c.remote.remote_id == peer_.origin + path; });
    };
    // Xandikos does not keep the component set given at MKCALENDAR: it announces every component for
    // every calendar, so its task calendar looks like one for events too.
    EXPECT_EQ(has(tasks), peer_.name == "xandikos");
    EXPECT_TRUE(has(events));
}

TEST_P(CalendarPeer, WrongPasswordIsSignInRequired) {
    if (!peer_.checks_passwords) GTEST_SKIP() << peer_.name << " leaves authentication to a proxy";
    auto refused =
        runtime_.block_on(provider_->connect(settings(peer_.origin + peer_.home), credentials("wrong")));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProviderError::auth(AuthKind::SignInRequired));
    EXPECT_EQ(refused.error().message(), ProviderError::auth(AuthKind::SignInRequired).message());
}

TEST_P(CalendarPeer, SynchronisesCreatesChangesAndDeletesBetweenPasses) {
    const std::string calendar = make_calendar("sync");
    put_raw(calendar + "a.ics", event_text("uid-a", "A"));
    put_raw(calendar + "b.ics", event_text("uid-b", "B"));
    put_raw(calendar + "c.ics", event_text("uid-c", "C"));
    ASSERT_TRUE(connect(peer_.origin + peer_.home).has_value());

    auto first = sync(calendar, std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(uids(first->created), (std::vector<std::string>{"uid-a", "uid-b", "uid-c"}));
    EXPECT_TRUE(first->updated.empty());
    EXPECT_TRUE(first->removed.empty());
    for (const auto& event : first->created) {
        EXPECT_TRUE(webdav::is_strong_etag(*event.remote.remote_rev)) << *event.remote.remote_rev;
        EXPECT_NE(event.ical.find("UID:" + event.uid), std::string::npos);
    }

    put_raw(calendar + "b.ics", event_text("uid-b", "B changed"));
    EXPECT_EQ(raw("DELETE", calendar + "c.ics").status / 100, 2);
    put_raw(calendar + "d.ics", event_text("uid-d", "D"));

    auto second = sync(calendar, first->checkpoint);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(uids(second->created), std::vector<std::string>{"uid-d"});
    EXPECT_EQ(uids(second->updated), std::vector<std::string>{"uid-b"});
    ASSERT_EQ(second->updated.size(), 1u);
    EXPECT_NE(second->updated[0].ical.find("B changed"), std::string::npos);
    EXPECT_EQ(second->removed, std::vector<std::string>{peer_.origin + calendar + "c.ics"});

    auto third = sync(calendar, second->checkpoint);
    ASSERT_TRUE(third.has_value()) << third.error().message();
    EXPECT_TRUE(third->created.empty() && third->updated.empty() && third->removed.empty());
    EXPECT_EQ(third->checkpoint, second->checkpoint);
}

// Another client deletes a calendar between its listing and its reading: the reading of the calendar,
// and of an event it held, answer NotFound.
TEST_P(CalendarPeer, CalendarDeletedBetweenListingAndReadingIsNotFound) {
    const std::string calendar = make_calendar("deleted");
    put_raw(calendar + "a.ics", event_text("uid-deleted", "A"));
    ASSERT_TRUE(connect(peer_.origin + peer_.home).has_value());
    auto listed = runtime_.block_on(provider_->list_calendars());
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    ASSERT_TRUE(std::any_of(listed->begin(), listed->end(),
                            [&](const auto& c) { return c.remote.remote_id == peer_.origin + calendar; }));

    EXPECT_EQ(raw("DELETE", calendar).status / 100, 2);
    auto synced = sync(calendar, std::nullopt);
    ASSERT_FALSE(synced.has_value()) << synced->created.size() << " events read";
    EXPECT_EQ(synced.error(), ProviderError::not_found()) << synced.error().message();
    auto event = runtime_.block_on(provider_->export_ical(calendar_ref(calendar + "a.ics")));
    ASSERT_FALSE(event.has_value());
    EXPECT_EQ(event.error(), ProviderError::not_found()) << event.error().message();
}

TEST_P(CalendarPeer, EventThatDoesNotParseFailsTheListingAndOthersStayReadable) {
    const std::string calendar = make_calendar("broken");
    put_raw(calendar + "good.ics", event_text("uid-good", "Good"));
    // Events our reader refuses; servers differ in which of them they accept (Cyrus refuses an end
    // before the start but stores an event without a start), so the first one stored is used.
    std::string no_start = event_text("uid-bad", "Bad");
    no_start.erase(no_start.find("DTSTART:"),
                   std::string("DTSTART:20240301T090000Z\r\nDTEND:20240301T100000Z\r\n").size());
    std::string ends_before_start = event_text("uid-bad", "Bad");
    ends_before_start.replace(ends_before_start.find("DTEND:20240301T100000Z"), 22, "DTEND:20240301T080000Z");
    const std::string broken[] = {no_start, ends_before_start};
    bool stored = false;
    for (const auto& text : broken) {
        const auto put =
            raw("PUT", calendar + "bad.ics", text, {{"Content-Type", "text/calendar; charset=utf-8"}});
        if (put.status / 100 == 2) {
            stored = true;
            break;
        }
    }
    ASSERT_TRUE(stored) << peer_.name << " stored none of the broken events";
    ASSERT_TRUE(connect(peer_.origin + peer_.home).has_value());
    auto synced = sync(calendar, std::nullopt);
    ASSERT_FALSE(synced.has_value());
    EXPECT_EQ(synced.error(), ProviderError::invalid("Invalid calendar resource"));

    auto good = runtime_.block_on(
        provider_->fetch_event_ical(RemoteRef{account, peer_.origin + calendar + "good.ics", std::nullopt}));
    ASSERT_TRUE(good.has_value()) << good.error().message();
    EXPECT_NE(good->find("UID:uid-good"), std::string::npos);

    // Once the broken event is gone the calendar reads again.
    EXPECT_EQ(raw("DELETE", calendar + "bad.ics").status / 100, 2);
    auto again = sync(calendar, std::nullopt);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(uids(again->created), std::vector<std::string>{"uid-good"});
}

TEST_P(CalendarPeer, WritesAreConditionalIdempotentAndVerified) {
    const std::string calendar = make_calendar("writes");
    ASSERT_TRUE(connect(peer_.origin + peer_.home).has_value());
    const auto cal = calendar_ref(calendar);
    const std::string text = event_text("uid-w@example.com", "Written");

    auto imported = runtime_.block_on(provider_->import_ical(cal, text, "uid-w@example.com"));
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    EXPECT_EQ(imported->kind, contracts::ImportKind::Imported);
    const std::string name = contracts::Fingerprint::sha256("uid-w@example.com").hex() + ".ics";
    EXPECT_EQ(imported->target.remote_id, peer_.origin + calendar + name);

    auto again = runtime_.block_on(provider_->import_ical(cal, text, "uid-w@example.com"));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->kind, contracts::ImportKind::AlreadyPresent);
    EXPECT_EQ(again->target, imported->target);

    auto other = runtime_.block_on(
        provider_->import_ical(cal, event_text("uid-w@example.com", "Other"), "uid-w@example.com"));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), ProviderError::conflict());

    auto replaced = runtime_.block_on(
        provider_->upsert_event(cal, event_text("uid-w@example.com", "Replaced"), imported->target, false));
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
    EXPECT_NE(replaced->remote_rev, imported->target.remote_rev);

    auto stale_read = runtime_.block_on(provider_->fetch_event_ical(imported->target));
    ASSERT_FALSE(stale_read.has_value());
    EXPECT_EQ(stale_read.error(), ProviderError::conflict());
    auto stale_write = runtime_.block_on(
        provider_->upsert_event(cal, event_text("uid-w@example.com", "Lost"), imported->target, false));
    ASSERT_FALSE(stale_write.has_value());
    EXPECT_EQ(stale_write.error(), ProviderError::conflict());
    auto stale_delete = runtime_.block_on(provider_->delete_event(imported->target, false));
    ASSERT_FALSE(stale_delete.has_value());
    EXPECT_EQ(stale_delete.error(), ProviderError::conflict());

    auto current = runtime_.block_on(provider_->export_ical(*replaced));
    ASSERT_TRUE(current.has_value()) << current.error().message();
    EXPECT_NE(current->find("Replaced"), std::string::npos);

    ASSERT_TRUE(runtime_.block_on(provider_->delete_event(*replaced, false)).has_value());
    auto gone = runtime_.block_on(provider_->delete_event(*replaced, false));
    EXPECT_TRUE(gone.has_value()) << gone.error().message();  // already gone counts as done
    auto missing =
        runtime_.block_on(provider_->fetch_event_ical(RemoteRef{account, replaced->remote_id, std::nullopt}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ProviderError::not_found());
}

TEST_P(CalendarPeer, LargeCalendarIsReadWhole) {
    const std::string calendar = make_calendar("large");
    constexpr int count = 300;
    for (int i = 0; i < count; ++i)
        put_raw(calendar + "e" + std::to_string(i) + ".ics",
                event_text("large-" + std::to_string(i), "Event " + std::to_string(i)));
    ASSERT_TRUE(connect(peer_.origin + peer_.home).has_value());
    auto synced = sync(calendar, std::nullopt);
    ASSERT_TRUE(synced.has_value()) << synced.error().message();
    EXPECT_EQ(synced->created.size(), static_cast<std::size_t>(count));
    auto unchanged = sync(calendar, synced->checkpoint);
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error().message();
    EXPECT_TRUE(unchanged->created.empty() && unchanged->updated.empty() && unchanged->removed.empty());
}

// A calendar the user may read but not change: listed as not writable, read like any other, and
// every write refused by the provider itself, before the server would refuse it too. Radicale's
// rights make one from a folder written into its storage; on Cyrus the owner takes away their own
// write rights with an ACL request. Xandikos has no access control.
TEST_P(CalendarPeer, ReadOnlyCalendarIsReadAndNeverWritten) {
    std::string calendar;
    if (peer_.name == "radicale") {
        ASSERT_FALSE(peer_.storage.empty()) << "peer.env of radicale names no storage";
        static std::atomic<int> counter{0};
        const std::string name = "readonly-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        calendar = peer_.home + name + "/";
        ASSERT_EQ(
            testing::write_radicale_collection(peer_.storage, peer_.user + "/" + name,
                                               "{\"tag\": \"VCALENDAR\", \"D:displayname\": \"readonly\", "
                                               "\"C:supported-calendar-component-set\": \"VEVENT\"}",
                                               {{"given.ics", event_text("uid-given", "Given")}}),
            "");
    } else if (peer_.name == "cyrus") {
        calendar = make_calendar("readonly");
        put_raw(calendar + "given.ics", event_text("uid-given", "Given"));
        auto acl =
            raw("ACL", calendar,
                "<d:acl xmlns:d=\"DAV:\"><d:ace><d:principal><d:self/></d:principal><d:grant><d:privilege>"
                "<d:read/></d:privilege></d:grant></d:ace></d:acl>",
                {{"Content-Type", "application/xml; charset=utf-8"}});
        ASSERT_EQ(acl.status, 200) << acl.body;
    } else {
        GTEST_SKIP() << peer_.name << " has no access control";
    }
    ASSERT_TRUE(connect(peer_.origin + peer_.home).has_value());

    auto listed = runtime_.block_on(provider_->list_calendars());
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    auto found = std::find_if(listed->begin(), listed->end(),
                              [&](const auto& c) { return c.remote.remote_id == peer_.origin + calendar; });
    ASSERT_NE(found, listed->end());
    EXPECT_EQ(found->name, "readonly");
    EXPECT_FALSE(found->writable);

    auto synced = sync(calendar, std::nullopt);
    ASSERT_TRUE(synced.has_value()) << synced.error().message();
    ASSERT_EQ(uids(synced->created), std::vector<std::string>{"uid-given"});
    const RemoteRef given = synced->created.front().remote;
    auto read = runtime_.block_on(provider_->fetch_event_ical(given));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, synced->created.front().ical);

    const auto denied = ProviderError::auth(AuthKind::PermissionDenied);
    const std::string text = event_text("uid-new", "New");
    auto imported = runtime_.block_on(provider_->import_ical(calendar_ref(calendar), text, "uid-new"));
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error(), denied);
    auto created =
        runtime_.block_on(provider_->upsert_event(calendar_ref(calendar), text, std::nullopt, false));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), denied);
    auto replaced = runtime_.block_on(
        provider_->upsert_event(calendar_ref(calendar), event_text("uid-given", "Changed"), given, false));
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error(), denied);
    auto deleted = runtime_.block_on(provider_->delete_event(given, false));
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), denied);

    // The server would have refused as well, and the calendar is as it was.
    EXPECT_EQ(
        raw("PUT", calendar + "other.ics", text, {{"Content-Type", "text/calendar; charset=utf-8"}}).status,
        403);
    auto again = sync(calendar, synced->checkpoint);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(again->created.empty() && again->updated.empty() && again->removed.empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, CalendarPeer, ::testing::Values("radicale", "xandikos", "cyrus"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorvane::dav
