#pragma once
// The Microsoft client registration (`Config`), its reading by access mode, and the keychain key
// of a Microsoft grant. The program is built with two registrations: one for read-write access
// (the desktop program) and one for read-only access (the migration service), so that a
// migration sign-in can never obtain a token that may change the source mailbox.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/core/client_files.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::core::microsoft {

enum class AccessMode : std::uint8_t { ReadWrite, ReadOnly };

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

// {"Protocol", "Microsoft sign-in returned an invalid response", not retryable}.
[[nodiscard]] CoreError invalid();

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
