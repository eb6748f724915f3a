#include <quorvane/dav/provider.hpp>

#include <quorvane/contracts/account_guard.hpp>
#include <quorvane/ical/parse.hpp>
#include <quorvane/webdav/checkpoint.hpp>
#include <quorvane/webdav/origin.hpp>

#include <map>
#include <utility>

namespace quorvane::dav {

namespace {

using contracts::AuthKind;
using contracts::ProviderError;
using contracts::RemoteRef;

}  // namespace

std::expected<std::string, ProviderError> resource_uid(std::string_view ical) {
    auto document = ical::parse(ical, ical::TimeZone::utc());
    if (!document) return std::unexpected(ProviderError::invalid("Invalid calendar resource"));
    if (document->events.empty())
        return std::unexpected(ProviderError::invalid("Calendar resource has no event"));
    const std::string& uid = document->events.front().uid;
    if (uid.empty()) return std::unexpected(ProviderError::invalid("Calendar resource contains mixed UIDs"));
    for (const auto& event : document->events) {
        if (event.uid != uid)
            return std::unexpected(ProviderError::invalid("Calendar resource contains mixed UIDs"));
    }
    return uid;
}

contracts::CapabilitySet dav_capabilities() {
    contracts::CapabilitySet capabilities;
    capabilities.calendar = true;
    capabilities.calendar_ical_native = true;
    return capabilities;
}

DavProvider::DavProvider(contracts::LocalId account_id, asio::any_io_executor executor, tls::Reach reach)
    : account_id_(account_id), executor_(std::move(executor)), reach_(std::move(reach)) {}

std::shared_ptr<DavProvider> DavProvider::create(contracts::LocalId account_id,
                                                 asio::any_io_executor executor, tls::Reach reach) {
    return std::shared_ptr<DavProvider>(new DavProvider(account_id, std::move(executor), std::move(reach)));
}

contracts::AccountKind DavProvider::kind() const noexcept {
    return contracts::AccountKind::CalDav;
}

asio::awaitable<contracts::CapabilitySet> DavProvider::capabilities() {
    co_return dav_capabilities();
}

contracts::Async<contracts::ConnectInfo> DavProvider::connect(contracts::AccountSettings settings,
                                                              contracts::Credentials credentials) {
    auto self = shared_from_this();
    {
        // From here until a new session is stored, every operation answers "Sign in required".
        auto guard = co_await session_lock_.write();
        if (!guard) co_return std::unexpected(ProviderError::network("CalDAV connection failed"));
        session_.reset();
    }
    if (settings.kind != contracts::AccountKind::CalDav)
        co_return std::unexpected(ProviderError::invalid("Expected CalDAV account"));
    const auto endpoint = settings.endpoints.find(std::string(contracts::endpoint::caldav_url));
    if (endpoint == settings.endpoints.end())
        co_return std::unexpected(ProviderError::invalid("CalDAV URL is required"));
    auto base = url::Url::parse(endpoint->second);
    if (!base) co_return std::unexpected(ProviderError::invalid("Invalid CalDAV URL"));
    const bool plain_https = base->scheme() == "https" && base->host().kind != url::HostKind::none &&
                             base->host().kind != url::HostKind::empty && base->username().empty() &&
                             base->password().empty() && !base->query() && !base->fragment();
    if (!plain_https)
        co_return std::unexpected(
            ProviderError::invalid("CalDAV needs a plain HTTPS URL without credentials"));
    const auto* password = credentials.get_if<contracts::Credentials::Password>();
    if (password == nullptr || password->username.empty() || password->password.empty())
        co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));

    auto session = std::make_shared<const webdav::Session>(
        webdav::Session{std::move(*base), std::string(password->username.reveal()), password->password,
                        webdav::make_transport(executor_, reach_)});
    auto calendars = co_await discover(session);
    if (!calendars) co_return std::unexpected(std::move(calendars.error()));
    if (calendars->empty())
        co_return std::unexpected(ProviderError::unsupported("No VEVENT calendars at the CalDAV URL"));
    {
        auto guard = co_await session_lock_.write();
        if (!guard) co_return std::unexpected(ProviderError::network("CalDAV connection failed"));
        session_ = std::move(session);
    }
    co_return contracts::ConnectInfo{dav_capabilities(), {}};
}

contracts::Async<std::shared_ptr<const webdav::Session>> DavProvider::session() {
    auto guard = co_await session_lock_.read();
    if (!guard || !session_) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    co_return session_;
}

std::expected<url::Url, ProviderError> DavProvider::check(const url::Url& base, const RemoteRef& ref) const {
    if (auto own = contracts::check_account(account_id_, ref); !own) return std::unexpected(own.error());
    return webdav::trusted(base, ref.remote_id);
}

