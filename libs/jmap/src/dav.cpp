// The DAV client's URL rule, multistatus reading, ETag rule and collection discovery.

#include "quorvane/jmap/dav.hpp"

#include <quorvane/httpkit/redirects.hpp>
#include <quorvane/text/utf8.hpp>
#include <quorvane/webdav/multistatus.hpp>
#include <quorvane/webdav/origin.hpp>
#include <quorvane/webdav/transport.hpp>

#include <utility>
#include <variant>

namespace quorvane::jmap {

namespace {

using session::protocol;

constexpr quorvane::webdav::UrlTexts url_texts{.invalid = "Invalid DAV URL",
                                               .untrusted = "Untrusted DAV URL"};
// A PROPFIND follows redirects as the CalDAV provider does; a hop off the API's origin is refused in
// the words of the URL rule (dav_url), which checks the rest of each hop.
constexpr httpkit::RedirectTexts redirect_texts{.too_many_redirects = "Too many DAV discovery redirects",
                                                .no_location = "DAV redirect has no destination",
                                                .invalid_location = "Invalid DAV redirect",
                                                .scheme = url_texts.untrusted,
                                                .origin = url_texts.untrusted};

}  // namespace

std::expected<url::Url, ProviderError> transport::Connection::dav_url(std::string_view href) const {
    return quorvane::webdav::trusted(session.api_url, href, url_texts);
}

std::expected<std::vector<std::pair<std::string, xml::Element>>, ProviderError>
transport::Connection::dav_responses(std::string_view body) const {
    auto raw = quorvane::webdav::read_multistatus(body);
    if (!raw) return std::unexpected(dav::refused_xml(raw.error()));
    std::vector<std::pair<std::string, xml::Element>> pairs;
    pairs.reserve(raw->size());
    for (auto& response : *raw) {
        auto url = dav_url(response.href);
        if (!url) return std::unexpected(std::move(url.error()));
        pairs.emplace_back(url->href(), std::move(response.props));
    }
    return pairs;
}

namespace dav {

ProviderError refused_xml(quorvane::webdav::BodyError error) {
    using quorvane::webdav::BodyError;
    const auto invalid = [](std::string_view text) { return ProviderError::invalid(std::string(text)); };
    switch (error) {
        case BodyError::malformed:
            return invalid("Invalid DAV XML");
        case BodyError::incomplete:
            return invalid("Incomplete DAV XML");
        case BodyError::empty:
        case BodyError::not_xml:
            return invalid("Invalid DAV document");
        case BodyError::entity:
            return invalid("Invalid DAV entity");
        case BodyError::doctype:
            return invalid("DAV DTDs are not permitted");
        case BodyError::unbound_prefix:
            return invalid("Unknown DAV namespace");
        case BodyError::duplicate_attribute:
            return invalid("Invalid DAV attribute");
        case BodyError::too_deep:
        case BodyError::too_many_elements:
        case BodyError::too_large:
            return invalid("DAV XML exceeds limits");
        case BodyError::not_multistatus:
            return invalid("Expected DAV multistatus");
        case BodyError::missing_href:
            return invalid("Missing DAV href");
    }
    return invalid("Invalid DAV XML");
}

std::expected<std::string, ProviderError> revision(const std::optional<std::string>& etag) {
    if (!etag || !quorvane::webdav::is_strong_etag(*etag)) return std::unexpected(ProviderError::conflict());
    return *etag;
}

namespace {

// Whether one of `element`'s children is, or holds, {ns}name.
bool child_contains(const xml::Element* element, std::string_view ns, std::string_view name) {
    if (element == nullptr) return false;
    for (const auto& child : element->children)
        if (child.contains(ns, name)) return true;
    return false;
}

std::string trimmed(std::string_view text) {
    return std::string(text::trim_white_space(text));
}

// The trimmed text of the first {DAV:}href inside the first {ns}name of `prop`.
std::optional<std::string> href_inside(const xml::Element& prop, std::string_view ns, std::string_view name) {
    const xml::Element* holder = prop.child(ns, name);
    if (holder == nullptr) return std::nullopt;
    const xml::Element* href = holder->child(dav_ns, "href");
    if (href == nullptr) return std::nullopt;
    return trimmed(href->text);
}

bool names_vtodo(const xml::Element& prop) {
    const xml::Element* set = prop.child(caldav_ns, "supported-calendar-component-set");
    if (set == nullptr) return false;
    for (const auto& comp : set->children) {
        if (!comp.is(caldav_ns, "comp")) continue;
        const std::string* name = comp.attribute("", "name");
        if (name != nullptr && *name == "VTODO") return true;
    }
    return false;
}

bool path_is_collection(const url::Url& url) {
    const std::string path = url.path();
    return !path.empty() && path.back() == '/';
}

// The well-known or fallback PROPFIND falls back on these failures only.
bool falls_back(const ProviderError& error) {
    return std::holds_alternative<ProviderError::NotFound>(error.value()) ||
           std::holds_alternative<ProviderError::Invalid>(error.value());
}

}  // namespace

asio::awaitable<std::expected<Responses, ProviderError>> propfind(ConnectionRef connection, std::string href,
                                                                  std::string depth) {
    auto start = connection->dav_url(href);
    if (!start) co_return std::unexpected(std::move(start.error()));
    http::Request request = connection->client->request("PROPFIND", start->href(), max_body_bytes);
    request.headers.push_back({"Depth", std::move(depth)});
    request.headers.push_back({"Content-Type", std::string(xml_content_type)});
    request.body = std::string(propfind_body);
    transport::authenticate(request, connection->credentials);
    httpkit::CheckHop<ProviderError> check = httpkit::redirect_targets<ProviderError>(
        [connection](std::string_view next) { return connection->dav_url(next); });
    httpkit::SendHop<ProviderError> send = httpkit::send_through<ProviderError>(
        connection->client,
        [](const http::HttpError& error) { return transport::failure(error, max_body_bytes); });
    httpkit::Refuse<ProviderError> refuse = httpkit::refuse_as_invalid(redirect_texts);
    auto answered = co_await httpkit::walk<ProviderError>(std::move(*start), std::move(request),
                                                          quorvane::webdav::redirect_rules, std::move(check),
                                                          std::move(send), std::move(refuse));
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    const transport::Answer answer{std::move(answered->response), answered->url.href()};
    auto body = transport::body(answer, max_body_bytes, connection->client->clock().now());
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return connection->dav_responses(*body);
}

asio::awaitable<std::expected<std::vector<DavCollection>, ProviderError>> collections(
    ConnectionRef connection) {
    struct Pass {
        std::string_view well_known;
        std::string_view home_ns;
        std::string_view home_name;
    };
    static constexpr Pass passes[] = {
        {"/.well-known/carddav", carddav_ns, "addressbook-home-set"},
        {"/.well-known/caldav", caldav_ns, "calendar-home-set"},
    };
    std::vector<DavCollection> found;
    for (const Pass& pass : passes) {
        auto responses = co_await propfind(connection, std::string(pass.well_known), "0");
        if (!responses) {
            if (!falls_back(responses.error())) co_return std::unexpected(std::move(responses.error()));
            responses = co_await propfind(connection, "/dav/", "0");
            if (!responses) co_return std::unexpected(std::move(responses.error()));
        }
        std::optional<std::string> principal;
        for (const auto& [href, prop] : *responses) {
            principal = href_inside(prop, dav_ns, "current-user-principal");
            if (principal) break;
        }
        if (principal) {
            responses = co_await propfind(connection, *principal, "0");
            if (!responses) co_return std::unexpected(std::move(responses.error()));
        }
        std::vector<std::string> homes;
        for (const auto& [href, prop] : *responses)
            if (auto home = href_inside(prop, pass.home_ns, pass.home_name))
                homes.push_back(std::move(*home));

        for (const auto& home : homes) {
            auto listed = co_await propfind(connection, home, "1");
            if (!listed) co_return std::unexpected(std::move(listed.error()));
            for (const auto& [href, prop] : *listed) {
                const xml::Element* type = prop.child(dav_ns, "resourcetype");
                const bool address_book = child_contains(type, carddav_ns, "addressbook");
                const bool calendar = child_contains(type, caldav_ns, "calendar");
                const bool task_list = calendar && names_vtodo(prop);
                if (!address_book && !task_list) continue;
                bool seen = false;
                for (const auto& earlier : found)
                    seen = seen || earlier.href == href;
                if (seen) continue;
                auto url = connection->dav_url(href);
                if (!url) co_return std::unexpected(std::move(url.error()));
                if (!path_is_collection(*url))
                    co_return std::unexpected(protocol("Invalid DAV collection path"));
                const xml::Element* privileges = prop.child(dav_ns, "current-user-privilege-set");
                const bool writable =
                    child_contains(privileges, dav_ns, "write") || child_contains(privileges, dav_ns, "all");
                const xml::Element* display = prop.child(dav_ns, "displayname");
                found.push_back(DavCollection{
                    .href = href,
                    .name = display != nullptr ? trimmed(display->text) : std::string("Unnamed collection"),
                    .writable = writable,
                    .task_list = task_list,
                    .address_book = address_book,
                });
            }
        }
    }
    co_return found;
}

}  // namespace dav

}  // namespace quorvane::jmap
