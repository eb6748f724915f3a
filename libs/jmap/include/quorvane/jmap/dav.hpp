#pragma once
// The CardDAV and CalDAV client of the workspace account: contacts and tasks live in DAV
// collections on the origin of the JMAP API. Every DAV exchange uses the account's JMAP connection
// (client, credentials, status mapping, body bounds); nothing DAV-specific is stored in it, so the
// collections are discovered again by each operation that needs them.
//
// The XML reader, multistatus walk, URL check and listing checkpoint are the WebDAV pieces it shares
// with the CalDAV source provider (quorvane_webdav), the redirect walker with every HTTP provider
// (quorvane_httpkit); this client reports their refusals with its own texts and bounds.

#include "quorvane/jmap/transport.hpp"

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/webdav/checkpoint.hpp>
#include <quorvane/webdav/xml_body.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::jmap::dav {

// (href written out in full, the successful properties of that response)
using Responses = std::vector<std::pair<std::string, xml::Element>>;

inline constexpr std::string_view dav_ns = "DAV:";
inline constexpr std::string_view caldav_ns = "urn:ietf:params:xml:ns:caldav";
inline constexpr std::string_view carddav_ns = "urn:ietf:params:xml:ns:carddav";

// Bounds (all inclusive).
inline constexpr std::uint64_t max_body_bytes = 4194304;  // one answer body, one PUT
// One listing, and so one checkpoint (whose reader holds it to the same bound).
inline constexpr std::size_t max_resources = quorvane::webdav::max_listed_resources;
inline constexpr std::uint64_t max_sync_bytes = 67108864;  // texts fetched by one listing

// A refused answer body as this client reports it, all Invalid: "Invalid DAV XML", "Invalid DAV
// entity", "DAV DTDs are not permitted", "Unknown DAV namespace", "Invalid DAV attribute", "DAV XML
// exceeds limits", "Incomplete DAV XML", "Invalid DAV document" (no element at all, or text where
// the document belongs), "Expected DAV multistatus", "Missing DAV href".
[[nodiscard]] ProviderError refused_xml(quorvane::webdav::BodyError error);

// The fixed request bodies.
inline constexpr std::string_view propfind_body =
    "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" "
    "xmlns:a=\"urn:ietf:params:xml:ns:carddav\"><d:prop><d:current-user-principal/><c:calendar-home-set/>"
    "<a:addressbook-home-set/><d:resourcetype/><d:displayname/><d:current-user-privilege-set/>"
    "<c:supported-calendar-component-set/><d:getetag/></d:prop></d:propfind>";
inline constexpr std::string_view task_query_body =
    "<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:getetag/>"
    "</d:prop><c:filter><c:comp-filter name=\"VCALENDAR\"><c:comp-filter name=\"VTODO\"/></c:comp-filter>"
    "</c:filter></c:calendar-query>";
inline constexpr std::string_view contact_query_body =
    "<a:addressbook-query xmlns:d=\"DAV:\" xmlns:a=\"urn:ietf:params:xml:ns:carddav\"><d:prop><d:getetag/>"
    "</d:prop></a:addressbook-query>";
inline constexpr std::string_view xml_content_type = "application/xml; charset=utf-8";

// The entity tag itself when it can go into If-Match: present, quoted, and between the quotes only
// 0x21 and 0x23-0x7E. Anything else (absent, weak, unquoted, spaces, non-ASCII) is Conflict: an
// unusable tag is a conflict of the item, not a server fault.
[[nodiscard]] std::expected<std::string, ProviderError> revision(const std::optional<std::string>& etag);

// A discovered address book or task list.
struct DavCollection {
    std::string href;  // the URL written out in full; its path ends with "/"
    std::string name;  // display name trimmed; "Unnamed collection" when the server gives none
    bool writable = false;
    bool task_list = false;  // a calendar whose supported component set names VTODO
    bool address_book = false;
    friend bool operator==(const DavCollection&, const DavCollection&) = default;
};

// The listing checkpoint handed to callers as JSON text, written and read as the CalDAV provider's
// (quorvane/webdav/checkpoint.hpp) with the collection under "collection":
// {"collection":...,"etags":{href:etag}}.
using Checkpoint = quorvane::webdav::Checkpoint;
inline constexpr std::string_view checkpoint_member = "collection";
// The checkpoint, or nullopt when the text is unusable for `collection` (too long, unreadable, of
// another collection, too many entries).
[[nodiscard]] std::optional<Checkpoint> read_checkpoint(std::string_view text, std::string_view collection);

