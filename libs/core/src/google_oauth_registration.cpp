#include "quorvane/core/google_oauth_registration.hpp"

#include <algorithm>
#include <ostream>

#include "quorvane/json/codec.hpp"

namespace quorvane::core::google_oauth {

namespace {

constexpr std::size_t min_client_id_size = 28;
constexpr std::size_t max_client_id_size = 256;

bool is_client_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// The same rule as a token's: visible ASCII, 1 to 16,384 bytes.
bool is_client_secret(std::string_view secret) {
    static_assert(max_client_secret_size == max_token_size);
    return is_token_text(secret);
}

}  // namespace

bool is_installed_client_id(std::string_view client_id) {
    return client_id.size() >= min_client_id_size && client_id.size() <= max_client_id_size &&
           client_id.size() > installed_client_suffix.size() &&
           client_id.ends_with(installed_client_suffix) && std::ranges::all_of(client_id, is_client_id_byte);
}

std::expected<GoogleClientConfig, CoreError> GoogleClientConfig::from_download(std::string_view text) {
    if (text.size() > max_client_file_size) return std::unexpected(invalid());
    auto download = json::from_text<Download>(text);
    if (!download) return std::unexpected(invalid());
    auto& installed = download->installed;
    if (!is_installed_client_id(installed.client_id)) return std::unexpected(invalid());
    if (installed.client_secret && !is_client_secret(installed.client_secret->reveal())) {
        return std::unexpected(invalid());
    }
    if (installed.auth_uri &&
        std::ranges::find(authorization_endpoints, *installed.auth_uri) == authorization_endpoints.end()) {
        return std::unexpected(invalid());
    }
    if (installed.token_uri && *installed.token_uri != token_endpoint) return std::unexpected(invalid());
    return GoogleClientConfig{.client_id = std::move(installed.client_id),
                              .client_secret = std::move(installed.client_secret)};
}

void PrintTo(const GoogleClientConfig& config, std::ostream* out) {
    *out << "GoogleClientConfig(" << config.client_id << (config.client_secret ? ", secret redacted)" : ")");
}

std::expected<std::optional<GoogleClientConfig>, CoreError> built_in_client_config(const ClientFiles& files) {
    if (!files.google) return std::optional<GoogleClientConfig>();
    auto config = GoogleClientConfig::from_download(*files.google);
    if (!config) return std::unexpected(config.error());
    return std::optional<GoogleClientConfig>(std::move(*config));
}

}  // namespace quorvane::core::google_oauth