RemoteRef DavProvider::remote(const url::Url& target, std::optional<std::string> etag) const {
    return RemoteRef{account_id_, target.href(), std::move(etag)};
}

contracts::Async<std::vector<contracts::RemoteCalendar>> DavProvider::list_calendars() {
    auto self = shared_from_this();
    auto session = co_await this->session();
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto calendars = co_await discover(*session);
    if (!calendars) co_return std::unexpected(std::move(calendars.error()));
    std::vector<contracts::RemoteCalendar> listed;
    for (auto& calendar : *calendars) {
        const bool first = listed.empty();
        listed.push_back(
            contracts::RemoteCalendar{.remote = RemoteRef{account_id_, std::move(calendar.url), std::nullopt},
                                      .name = std::move(calendar.name),
                                      .colour = {},
                                      .owner = std::nullopt,
                                      .is_default = first,
                                      .writable = calendar.writable,
                                      .shared = false});
    }
    co_return listed;
}

contracts::Async<contracts::CalendarChanges> DavProvider::sync_calendar(RemoteRef calendar,
                                                                        std::optional<std::string> checkpoint,
                                                                        contracts::DateRange) {
    auto self = shared_from_this();
    auto session = co_await this->session();
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto calendar_url = check((*session)->base, calendar);
    if (!calendar_url) co_return std::unexpected(std::move(calendar_url.error()));
    const std::string path = calendar_url->path();
    if (path.empty() || path.back() != '/') co_return std::unexpected(ProviderError::not_found());
    const std::string calendar_text = calendar_url->href();

    auto calendars = co_await discover(*session);
    if (!calendars) co_return std::unexpected(std::move(calendars.error()));
    bool discovered = false;
    for (const auto& known : *calendars)
        discovered = discovered || known.url == calendar_text;
    if (!discovered) co_return std::unexpected(ProviderError::not_found());

    // Only an absent checkpoint starts from nothing; a refused one asks the caller to start over.
    std::optional<webdav::Checkpoint> previous;
    if (checkpoint) {
        previous = webdav::read_checkpoint(*checkpoint, calendar_checkpoint_member);
        if (!previous || previous->collection != calendar_text)
            co_return std::unexpected(ProviderError::conflict());
    }

    webdav::Headers headers{{"Depth", "1"}, {"Content-Type", "application/xml"}};
    auto answer = co_await webdav::request(*session, "REPORT", *calendar_url, std::move(headers),
                                           std::string(calendar_query_body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto body = webdav::read_body(std::move(*answer));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto listed = responses((*session)->base, *body);
    if (!listed) co_return std::unexpected(std::move(listed.error()));

    contracts::CalendarChanges changes;
    webdav::Checkpoint next{calendar_text, {}};
    for (const auto& resource : *listed) {
        std::string url_text = resource.url.href();
        if (url_text.size() <= calendar_text.size() ||
            url_text.compare(0, calendar_text.size(), calendar_text) != 0)
            co_return std::unexpected(ProviderError::invalid("CalDAV resource is outside its collection"));
        const auto getetag = resource.props.value(webdav::dav_namespace, "getetag");
        if (!getetag) co_return std::unexpected(ProviderError::invalid("CalDAV resource lacks ETag"));
        auto etag = webdav::listing_etag(*getetag);
        if (!etag) co_return std::unexpected(ProviderError::invalid("CalDAV resource lacks a usable ETag"));
        if (!next.etags.emplace(url_text, *etag).second || next.etags.size() > webdav::max_listed_resources)
            co_return std::unexpected(ProviderError::invalid("Duplicate or excessive CalDAV resources"));

        std::optional<std::string> known;
        if (previous) {
            if (auto at = previous->etags.find(url_text); at != previous->etags.end()) known = at->second;
        }
        if (known && *known == *etag) continue;
        auto fetched = co_await webdav::fetch(*session, resource.url, *etag);
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
        auto uid = resource_uid(fetched->text);
        if (!uid) co_return std::unexpected(std::move(uid.error()));
        contracts::RemoteEvent event{remote(resource.url, std::move(fetched->etag)), std::move(*uid),
                                     std::move(fetched->text)};
        (known ? changes.updated : changes.created).push_back(std::move(event));
    }
    if (previous) {
        for (const auto& [url_text, etag] : previous->etags) {
            if (!next.etags.contains(url_text)) changes.removed.push_back(url_text);
        }
    }
    changes.checkpoint = webdav::write_checkpoint(next, calendar_checkpoint_member);
    co_return changes;
}

}  // namespace quorvane::dav