struct Resource {
    std::string href;
    std::string etag;
    std::string text;
    friend bool operator==(const Resource&, const Resource&) = default;
};

struct DavChanges {
    std::vector<Resource> resources;   // new or changed, in listing order
    std::vector<std::string> removed;  // ascending
    std::string checkpoint;
    std::set<std::string> created;  // hrefs of `resources` new to the previous checkpoint
};

using ConnectionRef = std::shared_ptr<const transport::Connection>;

// One PROPFIND with the fixed body, following redirects as the CalDAV provider does
// (quorvane::dav::redirect_rules: up to three, inside the trusted origin).
[[nodiscard]] asio::awaitable<std::expected<Responses, ProviderError>> propfind(ConnectionRef connection,
                                                                                std::string href,
                                                                                std::string depth);
// The whole discovery: CardDAV pass, then CalDAV pass.
[[nodiscard]] asio::awaitable<std::expected<std::vector<DavCollection>, ProviderError>> collections(
    ConnectionRef connection);

// A listing against a parsed previous state; also gives the new ETag map (the UID index of the
// imports keeps it instead of re-reading its own checkpoint text).
struct Listing {
    DavChanges changes;
    std::map<std::string, std::string> etags;
};
[[nodiscard]] asio::awaitable<std::expected<Listing, ProviderError>> list_collection(
    ConnectionRef connection, std::string collection, std::optional<Checkpoint> previous, bool tasks);

// The changes of a collection since a token of the sync-collection report (RFC 6578): what one
// connection needs to keep its picture of a collection current at a cost that follows the changes,
// not the size of the collection.
struct TokenDelta {
    std::vector<std::pair<std::string, std::string>> changed;  // (href, ETag), added or changed
    std::vector<std::string> removed;
    std::string token;
    friend bool operator==(const TokenDelta&, const TokenDelta&) = default;
};
// The collection's synchronisation token (a PROPFIND of DAV:sync-token); nullopt when the server
// gives none, or one that cannot be sent back as it is.
[[nodiscard]] asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> sync_token(
    ConnectionRef connection, std::string collection);
// The changes since `token`; nullopt when the server cannot say (no such report, a token it no
// longer knows, a truncated or unexpected answer): the caller then lists the whole collection.
[[nodiscard]] asio::awaitable<std::expected<std::optional<TokenDelta>, ProviderError>> changes_since(
    ConnectionRef connection, std::string collection, std::string token);
// The sync-collection answer read: the delta, nullopt as above. `prefix` is the collection URL.
[[nodiscard]] std::expected<std::optional<TokenDelta>, ProviderError> read_token_delta(
    const transport::Connection& connection, std::string_view prefix, std::string_view body);
[[nodiscard]] asio::awaitable<std::expected<DavChanges, ProviderError>> sync_collection(
    ConnectionRef connection, std::string collection, std::optional<std::string> checkpoint, bool tasks);
// (text, ETag). A non-empty `accept` is sent as the Accept header (card_accept).
[[nodiscard]] asio::awaitable<std::expected<std::pair<std::string, std::string>, ProviderError>> fetch(
    ConnectionRef connection, std::string href, std::optional<std::string> expected, std::string accept = {});
// The media type to ask for when reading back a card written as `card`: its own vCard version, since a
// server holding several forms answers the one asked for and otherwise its default (Cyrus answers a
// 4.0 card as 3.0 unless 4.0 is asked for; RFC 6352 section 5.1.1, RFC 6350 section 10.1). Empty when
// the card names no version the media type gives.
[[nodiscard]] std::string card_accept(std::string_view card);
// (href, ETag after the write)
[[nodiscard]] asio::awaitable<std::expected<std::pair<std::string, std::string>, ProviderError>> put(
    ConnectionRef connection, std::string collection, std::string uid, std::string content,
    std::optional<contracts::RemoteRef> existing, bool tasks);
[[nodiscard]] asio::awaitable<std::expected<void, ProviderError>> delete_resource(ConnectionRef connection,
                                                                                  contracts::RemoteRef item,
                                                                                  bool tasks);

// Whether the text a server stores holds the item we sent, for servers that store a re-serialised
// copy: every property of the task (ical::transfer::tasks_match) or of the card (vcard::same_card)
// is there. Anything less is not our write.
[[nodiscard]] bool same_content(std::string_view sent, std::string_view stored, bool tasks);

}  // namespace quorvane::jmap::dav
