#include "quorvane/google/transport.hpp"

#include <quorvane/httpkit/answers.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/url/percent.hpp>
#include <quorvane/url/url.hpp>

#include <charconv>
#include <limits>
#include <set>

namespace quorvane::google::transport {

using contracts::AuthKind;

namespace {

constexpr std::string_view could_not_initialize = "Could not initialize Google HTTPS";
constexpr std::string_view not_completed = "Google request could not be completed";
constexpr std::string_view incomplete_read = "Incomplete Google response";

std::string_view base_path(ApiService service) {
    switch (service) {
        case ApiService::Gmail:
            return gmail_base_path;
        case ApiService::Calendar:
            return calendar_base_path;
        case ApiService::People:
            return people_base_path;
        case ApiService::Tasks:
            return tasks_base_path;
    }
    return gmail_base_path;
}

std::uint64_t body_limit(ApiService service) {
    return service == ApiService::Gmail ? gmail_body_limit : service_body_limit;
}

// The statuses that need no reading of the answer: 401, 403, 429 and 5xx are handled before.
const httpkit::StatusTable& plain_statuses() {
    static const httpkit::StatusTable table(
        {
            httpkit::on_status(404, ProviderError::not_found()),
            httpkit::on_status(410, ProviderError::not_found()),
            httpkit::on_status(409, ProviderError::conflict()),
            httpkit::on_status(412, ProviderError::conflict()),
        },
        ProviderError::invalid("Google rejected this operation"));
    return table;
}

constexpr httpkit::NetworkTexts network_texts{
    .other = not_completed, .timeout = not_completed, .tls = not_completed, .connect = not_completed};

// Message bodies travel in these requests: a raw download, an import or insert, a draft or a send.
// They are bounded by speed rather than by the whole-request time-out, so a large message on a slow
// link is not failed for ever.
bool carries_message(std::string_view method, ApiService service, std::span<const std::string> segments,
                     const Query& query) {
    if (service != ApiService::Gmail || segments.empty()) return false;
    if (method == "GET") {
        if (segments.size() == 4 && segments[0] == "messages" && segments[2] == "attachments") return true;
        if (segments.size() != 2 || (segments[0] != "messages" && segments[0] != "drafts")) return false;
        for (const auto& [name, value] : query)
            if (name == "format" && (value == "raw" || value == "full")) return true;
        return false;
    }
    if (segments[0] == "drafts") return method == "POST" || method == "PUT";
    if (method != "POST" || segments[0] != "messages") return false;
    // messages.insert, which the import uses, is a POST to "messages" itself.
    return segments.size() == 1 ||
           (segments.size() == 2 &&
            (segments[1] == "import" || segments[1] == "insert" || segments[1] == "send"));
}

// How much of a refusal's body is read: a 403's, to tell a quota from a refusal, one byte beyond the
// bound so that a longer one is seen as such; nothing of any other, whose status alone decides.
std::uint64_t error_body_read(int status) {
    return status == 403 ? error_body_limit + 1 : 0;
}

}  // namespace

Origins published_origins() {
    return Origins{.gmail = QUORVANE_GOOGLE_GMAIL_ORIGIN,
                   .calendar = QUORVANE_GOOGLE_CALENDAR_ORIGIN,
                   .people = QUORVANE_GOOGLE_PEOPLE_ORIGIN,
                   .tasks = QUORVANE_GOOGLE_TASKS_ORIGIN};
}

std::uint32_t mail_units(std::string_view method, std::span<const std::string> segments) {
    const std::size_t n = segments.size();
    if (n == 0) return 100;
    const std::string_view first = segments[0];
    const std::string_view second = n > 1 ? std::string_view(segments[1]) : std::string_view();
    if (method == "GET") {
        if ((n == 1 && (first == "labels" || first == "profile")) || (n == 2 && first == "labels")) return 1;
        if (n == 1 && first == "history") return 2;
        if (n == 1 && (first == "messages" || first == "drafts")) return 5;
        if (first == "messages") return 20;
        if (n == 2 && first == "drafts") return 20;
    } else if (method == "POST") {
        if (n == 1 && first == "drafts") return 10;
        // messages.insert, which the import uses, is a POST to "messages" itself; Google's quota
        // reference counts it as 25 units, as messages.import.
        if (n == 1 && first == "messages") return 25;
        if (n == 2 && (first == "drafts" || first == "messages") && second == "send") return 100;
        if (n == 2 && first == "messages" && (second == "import" || second == "insert")) return 25;
        if (n == 2 && first == "messages" && (second == "batchModify" || second == "batchDelete")) return 50;
        if (n == 3 && first == "messages" && segments[2] == "trash") return 20;
        if (n == 3 && first == "messages" && (segments[2] == "untrash" || segments[2] == "modify")) return 5;
    } else if (method == "PUT") {
        if (n == 2 && first == "drafts") return 15;
    } else if (method == "DELETE") {
        // drafts.delete counts 10 units in Google's quota reference: pacing it below that could
        // spend more of the user's quota than the pace allows for.
        if (n == 2 && first == "drafts") return 10;
        if (n == 2 && first == "messages") return 10;
    }
    if (first == "labels") return 5;
    return 100;
}

bool rate_limited(std::span<const json::Value> errors) {
    for (const auto& entry : errors) {
        const std::string reason = text(entry, "reason");
        if (reason == "quotaExceeded" || reason == "userRateLimitExceeded" || reason == "rateLimitExceeded")
            return true;
    }
    return false;
}

bool access_not_configured(std::span<const json::Value> errors) {
    for (const auto& entry : errors)
        if (text(entry, "reason") == "accessNotConfigured") return true;
    return false;
}

std::chrono::seconds throttle_delay(const http::Response& response) {
    const auto header = response.header("retry-after");
    if (!header || header->empty() || !httpkit::is_field_text(*header)) return default_throttle_delay;
    std::string_view digits = *header;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return default_throttle_delay;
    for (const char c : digits)
        if (c < '0' || c > '9') return default_throttle_delay;
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (error != std::errc() || end != digits.data() + digits.size()) return default_throttle_delay;
    if (seconds < static_cast<std::uint64_t>(min_throttle_delay.count())) return min_throttle_delay;
    if (seconds > static_cast<std::uint64_t>(max_throttle_delay.count())) return max_throttle_delay;
    return std::chrono::seconds(seconds);
}

Api::Api(std::shared_ptr<const httpkit::Transport> client,
         std::shared_ptr<contracts::GoogleTokenSource> tokens, Origins origins,
         std::chrono::milliseconds unit, std::uint64_t listing_bytes)
    : client_(std::move(client)),
      tokens_(std::move(tokens)),
      origins_(std::move(origins)),
      unit_(unit),
      listing_bytes_(listing_bytes),
      next_start_(client_->clock().steady_now()) {}

std::expected<std::shared_ptr<Api>, ProviderError> Api::create(
    asio::any_io_executor executor, std::shared_ptr<contracts::GoogleTokenSource> tokens) {
    return create(std::move(executor), std::move(tokens),
                  TestOptions{.origins = published_origins(), .reach = {}, .pacing_unit = pacing_unit});
}

std::expected<std::shared_ptr<Api>, ProviderError> Api::create(
    asio::any_io_executor executor, std::shared_ptr<contracts::GoogleTokenSource> tokens,
    TestOptions options) {
    if (!executor || !tokens) return std::unexpected(invalid(could_not_initialize));
    // No user agent and no header but those of the request; the kit never uses a proxy.
    httpkit::Profile profile{
        .user_agent = {}, .connect_timeout = connect_timeout, .total_timeout = total_timeout};
    auto client = std::make_shared<const httpkit::Transport>(std::move(executor), std::move(options.reach),
                                                             std::move(profile));
    return std::make_shared<Api>(std::move(client), std::move(tokens), std::move(options.origins),
                                 options.pacing_unit, options.listing_bytes);
}

std::expected<std::string, ProviderError> Api::url(ApiService service, std::span<const std::string> segments,
                                                   const Query& query) const {
    const std::string* origin = &origins_.gmail;
    if (service == ApiService::Calendar) origin = &origins_.calendar;
    if (service == ApiService::People) origin = &origins_.people;
    if (service == ApiService::Tasks) origin = &origins_.tasks;
    auto base = url::Url::parse(*origin + "/" + std::string(base_path(service)));
    if (!base || !base->is_special() || !base->href().ends_with('/'))
        return std::unexpected(invalid("Invalid API address"));
    std::string out = base->href();
    out.pop_back();  // the empty last segment the base path's "/" leaves
    for (const auto& segment : segments) {
        if (segment.empty() || segment.size() > max_segment_bytes || segment == "." || segment == "..")
            return std::unexpected(invalid("Invalid Google resource identifier"));
        out += '/';
        out += url::percent_encode(segment, url::EncodeSet::path_segment);
    }
    out += '?';
    out += url::form_urlencode(query);
    return out;
}

asio::awaitable<void> Api::pace(std::uint32_t units) {
    auto guard = co_await pacing_lock_.lock();
    rt::Clock& clock = client_->clock();
    const auto now = clock.steady_now();
    if (next_start_ > now) {
        const bool slept = co_await clock.sleep(next_start_ - now);
        (void)slept;  // a cancelled wait ends the request's coroutine anyway
    }
    next_start_ = clock.steady_now() + units * unit_;
}

asio::awaitable<void> Api::delay_requests(std::chrono::nanoseconds delay) {
    auto self = shared_from_this();
    auto guard = co_await pacing_lock_.lock();
    const auto until = client_->clock().steady_now() + delay;
    if (until > next_start_) next_start_ = until;
}

contracts::Async<Api::Read> Api::throttled(ApiService service, std::chrono::seconds delay) {
    if (service == ApiService::Gmail) co_await delay_requests(delay);
    co_return std::unexpected(ProviderError::Throttled{.server = std::nullopt,
                                                       .http_status = std::nullopt,
                                                       .server_delay = true,
                                                       .upload_quota = false,
                                                       .retry_after = delay});
}

contracts::Async<Api::Read> Api::forbidden(ApiService service, http::Response response) {
    const ProviderError denied = ProviderError::auth(AuthKind::PermissionDenied);
    if (response.body.size() > error_body_limit) co_return std::unexpected(denied);
    // Not longer than the bound, and yet not whole: the connection failed while it arrived.
    if (response.body_cut) co_return std::unexpected(ProviderError::network(std::string(incomplete_read)));
    auto body = json::from_text<json::Value>(response.body);
    if (!body) co_return std::unexpected(denied);
    const json::Value& error = (*body)["error"];
    const auto entries = array(error, "errors");
    if (rate_limited(entries) || text(error, "status") == "RESOURCE_EXHAUSTED")
        co_return co_await throttled(service, rate_limit_delay);
    if (access_not_configured(entries))
        co_return std::unexpected(invalid("This Google service is not enabled for this Quorvane build"));
    co_return std::unexpected(denied);
}

contracts::Async<json::Value> Api::send(std::string method, ApiService service,
                                        std::vector<std::string> segments, Query query,
                                        std::optional<json::Value> body,
                                        std::optional<std::string> if_match) {
    auto read = co_await exchange(std::move(method), service, std::move(segments), std::move(query),
                                  std::move(body), std::move(if_match));
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return std::move(read->value);
}

contracts::Async<Api::Read> Api::exchange(std::string method, ApiService service,
                                          std::vector<std::string> segments, Query query,
                                          std::optional<json::Value> body,
                                          std::optional<std::string> if_match) {
    auto self = shared_from_this();
    auto target = url(service, segments, query);
    if (!target) co_return std::unexpected(std::move(target.error()));
    std::string content;
    if (body) {
        if (!finite_numbers(*body)) co_return std::unexpected(invalid("Invalid Google request"));
        content.reserve(128);
        content = json::to_text(*body);
    }
    const std::uint64_t limit = body_limit(service);
    const auto transfer = carries_message(method, service, segments, query) ? httpkit::Transfer::large
                                                                            : httpkit::Transfer::bounded;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (service == ApiService::Gmail) co_await pace(mail_units(method, segments));
        auto token = co_await tokens_->token();
        if (!token) co_return std::unexpected(std::move(token.error()));

        http::Request request = client_->request(method, *target, limit, transfer);
        request.headers.push_back({"Authorization", "Bearer " + std::string(token->reveal())});
        if (body) {
            request.headers.push_back({"Content-Type", "application/json"});
            request.body = content;
        }
        if (if_match) request.headers.push_back({"If-Match", *if_match});
        // A write is never sent twice, by the client either.
        request.repeatable = method == "GET";
        request.error_body_bytes = &error_body_read;

        auto response = co_await client_->send(std::move(request));
        if (!response) {
            if (response.error().kind == http::ErrorKind::too_large)
                co_return std::unexpected(ProviderError::too_large(limit));
            // A success whose body broke off.
            if (response.error().status / 100 == 2)
                co_return std::unexpected(ProviderError::network(std::string(incomplete_read)));
            co_return std::unexpected(httpkit::network_error(response.error(), network_texts));
        }
        const int status = response->status;
        if (status == 401) {
            co_await tokens_->invalidate(std::move(*token));
            if (attempt == 0 && method == "GET") continue;
            co_return std::unexpected(ProviderError::auth(AuthKind::TokenExpired));
        }
        if (status == 429 || (status >= 500 && status <= 599))
            co_return co_await throttled(service, throttle_delay(*response));
        if (status == 403) co_return co_await forbidden(service, std::move(*response));

        auto read = httpkit::read_body(plain_statuses(), std::move(*response), *target, limit,
                                       client_->clock().now());
        if (!read) co_return std::unexpected(std::move(read.error()));
        received_.fetch_add(read->size());
        if (read->empty()) co_return Read{};
        auto parsed = json::from_text<json::Value>(*read);
        if (!parsed) co_return std::unexpected(invalid("Invalid Google JSON response"));
        co_return Read{.value = std::move(*parsed), .bytes = read->size()};
    }
    co_return std::unexpected(ProviderError::auth(AuthKind::TokenExpired));
}

