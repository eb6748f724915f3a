// The event half of the CalDAV calendar view: reading one resource, conditional writes verified by
// reading the resource back, the idempotent import, and deletion.

#include <quorvane/dav/provider.hpp>

#include <quorvane/contracts/account_guard.hpp>
#include <quorvane/httpkit/transport.hpp>
#include <quorvane/ical/edits.hpp>
#include <quorvane/ical/parse.hpp>
#include <quorvane/ical/transfer.hpp>
#include <quorvane/webdav/origin.hpp>
#include <quorvane/webdav/refusal.hpp>

#include <utility>

namespace quorvane::dav {

namespace {

using contracts::AuthKind;
using contracts::ProviderError;
using contracts::RemoteRef;

constexpr std::string_view scheduling_label = "CalDAV scheduling has not been verified";

bool is_inside(const std::string& resource, const std::string& collection) {
    return resource.size() > collection.size() && resource.compare(0, collection.size(), collection) == 0;
}

// Whether the server holds the event we sent. Servers that store events in their own form (Radicale
// re-serialises every resource: property order, folding, added DTSTAMP) must not turn our own
// successful write into a conflict, so a text that differs in bytes is compared as events.
bool holds_same_event(std::string_view sent, std::string_view stored) {
    if (sent == stored) return true;
    auto same = ical::transfer::transfer_matches(sent, stored);
    return same.has_value() && *same;
}

bool has_collection_path(const url::Url& target) {
    const std::string path = target.path();
    return !path.empty() && path.back() == '/';
}

}  // namespace

contracts::Async<url::Url> DavProvider::writable_calendar(std::shared_ptr<const webdav::Session> session,
                                                          RemoteRef calendar) {
    auto target = check(session->base, calendar);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (!has_collection_path(*target))
        co_return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
    auto calendars = co_await discover(session);
    if (!calendars) co_return std::unexpected(std::move(calendars.error()));
    for (const auto& known : *calendars) {
        if (known.writable && known.url == target->href()) co_return std::move(*target);
    }
    co_return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
}

contracts::Async<RemoteRef> DavProvider::put_event(std::shared_ptr<const webdav::Session> session,
                                                   url::Url target, std::string ical,
                                                   http::Header condition) {
    // A stored calendar object carries no METHOD (RFC 4791 section 4.1); servers refuse one that does.
    ical = ical::edits::without_method(ical);
    if (ical.size() > webdav::max_response_bytes)
        co_return std::unexpected(ProviderError::too_large(webdav::max_response_bytes));
    webdav::Headers headers{{"Content-Type", "text/calendar; charset=utf-8"}, std::move(condition)};
    auto answer =
        co_await webdav::request(session, "PUT", target, std::move(headers), ical, httpkit::Transfer::large);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // A refused event is this item's failure, not the account's (webdav/refusal.hpp).
    if (auto refused = webdav::content_refusal(answer->status, answer->body, "CalDAV server",
                                               webdav::max_response_bytes))
        co_return std::unexpected(std::move(*refused));
    if (auto body = webdav::read_body(std::move(*answer)); !body)
        co_return std::unexpected(std::move(body.error()));

    auto stored = co_await webdav::fetch(session, target, std::nullopt);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!holds_same_event(ical, stored->text)) co_return std::unexpected(ProviderError::conflict());
    co_return remote(target, std::move(stored->etag));
}

contracts::Async<RemoteRef> DavProvider::upsert_in_session(std::shared_ptr<const webdav::Session> session,
                                                           RemoteRef calendar, std::string ical,
                                                           std::optional<RemoteRef> existing) {
    auto calendar_url = co_await writable_calendar(session, std::move(calendar));
    if (!calendar_url) co_return std::unexpected(std::move(calendar_url.error()));
    auto uid = resource_uid(ical);
    if (!uid) co_return std::unexpected(std::move(uid.error()));

    url::Url target = *calendar_url;
    http::Header condition;
    if (existing) {
        auto resolved = check(session->base, *existing);
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        if (!is_inside(resolved->href(), calendar_url->href()))
            co_return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
        auto revision = webdav::strong_etag(existing->remote_rev);
        if (!revision) co_return std::unexpected(ProviderError::conflict());
        target = std::move(*resolved);
        condition = {"If-Match", std::move(*revision)};
    } else {
        // One name per UID in a calendar: a repeated create meets its own earlier result.
        auto joined = calendar_url->join(contracts::Fingerprint::sha256(*uid).hex() + ".ics");
        if (!joined) co_return std::unexpected(ProviderError::invalid("Invalid calendar resource path"));
        target = std::move(*joined);
        condition = {"If-None-Match", "*"};
    }

    auto written = co_await put_event(session, target, ical, std::move(condition));
    if (written || !written.error().get_if<ProviderError::Conflict>()) co_return written;
    // The precondition failed or the server holds other text: done already when it holds ours.
    auto current = co_await webdav::fetch(session, target, std::nullopt);
    if (!current) co_return std::unexpected(std::move(current.error()));
    if (!holds_same_event(ical, current->text)) co_return std::unexpected(ProviderError::conflict());
    co_return remote(target, std::move(current->etag));
}

