// The provider against the scripted HTTPS server of the test support (a fake written from WebDAV and
// CalDAV, not a real server): connection checks, discovery rules and the refusals that come before
// any request. The real servers are in tests/peer/.

#include <quorvane/dav/provider.hpp>
#include <quorvane/webdav/checkpoint.hpp>

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

namespace quorvane::dav::provider_test {
namespace {

using contracts::AccountKind;
using contracts::AccountSettings;
using contracts::AuthKind;
using contracts::Credentials;
using contracts::LocalId;
using contracts::ProviderError;
using contracts::RemoteRef;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::TestCa;

const LocalId account = *LocalId::from_row_id(7);

std::string multistatus(const std::string& inner) {
    return "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">" + inner +
           "</d:multistatus>";
}

std::string ok_response(const std::string& href, const std::string& props) {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
           "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

FakeReply answer(const std::string& inner) {
    return FakeReply{
        .status = 207, .headers = {{"Content-Type", "application/xml"}}, .body = multistatus(inner)};
}

const std::string calendar_type = "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>";

std::string components(std::initializer_list<const char*> names) {
    std::string set = "<c:supported-calendar-component-set>";
    for (const char* name : names)
        set += std::string("<c:comp name=\"") + name + "\"/>";
    return set + "</c:supported-calendar-component-set>";
}

std::string privileges(std::initializer_list<const char*> names) {
    std::string set = "<d:current-user-privilege-set>";
    for (const char* name : names)
        set += std::string("<d:privilege><d:") + name + "/></d:privilege>";
    return set + "</d:current-user-privilege-set>";
}

class DavProviderFakeServer : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = FakeHttpServer::start_tls(TestCa::instance().issue({"localhost"}, {"127.0.0.1"}));
        provider_ = DavProvider::create(
            account, runtime_.executor(),
            tls::Reach{.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem())});
    }

    std::string url(const std::string& path) const { return server_->base_url() + path; }

    AccountSettings settings(std::string caldav_url) const {
        AccountSettings s{.kind = AccountKind::CalDav, .sync_window = contracts::SyncWindow::All{}};
        s.endpoints.emplace("caldav_url", std::move(caldav_url));
        return s;
    }

    static Credentials password(std::string user = "alice", std::string secret = "pw") {
        return Credentials(
            Credentials::Password{contracts::SecretString(user), contracts::SecretString(secret)});
    }

    std::expected<contracts::ConnectInfo, ProviderError> connect(AccountSettings s, Credentials c) {
        return runtime_.block_on(provider_->connect(std::move(s), std::move(c)));
    }

    // A principal at /p/ whose home /home/ holds the given responses besides itself.
    void serve_home(const std::string& calendars) {
        server_->route("PROPFIND", "/dav/",
                       answer(ok_response("/dav/",
                                          "<d:current-user-principal><d:href>/p/</d:href>"
                                          "</d:current-user-principal>")));
        server_->route(
            "PROPFIND", "/p/",
            answer(ok_response("/p/", "<c:calendar-home-set><d:href>/home/</d:href></c:calendar-home-set>")));
        server_->route(
            "PROPFIND", "/home/",
            answer(ok_response("/home/", "<d:resourcetype><d:collection/></d:resourcetype>") + calendars));
    }

    rt::Runtime runtime_{2, 1};
    std::unique_ptr<FakeHttpServer> server_;
    std::shared_ptr<DavProvider> provider_;
};