contracts::Async<json::Value> Api::request_json(ApiService service, std::vector<std::string> segments,
                                                Query query) {
    return send("GET", service, std::move(segments), std::move(query), std::nullopt, std::nullopt);
}

contracts::Async<json::Value> Api::request_with_body(std::string method, ApiService service,
                                                     std::vector<std::string> segments, Query query,
                                                     std::optional<json::Value> body,
                                                     std::optional<std::string> if_match) {
    return send(std::move(method), service, std::move(segments), std::move(query), std::move(body),
                std::move(if_match));
}

contracts::Async<Api::Pages> Api::collect_pages(ApiService service, std::vector<std::string> segments,
                                                Query query, std::string items_key,
                                                std::optional<std::string> context_key) {
    auto self = shared_from_this();
    Pages pages;
    std::set<std::string> seen_tokens;
    std::uint64_t listed_bytes = 0;
    for (;;) {
        auto read = co_await exchange("GET", service, segments, query, std::nullopt, std::nullopt);
        if (!read) co_return std::unexpected(std::move(read.error()));
        // What the pages hold stays until the last one: the listing is bounded by the bytes it read,
        // as well as by its pages and items, which may each be large.
        listed_bytes += read->bytes;
        if (listed_bytes > listing_bytes_)
            co_return std::unexpected(ProviderError::too_large(listing_bytes_));
        const json::Value& page = read->value;
        if (!page.is_object()) co_return pages;
        if (context_key) {
            if (const json::Value* context = page.find(*context_key)) {
                if (!pages.context)
                    pages.context = *context;
                else if (!(*pages.context == *context))
                    co_return std::unexpected(invalid("Google pagination context changed"));
            }
        }
        for (const auto& item : array(page, items_key))
            pages.items.push_back(item);
        if (pages.items.size() > max_listed_items)
            co_return std::unexpected(invalid("Google collection exceeds the safe synchronization limit"));
        std::string token = text(page, "nextPageToken");
        if (token.empty()) co_return pages;
        if (seen_tokens.size() >= max_page_tokens || seen_tokens.contains(token))
            co_return std::unexpected(invalid("Google pagination did not complete"));
        seen_tokens.insert(token);
        std::erase_if(query, [](const auto& pair) { return pair.first == "pageToken"; });
        query.emplace_back("pageToken", std::move(token));
    }
}

contracts::Async<std::vector<json::Value>> Api::list_all(ApiService service,
                                                         std::vector<std::string> segments, Query query,
                                                         std::string items_key) {
    auto pages = co_await collect_pages(service, std::move(segments), std::move(query), std::move(items_key),
                                        std::nullopt);
    if (!pages) co_return std::unexpected(std::move(pages.error()));
    co_return std::move(pages->items);
}

contracts::Async<void> Api::authorize_permanent_deletion() {
    auto self = shared_from_this();
    co_return co_await tokens_->authorize_permanent_deletion();
}

}  // namespace quorvane::google::transport
