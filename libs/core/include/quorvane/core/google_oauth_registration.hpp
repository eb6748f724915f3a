#pragma once
// The Google installed-app client file (`Download` with its `Installed` section) and its reading
// into the registration the Google sign-in uses (GoogleClientConfig). The file names Google's
// endpoints too; they are only checked, never used, so a changed file cannot send a sign-in, and
// the client secret with it, anywhere but Google.

#include <array>
#include <cstddef>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "quorvane/contracts/credentials.hpp"
#include "quorvane/core/client_files.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/google_oauth_rules.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::core::google_oauth {

// Google's published endpoints as a client file names them. They are only compared with the file's
// entries; the endpoints a sign-in uses are settings of the build (google_oauth_transport.hpp).
inline constexpr std::string_view installed_client_suffix = ".apps.googleusercontent.com";
inline constexpr std::array<std::string_view, 2> authorization_endpoints = {
    "https://accounts.google.com/o/oauth2/auth", "https://accounts.google.com/o/oauth2/v2/auth"};
inline constexpr std::string_view token_endpoint = "https://oauth2.googleapis.com/token";

// A client file is a small document; anything larger is damaged or not one.
inline constexpr std::size_t max_client_file_size = 65536;
inline constexpr std::size_t max_client_secret_size = 16384;

struct Installed {
    std::string client_id;
    std::optional<contracts::SecretString> client_secret;
    std::optional<std::string> auth_uri;
    std::optional<std::string> token_uri;
};

// The file's top level. A file for another kind of client (a web client, say) has no `installed`
// member and is refused for it.
struct Download {
    Installed installed;
};

// The registration the Google sign-in uses.
struct GoogleClientConfig {
    std::string client_id;
    std::optional<contracts::SecretString> client_secret;  // installed-app clients may have none

    // Reads a client file: at most max_client_file_size bytes, then `Download` by the shared
    // record rules, then the checks of is_installed_client_id, the secret (1 to 16,384 bytes of
    // visible ASCII) and the endpoints (absent or one of Google's). Any refusal is invalid().
    [[nodiscard]] static std::expected<GoogleClientConfig, CoreError> from_download(std::string_view text);

    friend bool operator==(const GoogleClientConfig&, const GoogleClientConfig&) = default;
};

// Names the client id only.
void PrintTo(const GoogleClientConfig& config, std::ostream* out);

// 28 to 256 bytes of ASCII letters, digits, '-', '.' and '_', ending in installed_client_suffix
// with at least one byte before it.
[[nodiscard]] bool is_installed_client_id(std::string_view client_id);

// The registration read from this build's client file; nullopt when the build has none (Google
// sign-in is then unavailable); invalid() when the built-in file is unusable. `files` is for tests.
[[nodiscard]] std::expected<std::optional<GoogleClientConfig>, CoreError> built_in_client_config(
    const ClientFiles& files = built_in_client_files());

}  // namespace quorvane::core::google_oauth

template <>
struct quorvane::json::Codec<quorvane::core::google_oauth::Installed>
    : RecordCodec<quorvane::core::google_oauth::Installed> {
    using R = quorvane::core::google_oauth::Installed;
    static constexpr std::string_view name = "Installed";
    static constexpr auto fields = std::tuple{
        field("client_id", &R::client_id), field("client_secret", &R::client_secret, {.secret = true}),
        field("auth_uri", &R::auth_uri), field("token_uri", &R::token_uri)};
    static void write(Writer&, const R&) = delete;
};

template <>
struct quorvane::json::Codec<quorvane::core::google_oauth::Download>
    : RecordCodec<quorvane::core::google_oauth::Download> {
    using R = quorvane::core::google_oauth::Download;
    static constexpr std::string_view name = "Download";
    static constexpr auto fields = std::tuple{field("installed", &R::installed)};
    static void write(Writer&, const R&) = delete;
};
