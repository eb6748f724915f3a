#pragma once
// The one redirect walker of the components that follow redirects themselves, one checked hop at a
// time, instead of letting the HTTP client follow them: which answers are redirects, how many are
// followed and when the limit is checked, which schemes and origins a hop may reach and which
// headers go along to another origin are the caller's rules; every hop, the first included, also
// passes the caller's own check (a provider's URL rule, the image loader's public-network check)
// before anything is sent to it.
//
// Every hop repeats the first request's method, headers and body; a Location is resolved against
// the URL that was redirected, as the URL Standard parser does with a base URL.
//
// The HTTP client's own following (http::Request::follow_redirects) is another walker on purpose: it
// resolves Locations with libcurl's RFC 3986 parser, turns a POST into a GET as browsers do, answers
// a redirect without Location as final, and lives in the platform layer, below this kit.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/http/error.hpp>
#include <quorvane/http/message.hpp>
#include <quorvane/httpkit/transport.hpp>
#include <quorvane/url/url.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvane::httpkit {

enum class RedirectStatuses {
    any_3xx,    // every status from 300 to 399, 304 included
    elsewhere,  // 301, 302, 303, 307 and 308, the statuses that name the resource elsewhere
};

enum class SchemeRule {
    https_only,    // every hop is https
    no_downgrade,  // http or https, never from https to http
};

enum class OriginRule {
    any,
    first_only,  // every hop stays on the origin of the first URL
};

enum class LimitCheck {
    // A redirect answered after max_redirects were followed fails at once, its Location unread.
    on_redirect,
    // The request after max_redirects redirects fails before it is sent, once its URL has passed the
    // rules and the caller's check (so a refused URL is reported as such, not as one hop too many).
    before_request,
};

struct RedirectRules {
    RedirectStatuses statuses = RedirectStatuses::elsewhere;
    int max_redirects = 5;
    LimitCheck limit_check = LimitCheck::on_redirect;
    SchemeRule scheme = SchemeRule::https_only;
    OriginRule origin = OriginRule::any;
    // A Location that holds anything but tabs and visible ASCII counts as missing; when false, any
    // value is resolved as the URL parser can.
    bool plain_location = true;
    // Which headers of the request go along to another origin (the header's name, and whether the
    // request has a body); the others are dropped, Authorization and cookies above all.
    bool (*kept_across_origins)(std::string_view name, bool with_body) = &http::kept_across_origins;
};

enum class Refusal {
    too_many_redirects,
    no_location,       // a redirect without Location (or with one that is not plain, see above)
    invalid_location,  // the Location does not resolve to a URL
    scheme,            // the hop breaks the scheme rule
    origin,            // the hop breaks the origin rule
};

// One request of a walk.
struct Hop {
    url::Url url;
    http::Request request;  // what goes to `url`; its url field is url.href()
    int redirects = 0;      // redirects followed before this hop: 0 for the first request
};

// The first answer that is not a redirect, with the URL it answers.
struct Walked {
    http::Response response;
    url::Url url;
};

// The hop that follows `answer` to `hop`: nullopt when the answer is not a redirect, the refusal
// when the rules refuse the redirect. `first` is the walk's first URL.
[[nodiscard]] std::expected<std::optional<Hop>, Refusal> next_hop(const Hop& hop,
                                                                  const http::Response& answer,
                                                                  const url::Url& first,
                                                                  const RedirectRules& rules);

// The caller's check of a hop's URL before anything is sent to it; `redirects` as in Hop.
template <class E>
using CheckHop = std::function<asio::awaitable<std::expected<void, E>>(url::Url url, int redirects)>;
// Sends one hop and gives its answer, or the caller's error for a failure to get one.
template <class E>
using SendHop = std::function<asio::awaitable<std::expected<http::Response, E>>(Hop hop)>;
// The caller's error for a refusal of the rules.
template <class E>
using Refuse = std::function<E(Refusal)>;

// Sends `request` to `target` and follows redirects under `rules` until an answer that is not one.
// Errors: `check`'s, `send`'s, and `refuse` of a refusal. `check` may be empty (no check).
template <class E>
[[nodiscard]] asio::awaitable<std::expected<Walked, E>> walk(url::Url target, http::Request request,
                                                             RedirectRules rules, CheckHop<E> check,
                                                             SendHop<E> send, Refuse<E> refuse) {
    const url::Url first = target;
    Hop hop{.url = std::move(target), .request = std::move(request), .redirects = 0};
    hop.request.url = hop.url.href();
    for (;;) {
        if (check) {
            url::Url checked_url = hop.url;
            auto checked = co_await check(std::move(checked_url), hop.redirects);
            if (!checked) co_return std::unexpected(std::move(checked.error()));
        }
        if (rules.limit_check == LimitCheck::before_request && hop.redirects > rules.max_redirects)
            co_return std::unexpected(refuse(Refusal::too_many_redirects));
        Hop sent = hop;
        auto answer = co_await send(std::move(sent));
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        auto next = next_hop(hop, *answer, first, rules);
        if (!next) co_return std::unexpected(refuse(next.error()));
        if (!*next) co_return Walked{.response = std::move(*answer), .url = std::move(hop.url)};
        hop = std::move(**next);
    }
}

// A check of the URLs redirects name (the first URL is the caller's own): each must pass `rule`, a
// provider's URL rule, whose error is the check's.
template <class E>
[[nodiscard]] CheckHop<E> redirect_targets(
    std::function<std::expected<url::Url, E>(std::string_view href)> rule) {
    return [rule = std::move(rule)](url::Url url, int redirects) -> asio::awaitable<std::expected<void, E>> {
        if (redirects > 0) {
            auto checked = rule(url.href());
            if (!checked) co_return std::unexpected(std::move(checked.error()));
        }
        co_return std::expected<void, E>{};
    };
}

// Sends each hop through `transport`; a failure to get an answer is `failure`'s error.
template <class E>
[[nodiscard]] SendHop<E> send_through(std::shared_ptr<const Transport> transport,
                                      std::function<E(const http::HttpError&)> failure) {
    return [transport = std::move(transport),
            failure = std::move(failure)](Hop hop) -> asio::awaitable<std::expected<http::Response, E>> {
        auto answer = co_await transport->send(std::move(hop.request));
        if (!answer) co_return std::unexpected(failure(answer.error()));
        co_return std::move(*answer);
    };
}

// Refusals as Invalid with a provider's texts. The texts are the provider's constants and are not
// copied: they must outlive the returned function, which is made once per request.
struct RedirectTexts {
    std::string_view too_many_redirects;
    std::string_view no_location;
    std::string_view invalid_location;
    std::string_view scheme;
    std::string_view origin;
};
[[nodiscard]] Refuse<contracts::ProviderError> refuse_as_invalid(RedirectTexts texts);

}  // namespace quorvane::httpkit