TEST_F(DavProviderFakeServer, ConnectRefusesBadSettingsBeforeAnyRequest) {
    const std::string port = std::to_string(server_->port());
    AccountSettings imap = settings(url("/dav/"));
    imap.kind = AccountKind::Imap;
    const struct {
        const char* name;
        AccountSettings settings;
        Credentials credentials;
        ProviderError want;
    } cases[] = {
        {"other_kind", imap, password(), ProviderError::invalid("Expected CalDAV account")},
        {"no_url", AccountSettings{.kind = AccountKind::CalDav, .sync_window = contracts::SyncWindow::All{}},
         password(), ProviderError::invalid("CalDAV URL is required")},
        {"unparsable", settings("https://[::1/"), password(), ProviderError::invalid("Invalid CalDAV URL")},
        {"http", settings("http://localhost:" + port + "/dav/"), password(),
         ProviderError::invalid("CalDAV needs a plain HTTPS URL without credentials")},
        {"user_in_url", settings("https://a@localhost:" + port + "/dav/"), password(),
         ProviderError::invalid("CalDAV needs a plain HTTPS URL without credentials")},
        {"password_in_url", settings("https://a:b@localhost:" + port + "/dav/"), password(),
         ProviderError::invalid("CalDAV needs a plain HTTPS URL without credentials")},
        {"query", settings(url("/dav/?x")), password(),
         ProviderError::invalid("CalDAV needs a plain HTTPS URL without credentials")},
        {"fragment", settings(url("/dav/#x")), password(),
         ProviderError::invalid("CalDAV needs a plain HTTPS URL without credentials")},
        {"no_credentials", settings(url("/dav/")), Credentials(),
         ProviderError::auth(AuthKind::SignInRequired)},
        {"bearer", settings(url("/dav/")), Credentials(Credentials::Bearer{contracts::SecretString("token")}),
         ProviderError::auth(AuthKind::SignInRequired)},
        {"empty_user", settings(url("/dav/")), password("", "pw"),
         ProviderError::auth(AuthKind::SignInRequired)},
        {"empty_password", settings(url("/dav/")), password("alice", ""),
         ProviderError::auth(AuthKind::SignInRequired)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connected = connect(c.settings, c.credentials);
        ASSERT_FALSE(connected.has_value());
        EXPECT_EQ(connected.error(), c.want);
    }
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DavProviderFakeServer, WrongPasswordIsSignInRequiredAndLeavesTheProviderDisconnected) {
    serve_home(ok_response("/home/work/", calendar_type));
    ASSERT_TRUE(connect(settings(url("/dav/")), password()).has_value());
    server_->route("PROPFIND", "/dav/", FakeReply{.status = 401, .headers = {{"WWW-Authenticate", "Basic"}}});
    auto refused = connect(settings(url("/dav/")), password("alice", "wrong"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProviderError::auth(AuthKind::SignInRequired));
    EXPECT_EQ(refused.error().message(), ProviderError::auth(AuthKind::SignInRequired).message());
    auto listed = runtime_.block_on(provider_->list_calendars());
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), ProviderError::auth(AuthKind::SignInRequired));
}

