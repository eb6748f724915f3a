#pragma once
// CardDAV and CalDAV (RFC 6352, RFC 4791) beside the scripted JMAP server, on the same origin, as
// the workspace account serves its contacts and tasks: well-known locations, one principal, one
// home holding the collections, ETag listings (REPORT), and GET, PUT and DELETE of resources with
// If-Match and If-None-Match. Written from the protocol documents for tests; only what the
// destination's DAV client asks for. State is plain values, set by a test through the script.

#include <quorvane/testing/fake_http_server.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::http {
class BlockingClient;
}

namespace quorvane::testing {

struct FakeDavResource {
    std::string text;
    std::string etag;  // quotes included
};

struct FakeDavCollection {
    std::string displayname = "Collection";
    bool addressbook = false;
    std::vector<std::string> components;  // supported calendar components; empty: not a calendar
    bool writable = true;
    std::map<std::string, FakeDavResource> resources;  // resource name -> resource
    // What the sync-collection report answers from (JmapDavStore::sync_collection): the revision
    // each written or removed resource name last changed at, and whether it was removed then.
    std::uint64_t sync_revision = 0;
    std::map<std::string, std::pair<std::uint64_t, bool>> changed_at;
};

// A real CardDAV/CalDAV server (a peer of tests/peers) put behind the scripted server's origin, since
// the destination accepts DAV only on its JMAP API's origin.
struct DavUpstream {
    std::string base_url;  // the peer's plain HTTP root, "http://127.0.0.1:<port>/"
    std::string user;      // the peer's own credentials, sent in place of the client's
    std::string password;
};

struct JmapDavStore {
    static constexpr const char* principal = "/dav/principal/";
    static constexpr const char* home = "/dav/home/";

    bool enabled = false;             // off: every DAV path answers 404
    bool well_known_redirect = true;  // off: the well-known locations answer 404 ("/dav/" is used)
    std::map<std::string, FakeDavCollection> collections;  // path ("/dav/home/x/") -> collection
    std::uint64_t etag_counter = 0;
    // On: collections carry DAV:sync-token and answer the sync-collection report (RFC 6578) with
    // what changed through PUT, DELETE and store() since a token. A test that changes `resources`
    // directly must leave it off.
    bool sync_collection = false;
    // Set by forward_to: every request outside the JMAP API is passed to the peer and its answer
    // back, with redirects to the peer's own origin kept on this one. The collections above are
    // then unused.
    std::optional<DavUpstream> upstream;
    std::shared_ptr<http::BlockingClient> upstream_client;

    void forward_to(DavUpstream peer);

    // Stores `text` as another client would, with a new ETag; the ETag.
    std::string store(const std::string& collection, const std::string& name, std::string text);
    // The server's behaviour for one DAV request; nullopt when the path is not a DAV path.
    [[nodiscard]] std::optional<FakeReply> answer(const ReceivedRequest& request, const std::string& path);
};

}  // namespace quorvane::testing
