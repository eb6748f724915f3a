// Listing one DAV collection against its checkpoint, and reading, writing and deleting single
// resources under conditional requests.

#include "quorvane/jmap/dav.hpp"

#include <quorvane/contracts/identity.hpp>
#include <quorvane/httpkit/answers.hpp>
#include <quorvane/httpkit/transport.hpp>
#include <quorvane/ical/edits.hpp>
#include <quorvane/ical/task.hpp>
#include <quorvane/ical/transfer.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/utf8.hpp>
#include <quorvane/vcard/card.hpp>
#include <quorvane/webdav/origin.hpp>
#include <quorvane/webdav/refusal.hpp>
#include <quorvane/webdav/transport.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::jmap::dav {

namespace {

using session::protocol;

// A collection path must end in '/'. Otherwise "/cal/work" would also be a prefix of
// "/cal/workshop/a.ics" in the tests below, and a new file name resolved against it would replace
// "work" instead of going under it.
bool names_collection(const url::Url& url) {
    const std::string path = url.path();
    return !path.empty() && path.back() == '/';
}

asio::awaitable<std::expected<transport::Answer, ProviderError>> send(ConnectionRef connection,
                                                                      http::Request request) {
    // Credentials are added here, since the requests built below go out through this function.
    // Only a failed exchange becomes an error; the status is left to the callers, because 404, 412
    // and 207 have meanings of their own there.
    transport::authenticate(request, connection->credentials);
    auto answer = co_await transport::send_once(connection->client, std::move(request));
    if (!answer) co_return std::unexpected(transport::failure(answer.error(), max_body_bytes));
    co_return std::move(*answer);
}

// A PROPFIND or REPORT with an XML body, at `depth`.
asio::awaitable<std::expected<transport::Answer, ProviderError>> send_xml(ConnectionRef connection,
                                                                          std::string method,
                                                                          std::string href, std::string depth,
                                                                          std::string body) {
    http::Request request = connection->client->request(std::move(method), std::move(href), max_body_bytes);
    request.headers.push_back({"Depth", std::move(depth)});
    request.headers.push_back({"Content-Type", std::string(xml_content_type)});
    request.body = std::move(body);
    co_return co_await send(std::move(connection), std::move(request));
}

// A writable collection of the kind that holds `target` (directly, or as its own href).
asio::awaitable<std::expected<std::vector<DavCollection>, ProviderError>> writable_of_kind(
    ConnectionRef connection, bool tasks) {
    // Finding no such collection is no error here; put and delete_resource then see nothing
    // permitted and answer PermissionDenied.
    auto found = co_await collections(connection);
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::vector<DavCollection> kept;
    for (auto& c : *found)
        if (c.writable && (tasks ? c.task_list : c.address_book)) kept.push_back(std::move(c));
    co_return kept;
}

}  // namespace

// Gives nothing both for text that cannot be read and for a checkpoint of another collection;
// sync_collection turns either into a conflict. The collection is compared as an exact string.
std::optional<Checkpoint> read_checkpoint(std::string_view text, std::string_view collection) {
    auto read = quorvane::webdav::read_checkpoint(text, checkpoint_member);
    if (!read || read->collection != collection) return std::nullopt;
    return read;
}

bool same_content(std::string_view sent, std::string_view stored, bool tasks) {
    return tasks ? ical::transfer::tasks_match(sent, stored) : vcard::same_card(sent, stored);
}

// The first VERSION line with a value decides: "VERSION:4.0" gives "text/vcard; version=4.0". With
// another version, such as 2.1, or no such line the result is empty, which fetch takes as no
// Accept header.
std::string card_accept(std::string_view card) {
    // The VERSION line of the card itself, at the start of a line and unfolded as writers write it.
    std::size_t at = 0;
    while (at < card.size()) {
        // A last line without a newline ends at card.size(); `at` then becomes size + 1 and the
        // loop stops.
        const auto end = std::min(card.find('\n', at), card.size());
        std::string_view line = card.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > 8 && text::equals_ignoring_ascii_case(line.substr(0, 8), "VERSION:")) {
            const std::string_view version = text::trim_white_space(line.substr(8));
            if (version == "4.0" || version == "3.0") return "text/vcard; version=" + std::string(version);
            return {};
        }
        at = end + 1;
    }
    return {};
}