TEST_F(DavProviderFakeServer, DiscoveryKeepsEventCalendarsAndReadsTheirProperties) {
    serve_home(ok_response("/home/work/", calendar_type + privileges({"read", "write"}) +
                                              "<d:displayname>  Work  </d:displayname>" +
                                              components({"VEVENT", "VTODO"})) +
               ok_response("/home/Zed/", calendar_type + privileges({"all"})) +
               ok_response("/home/empty-name/",
                           calendar_type + "<d:displayname></d:displayname>" + privileges({"read"})) +
               ok_response("/home/content-only/", calendar_type + privileges({"write-content", "bind"})) +
               ok_response("/home/wrapped/",
                           "<d:resourcetype><x:w xmlns:x=\"urn:v\"><c:calendar/></x:w></d:resourcetype>") +
               ok_response("/home/tasks/", calendar_type + components({"VTODO"})) +
               ok_response("/home/no-components/", calendar_type + components({})) +
               ok_response("/home/plain/", "<d:resourcetype><d:collection/></d:resourcetype>") +
               ok_response("/home/no-slash", calendar_type) +
               ok_response("/home/work/", calendar_type + privileges({"all"}) +
                                              "<d:displayname>Work again</d:displayname>"));
    auto connected = connect(settings(url("/dav/")), password());
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
    EXPECT_TRUE(connected->capabilities.calendar);
    EXPECT_TRUE(connected->capabilities.calendar_ical_native);
    EXPECT_TRUE(connected->identities.empty());

    auto listed = runtime_.block_on(provider_->list_calendars());
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    struct Seen {
        std::string path;
        std::string name;
        bool writable;
        bool is_default;
    };
    const Seen want[] = {
        {"/home/Zed/", "Calendar", true, true},  // upper case sorts first
        {"/home/content-only/", "Calendar", false, false},
        {"/home/empty-name/", "", false, false},
        {"/home/work/", "Work again", true, false},  // the later description wins
        {"/home/wrapped/", "Calendar", false, false},
    };
    ASSERT_EQ(listed->size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].path);
        const auto& calendar = (*listed)[i];
        EXPECT_EQ(calendar.remote, (RemoteRef{account, url(want[i].path), std::nullopt}));
        EXPECT_EQ(calendar.name, want[i].name);
        EXPECT_EQ(calendar.writable, want[i].writable);
        EXPECT_EQ(calendar.is_default, want[i].is_default);
        EXPECT_FALSE(calendar.shared);
        EXPECT_FALSE(calendar.owner.has_value());
    }
}

// A home answer that declares a namespace of 3 MB and uses it in 90,000 short elements beside its
// calendar, within the bounds of a DAV body: the reader holds the namespace once, so signing in reads
// the calendar instead of running out of memory.
TEST_F(DavProviderFakeServer, HugeNamespaceInTheHomeAnswerIsReadOnce) {
    serve_home("");
    std::string body =
        "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" xmlns:b=\"urn:" +
        std::string(3'000'000, 'x') + "\">" +
        ok_response("/home/", "<d:resourcetype><d:collection/></d:resourcetype>") +
        ok_response("/home/work/", calendar_type);
    for (int i = 0; i < 90'000; ++i)
        body += "<b:x/>";
    body += "</d:multistatus>";
    server_->route("PROPFIND", "/home/",
                   FakeReply{.status = 207, .headers = {{"Content-Type", "application/xml"}}, .body = body});

    auto connected = connect(settings(url("/dav/")), password());
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
    auto listed = runtime_.block_on(provider_->list_calendars());
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().remote, (RemoteRef{account, url("/home/work/"), std::nullopt}));
}

TEST_F(DavProviderFakeServer, WithoutPrincipalOrHomeTheBaseUrlIsSearched) {
    server_->route("PROPFIND", "/dav/", [](const testing::ReceivedRequest& r) {
        if (r.header("Depth") == "0")
            return answer(ok_response(
                "/dav/", "<d:current-user-principal><d:unauthenticated/></d:current-user-principal>"));
        return answer(ok_response("/dav/", "<d:resourcetype><d:collection/></d:resourcetype>") +
                      ok_response("/dav/cal/", calendar_type));
    });
    auto connected = connect(settings(url("/dav/")), password());
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 3u);  // principal, home sets (the base again), calendars
    const char* depths[] = {"0", "0", "1"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].target, "/dav/");
        EXPECT_EQ(requests[i].header("Depth"), depths[i]);
        EXPECT_EQ(requests[i].body, std::string(propfind_body));
        EXPECT_EQ(requests[i].header("Content-Type"), "application/xml");
    }
}

TEST_F(DavProviderFakeServer, OnlyTaskCalendarsFailTheConnection) {
    serve_home(ok_response("/home/tasks/", calendar_type + components({"VTODO"})));
    auto connected = connect(settings(url("/dav/")), password());
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error(), ProviderError::unsupported("No VEVENT calendars at the CalDAV URL"));
}

