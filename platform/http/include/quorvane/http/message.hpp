#pragma once
// The records of one HTTP exchange: what the caller asks for and what the server answered. Both the
// asynchronous client and the blocking one take and return these; neither reads anything from the
// environment (no proxy variables, no netrc, no cookie files).

#include <quorvane/tls/reach.hpp>
#include <quorvane/tls/trust_anchors.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::http {

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

using HostOverride = tls::HostOverride;

struct Request {
    std::string method = "GET";
    std::string url;  // http or https only
    std::vector<Header> headers;
    // Sent with a Content-Length when not empty, and always for POST, PUT and PATCH (then maybe 0).
    std::string body;
    // An immutable body that others hold too (a message upload of many megabytes): when set, it is
    // sent in place of `body`, and a redirect hop or a resend shares it instead of copying it.
    std::shared_ptr<const std::string> shared_body;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // The whole exchange, connecting included; zero means no limit (event streams run for long).
    std::chrono::milliseconds total_timeout{std::chrono::minutes(5)};
    // A transfer that receives nothing for this long fails with ErrorKind::timeout; zero means no
    // bound. Whole seconds, the unit curl measures a stalled transfer in. curl averages the rate over
    // its last few seconds, so a stall right after data arrived is noticed up to about six seconds late.
    std::chrono::seconds stall_timeout{0};
    // With stall_timeout: a transfer moving fewer bytes a second than this, on average over
    // stall_timeout, has stalled too. 1 means that nothing arrived; a large transfer asks for more, so
    // that a link too slow to ever finish ends as well.
    std::uint32_t stall_bytes_per_second = 1;
    // Bound of the response body; for a streamed body, of each line. A larger answer fails with
    // ErrorKind::too_large instead of being buffered.
    std::uint64_t max_response_bytes = 64ull * 1024 * 1024;
    // When set: how much of the body of an answer outside 2xx is read, by its status, for a caller
    // that reads only the start of a refusal (or nothing of it), whatever the server sends. The body
    // then keeps at most that many bytes and max_response_bytes does not apply to it; the rest is
    // not held: a short rest is read and dropped, so that the connection serves the next request,
    // a longer one is not waited for (the connection is closed). The status stands either way, and
    // a failure after the head no longer fails the request: Response::body_cut tells what happened.
    // Not for a request whose authentication takes rounds of 401 answers (the blocking client's
    // NTLM), whose bodies must be read to the end.
    std::function<std::uint64_t(int status)> error_body_bytes;
    // When set, the size of every piece of answer body the server delivers is added to it, whether
    // the piece is kept or refused (a provider that reports the bytes it received).
    std::shared_ptr<std::atomic<std::uint64_t>> received_bytes;
    // Redirects are answers like any other unless the caller asks. Then at most ten are followed,
    // only to http(s) and never from https to http (ErrorKind::malformed); on a hop to another
    // origin only Accept, Accept-Language and User-Agent of `headers` go along (and Content-Type
    // with a body that a 307 or 308 keeps), and never the blocking client's credentials. The total
    // time-out covers every hop together.
    bool follow_redirects = false;
    tls::TrustAnchors trust_anchors;
    std::vector<HostOverride> host_overrides;
    // When not empty, the only addresses this request may connect to (IP literals, IPv6 without
    // brackets), tried in this order: the URL's host and port resolve to them without a look-up, and
    // opening a socket to any other address or port is refused (ErrorKind::connect), so neither a
    // redirect nor a name-cache entry can lead elsewhere. A pinned request neither reuses a connection
    // nor leaves one behind. The pin stays in the client's name cache for that host and port: give
    // pinned requests a client of their own.
    std::vector<std::string> pinned_addresses;
    // False for a request the server must not carry out twice (a POST that sends mail, a write with
    // no precondition). Such a request is sent at most once: if the connection breaks after it went
    // out and before any answer came, the client does not send it again on its own but fails with
    // ErrorKind::outcome_unknown, and the caller decides whether and how to find out what happened.
    // A time-out after sending (ErrorKind::timeout) leaves the outcome just as open.
    bool repeatable = true;

    // The bytes to send: `shared_body` when set, else `body`.
    [[nodiscard]] std::string_view content() const {
        return shared_body ? std::string_view(*shared_body) : std::string_view(body);
    }
};

// Whether a request header goes along when a followed redirect leads to another origin. None of the
// headers kept can carry a secret (as Authorization, Cookie, an API key or a signature can), and a
// server needs them to answer in the form the caller reads: the media types and languages it
// accepts, and who asks. Content-Type goes along only `with_body`, when the hop keeps the body it
// describes.
[[nodiscard]] bool kept_across_origins(std::string_view header_name, bool with_body);

struct Response {
    int status = 0;
    // Headers of the final answer (after redirects and interim 1xx answers), in the order received,
    // repeated names kept; obsolete line folding is joined with one space.
    std::vector<Header> headers;
    std::string body;
    // For an answer outside 2xx read under Request::error_body_bytes: the body was not read to its
    // end (it was longer than the part kept, or the connection failed after the head); `body` holds
    // the part kept.
    bool body_cut = false;

    // The first header named `name` (ASCII case-insensitive), or nullopt.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

    friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace quorvane::http