// Reads one resource and returns its text and ETag. `expected` is the ETag the caller relies on;
// without it any state is accepted. A usable ETag is required either way, as later writes and
// checkpoints depend on it.
asio::awaitable<std::expected<std::pair<std::string, std::string>, ProviderError>> fetch(
    ConnectionRef connection, std::string href, std::optional<std::string> expected, std::string accept) {
    auto url = connection->dav_url(href);
    if (!url) co_return std::unexpected(std::move(url.error()));
    http::Request request =
        connection->client->request("GET", url->href(), max_body_bytes, httpkit::Transfer::large);
    if (!accept.empty()) request.headers.push_back({"Accept", std::move(accept)});
    if (expected) request.headers.push_back({"If-Match", *expected});
    auto answer = co_await send(connection, std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    std::optional<std::string> etag;
    if (auto header = answer->response.header("ETag"); header && httpkit::is_field_text(*header))
        etag = std::string(*header);
    auto body = transport::body(*answer, max_body_bytes, connection->client->clock().now());
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto usable = revision(etag);
    // A weak ETag would not serve: If-Match uses the strong comparison, in which a weak one
    // matches nothing.
    if (!usable) co_return std::unexpected(protocol("DAV resource lacks a strong ETag"));
    // Repeats the If-Match test on the answer, for a server that ignores this header on a GET and
    // sends a different state.
    if (expected && *expected != *usable) co_return std::unexpected(ProviderError::conflict());
    if (!text::is_valid_utf8(*body)) co_return std::unexpected(protocol("DAV resource is not UTF-8"));
    co_return std::pair<std::string, std::string>{std::move(*body), std::move(*usable)};
}

// Takes hrefs and ETags from a REPORT, then reads only the resources whose ETag differs from
// `previous`. With previous {a:1, b:1} and a server state {b:2, c:1}, b and c are read, `created`
// holds c, `removed` holds a, and the checkpoint covers b and c. Without `previous` each resource
// is read and counts as created.
asio::awaitable<std::expected<Listing, ProviderError>> list_collection(ConnectionRef connection,
                                                                       std::string collection,
                                                                       std::optional<Checkpoint> previous,
                                                                       bool tasks) {
    auto base = connection->dav_url(collection);
    if (!base) co_return std::unexpected(std::move(base.error()));
    if (!names_collection(*base)) co_return std::unexpected(protocol("Invalid DAV collection path"));
    const std::string prefix = base->href();

    std::string method = "REPORT";
    std::string depth = "1";
    std::string query(tasks ? task_query_body : contact_query_body);
    auto answer =
        co_await send_xml(connection, std::move(method), prefix, std::move(depth), std::move(query));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto body = transport::body(*answer, max_body_bytes, connection->client->clock().now());
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto responses = connection->dav_responses(*body);
    if (!responses) co_return std::unexpected(std::move(responses.error()));
    // The loop below still works on `responses`, which therefore must not point into this text.
    body->clear();
    // A collection over the bound fails as it would after reading its resources, without reading them.
    const auto listed =
        std::ranges::count_if(*responses, [&](const auto& entry) { return entry.first != prefix; });
    if (static_cast<std::size_t>(listed) > max_resources)
        co_return std::unexpected(protocol("Duplicate or excessive DAV resources"));

    Listing listing;
    std::uint64_t fetched = 0;
    for (auto& [href, prop] : *responses) {
        // Some servers (Xandikos) answer a Depth 1 query for the collection itself as well; it is no
        // resource of the collection. Anything else not strictly below it is refused.
        if (href == prefix) continue;
        if (!href.starts_with(prefix))
            co_return std::unexpected(protocol("DAV query returned an item outside the collection"));
        const xml::Element* getetag = prop.child(dav_ns, "getetag");
        std::optional<std::string> listed;
        if (getetag != nullptr) listed = std::string(text::trim_white_space(getetag->text));
        auto etag = revision(listed);
        if (!etag) co_return std::unexpected(protocol("Missing DAV query ETag"));
        // Unchanged resources go in as well, since this map becomes the next checkpoint; one left
        // out would be reported as new the next time. A second entry for one href is refused.
        if (!listing.etags.emplace(href, *etag).second || listing.etags.size() > max_resources)
            co_return std::unexpected(protocol("Duplicate or excessive DAV resources"));
        const std::string* known = nullptr;
        if (previous) {
            auto at = previous->etags.find(href);
            if (at != previous->etags.end()) known = &at->second;
        }
        if (known != nullptr && *known == *etag) continue;
        // The ETag of the listing is passed as the expected one, so a resource altered between the
        // REPORT and this read fails the listing instead of being paired with an ETag that does
        // not belong to its text.
        auto resource = co_await fetch(connection, href, *etag);
        if (!resource) co_return std::unexpected(std::move(resource.error()));
        fetched += resource->first.size();
        if (fetched > max_sync_bytes)
            co_return std::unexpected(protocol("DAV synchronization exceeds 64 MiB"));
        // Changed resources are left out of `created`; sync_addressbook and sync_tasks take that
        // as the sign of an update.
        if (known == nullptr) listing.changes.created.insert(href);
        listing.changes.resources.push_back(
            Resource{href, std::move(resource->second), std::move(resource->first)});
    }
    if (previous)
        for (const auto& [href, etag] : previous->etags)
            if (!listing.etags.contains(href)) listing.changes.removed.push_back(href);
    // Uses `collection` as the caller gave it, not the resolved prefix, because read_checkpoint
    // compares it with the caller's string.
    listing.changes.checkpoint =
        quorvane::webdav::write_checkpoint(Checkpoint{collection, listing.etags}, checkpoint_member);
    co_return listing;
}

namespace {

// A token goes back into an XML body as it came; one that would need escaping (or is not printable
// ASCII) is not used, and the collection is then listed whole each time.
bool usable_token(std::string_view token) {
    // An empty token in a sync-collection request asks for a first synchronisation and not for
    // changes, so it is of no use here.
    if (token.empty() || token.size() > 1024) return false;
    for (char c : token) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '<' || c == '>' || c == '&' || c == '"' || c == '\'') return false;
    }
    return true;
}