TEST_F(DavProviderFakeServer, HomeOffTheOriginFailsDiscovery) {
    server_->route("PROPFIND", "/dav/",
                   answer(ok_response("/dav/",
                                      "<c:calendar-home-set><d:href>https://evil.example.com/home/</d:href>"
                                      "</c:calendar-home-set>")));
    auto connected = connect(settings(url("/dav/")), password());
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error(), ProviderError::invalid("CalDAV returned an untrusted URL"));
}

TEST_F(DavProviderFakeServer, RefusalsBeforeAnyRequest) {
    const RemoteRef calendar{account, url("/home/work/"), std::nullopt};
    const RemoteRef foreign{*LocalId::from_row_id(8), url("/home/work/"), std::nullopt};
    const RemoteRef event{account, url("/home/work/a.ics"), "\"1\""};
    const contracts::DateRange window{};

    // Not connected yet.
    auto listed = runtime_.block_on(provider_->list_calendars());
    EXPECT_EQ(listed.error(), ProviderError::auth(AuthKind::SignInRequired));
    auto caps = runtime_.block_on(provider_->capabilities());
    EXPECT_EQ(caps, dav_capabilities());
    // Scheduling refusals come first, connected or not.
    auto notify = runtime_.block_on(provider_->upsert_event(calendar, "x", std::nullopt, true));
    EXPECT_EQ(notify.error(), ProviderError::unsupported("CalDAV scheduling has not been verified"));
    auto notify_delete = runtime_.block_on(provider_->delete_event(event, true));
    EXPECT_EQ(notify_delete.error(), ProviderError::unsupported("CalDAV scheduling has not been verified"));
    auto reply =
        runtime_.block_on(provider_->respond(event, contracts::ParticipationStatus::Accepted, std::nullopt));
    EXPECT_EQ(reply.error(), ProviderError::unsupported("CalDAV invitation response"));
    auto busy = runtime_.block_on(provider_->freebusy({"a@example.com"}, window));
    EXPECT_EQ(busy.error(), ProviderError::unsupported("CalDAV free-busy"));
    auto mismatch = runtime_.block_on(provider_->import_ical(
        calendar,
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240101T100000Z\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n",
        "b"));
    EXPECT_EQ(mismatch.error(), ProviderError::invalid("Calendar UID mismatch"));

    serve_home(ok_response("/home/work/", calendar_type));
    ASSERT_TRUE(connect(settings(url("/dav/")), password()).has_value());
    const auto before = server_->requests().size();
    auto other_account = runtime_.block_on(provider_->sync_calendar(foreign, std::nullopt, window));
    EXPECT_EQ(other_account.error(), ProviderError::auth(AuthKind::PermissionDenied));
    auto no_slash = runtime_.block_on(
        provider_->sync_calendar(RemoteRef{account, url("/home/work"), std::nullopt}, std::nullopt, window));
    EXPECT_EQ(no_slash.error(), ProviderError::not_found());
    auto off_origin = runtime_.block_on(
        provider_->fetch_event_ical(RemoteRef{account, "https://evil.example.com/a.ics", std::nullopt}));
    EXPECT_EQ(off_origin.error(), ProviderError::invalid("CalDAV returned an untrusted URL"));
    for (const char* revision : {"", "W/\"1\"", "1"}) {
        SCOPED_TRACE(revision);
        auto weak =
            runtime_.block_on(provider_->delete_event(RemoteRef{account, event.remote_id, revision}, false));
        EXPECT_EQ(weak.error(), ProviderError::conflict());
    }
    auto no_revision =
        runtime_.block_on(provider_->delete_event(RemoteRef{account, event.remote_id, std::nullopt}, false));
    EXPECT_EQ(no_revision.error(), ProviderError::conflict());
    EXPECT_EQ(server_->requests().size(), before);
}

