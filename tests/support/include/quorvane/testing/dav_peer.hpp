#pragma once
// Reaching a real CardDAV/CalDAV server on loopback from a test: the connection facts the peer
// script leaves in its state directory (peer.env), and the three resource requests the tests make
// (PUT, GET, DELETE) with Basic authentication over the project's HTTP client. Only what a test
// needs to store a resource and read it back; no discovery, no PROPFIND, no sync.

#include <quorvane/http/client.hpp>
#include <quorvane/http/error.hpp>
#include <quorvane/http/message.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace quorvane::testing {

// The key=value lines of a peer's peer.env.
struct DavPeer {
    std::string base_url;  // "http://127.0.0.1:<port>/", always ending in "/"
    std::string user;
    std::string password;
    std::string addressbook;  // collection path, "/<user>/contacts/"
    std::string calendar;     // collection path, "/<user>/calendar/"

    // base_url joined with an absolute path ("/<user>/contacts/a.vcf"), without a doubled "/".
    [[nodiscard]] std::string url(std::string_view path) const;

    friend bool operator==(const DavPeer&, const DavPeer&) = default;
};

// Reads the text of a peer.env. Blank lines are skipped; every other line must hold "=". Failures
// (the texts a test prints):
//   "peer.env line N has no '='"
//   "peer.env has no 'KEY'"                 for each of base_url, user, password, addressbook,
//                                           calendar, the first one missing
//   "peer.env base_url must be http(s) and end in '/'"
[[nodiscard]] std::expected<DavPeer, std::string> parse_peer_env(std::string_view text);

// The peer whose state directory the environment variable `variable` names (a CTest fixture sets
// it). Fails with "<variable> is not set; run this test through ctest, whose peer fixture starts
// the server" when it is unset, "cannot read <dir>/peer.env" when the file is missing, or a
// parse_peer_env failure.
[[nodiscard]] std::expected<DavPeer, std::string> load_dav_peer(const char* variable);

// PUT, GET and DELETE of one resource. Every request carries the Basic credentials; redirects are
// not followed, and any status comes back as a response (a test asserts the one it expects).
class DavClient {
  public:
    DavClient(DavPeer peer, asio::any_io_executor executor);

    // `content_type` such as "text/vcard; charset=utf-8".
    [[nodiscard]] asio::awaitable<std::expected<http::Response, http::HttpError>> put(
        std::string path, std::string body, std::string content_type) const;
    [[nodiscard]] asio::awaitable<std::expected<http::Response, http::HttpError>> get(std::string path) const;
    [[nodiscard]] asio::awaitable<std::expected<http::Response, http::HttpError>> remove(
        std::string path) const;

    // PUT, then GET of the same path: the server's text of what was stored. Any other outcome than
    // 201 or 204 for the PUT and 200 for the GET is a failure text naming the request, its status
    // and the server's answer, or the HTTP error.
    [[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> store_and_fetch(
        std::string path, std::string body, std::string content_type) const;
    // DELETE, expecting 200 or 204.
    [[nodiscard]] asio::awaitable<std::expected<void, std::string>> delete_resource(std::string path) const;

    [[nodiscard]] const DavPeer& peer() const { return peer_; }

  private:
    [[nodiscard]] http::Request request(std::string method, std::string_view path) const;

    DavPeer peer_;
    http::Client client_;
};

}  // namespace quorvane::testing
