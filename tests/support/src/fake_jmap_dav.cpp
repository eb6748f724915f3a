#include "quorvane/testing/fake_jmap_dav.hpp"

#include <quorvane/http/blocking_client.hpp>
#include <quorvane/text/ascii.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

namespace quorvane::testing {

namespace {

FakeReply xml_reply(int status, std::string body) {
    return FakeReply{.status = status,
                     .headers = {{"Content-Type", "application/xml; charset=utf-8"}},
                     .body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + std::move(body)};
}

std::string multistatus(const std::string& responses) {
    return "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" "
           "xmlns:a=\"urn:ietf:params:xml:ns:carddav\">" +
           responses + "</d:multistatus>";
}

std::string response(const std::string& href, const std::string& props) {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
           "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

std::string principal_props() {
    return fmt::format(
        "<d:current-user-principal><d:href>{0}</d:href></d:current-user-principal>"
        "<a:addressbook-home-set><d:href>{1}</d:href></a:addressbook-home-set>"
        "<c:calendar-home-set><d:href>{1}</d:href></c:calendar-home-set>",
        JmapDavStore::principal, JmapDavStore::home);
}

std::string collection_props(const FakeDavCollection& c) {
    std::string type = "<d:collection/>";
    if (c.addressbook) type += "<a:addressbook/>";
    if (!c.components.empty()) type += "<c:calendar/>";
    std::string props = "<d:resourcetype>" + type + "</d:resourcetype><d:displayname>" + c.displayname +
                        "</d:displayname><d:current-user-privilege-set><d:privilege><d:read/></d:privilege>";
    if (c.writable) props += "<d:privilege><d:write/></d:privilege>";
    props += "</d:current-user-privilege-set>";
    if (!c.components.empty()) {
        props += "<c:supported-calendar-component-set>";
        for (const auto& comp : c.components)
            props += "<c:comp name=\"" + comp + "\"/>";
        props += "</c:supported-calendar-component-set>";
    }
    return props;
}

// Whether a content line of `text` (at the start of a line, name in any letter case) is `name`
// followed by ':' or ';'. Enough for the two checks below; folded names are not looked for.
bool has_line_named(std::string_view text, std::string_view name) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (line.size() > name.size() && (line[name.size()] == ':' || line[name.size()] == ';') &&
            text::starts_with_ignoring_ascii_case(line, name))
            return true;
        at = end + 1;
    }
    return false;
}

// The refusals real servers make of a resource's content, as RFC 6352 section 6.3.2.1 and RFC 4791
// section 5.3.2.1 word them: an address object needs a UID (section 5.1), a calendar object must
// not carry METHOD (RFC 4791 section 4.1).
std::optional<FakeReply> content_refusal(const FakeDavCollection& collection, std::string_view body) {
    std::string_view precondition;
    if (collection.addressbook && !has_line_named(body, "UID")) precondition = "a:valid-address-data";
    if (!collection.components.empty() && has_line_named(body, "METHOD"))
        precondition = "c:valid-calendar-data";
    if (precondition.empty()) return std::nullopt;
    return xml_reply(403, fmt::format("<d:error xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" "
                                      "xmlns:a=\"urn:ietf:params:xml:ns:carddav\"><{}/></d:error>",
                                      precondition));
}

constexpr std::string_view sync_token_prefix = "http://quorvane.test/sync/";

std::string sync_token_of(const FakeDavCollection& c) {
    return std::string(sync_token_prefix) + std::to_string(c.sync_revision);
}

// The changes since the token named in a sync-collection request (RFC 6578 section 3.2), or the
// valid-sync-token refusal of section 3.8 for a token this collection did not hand out.
FakeReply sync_changes(const FakeDavCollection& c, const std::string& parent, std::string_view body) {
    const auto open = body.find("sync-token>");
    const auto close = open == std::string_view::npos ? open : body.find("</", open);
    std::string_view token =
        close == std::string_view::npos ? std::string_view() : body.substr(open + 11, close - open - 11);
    std::uint64_t since = 0;
    const bool known =
        token.empty() ||
        (token.starts_with(sync_token_prefix) &&
         std::from_chars(token.data() + sync_token_prefix.size(), token.data() + token.size(), since).ec ==
             std::errc() &&
         since <= c.sync_revision);
    if (!known) return xml_reply(403, "<d:error xmlns:d=\"DAV:\"><d:valid-sync-token/></d:error>");
    std::string all;
    for (const auto& [name, change] : c.changed_at) {
        if (change.first <= since) continue;
        const auto resource = c.resources.find(name);
        if (change.second || resource == c.resources.end())
            all += "<d:response><d:href>" + parent + name +
                   "</d:href><d:status>HTTP/1.1 404 Not Found</d:status>"
                   "</d:response>";
        else
            all += response(parent + name, "<d:getetag>" + resource->second.etag + "</d:getetag>");
    }
    return xml_reply(207, "<d:multistatus xmlns:d=\"DAV:\">" + all + "<d:sync-token>" + sync_token_of(c) +
                              "</d:sync-token></d:multistatus>");
}

void note_change(FakeDavCollection& c, const std::string& name, bool removed) {
    c.changed_at[name] = {++c.sync_revision, removed};
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

// Headers that belong to one connection or that the forwarding sets itself.
bool hop_header(std::string_view name) {
    constexpr std::array<std::string_view, 7> hop{"host", "authorization",  "connection",       "keep-alive",
                                                  "te",   "content-length", "transfer-encoding"};
    for (auto h : hop)
        if (same_name(name, h)) return true;
    return false;
}

FakeReply forward(http::BlockingClient& client, const DavUpstream& peer, const ReceivedRequest& request) {
    std::string_view root = peer.base_url;
    if (root.ends_with('/')) root.remove_suffix(1);
    http::Request out{
        .method = request.method, .url = std::string(root) + request.target, .body = request.body};
    for (const auto& h : request.headers)
        if (!hop_header(h.name)) out.headers.push_back({h.name, h.value});
    // Generous: the peer is local, but sanitizer builds on a loaded machine are slow.
    out.connect_timeout = std::chrono::seconds(20);
    out.total_timeout = std::chrono::seconds(120);
    auto answer = client.send(out, http::ServerAuth{http::AuthScheme::basic, peer.user, peer.password});
    if (!answer) return FakeReply{.status = 502, .body = answer.error().message()};
    FakeReply reply{.status = answer->status, .body = std::move(answer->body)};
    for (auto& h : answer->headers) {
        if (hop_header(h.name)) continue;
        // A redirect to the peer's own origin stays on ours.
        if (same_name(h.name, "location") && h.value.starts_with(root)) h.value.erase(0, root.size());
        reply.headers.push_back({std::move(h.name), std::move(h.value)});
    }
    return reply;
}

}  // namespace

void JmapDavStore::forward_to(DavUpstream peer) {
    enabled = true;
    upstream = std::move(peer);
    upstream_client = std::make_shared<http::BlockingClient>();
}

std::string JmapDavStore::store(const std::string& collection, const std::string& name, std::string text) {
    std::string etag = fmt::format("\"e{}\"", ++etag_counter);
    FakeDavCollection& target = collections[collection];
    target.resources[name] = FakeDavResource{std::move(text), etag};
    note_change(target, name, false);
    return etag;
}

std::optional<FakeReply> JmapDavStore::answer(const ReceivedRequest& request, const std::string& path) {
    if (upstream) return forward(*upstream_client, *upstream, request);
    const bool dav_path = path.starts_with("/dav/") || path.starts_with("/.well-known/ca");
    if (!dav_path) return std::nullopt;
    if (!enabled) return FakeReply{.status = 404};
    const std::string& method = request.method;

    if (path == "/.well-known/carddav" || path == "/.well-known/caldav") {
        if (!well_known_redirect) return FakeReply{.status = 404};
        return FakeReply{.status = 301, .headers = {{"Location", principal}}};
    }
    if (method == "PROPFIND" && (path == principal || path == "/dav/"))
        return xml_reply(207, multistatus(response(path, principal_props())));
    if (method == "PROPFIND" && path == home) {
        std::string all = response(home, "<d:resourcetype><d:collection/></d:resourcetype>");
        if (request.header("depth").value_or("0") == "1")
            for (const auto& [at, c] : collections)
                all += response(at, collection_props(c));
        return xml_reply(207, multistatus(all));
    }

    // A collection, or a resource in one.
    const auto slash = path.rfind('/');
    const std::string parent = path.substr(0, slash + 1);
    const std::string name = path.substr(slash + 1);
    auto found = collections.find(parent);
    if (found == collections.end()) return FakeReply{.status = 404};
    FakeDavCollection& collection = found->second;
    if (name.empty()) {
        if (method == "PROPFIND") {
            std::string props = collection_props(collection);
            if (sync_collection) props += "<d:sync-token>" + sync_token_of(collection) + "</d:sync-token>";
            return xml_reply(207, multistatus(response(path, props)));
        }
        if (method != "REPORT") return FakeReply{.status = 405};
        if (sync_collection && request.body.find("sync-collection") != std::string::npos)
            return sync_changes(collection, parent, request.body);
        std::string all;
        for (const auto& [resource, r] : collection.resources)
            all += response(parent + resource, "<d:getetag>" + r.etag + "</d:getetag>");
        return xml_reply(207, multistatus(all));
    }

    auto resource = collection.resources.find(name);
    const auto if_match = request.header("if-match");
    const auto if_none_match = request.header("if-none-match");
    if (method == "GET") {
        if (resource == collection.resources.end()) return FakeReply{.status = 404};
        if (if_match && *if_match != resource->second.etag) return FakeReply{.status = 412};
        return FakeReply{
            .status = 200,
            .headers = {{"Content-Type", collection.addressbook ? "text/vcard" : "text/calendar"},
                        {"ETag", resource->second.etag}},
            .body = resource->second.text};
    }
    if (method == "PUT") {
        if (!collection.writable) return FakeReply{.status = 403};
        const bool exists = resource != collection.resources.end();
        if (if_none_match == "*" && exists) return FakeReply{.status = 412};
        if (if_match && (!exists || *if_match != resource->second.etag)) return FakeReply{.status = 412};
        if (auto refused = content_refusal(collection, request.body)) return std::move(*refused);
        std::string etag = store(parent, name, request.body);
        return FakeReply{.status = exists ? 204 : 201, .headers = {{"ETag", etag}}};
    }
    if (method == "DELETE") {
        if (!collection.writable) return FakeReply{.status = 403};
        if (resource == collection.resources.end()) return FakeReply{.status = 404};
        if (if_match && *if_match != resource->second.etag) return FakeReply{.status = 412};
        collection.resources.erase(resource);
        note_change(collection, name, true);
        return FakeReply{.status = 204};
    }
    return FakeReply{.status = 405};
}

}  // namespace quorvane::testing