// A server refusing the event it was sent (RFC 4791 section 5.3.2.1) fails that item as invalid
// data; only a 403 without such a precondition is the account's "Permission denied".
TEST_F(DavProviderFakeServer, ContentRefusalFailsTheItemNotTheAccount) {
    serve_home(ok_response("/home/work/", calendar_type + components({"VEVENT"}) + privileges({"write"})));
    ASSERT_TRUE(connect(settings(url("/dav/")), password()).has_value());
    const RemoteRef calendar{account, url("/home/work/"), std::nullopt};
    const auto event = [](std::string_view uid) {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:" +
               std::string(uid) +
               "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240101T100000Z\r\nEND:VEVENT\r\n"
               "END:VCALENDAR\r\n";
    };
    const auto refuse = [this](std::string_view uid, std::string inner) {
        server_->route(
            "PUT", "/home/work/" + contracts::Fingerprint::sha256(uid).hex() + ".ics",
            FakeReply{.status = 403,
                      .headers = {{"Content-Type", "application/xml"}},
                      .body = "<d:error xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">" + inner +
                              "</d:error>"});
    };
    refuse("a", "<c:valid-calendar-data/>");
    refuse("b", "<d:need-privileges/>");
    auto refused = runtime_.block_on(provider_->upsert_event(calendar, event("a"), std::nullopt, false));
    EXPECT_EQ(refused.error(), ProviderError::invalid("CalDAV server refused the item: valid-calendar-data"));
    auto denied = runtime_.block_on(provider_->upsert_event(calendar, event("b"), std::nullopt, false));
    EXPECT_EQ(denied.error(), ProviderError::auth(AuthKind::PermissionDenied));
}

