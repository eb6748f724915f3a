#include <quorvane/ews/transport.hpp>

#include <quorvane/ews/soap.hpp>
#include <quorvane/ews/xml.hpp>

#include <quorvane/http/blocking_client.hpp>
#include <quorvane/httpkit/answers.hpp>
#include <quorvane/runtime/blocking.hpp>
#include <quorvane/text/instant.hpp>
#include <quorvane/xml/reader.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

namespace quorvane::ews::transport {

using contracts::AuthKind;

// What the copies of one transport share. The client keeps its connections (and with them a
// completed NTLM handshake) between requests; after a failed transfer it is replaced, so that a
// broken connection or half a handshake is never reused.
struct EwsTransport::Shared {
    std::mutex mutex;
    std::unique_ptr<http::BlockingClient> client;  // guarded by mutex
    // Set while a request holds the client and cleared when it ends normally: a request that ended
    // abnormally (an exception out of the library) leaves it set, and the client is not trusted again.
    bool in_flight = false;  // guarded by mutex
    contracts::SecretString username;
    contracts::SecretString password;
    std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
};

namespace {

bool control_character(char32_t c) {
    return c < 32 || (c >= 127 && c <= 159);
}

// Decodes UTF-8 far enough to find the C1 controls (U+0080 to U+009F, written C2 80 to C2 9F).
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (control_character(b)) return true;
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

ProviderError interrupted(std::string_view what, int code) {
    return ProviderError::network(fmt::format("Exchange {} (transport code {})", what, code));
}

}  // namespace

std::expected<EwsTransport, ProviderError> EwsTransport::create(std::string url, std::string username,
                                                                std::string password, tls::Reach reach,
                                                                std::uint64_t max_body) {
    auto parsed = url::Url::parse(url);
    if (!parsed) return std::unexpected(xml::invalid("Invalid EWS server address"));
    if (parsed->scheme() != "https" || !parsed->username().empty() || !parsed->password().empty() ||
        parsed->query().has_value() || parsed->fragment().has_value() || parsed->path() != endpoint_path)
        return std::unexpected(xml::invalid("EWS requires an HTTPS Exchange.asmx URL without credentials"));
    // The name goes to the server as it was typed; only its emptiness is judged without white space.
    if (trim(username).empty() || has_control(username) || password.empty())
        return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));

    auto settings = std::make_shared<const httpkit::Settings>(
        std::move(reach),
        httpkit::Profile{
            .user_agent = {}, .connect_timeout = connect_timeout, .total_timeout = total_timeout});
    auto shared = std::make_shared<Shared>();
    shared->client = std::make_unique<http::BlockingClient>();
    shared->username = contracts::SecretString(std::move(username));
    shared->password = contracts::SecretString(std::move(password));
    return EwsTransport(std::move(*parsed), std::move(settings), std::move(shared), max_body);
}

std::uint64_t EwsTransport::received() const {
    return shared_->received->load(std::memory_order_relaxed);
}

std::expected<std::string, ProviderError> EwsTransport::request_blocking(std::string body, bool read_only,
                                                                         httpkit::Transfer transfer) const {
    http::Request request = settings_->request("POST", url_.href(), max_body_, transfer);
    request.headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"Accept", "text/xml"}};
    request.body = std::move(body);
    request.received_bytes = shared_->received;
    // A write whose connection broke after it went out is not sent again by the client either.
    request.repeatable = read_only;
    const http::ServerAuth auth{.scheme = http::AuthScheme::basic_or_ntlm,
                                .user = std::string(shared_->username.reveal()),
                                .password = std::string(shared_->password.reveal())};

    std::unique_lock lock(shared_->mutex);
    if (shared_->in_flight)
        return std::unexpected(ProviderError::network("Exchange connection worker stopped"));
    shared_->in_flight = true;
    auto answer = shared_->client->send(request, auth);
    if (!answer) shared_->client = std::make_unique<http::BlockingClient>();
    shared_->in_flight = false;
    lock.unlock();

    if (!answer) {
        if (answer.error().kind == http::ErrorKind::too_large)
            return std::unexpected(ProviderError::too_large(max_body_));
        return std::unexpected(curl_error(answer.error()));
    }
    switch (answer->status) {
        case 200:
            return std::move(answer->body);
        case 500: {
            // A SOAP fault travels with status 500; a fault-free envelope is an answer like any other.
            auto envelope = xml::parse(answer->body);
            if (!envelope) return std::unexpected(envelope.error());
            return std::move(answer->body);
        }
        case 401:
            return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
        case 403:
            return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
        case 429:
        case 503: {
            const text::Instant now = settings_->clock().now();
            const auto wait = httpkit::retry_after(*answer, now, default_throttle_delay);
            const auto& host = url_.host();
            return std::unexpected(ProviderError(ProviderError::Throttled{
                .server = host.text.empty() ? std::nullopt : std::optional<std::string>(host.text),
                .http_status = static_cast<std::uint16_t>(answer->status),
                .server_delay = wait.server_delay,
                .upload_quota = false,
                .retry_after = wait.delay}));
        }
        default:
            break;
    }
    if (answer->status >= 300 && answer->status <= 399)
        return std::unexpected(xml::invalid("EWS redirected the request"));
    return std::unexpected(xml::invalid(fmt::format("EWS returned HTTP {}", answer->status)));
}