// The code of a DAV:status text ("HTTP/1.1 404 Not Found"), 0 when there is none.
int status_code(std::string_view line) {
    // In "HTTP/1.1 404 Not Found" the space is at index 8, so at least 12 characters are needed,
    // and the digits at 9 to 11 build up 4, 40, 404. "HTTP/1.1 40" has 11 characters and gives 0.
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    int code = 0;
    for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
    }
    return code;
}

}  // namespace

// Asks for the collection's current token with a Depth 0 PROPFIND. No token, or one that
// usable_token refuses, is an empty result and not an error; bring_up_to_date then works by
// listings.
asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> sync_token(ConnectionRef connection,
                                                                                     std::string collection) {
    auto base = connection->dav_url(collection);
    if (!base) co_return std::unexpected(std::move(base.error()));
    std::string method = "PROPFIND";
    std::string query = "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:sync-token/></d:prop></d:propfind>";
    std::string depth = "0";
    std::string href = base->href();
    auto answer =
        co_await send_xml(connection, std::move(method), std::move(href), std::move(depth), std::move(query));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto body = transport::body(*answer, max_body_bytes, connection->client->clock().now());
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto responses = connection->dav_responses(*body);
    if (!responses) co_return std::unexpected(std::move(responses.error()));
    for (const auto& [href, prop] : *responses) {
        if (href != base->href()) continue;
        auto token = prop.value(dav_ns, "sync-token");
        if (token && usable_token(*token)) co_return std::move(*token);
    }
    co_return std::nullopt;
}