contracts::Async<RemoteRef> DavProvider::upsert_event(RemoteRef calendar, std::string ical,
                                                      std::optional<RemoteRef> existing, bool notify) {
    if (notify) co_return std::unexpected(ProviderError::unsupported(std::string(scheduling_label)));
    auto self = shared_from_this();
    auto session = co_await this->session();
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return co_await upsert_in_session(std::move(*session), std::move(calendar), std::move(ical),
                                         std::move(existing));
}

contracts::Async<std::string> DavProvider::fetch_event_ical(RemoteRef event) {
    auto self = shared_from_this();
    auto session = co_await this->session();
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto target = check((*session)->base, event);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto fetched = co_await webdav::fetch(*session, std::move(*target), event.remote_rev);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    co_return std::move(fetched->text);
}

contracts::Async<std::string> DavProvider::export_ical(RemoteRef event) {
    co_return co_await fetch_event_ical(std::move(event));
}

contracts::Async<contracts::ImportOutcome> DavProvider::import_ical(RemoteRef calendar, std::string ical,
                                                                    std::string expected_uid) {
    auto uid = resource_uid(ical);
    if (!uid) co_return std::unexpected(std::move(uid.error()));
    if (*uid != expected_uid) co_return std::unexpected(ProviderError::invalid("Calendar UID mismatch"));
    auto self = shared_from_this();
    auto session = co_await this->session();
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto calendar_url = co_await writable_calendar(*session, calendar);
    if (!calendar_url) co_return std::unexpected(std::move(calendar_url.error()));
    auto target = calendar_url->join(contracts::Fingerprint::sha256(*uid).hex() + ".ics");
    if (!target) co_return std::unexpected(ProviderError::invalid("Invalid calendar resource path"));

    auto present = co_await webdav::fetch(*session, *target, std::nullopt);
    if (present) {
        if (!holds_same_event(ical, present->text)) co_return std::unexpected(ProviderError::conflict());
        co_return contracts::ImportOutcome{contracts::ImportKind::AlreadyPresent,
                                           remote(*target, std::move(present->etag))};
    }
    if (!present.error().get_if<ProviderError::NotFound>())
        co_return std::unexpected(std::move(present.error()));
    auto written = co_await upsert_in_session(*session, std::move(calendar), std::move(ical), std::nullopt);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return contracts::ImportOutcome{contracts::ImportKind::Imported, std::move(*written)};
}

contracts::Async<void> DavProvider::delete_event(RemoteRef event, bool notify) {
    if (notify) co_return std::unexpected(ProviderError::unsupported(std::string(scheduling_label)));
    auto self = shared_from_this();
    auto session = co_await this->session();
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto target = check((*session)->base, event);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto revision = webdav::strong_etag(event.remote_rev);
    if (!revision) co_return std::unexpected(ProviderError::conflict());

    auto calendars = co_await discover(*session);
    if (!calendars) co_return std::unexpected(std::move(calendars.error()));
    bool inside_writable = false;
    for (const auto& known : *calendars)
        inside_writable = inside_writable || (known.writable && is_inside(target->href(), known.url));
    if (!inside_writable) co_return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));

    webdav::Headers headers;
    headers.push_back(http::Header{"If-Match", *revision});
    auto answer =
        co_await webdav::request(*session, "DELETE", std::move(*target), std::move(headers), std::nullopt);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->status == 404) co_return std::expected<void, ProviderError>{};  // gone already
    if (auto body = webdav::read_body(std::move(*answer)); !body)
        co_return std::unexpected(std::move(body.error()));
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<void> DavProvider::respond(RemoteRef, contracts::ParticipationStatus,
                                            std::optional<std::string>) {
    co_return std::unexpected(ProviderError::unsupported("CalDAV invitation response"));
}

contracts::Async<std::vector<contracts::FreeBusy>> DavProvider::freebusy(std::vector<std::string>,
                                                                         contracts::DateRange) {
    co_return std::unexpected(ProviderError::unsupported("CalDAV free-busy"));
}

}  // namespace quorvane::dav
