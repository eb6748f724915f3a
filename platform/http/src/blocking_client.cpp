#include "quorvane/http/blocking_client.hpp"

#include "exchange.hpp"
#include "redirect.hpp"

#include <utility>

namespace quorvane::http {

void BlockingClient::EasyFree::operator()(void* easy) const {
    curl_easy_cleanup(static_cast<CURL*>(easy));
}

BlockingClient::BlockingClient() {
    detail::init_curl();
    easy_.reset(curl_easy_init());
}

BlockingClient::~BlockingClient() = default;

std::expected<Response, HttpError> BlockingClient::send(const Request& request, const ServerAuth& auth) {
    if (auto checked = check_request(request); !checked) return std::unexpected(checked.error());
    std::lock_guard lock(mutex_);
    auto outcome = send_once(request, auth);
    if (!outcome || !request.follow_redirects) return outcome;
    // Redirects are followed here, hop by hop, rather than by curl, so that each hop is checked first
    // (redirect.hpp). Credentials go along only while the chain stays on the first origin.
    detail::RedirectChain chain(request);
    Request sent = request;
    for (;;) {
        auto next = chain.next(sent, *outcome);
        if (!next) return std::unexpected(next.error());
        if (!*next) return outcome;
        sent = std::move(**next);
        outcome = send_once(sent, chain.left_first_origin() ? ServerAuth{} : auth);
        if (!outcome) return outcome;
    }
}

std::expected<Response, HttpError> BlockingClient::send_once(const Request& request, const ServerAuth& auth) {
    auto* easy = static_cast<CURL*>(easy_.get());
    if (easy == nullptr)
        return std::unexpected(HttpError{.kind = ErrorKind::transfer, .detail = "curl_easy_init failed"});
    // Clears the previous request's options; the handle keeps its pool of connections.
    curl_easy_reset(easy);
    detail::Exchange exchange(request, {});
    if (auto configured = exchange.configure(easy); !configured) return std::unexpected(configured.error());
    CURLcode rc = CURLE_OK;
    if (auth.scheme != AuthScheme::none) {
        const unsigned long schemes = auth.scheme == AuthScheme::basic  ? CURLAUTH_BASIC
                                      : auth.scheme == AuthScheme::ntlm ? CURLAUTH_NTLM
                                                                        : (CURLAUTH_BASIC | CURLAUTH_NTLM);
        rc = curl_easy_setopt(easy, CURLOPT_HTTPAUTH, schemes);
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_USERNAME, auth.user.c_str());
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_PASSWORD, auth.password.c_str());
        if (rc != CURLE_OK) return std::unexpected(detail::error_from_curl(rc, {}));
    }
    rc = curl_easy_perform(easy);
    auto outcome = exchange.finish(easy, rc);
    // The credentials must not stay in the handle between calls.
    curl_easy_setopt(easy, CURLOPT_USERNAME, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_PASSWORD, static_cast<const char*>(nullptr));
    return outcome;
}

}  // namespace quorvane::http