TEST_F(DavProviderFakeServer, RefusedCheckpointsAreConflicts) {
    serve_home(ok_response("/home/work/", calendar_type));
    ASSERT_TRUE(connect(settings(url("/dav/")), password()).has_value());
    const std::string calendar_url = url("/home/work/");
    webdav::Checkpoint many{calendar_url, {}};
    for (int i = 0; i < 10'001; ++i)
        many.etags.emplace(calendar_url + std::to_string(i) + ".ics", "\"1\"");
    const struct {
        const char* name;
        std::string checkpoint;
    } cases[] = {
        {"empty", ""},
        {"white_space", "  "},
        {"not_json", "calendar"},
        {"other_calendar", webdav::write_checkpoint({url("/home/other/"), {}}, calendar_checkpoint_member)},
        {"no_etags", "{\"calendar\":\"" + calendar_url + "\"}"},
        {"calendar_twice",
         "{\"calendar\":\"" + calendar_url + "\",\"calendar\":\"" + calendar_url + "\",\"etags\":{}}"},
        {"etags_not_strings", "{\"calendar\":\"" + calendar_url + "\",\"etags\":{\"a\":1}}"},
        {"trailing_text", webdav::write_checkpoint({calendar_url, {}}, calendar_checkpoint_member) + "x"},
        {"too_many_etags", webdav::write_checkpoint(many, calendar_checkpoint_member)},
        {"too_long", webdav::write_checkpoint({calendar_url, {}}, calendar_checkpoint_member) +
                         std::string(4'194'305, ' ')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto synced = runtime_.block_on(
            provider_->sync_calendar(RemoteRef{account, calendar_url, std::nullopt}, c.checkpoint, {}));
        ASSERT_FALSE(synced.has_value());
        EXPECT_EQ(synced.error(), ProviderError::conflict());
    }
}

std::string event_resource(const std::string& uid) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:" + uid +
           "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A resource is bounded by its speed, not by the whole-request time-out of the listings: an event
// trickled in over longer than that time-out is still read.
TEST_F(DavProviderFakeServer, ResourcesOutlastTheWholeRequestTimeOut) {
    provider_ = DavProvider::create(
        account, runtime_.executor(),
        tls::Reach{.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem()),
                   .total_timeout = std::chrono::milliseconds(700)});
    serve_home(ok_response("/home/work/", calendar_type));
    server_->route("REPORT", "/home/work/",
                   answer(ok_response("/home/work/a.ics", "<d:getetag>\"a1\"</d:getetag>")));
    const std::string ics = event_resource("uid-a");
    const std::size_t third = ics.size() / 3;
    server_->route("GET", "/home/work/a.ics",
                   FakeReply{.status = 200,
                             .headers = {{"ETag", "\"a1\""}},
                             .body = ics.substr(0, third),
                             .fragments = {ics.substr(third, third), ics.substr(2 * third)},
                             .fragment_delay = std::chrono::milliseconds(600)});
    ASSERT_TRUE(connect(settings(url("/dav/")), password()).has_value());
    const RemoteRef calendar{account, url("/home/work/"), std::nullopt};
    auto synced = runtime_.block_on(provider_->sync_calendar(calendar, std::nullopt, {}));
    ASSERT_TRUE(synced.has_value()) << synced.error().message();
    EXPECT_EQ(synced->created.size(), 1u);
}

// Listings a broken or hostile server may send: each fails the synchronisation with its own error
// and nothing else. The events stay readable one by one, and the checkpoint the failed call was
// given still reads the whole calendar once the server answers properly again.
TEST_F(DavProviderFakeServer, BadListingsFailTheSynchronisationAndTheCalendarStaysReadable) {
    serve_home(ok_response("/home/work/", calendar_type));
    const auto resource = [](const std::string& uid, const std::string& etag) {
        return FakeReply{.status = 200, .headers = {{"ETag", etag}}, .body = event_resource(uid)};
    };
    server_->route("GET", "/home/work/a.ics", resource("uid-a", "\"a1\""));
    server_->route("GET", "/home/work/b.ics", resource("uid-b", "\"b1\""));
    server_->route("GET", "/home/work/c.ics", resource("uid-c", "\"c1\""));
    // Ends inside its event: no parser can read it.
    server_->route("GET", "/home/work/broken.ics",
                   FakeReply{.status = 200,
                             .headers = {{"ETag", "\"x1\""}},
                             .body = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:broken\r\n"});
    const auto listed = [](std::initializer_list<std::pair<const char*, const char*>> items) {
        std::string inner;
        for (const auto& [href, etag] : items)
            inner += ok_response(href, std::string("<d:getetag>") + etag + "</d:getetag>");
        return inner;
    };
    std::mutex mutex;
    FakeReply listing = answer(listed({{"/home/work/a.ics", "\"a1\""}, {"/home/work/b.ics", "\"b1\""}}));
    server_->route("REPORT", "/home/work/", [&](const testing::ReceivedRequest&) {
        std::lock_guard lock(mutex);
        return listing;
    });
    const auto serve_listing = [&](FakeReply reply) {
        std::lock_guard lock(mutex);
        listing = std::move(reply);
    };
    ASSERT_TRUE(connect(settings(url("/dav/")), password()).has_value());
    const RemoteRef calendar{account, url("/home/work/"), std::nullopt};
    const auto sync = [&](std::optional<std::string> checkpoint) {
        return runtime_.block_on(provider_->sync_calendar(calendar, std::move(checkpoint), {}));
    };
    auto first = sync(std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_EQ(first->created.size(), 2u);
    // Another client changes b.ics after the first pass.
    server_->route("GET", "/home/work/b.ics", resource("uid-b", "\"b2\""));

    std::string fifty_megabytes = "<d:multistatus xmlns:d=\"DAV:\">";
    const std::string one = ok_response("/home/work/a.ics", "<d:getetag>\"a1\"</d:getetag>");
    while (fifty_megabytes.size() < 50u * 1024 * 1024)
        fifty_megabytes += one;
    fifty_megabytes += "</d:multistatus>";
    const std::string good = listed({{"/home/work/a.ics", "\"a1\""}, {"/home/work/b.ics", "\"b2\""}});

    const struct {
        const char* name;
        FakeReply reply;
        ProviderError want;
    } cases[] = {
        {"doctype", FakeReply{.status = 207, .body = "<!DOCTYPE multistatus>" + multistatus(good)},
         ProviderError::invalid("DAV DTDs are forbidden")},
        {"undeclared_prefix",
         FakeReply{.status = 207,
                   .body = "<d:multistatus xmlns:d=\"DAV:\">" + good +
                           "<x:response><d:href>/home/work/c.ics</d:href></x:response></d:multistatus>"},
         ProviderError::invalid("Invalid DAV namespace")},
        {"href_on_another_host",
         answer(good + listed({{"https://evil.example.com/home/work/c.ics", "\"c1\""}})),
         ProviderError::invalid("CalDAV returned an untrusted URL")},
        {"href_over_plain_http", answer(good + listed({{"http://localhost/home/work/c.ics", "\"c1\""}})),
         ProviderError::invalid("CalDAV returned an untrusted URL")},
        {"href_outside_the_calendar", answer(good + listed({{"/home/other/c.ics", "\"c1\""}})),
         ProviderError::invalid("CalDAV resource is outside its collection")},
        {"fifty_megabytes_announced", FakeReply{.status = 207, .body = fifty_megabytes},
         ProviderError::too_large(4'194'304)},
        {"fifty_megabytes_chunked",
         FakeReply{.status = 207, .body = fifty_megabytes, .framing = FakeReply::Framing::chunked},
         ProviderError::too_large(4'194'304)},
        {"event_that_does_not_parse", answer(good + listed({{"/home/work/broken.ics", "\"x1\""}})),
         ProviderError::invalid("Invalid calendar resource")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_listing(c.reply);
        auto refused = sync(first->checkpoint);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.want);

        auto a = runtime_.block_on(
            provider_->fetch_event_ical(RemoteRef{account, url("/home/work/a.ics"), "\"a1\""}));
        ASSERT_TRUE(a.has_value()) << a.error().message();
        EXPECT_EQ(*a, event_resource("uid-a"));

        // The same checkpoint against a proper listing: b changed, c is new, nothing was lost.
        serve_listing(answer(good + listed({{"/home/work/c.ics", "\"c1\""}})));
        auto again = sync(first->checkpoint);
        ASSERT_TRUE(again.has_value()) << again.error().message();
        ASSERT_EQ(again->created.size(), 1u);
        EXPECT_EQ(again->created[0].uid, "uid-c");
        ASSERT_EQ(again->updated.size(), 1u);
        EXPECT_EQ(again->updated[0].uid, "uid-b");
        EXPECT_TRUE(again->removed.empty());
    }
}

TEST(ResourceUid, OneUidPerResource) {
    auto calendar = [](const std::string& events) {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n" + events + "END:VCALENDAR\r\n";
    };
    auto event = [](const std::string& uid, const std::string& extra = "") {
        return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\n" +
               extra + "END:VEVENT\r\n";
    };
    EXPECT_EQ(resource_uid(calendar(event("one"))), "one");
    EXPECT_EQ(resource_uid(calendar(event("s", "RRULE:FREQ=DAILY;COUNT=3\r\n") +
                                    event("s", "RECURRENCE-ID:20240103T100000Z\r\n"))),
              "s");
    EXPECT_EQ(resource_uid(calendar(event("a") + event("b"))).error(),
              ProviderError::invalid("Calendar resource contains mixed UIDs"));
    EXPECT_EQ(resource_uid("not a calendar").error(), ProviderError::invalid("Invalid calendar resource"));
    EXPECT_EQ(resource_uid(calendar("BEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\n")).error(),
              ProviderError::invalid("Invalid calendar resource"));
    EXPECT_EQ(resource_uid(std::string(4'194'305, 'x')).error(),
              ProviderError::invalid("Invalid calendar resource"));
}

}  // namespace
}  // namespace quorvane::dav::provider_test
