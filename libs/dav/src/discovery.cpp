#include <quorvane/dav/discovery.hpp>

#include <quorvane/webdav/origin.hpp>

#include <map>
#include <utility>

namespace quorvane::dav {

namespace {

using contracts::ProviderError;

// The first href directly inside the first property {ns}name, if that property has one.
std::optional<std::string> property_href(const xml::Element& props, std::string_view ns,
                                         std::string_view name) {
    const xml::Element* property = props.child(ns, name);
    if (property == nullptr) return std::nullopt;
    return property->value(webdav::dav_namespace, "href");
}

bool is_calendar(const xml::Element& props) {
    const xml::Element* type = props.child(webdav::dav_namespace, "resourcetype");
    if (type == nullptr) return false;
    for (const auto& child : type->children) {
        if (child.contains(webdav::caldav_namespace, "calendar")) return true;
    }
    return false;
}

// A collection that announces its component set holds events only when VEVENT is in it; one that
// announces nothing may hold anything (RFC 4791 section 5.2.3).
bool holds_events(const xml::Element& props) {
    const xml::Element* set = props.child(webdav::caldav_namespace, "supported-calendar-component-set");
    if (set == nullptr) return true;
    for (const auto& comp : set->children) {
        if (!comp.is(webdav::caldav_namespace, "comp")) continue;
        const std::string* name = comp.attribute("", "name");
        if (name != nullptr && *name == "VEVENT") return true;
    }
    return false;
}

bool grants(const xml::Element& props, std::string_view privilege) {
    const xml::Element* set = props.child(webdav::dav_namespace, "current-user-privilege-set");
    if (set == nullptr) return false;
    for (const auto& child : set->children) {
        if (child.contains(webdav::dav_namespace, privilege)) return true;
    }
    return false;
}

}  // namespace

asio::awaitable<std::expected<std::vector<DavResponse>, ProviderError>> propfind(
    std::shared_ptr<const webdav::Session> session, url::Url target, std::string depth) {
    webdav::Headers headers{{"Depth", std::move(depth)}, {"Content-Type", "application/xml"}};
    auto response = co_await webdav::request(session, "PROPFIND", std::move(target), std::move(headers),
                                             std::string(propfind_body));
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto body = webdav::read_body(std::move(*response));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return responses(session->base, *body);
}

asio::awaitable<std::expected<std::vector<DavCalendar>, ProviderError>> discover(
    std::shared_ptr<const webdav::Session> session) {
    // 1. The principal: the configured URL, then the one current-user-principal names.
    std::vector<url::Url> principals{session->base};
    {
        auto found = co_await propfind(session, session->base, "0");
        if (!found) co_return std::unexpected(std::move(found.error()));
        for (const auto& response : *found) {
            // Without an href (an unauthenticated user is reported so) the next response may name one.
            auto href = property_href(response.props, webdav::dav_namespace, "current-user-principal");
            if (!href) continue;
            auto principal = webdav::trusted(session->base, *href);
            if (!principal) co_return std::unexpected(std::move(principal.error()));
            if (principal->href() != session->base.href()) principals.push_back(std::move(*principal));
            break;
        }
    }

    // 2. The calendar homes of every principal URL.
    std::vector<url::Url> homes;
    for (const auto& principal : principals) {
        auto found = co_await propfind(session, principal, "0");
        if (!found) co_return std::unexpected(std::move(found.error()));
        for (const auto& response : *found) {
            auto href = property_href(response.props, webdav::caldav_namespace, "calendar-home-set");
            if (!href) continue;
            auto home = webdav::trusted(session->base, *href);
            if (!home) co_return std::unexpected(std::move(home.error()));
            homes.push_back(std::move(*home));
        }
    }
    if (homes.empty()) homes.push_back(session->base);

    // 3. The calendars in every home; a URL met twice keeps its last description.
    std::map<std::string, DavCalendar> calendars;
    for (const auto& home : homes) {
        auto found = co_await propfind(session, home, "1");
        if (!found) co_return std::unexpected(std::move(found.error()));
        for (const auto& response : *found) {
            const xml::Element& props = response.props;
            if (!is_calendar(props) || !holds_events(props)) continue;
            const std::string path = response.url.path();
            if (path.empty() || path.back() != '/') continue;
            DavCalendar calendar;
            calendar.url = response.url.href();
            calendar.name = props.value(webdav::dav_namespace, "displayname").value_or("Calendar");
            calendar.writable = grants(props, "write") || grants(props, "all");
            calendars.insert_or_assign(calendar.url, std::move(calendar));
        }
    }
    std::vector<DavCalendar> listed;
    listed.reserve(calendars.size());
    for (auto& entry : calendars)
        listed.push_back(std::move(entry.second));
    co_return listed;
}

}  // namespace quorvane::dav