// Has three outcomes: a delta, an empty result when the answer cannot be relied on in full, and an
// error when dav_url refuses an href. An empty result makes bring_up_to_date list the collection,
// so a doubtful answer costs a listing and not a missed change.
std::expected<std::optional<TokenDelta>, ProviderError> read_token_delta(
    const transport::Connection& connection, std::string_view prefix, std::string_view body) {
    auto root = quorvane::webdav::read_dav_xml(body);
    if (!root || !root->is(dav_ns, "multistatus")) return std::nullopt;
    TokenDelta delta;
    auto token = root->value(dav_ns, "sync-token");
    // Without a token that can be sent back there is no starting point for the next delta, so the
    // whole answer is given up.
    if (!token || !usable_token(*token)) return std::nullopt;
    delta.token = std::move(*token);
    std::set<std::string> seen;
    for (const xml::Element& response : root->children) {
        if (!response.is(dav_ns, "response")) continue;
        auto href = response.value(dav_ns, "href");
        if (!href) return std::nullopt;
        // An href outside the origin is refused as in every other answer.
        auto url = connection.dav_url(*href);
        if (!url) return std::unexpected(std::move(url.error()));
        std::string at = url->href();
        // A changed member has its status in its propstat elements, so the response itself may
        // have none and this is 0; a removed member has 404 here.
        const int status = status_code(response.value(dav_ns, "status").value_or(std::string()));
        if (at == prefix) {
            // The collection itself: 507 says the answer was cut short; anything else is no member.
            if (status == 507) return std::nullopt;
            continue;
        }
        // One href outside the collection or reported twice makes the whole delta unusable. `seen`
        // covers removed and changed members together, so an href cannot end up in both lists.
        if (!at.starts_with(prefix) || !seen.insert(at).second) return std::nullopt;
        if (status == 404) {
            delta.removed.push_back(std::move(at));
            continue;
        }
        std::optional<std::string> etag;
        for (const xml::Element& propstat : response.children) {
            // Only properties reported with 200 count; a propstat with 404 names properties the
            // server does not have.
            if (!propstat.is(dav_ns, "propstat") ||
                status_code(propstat.value(dav_ns, "status").value_or(std::string())) != 200)
                continue;
            if (const xml::Element* prop = propstat.child(dav_ns, "prop"))
                if (auto value = prop->value(dav_ns, "getetag")) etag = std::move(value);
        }
        auto usable = revision(etag);
        // A changed member without a usable ETag could not be read at a known state, and skipping
        // it would lose the change once the new token is stored.
        if (!usable) return std::nullopt;
        delta.changed.emplace_back(std::move(at), std::move(*usable));
        if (delta.changed.size() > max_resources) return std::nullopt;
    }
    return delta;
}

// An empty result means that the caller should list instead: the token is unusable, the status is
// neither 207 nor 401, or read_token_delta cannot rely on the answer. A failed exchange and a
// refused sign-in are errors.
asio::awaitable<std::expected<std::optional<TokenDelta>, ProviderError>> changes_since(
    ConnectionRef connection, std::string collection, std::string token) {
    auto base = connection->dav_url(collection);
    if (!base) co_return std::unexpected(std::move(base.error()));
    // Must come before the token is joined, unescaped, into the XML below.
    if (!usable_token(token)) co_return std::nullopt;
    std::string query = "<d:sync-collection xmlns:d=\"DAV:\"><d:sync-token>" + token +
                        "</d:sync-token><d:sync-level>1</d:sync-level><d:prop><d:getetag/></d:prop>"
                        "</d:sync-collection>";
    std::string method = "REPORT";
    // The scope is given by the sync-level element in the body; RFC 6578 asks for Depth 0 on this
    // report.
    std::string depth = "0";
    std::string href = base->href();
    auto answer =
        co_await send_xml(connection, std::move(method), std::move(href), std::move(depth), std::move(query));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // A forgotten token is 403 or 409 with a precondition; a server without the report says 400,
    // 403, 405 or 501. Only a refused sign-in is the caller's failure.
    if (answer->response.status == 401) {
        auto refused = transport::check_status(*answer, connection->client->clock().now());
        co_return std::unexpected(std::move(refused.error()));
    }
    if (answer->response.status != 207) co_return std::nullopt;
    auto body = transport::body(*answer, max_body_bytes, connection->client->clock().now());
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return read_token_delta(*connection, base->href(), *body);
}

