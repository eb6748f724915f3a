#pragma once
// The workspace account's contacts and tasks on a real CardDAV/CalDAV server of tests/peers, reached
// as the product reaches them: a JmapProvider signed in to a JMAP session whose origin also serves
// DAV. Radicale and Xandikos serve no JMAP, so the scripted JMAP server stands in front of them and
// passes every other path on; Cyrus serves both itself (through its HTTPS front).
//
// The same server also serves as a CalDAV account of the program's CalDAV provider, whose calendar
// of events (events_calendar) takes what a calendar migration writes over CalDAV.
//
// Each destination makes an address book and a task list of its own on the server, so that test
// cases running at the same time against one peer never see each other's resources, and another
// client's writes are made beside the provider's with plain requests to the peer.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/dav/provider.hpp>
#include <quorvane/http/client.hpp>
#include <quorvane/jmap/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/text/base64.hpp>
#include <quorvane/tls/trust_anchors.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::testing {

class DavDestination {
  public:
    // `peer` is "radicale", "xandikos" or "cyrus"; its CTest fixture must have started it.
    static std::expected<std::unique_ptr<DavDestination>, std::string> open(std::string_view peer,
                                                                            rt::Runtime& runtime,
                                                                            contracts::LocalId account) {
        const std::string variable = "QUORVANE_PEER_" + upper(peer);
        auto env = load_peer_env(variable.c_str());
        if (!env)
            return std::unexpected(variable +
                                   " is not set; run this test through ctest, whose peer fixture "
                                   "starts the server");
        std::unique_ptr<DavDestination> d(new DavDestination(runtime));
        auto& v = env->values;
        jmap::transport::ClientOptions options;
        std::string session_url;
        std::string jmap_user = "user";
        std::string jmap_password = "secret";
        d->caldav_url_ = peer == "radicale" ? v["tls_base_url"] : v["base_url"];
        d->caldav_anchors_ = tls::TrustAnchors::only(env->ca_pem);
        if (peer == "cyrus") {
            d->raw_base_ = v["base_url"];
            d->raw_anchors_ = tls::TrustAnchors::only(env->ca_pem);
            d->raw_user_ = v["user"];
            d->raw_password_ = v["password"];
            d->book_home_ = v["carddav_home"];
            d->list_home_ = v["caldav_home"];
            d->origin_ = without_slash(v["base_url"]);
            options.trust_anchors = tls::TrustAnchors::only(env->ca_pem);
            session_url = v["session_url"];
            jmap_user = v["user"];
            jmap_password = v["password"];
        } else {
            const bool radicale = peer == "radicale";
            d->raw_base_ = radicale ? v["base_url"] : v["plain_url"];
            d->raw_user_ = v["user"];
            d->raw_password_ = v["password"];
            d->book_home_ = radicale ? "/" + v["user"] + "/" : "/user/contacts/";
            d->list_home_ = radicale ? "/" + v["user"] + "/" : "/user/calendars/";
            d->front_ = FakeJmapServer::start();
            d->front_->script([&](JmapScript& s) {
                s.extra_capabilities["urn:ietf:params:jmap:contacts"] = json::Value(json::Value::Object{});
                s.dav_store.forward_to(DavUpstream{d->raw_base_, d->raw_user_, d->raw_password_});
            });
            d->origin_ = d->front_->origin();
            options.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
            session_url = d->front_->session_url();
        }
        if (d->raw_base_.empty() || d->book_home_.empty())
            return std::unexpected("peer.env of " + variable + " lacks a value");

        d->tag_ = fmt::format("q{}-{}", ::getpid(), ++counter());
        d->book_path_ = d->book_home_ + d->tag_ + "-book/";
        d->list_path_ = d->list_home_ + d->tag_ + "-tasks/";
        if (auto made = d->make_collections(); !made) return std::unexpected(made.error());

        d->provider_ = jmap::JmapProvider::create(account, runtime.executor(), std::move(options));
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Vantrel,
                                            .email = "user@example.com",
                                            .display_name = "user@example.com",
                                            .colour = "#2f6db5",
                                            .sync_window = contracts::SyncWindow::All{},
                                            .endpoints = {{"jmap_session_url", session_url}}};
        contracts::Credentials credentials = contracts::Credentials::Password{
            contracts::SecretString(jmap_user), contracts::SecretString(jmap_password)};
        auto connected = runtime.block_on(d->provider_->connect(std::move(settings), std::move(credentials)));
        if (!connected) return std::unexpected("connect: " + connected.error().message());
        d->account_ = account;
        return d;
    }

    DavDestination(const DavDestination&) = delete;
    DavDestination& operator=(const DavDestination&) = delete;
    ~DavDestination() {
        // Best effort: a collection left behind only costs the peer's disk until its next start.
        (void)raw("DELETE", book_path_);
        (void)raw("DELETE", list_path_);
        if (!events_path_.empty()) (void)raw("DELETE", events_path_);
    }

    // A calendar for events beside the task list, made on the first call; its path.
    std::expected<std::string, std::string> events_calendar() {
        if (!events_path_.empty()) return events_path_;
        const std::string path = list_home_ + tag_ + "-events/";
        auto made = raw("MKCALENDAR", path,
                        "<?xml version=\"1.0\"?><c:mkcalendar xmlns:d=\"DAV:\" "
                        "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:set><d:prop><d:displayname>Events " +
                            tag_ +
                            "</d:displayname><c:supported-calendar-component-set><c:comp name=\"VEVENT\"/>"
                            "</c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>",
                        "application/xml; charset=utf-8");
        if (!made) return std::unexpected("MKCALENDAR " + path + ": " + made.error());
        if (made->status != 201)
            return std::unexpected(fmt::format("MKCALENDAR {}: {} {}", path, made->status, made->body));
        events_path_ = path;
        return events_path_;
    }

    // The same server as a CalDAV account of the program's CalDAV provider (https, the peer's CA),
    // signed in as the peer's user.
    std::expected<std::shared_ptr<dav::DavProvider>, std::string> caldav_account(contracts::LocalId account) {
        auto provider = dav::DavProvider::create(account, runtime_.executor(),
                                                 tls::Reach{.trust_anchors = caldav_anchors_});
        contracts::AccountSettings settings{.kind = contracts::AccountKind::CalDav,
                                            .sync_window = contracts::SyncWindow::All{}};
        settings.endpoints.emplace("caldav_url", caldav_url_);
        auto connected = runtime_.block_on(provider->connect(
            std::move(settings), contracts::Credentials::Password{contracts::SecretString(raw_user_),
                                                                  contracts::SecretString(raw_password_)}));
        if (!connected) return std::unexpected("CalDAV connect: " + connected.error().message());
        return provider;
    }

    [[nodiscard]] const std::shared_ptr<jmap::JmapProvider>& provider() const { return provider_; }
    // The provider's href of a path on the server ("/x/y/" -> "https://<origin>/x/y/").
    [[nodiscard]] std::string href(std::string_view path) const { return origin_ + std::string(path); }
    [[nodiscard]] contracts::RemoteRef ref(std::string_view path) const {
        return contracts::RemoteRef{account_, href(path), std::nullopt};
    }
    [[nodiscard]] const std::string& book_path() const { return book_path_; }
    [[nodiscard]] const std::string& list_path() const { return list_path_; }
    [[nodiscard]] contracts::RemoteRef book() const { return ref(book_path_); }
    [[nodiscard]] contracts::RemoteRef list() const { return ref(list_path_); }
    // The server path of one of the provider's hrefs.
    [[nodiscard]] std::string path_of(std::string_view href) const {
        return std::string(href.starts_with(origin_) ? href.substr(origin_.size()) : href);
    }

    // The requests the provider made, by method; nullopt where no front of ours sees them (Cyrus).
    [[nodiscard]] std::optional<std::size_t> requests(std::string_view method) const {
        if (!front_) return std::nullopt;
        std::size_t n = 0;
        for (const auto& r : front_->requests())
            if (r.method == method) ++n;
        return n;
    }
    [[nodiscard]] FakeJmapServer* front() const { return front_.get(); }

    // Another client's request straight to the server (no condition unless given): the status, or a
    // failure text.
    std::expected<http::Response, std::string> raw(std::string method, std::string_view path,
                                                   std::string body = {}, std::string content_type = {},
                                                   std::vector<http::Header> headers = {}) {
        http::Request r{.method = std::move(method), .url = without_slash(raw_base_) + std::string(path)};
        r.headers = std::move(headers);
        r.headers.push_back({"Authorization", "Basic " + text::base64_encode(raw_user_ + ":" + raw_password_,
                                                                             text::Base64Alphabet::standard,
                                                                             text::Base64Padding::with)});
        if (!content_type.empty()) r.headers.push_back({"Content-Type", std::move(content_type)});
        r.body = std::move(body);
        r.trust_anchors = raw_anchors_;
        r.connect_timeout = std::chrono::seconds(20);
        r.total_timeout = std::chrono::seconds(120);
        auto answer = runtime_.block_on(client_.send(std::move(r)));
        if (!answer) return std::unexpected(answer.error().message() + " (" + answer.error().detail + ")");
        return std::move(*answer);
    }

    // Stores `text` at `path` as another client would, without any condition; a failure text.
    std::optional<std::string> put_foreign(std::string_view path, std::string text, bool tasks) {
        auto answer = raw("PUT", path, std::move(text),
                          tasks ? "text/calendar; charset=utf-8" : "text/vcard; charset=utf-8");
        if (!answer) return answer.error();
        if (answer->status < 200 || answer->status > 299)
            return fmt::format("PUT {}: {} {}", path, answer->status, answer->body);
        return std::nullopt;
    }
    std::optional<std::string> delete_foreign(std::string_view path) {
        auto answer = raw("DELETE", path);
        if (!answer) return answer.error();
        if (answer->status < 200 || answer->status > 299)
            return fmt::format("DELETE {}: {} {}", path, answer->status, answer->body);
        return std::nullopt;
    }

  private:
    explicit DavDestination(rt::Runtime& runtime) : runtime_(runtime), client_(runtime.executor()) {}

    static std::string upper(std::string_view s) {
        std::string out;
        for (char c : s)
            out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : (c == '-' ? '_' : c);
        return out;
    }
    static std::string without_slash(std::string s) {
        if (s.ends_with('/')) s.pop_back();
        return s;
    }
    static std::atomic<int>& counter() {
        static std::atomic<int> n{0};
        return n;
    }

    std::expected<void, std::string> make_collections() {
        const std::string book =
            "<?xml version=\"1.0\"?><d:mkcol xmlns:d=\"DAV:\" xmlns:a=\"urn:ietf:params:xml:ns:carddav\">"
            "<d:set><d:prop><d:resourcetype><d:collection/><a:addressbook/></d:resourcetype>"
            "<d:displayname>Book " +
            tag_ + "</d:displayname></d:prop></d:set></d:mkcol>";
        const std::string list =
            "<?xml version=\"1.0\"?><c:mkcalendar xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
            "<d:set><d:prop><d:displayname>Tasks " +
            tag_ +
            "</d:displayname><c:supported-calendar-component-set><c:comp name=\"VTODO\"/>"
            "</c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>";
        for (const auto& [method, path, body] :
             {std::tuple{"MKCOL", book_path_, book}, std::tuple{"MKCALENDAR", list_path_, list}}) {
            auto made = raw(method, path, body, "application/xml; charset=utf-8");
            if (!made) return std::unexpected(std::string(method) + " " + path + ": " + made.error());
            if (made->status != 201)
                return std::unexpected(fmt::format("{} {}: {} {}", method, path, made->status, made->body));
        }
        return {};
    }

    rt::Runtime& runtime_;
    http::Client client_;
    std::unique_ptr<FakeJmapServer> front_;
    std::shared_ptr<jmap::JmapProvider> provider_;
    contracts::LocalId account_ = *contracts::LocalId::from_row_id(1);
    std::string origin_;  // of the provider's hrefs, without a trailing "/"
    std::string raw_base_;
    std::string raw_user_;
    std::string raw_password_;
    tls::TrustAnchors raw_anchors_;
    std::string book_home_;
    std::string list_home_;
    std::string events_path_;
    std::string caldav_url_;
    tls::TrustAnchors caldav_anchors_;
    std::string tag_;
    std::string book_path_;
    std::string list_path_;
};

}  // namespace quorvane::testing