contracts::Async<std::string> EwsTransport::request(std::string body, httpkit::Transfer transfer) const {
    // No server can read a request with a character that XML 1.0 forbids. The operations refuse their
    // own texts before their first request; this catches whatever else a builder let in.
    if (auto ok = soap::storable(body); !ok) co_return std::unexpected(ok.error());
    const bool read_only = read_only_request(body);
    const std::array<std::chrono::milliseconds, 2> pauses{first_pause, second_pause};
    for (std::size_t attempt = 0;; ++attempt) {
        auto work = [transport = *this, body, read_only, transfer] {
            return transport.request_blocking(body, read_only, transfer);
        };
        auto outcome = co_await rt::blocking(std::move(work));
        if (!outcome) co_return std::unexpected(ProviderError::network("EWS request worker stopped"));
        std::expected<std::string, ProviderError> result = std::move(*outcome);
        const bool network = !result && result.error().is<ProviderError::Network>();
        if (!network || !read_only || attempt >= pauses.size()) co_return result;
        co_await settings_->clock().sleep(pauses[attempt]);
    }
}

bool read_only_request(std::string_view body) {
    static constexpr std::array<std::string_view, 9> reading{"GetItem",
                                                             "FindItem",
                                                             "GetFolder",
                                                             "FindFolder",
                                                             "ResolveNames",
                                                             "SyncFolderItems",
                                                             "SyncFolderHierarchy",
                                                             "GetUserOofSettingsRequest",
                                                             "GetUserAvailabilityRequest"};
    auto events = ::quorvane::xml::read_events(body, ::quorvane::xml::Limits{.max_bytes = max_body_bytes});
    if (!events) return false;
    for (const auto& event : *events) {
        const auto* start = std::get_if<::quorvane::xml::StartElement>(&event);
        if (start == nullptr || start->name.namespace_uri != xml::MESSAGES_NS) continue;
        return std::find(reading.begin(), reading.end(), start->name.local) != reading.end();
    }
    return false;
}

ProviderError curl_error(const http::HttpError& failure) {
    const int code = failure.library_code;
    switch (code) {
        case 4:
            return ProviderError::unsupported(
                "This build lacks an authentication or TLS feature required by Exchange. Update Quorvane and "
                "check the EWS transport diagnostics.");
        case 6:
            return interrupted("could not resolve the server", code);
        case 7:
            return interrupted("could not connect to the server", code);
        case 28:
            return interrupted("timed out", code);
        case 35:
            return interrupted(
                "TLS handshake failed; check the server certificate and certificate revocation access", code);
        case 58:
        case 60:
        case 83:
            return xml::invalid(
                "Exchange TLS certificate validation failed. Check the server certificate and the device's "
                "trusted "
                "certificates.");
        case 67:
            return ProviderError::auth(AuthKind::SignInRequired);
        case 94:
            return xml::invalid(
                "Exchange authentication negotiation failed (transport code 94). On Windows, use "
                "DOMAIN\\username or "
                "your sign-in address and ask your administrator to check NTLM policy and Exchange Extended "
                "Protection. This error does not prove the password is wrong.");
        default:
            break;
    }
    if (failure.kind == http::ErrorKind::invalid_request)
        return ProviderError::network("Could not prepare EWS request");
    return interrupted("connection interrupted", code);
}

}  // namespace quorvane::ews::transport