asio::awaitable<std::expected<DavChanges, ProviderError>> sync_collection(
    ConnectionRef connection, std::string collection, std::optional<std::string> checkpoint, bool tasks) {
    // The collection path is checked before the checkpoint, as a listing would.
    auto base = connection->dav_url(collection);
    if (!base) co_return std::unexpected(std::move(base.error()));
    if (!names_collection(*base)) co_return std::unexpected(protocol("Invalid DAV collection path"));
    std::optional<Checkpoint> previous;
    if (checkpoint) {
        previous = read_checkpoint(*checkpoint, collection);
        // A conflict instead of a silent full listing, which would report each resource as created
        // although the caller may hold it already. Only a missing checkpoint starts a first
        // listing.
        if (!previous) co_return std::unexpected(ProviderError::conflict());
    }
    auto listing = co_await list_collection(connection, std::move(collection), std::move(previous), tasks);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    co_return std::move(listing->changes);
}

// Permission and path are checked before the PUT, so a refused target is not written to. The PUT
// is conditional in both cases, with If-Match for an existing resource and If-None-Match for a new
// one, and the returned ETag is that of the stored item.
asio::awaitable<std::expected<std::pair<std::string, std::string>, ProviderError>> put(
    ConnectionRef connection, std::string collection, std::string uid, std::string content,
    std::optional<contracts::RemoteRef> existing, bool tasks) {
    // What the server stores is what servers accept: a task without METHOD (RFC 4791 section 4.1),
    // a card with the UID the parser gave it when it had none (RFC 6352 section 5.1).
    if (tasks) {
        content = ical::edits::without_method(content);
    } else {
        auto with_uid = vcard::with_uid(content);
        if (!with_uid) co_return std::unexpected(std::move(with_uid.error()));
        content = std::move(*with_uid);
    }
    // Measured after the rewriting above, because this is the text that is sent.
    if (content.size() > max_body_bytes) co_return std::unexpected(ProviderError::too_large(max_body_bytes));
    // Reads of the written card ask for the version it was written in.
    const std::string accept = tasks ? std::string() : card_accept(content);
    auto writable = co_await writable_of_kind(connection, tasks);
    if (!writable) co_return std::unexpected(std::move(writable.error()));
    bool allowed = false;
    for (const auto& c : *writable)
        allowed = allowed || c.href == collection;
    if (!allowed) co_return std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));
    auto base = connection->dav_url(collection);
    if (!base) co_return std::unexpected(std::move(base.error()));
    if (!names_collection(*base)) co_return std::unexpected(protocol("Invalid DAV collection path"));

    url::Url target = *base;
    if (existing) {
        auto at = connection->dav_url(existing->remote_id);
        if (!at) co_return std::unexpected(std::move(at.error()));
        // The target must lie strictly below the collection: "/cal/work/a.ics" passes for
        // "/cal/work/", while "/cal/work/" itself has the prefix but no extra length.
        if (!at->href().starts_with(base->href()) || at->href().size() <= base->href().size())
            co_return std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));
        target = std::move(*at);
    } else {
        // The name depends on the UID and the kind alone: 64 hex digits and the extension. A
        // repeated create of one UID meets the same URL instead of making a second resource, and
        // characters in the UID that have a meaning in URLs do not reach the path.
        const std::string name =
            contracts::Fingerprint::sha256(uid).hex() + (tasks ? std::string(".ics") : std::string(".vcf"));
        auto at = url::Url::parse(name, *base);
        if (!at) co_return std::unexpected(protocol("Invalid DAV target"));
        target = std::move(*at);
    }

    http::Request request =
        connection->client->request("PUT", target.href(), max_body_bytes, httpkit::Transfer::large);
    request.headers.push_back({"Content-Type", tasks ? std::string("text/calendar; charset=utf-8")
                                                     : std::string("text/vcard; charset=utf-8")});
    if (existing) {
        // An update without a usable revision ends here, before the PUT, since it could overwrite
        // a state the caller has not seen.
        auto etag = revision(existing->remote_rev);
        if (!etag) co_return std::unexpected(std::move(etag.error()));
        request.headers.push_back({"If-Match", *etag});
    } else {
        // Makes the PUT fail with 412 when anything already exists at this URL.
        request.headers.push_back({"If-None-Match", "*"});
    }
    // Copied and not moved, because the 412 branch compares `content` with what is stored.
    request.body = content;
    auto answer = co_await send(connection, std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->response.status == 412) {
        // An earlier attempt may have stored this very item; a server that re-serialises what it
        // stores is compared by content, not bytes.
        auto stored = co_await fetch(connection, target.href(), std::nullopt, accept);
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        // Equal bytes settle it without parsing. When the contents match, the write counts as done
        // and the stored ETag is returned; when they differ, another state is in the way and the
        // caller gets a conflict.
        if (stored->first != content && !same_content(content, stored->first, tasks))
            co_return std::unexpected(ProviderError::conflict());
        co_return std::pair<std::string, std::string>{target.href(), std::move(stored->second)};
    }
    // A refused card or task is this item's failure, not the account's (webdav/refusal.hpp).
    if (auto refused =
            quorvane::webdav::content_refusal(answer->response.status, answer->response.body,
                                              tasks ? "CalDAV server" : "CardDAV server", max_body_bytes))
        co_return std::unexpected(std::move(*refused));
    if (auto ok = transport::check_status(*answer, connection->client->clock().now()); !ok)
        co_return std::unexpected(std::move(ok.error()));
    // The ETag comes from reading the item back and not from the PUT answer, because a server may
    // store a changed form. If this read fails the error is returned although the item has been
    // written; import_by_uid drops its index on such an error.
    auto stored = co_await fetch(connection, target.href(), std::nullopt, accept);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return std::pair<std::string, std::string>{target.href(), std::move(stored->second)};
}

