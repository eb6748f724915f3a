#include "quorvane/core/image_loader.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

#include "quorvane/httpkit/redirects.hpp"
#include "quorvane/url/url.hpp"

namespace quorvane::core::images {
namespace {

constexpr std::array<std::string_view, 4> accepted_types = {"image/png", "image/jpeg", "image/gif",
                                                            "image/webp"};

// A URL the loader may fetch: https, a host, no credentials (which would go to the server in clear
// headers of a request the user never asked for).
bool is_loadable(const url::Url& url) {
    const url::HostKind kind = url.host().kind;
    return url.scheme() == "https" &&
           (kind == url::HostKind::domain || kind == url::HostKind::ipv4 || kind == url::HostKind::ipv6) &&
           url.username().empty() && url.password().empty();
}

// The host as the resolver takes it: an IPv6 literal without its brackets.
std::string resolvable_host(const url::Url& url) {
    std::string host = url.host().text;
    if (url.host().kind == url::HostKind::ipv6 && host.size() >= 2) host = host.substr(1, host.size() - 2);
    return host;
}

// The media type of a Content-Type value ("image/png; charset=x" gives "image/png") when it is one of
// the accepted ones.
std::optional<std::string> accepted_type(std::string_view value) {
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    std::string type(value);
    std::ranges::transform(type, type.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    if (std::ranges::find(accepted_types, type) == accepted_types.end()) return std::nullopt;
    return type;
}

// Redirects are followed by the walker of the HTTP kit: only the five that name the image elsewhere,
// to https only, any origin. Every hop, the first included, passes the public-network check first.
constexpr httpkit::RedirectRules image_redirects{.statuses = httpkit::RedirectStatuses::elsewhere,
                                                 .max_redirects = ImageLoader::max_redirects,
                                                 .limit_check = httpkit::LimitCheck::on_redirect,
                                                 .scheme = httpkit::SchemeRule::https_only,
                                                 .origin = httpkit::OriginRule::any,
                                                 .plain_location = false};

}  // namespace

ImageLoader::ImageLoader(std::shared_ptr<ImageNetwork> network, AddressFilter accepts)
    : network_(std::move(network)), accepts_(std::move(accepts)) {}

std::shared_ptr<ImageLoader> ImageLoader::make_default() {
    return std::make_shared<ImageLoader>(std::make_shared<PublicNetwork>());
}

std::size_t ImageLoader::entry_count() const {
    std::lock_guard lock(entries_mutex_);
    return entries_.size();
}

asio::awaitable<std::expected<std::shared_ptr<const Image>, CoreError>> ImageLoader::load(std::string url) {
    auto self = shared_from_this();
    auto parsed = url::Url::parse(url);
    if (!parsed || !is_loadable(*parsed)) co_return std::unexpected(image_download_error());
    // The fragment never reaches the server; keyed by the canonical form, spellings of one URL share
    // an entry.
    parsed->set_fragment(std::nullopt);
    const std::string key = parsed->href();
    if (auto image = cached(key)) co_return image;

    auto permit = co_await permits_.acquire();
    if (!permit) co_return std::unexpected(image_download_error());
    // Another load of the same URL may have finished while this one waited.
    if (auto image = cached(key)) co_return image;
    auto image = co_await download(std::move(*parsed));
    if (!image) co_return std::unexpected(image.error());
    remember(key, *image);
    co_return std::move(*image);
}

asio::awaitable<std::expected<std::shared_ptr<const Image>, CoreError>> ImageLoader::download(url::Url url) {
    // The addresses the check of a hop accepted, which its request connects to.
    auto accepted = std::make_shared<Addresses>();
    httpkit::CheckHop<CoreError> check =
        [this, accepted](url::Url hop, int) -> asio::awaitable<std::expected<void, CoreError>> {
        if (!is_loadable(hop)) co_return std::unexpected(image_download_error());
        const std::uint16_t port = hop.port_or_known_default().value_or(443);
        auto addresses = co_await network_->resolve(resolvable_host(hop), port);
        if (!addresses) co_return std::unexpected(addresses.error());
        // Whatever network answered, no more addresses than the public one would give.
        if (addresses->size() > max_resolved_addresses) addresses->resize(max_resolved_addresses);
        // One address outside the public network refuses the host: a name that mixes public and
        // private answers is how a server steers a client into the local network.
        const bool all_public = std::ranges::all_of(
            *addresses, [this](const asio::ip::tcp::endpoint& e) { return accepts_(e.address()); });
        if (addresses->empty() || !all_public) co_return std::unexpected(image_download_error());
        *accepted = std::move(*addresses);
        co_return std::expected<void, CoreError>{};
    };
    httpkit::SendHop<CoreError> send =
        [this, accepted](httpkit::Hop hop) -> asio::awaitable<std::expected<http::Response, CoreError>> {
        co_return co_await network_->get(std::move(hop.url), std::move(*accepted));
    };
    httpkit::Refuse<CoreError> refuse = [](httpkit::Refusal) { return image_download_error(); };
    http::Request request;
    request.method = "GET";
    auto walked = co_await httpkit::walk<CoreError>(std::move(url), std::move(request), image_redirects,
                                                    std::move(check), std::move(send), std::move(refuse));
    if (!walked) co_return std::unexpected(std::move(walked.error()));
    http::Response& response = walked->response;
    if (response.status != 200) co_return std::unexpected(image_download_error());
    const auto content_type = response.header("Content-Type");
    auto type = content_type ? accepted_type(*content_type) : std::nullopt;
    if (!type || response.body.empty() || response.body.size() > max_image_bytes)
        co_return std::unexpected(image_download_error());
    co_return std::make_shared<const Image>(
        Image{.content_type = std::move(*type), .bytes = std::move(response.body)});
}

std::shared_ptr<const Image> ImageLoader::cached(const std::string& url) const {
    std::lock_guard lock(entries_mutex_);
    const auto found = entries_.find(url);
    return found == entries_.end() ? nullptr : found->second.image;
}

void ImageLoader::remember(const std::string& url, std::shared_ptr<const Image> image) {
    const std::uint64_t size = image->bytes.size();
    if (size > max_cached_bytes) return;
    std::lock_guard lock(entries_mutex_);
    if (entries_.contains(url)) return;
    while (!entries_.empty() &&
           (cached_bytes_ + size > max_cached_bytes || entries_.size() >= max_cached_images)) {
        const auto oldest = std::ranges::min_element(
            entries_, [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
        cached_bytes_ -= oldest->second.image->bytes.size();
        entries_.erase(oldest);
    }
    entries_.emplace(url, Entry{.image = std::move(image), .sequence = next_sequence_++});
    cached_bytes_ += size;
}

}  // namespace quorvane::core::images
