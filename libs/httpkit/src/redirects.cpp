#include <quorvane/httpkit/redirects.hpp>

#include <quorvane/httpkit/answers.hpp>

#include <string>
#include <utility>

namespace quorvane::httpkit {

namespace {

bool is_redirect(int status, RedirectStatuses statuses) {
    if (statuses == RedirectStatuses::any_3xx) return status >= 300 && status <= 399;
    // RFC 9110 section 15.4: 300, 304 and the others are answers in their own right.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool scheme_allowed(const url::Url& from, const url::Url& to, SchemeRule rule) {
    if (rule == SchemeRule::https_only) return to.scheme() == "https";
    // What was asked for over TLS must not continue in the clear: the next request could be read and
    // its answer changed on the way.
    if (to.scheme() != "http" && to.scheme() != "https") return false;
    return !(from.scheme() == "https" && to.scheme() == "http");
}

}  // namespace

std::expected<std::optional<Hop>, Refusal> next_hop(const Hop& hop, const http::Response& answer,
                                                    const url::Url& first, const RedirectRules& rules) {
    if (!is_redirect(answer.status, rules.statuses)) return std::nullopt;
    if (rules.limit_check == LimitCheck::on_redirect && hop.redirects >= rules.max_redirects)
        return std::unexpected(Refusal::too_many_redirects);
    const auto location = answer.header("Location");
    if (!location || (rules.plain_location && !is_field_text(*location)))
        return std::unexpected(Refusal::no_location);
    // Relative to the URL that was redirected, not to the first one.
    auto resolved = url::Url::parse(*location, hop.url);
    if (!resolved) return std::unexpected(Refusal::invalid_location);
    if (!scheme_allowed(hop.url, *resolved, rules.scheme)) return std::unexpected(Refusal::scheme);
    if (rules.origin == OriginRule::first_only && !url::same_origin(*resolved, first))
        return std::unexpected(Refusal::origin);

    Hop next{.url = std::move(*resolved), .request = hop.request, .redirects = hop.redirects + 1};
    next.request.url = next.url.href();
    if (!url::same_origin(next.url, hop.url)) {
        const bool with_body = !next.request.content().empty();
        std::erase_if(next.request.headers, [&rules, with_body](const http::Header& h) {
            return !rules.kept_across_origins(h.name, with_body);
        });
    }
    return next;
}

Refuse<contracts::ProviderError> refuse_as_invalid(RedirectTexts texts) {
    return [texts](Refusal refusal) {
        switch (refusal) {
            case Refusal::too_many_redirects:
                return contracts::ProviderError::invalid(std::string(texts.too_many_redirects));
            case Refusal::no_location:
                return contracts::ProviderError::invalid(std::string(texts.no_location));
            case Refusal::invalid_location:
                return contracts::ProviderError::invalid(std::string(texts.invalid_location));
            case Refusal::scheme:
                return contracts::ProviderError::invalid(std::string(texts.scheme));
            case Refusal::origin:
                break;
        }
        return contracts::ProviderError::invalid(std::string(texts.origin));
    };
}

}  // namespace quorvane::httpkit