asio::awaitable<std::expected<void, ProviderError>> delete_resource(ConnectionRef connection,
                                                                    contracts::RemoteRef item, bool tasks) {
    auto url = connection->dav_url(item.remote_id);
    if (!url) co_return std::unexpected(std::move(url.error()));
    auto writable = co_await writable_of_kind(connection, tasks);
    if (!writable) co_return std::unexpected(std::move(writable.error()));
    bool allowed = false;
    for (const auto& c : *writable) {
        // A prefix without the final '/' would also match neighbouring paths, so such an href
        // permits nothing.
        if (c.href.empty() || c.href.back() != '/') continue;
        // The URL must be longer than the collection's, so that the collection itself cannot be
        // deleted through this function.
        allowed = allowed || (url->href().starts_with(c.href) && url->href().size() > c.href.size());
    }
    if (!allowed) co_return std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));
    // A missing or unusable revision is an error before the DELETE is sent; an unconditional
    // delete is not offered.
    auto etag = revision(item.remote_rev);
    if (!etag) co_return std::unexpected(std::move(etag.error()));
    http::Request request = connection->client->request("DELETE", url->href(), max_body_bytes);
    request.headers.push_back({"If-Match", *etag});
    auto answer = co_await send(connection, std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Already gone is the state that was asked for, so repeating a delete succeeds.
    if (answer->response.status == 404) co_return std::expected<void, ProviderError>{};
    if (auto ok = transport::check_status(*answer, connection->client->clock().now()); !ok)
        co_return std::unexpected(std::move(ok.error()));
    co_return std::expected<void, ProviderError>{};
}

}  // namespace quorvane::jmap::dav
