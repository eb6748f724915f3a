#include "redirect.hpp"

#include "quorvane/http/client.hpp"
#include "quorvane/text/ascii.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::http::detail {
namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

std::string part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return text;
}

// RFC 6454 section 4: scheme, host and port, the port a scheme's default when absent.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    friend bool operator==(const Origin&, const Origin&) = default;
};

Origin origin_of(CURLU* url) {
    return Origin{lower(part(url, CURLUPART_SCHEME)), lower(part(url, CURLUPART_HOST)),
                  part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

HttpError refused(std::string detail) {
    return HttpError{.kind = ErrorKind::malformed, .detail = std::move(detail)};
}

}  // namespace

std::expected<std::optional<RedirectHop>, HttpError> next_hop(const Request& request,
                                                              const Response& answer) {
    const int status = answer.status;
    // RFC 9110 section 15.4: 301, 302, 303, 307 and 308 name the resource elsewhere; 300, 304 and
    // the others are answers in their own right.
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
        return std::nullopt;
    const auto location = answer.header("Location");
    if (!location || location->empty()) return std::nullopt;

    Url from(curl_url());
    Url to(curl_url());
    if (!from || !to) return std::unexpected(refused("out of memory"));
    if (curl_url_set(from.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
        return std::unexpected(refused("the request URL cannot be parsed"));
    // A relative reference is resolved against the URL that was asked for (RFC 9110 section 10.2.2).
    if (curl_url_set(to.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK ||
        curl_url_set(to.get(), CURLUPART_URL, std::string(*location).c_str(), CURLU_URLENCODE) != CURLUE_OK)
        return std::unexpected(refused("the redirect target is not a valid URL"));

    const Origin before = origin_of(from.get());
    const Origin after = origin_of(to.get());
    if (after.scheme != "http" && after.scheme != "https")
        return std::unexpected(refused("redirect to a scheme other than http or https"));
    // What was asked for over TLS must not continue in the clear: the next request could be read and
    // its answer changed on the way.
    if (before.scheme == "https" && after.scheme == "http")
        return std::unexpected(refused("redirect from https to http refused"));

    RedirectHop hop{.request = request, .same_origin = before == after};
    Request& next = hop.request;
    next.url = part(to.get(), CURLUPART_URL);
    // RFC 9110 sections 15.4.2 to 15.4.4: after 301 and 302 a POST becomes a GET (as every user agent
    // does), after 303 everything but HEAD does; 307 and 308 repeat the request as it was.
    const bool to_get = (status == 303 && request.method != "HEAD") ||
                        ((status == 301 || status == 302) && request.method == "POST");
    if (to_get) {
        next.method = "GET";
        next.body.clear();
        next.shared_body.reset();
        // Headers that describe the body go with it.
        std::erase_if(next.headers, [](const Header& h) {
            return text::starts_with_ignoring_ascii_case(h.name, "Content-");
        });
    }
    if (!hop.same_origin) {
        const bool with_body = !next.content().empty();
        std::erase_if(next.headers,
                      [with_body](const Header& h) { return !kept_across_origins(h.name, with_body); });
    }
    if (!check_request(next)) return std::unexpected(refused("the redirect target is not a valid URL"));
    return hop;
}

RedirectChain::RedirectChain(const Request& first) : total_(first.total_timeout) {}

std::expected<std::optional<Request>, HttpError> RedirectChain::next(const Request& sent,
                                                                     const Response& answer) {
    auto hop = next_hop(sent, answer);
    if (!hop) return std::unexpected(hop.error());
    if (!*hop) return std::nullopt;
    if (redirects_ == max_redirects) {
        return std::unexpected(
            HttpError{.kind = ErrorKind::malformed,
                      .detail = "more than " + std::to_string(max_redirects) + " redirects"});
    }
    ++redirects_;
    left_first_origin_ = left_first_origin_ || !(*hop)->same_origin;
    Request next = std::move((*hop)->request);
    if (total_.count() > 0) {
        // The caller's total time-out bounds the whole chain, not each hop.
        const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started_);
        if (used >= total_) {
            return std::unexpected(HttpError{.kind = ErrorKind::timeout,
                                             .detail = "the time-out passed while following redirects"});
        }
        next.total_timeout = total_ - used;
    }
    return next;
}

}  // namespace quorvane::http::detail
