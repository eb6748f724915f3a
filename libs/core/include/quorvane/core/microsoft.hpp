#pragma once
// The fixed configuration of the Microsoft sign-in, an OAuth 2.0 public client (no secret) of the
// identity platform's organizations tenant: the client registration (`Config`) by access mode, the
// scope sets asked for, the keychain key of a Microsoft grant, how its token requests are made, and
// its errors. The program is built with two registrations: one for read-write access (the desktop
// program) and one for read-only access (the migration service), so that a migration sign-in can
// never obtain a token that may change the source mailbox.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/core/browser.hpp"
#include "quorvane/core/client_files.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/sign_in_http.hpp"
#include "quorvane/httpkit/transport.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/tls/reach.hpp"

namespace quorvane::core::microsoft {

enum class AccessMode : std::uint8_t { ReadWrite, ReadOnly };

// A desktop core reads and writes; a migration core only reads.
[[nodiscard]] constexpr AccessMode access_mode(bool desktop) {
    return desktop ? AccessMode::ReadWrite : AccessMode::ReadOnly;
}

// A registration document: one object whose only member is `client_id`.
struct Config {
    std::string client_id;  // public client id: a lower-case version-4 UUID
    friend bool operator==(const Config&, const Config&) = default;
};

// A lower-case version-4 UUID as Microsoft issues client ids: 8-4-4-4-12 hexadecimal digits, the
// version digit 4, the variant digit one of 8, 9, a, b. Upper-case digits are refused so that one
// id has one spelling, the one the grant key and the stored account compare byte for byte.
[[nodiscard]] bool is_client_id(std::string_view text);

// Reads one registration document: the client id, or invalid().
[[nodiscard]] std::expected<std::string, CoreError> read_registration(std::string_view text);

// The client id of the registration built in for `mode`; nullopt when this build has none (the
// Microsoft sign-in of that mode is unavailable); invalid() when the built-in one is unusable.
// `files` is for tests.
[[nodiscard]] std::expected<std::optional<std::string>, CoreError> registration(
    AccessMode mode, const ClientFiles& files = built_in_client_files());

// Keychain key of a Microsoft grant: "quorvane/profile-{namespace}/microsoft-{digest}/oauth-v1",
// the digest being the lower-case hexadecimal SHA-256 of "{client_id}:{user_id}".
[[nodiscard]] std::string key(std::string_view profile_namespace, std::string_view user_id,
                              std::string_view client_id);

// Microsoft Graph's resource prefix, which a scope asked for carries before the permission name.
inline constexpr std::string_view graph_resource_prefix = "https://graph.microsoft.com/";

// The scopes asked for, in order; sent joined by single spaces. "offline_access" asks for a refresh
// token and has no prefix.
inline constexpr std::array<std::string_view, 5> read_write_scopes = {
    "https://graph.microsoft.com/Mail.ReadWrite", "https://graph.microsoft.com/Mail.Send",
    "https://graph.microsoft.com/Calendars.ReadWrite", "https://graph.microsoft.com/User.Read",
    "offline_access"};
inline constexpr std::array<std::string_view, 3> migration_scopes = {
    "https://graph.microsoft.com/Mail.Read", "https://graph.microsoft.com/User.Read", "offline_access"};
// The set of `mode` as one text.
[[nodiscard]] std::string scope_text(AccessMode mode);

// The identity platform's endpoints of the organizations tenant. The program takes them from the
// build (QUORVANE_MICROSOFT_AUTHORIZATION_URL, QUORVANE_MICROSOFT_TOKEN_URL, whose defaults are
// Microsoft's published addresses); tests point them at a scripted server.
struct Endpoints {
    std::string authorization_url;  // "/organizations/oauth2/v2.0/authorize"
    std::string token_url;          // "/organizations/oauth2/v2.0/token"

    // The endpoints of this build.
    [[nodiscard]] static Endpoints microsoft();

    friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

// What a core's Microsoft sign-in and token refreshes reach: the registrations of this build, the
// identity platform's endpoints and how they are reached (trust anchors, clock). The program's is
// the default; tests give a scripted server's registration, addresses and CA.
struct Platform {
    ClientFiles registrations = built_in_client_files();
    Endpoints endpoints = Endpoints::microsoft();
    tls::Reach reach;
};

// The HTTP kit's settings of the Microsoft sign-in for `reach` (trust anchors, host overrides, and
// any time-outs it sets in place of the sign-in's).
[[nodiscard]] inline httpkit::Settings http(tls::Reach reach = {}) {
    return httpkit::Settings(std::move(reach), sign_in_http_profile());
}

inline constexpr std::string_view invalid_text = "Microsoft sign-in returned an invalid response";
inline constexpr std::string_view permissions_text = "Microsoft did not grant the requested permissions";
inline constexpr std::string_view sign_in_again = "Sign in to Microsoft again. Your saved data is preserved.";
inline constexpr std::string_view browser_failed_text = "Could not open Microsoft sign-in in your browser";

// A CoreError of the Microsoft side; the same as google_oauth::error.
[[nodiscard]] CoreError error(std::string_view code, std::string_view message, bool retryable);
// {"Protocol", invalid_text, not retryable}: an unusable registration or token answer.
[[nodiscard]] CoreError invalid();
// {"PermissionDenied", permissions_text, not retryable}: the token lacks what the mode needs.
[[nodiscard]] CoreError permissions();
// {"AuthRequired", sign_in_again, not retryable}: the account's grant cannot be used (there is none,
// or it was issued to another registration) and only a new browser sign-in helps.
[[nodiscard]] CoreError auth_required();

// Opens `url` with `opener` (blocking): invalid() when the launcher could not be started,
// {"Protocol", browser_failed_text} when the opener reports a failure (browser::Launch::failed).
[[nodiscard]] std::expected<void, CoreError> open_browser(const browser::Opener& opener,
                                                          const std::string& url);

}  // namespace quorvane::core::microsoft

// Only the object form is a registration, and a member of another name is refused: a document
// that says more than the client id is not one this build was made for.
template <>
struct quorvane::json::Codec<quorvane::core::microsoft::Config>
    : RecordCodec<quorvane::core::microsoft::Config> {
    static constexpr std::string_view name = "Config";
    static constexpr auto fields =
        std::tuple{field("client_id", &quorvane::core::microsoft::Config::client_id)};
    static constexpr UnknownFields unknown_fields = UnknownFields::refuse;

    template <Source Src>
    static std::expected<quorvane::core::microsoft::Config, Error> read(Src& src) {
        auto kind = src.peek_kind();
        if (!kind) return std::unexpected(kind.error());
        if (*kind != Kind::object) return std::unexpected(src.invalid_type("struct Config"));
        return RecordCodec<quorvane::core::microsoft::Config>::read(src);
    }
};
