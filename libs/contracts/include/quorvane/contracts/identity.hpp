#pragma once
// The three small values that identify things everywhere: LocalId (a row of the local store),
// RemoteRef (an object on a server) and Fingerprint (a SHA-256 digest of content).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quorvane/contracts/type_description.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::contracts {

enum class LocalIdError { not_digits, out_of_range, not_positive };

// The fixed texts of the three parse failures.
[[nodiscard]] std::string_view message(LocalIdError error);

// The row id of a local record: a positive signed 64-bit SQLite row id. It crosses to the
// front end and into stored JSON as a string of decimal digits, never as a JSON number,
// because JavaScript numbers cannot hold every 64-bit id.
class LocalId {
  public:
    static constexpr std::int64_t max_value = INT64_MAX;

    // Decimal digits only: no sign, no spaces, no trimming. Leading zeros are accepted.
    [[nodiscard]] static std::expected<LocalId, LocalIdError> parse(std::string_view text);
    // From a row id the database handed out; nullopt unless positive.
    [[nodiscard]] static constexpr std::optional<LocalId> from_row_id(std::int64_t row_id) {
        if (row_id <= 0) return std::nullopt;
        return LocalId(row_id);
    }

    [[nodiscard]] constexpr std::int64_t value() const { return value_; }
    [[nodiscard]] std::string to_string() const;

    friend constexpr auto operator<=>(const LocalId&, const LocalId&) = default;

  private:
    constexpr explicit LocalId(std::int64_t value) : value_(value) {}
    std::int64_t value_;
};

struct RemoteRef {
    LocalId account_id;                     // the local account the server object belongs to
    std::string remote_id;                  // the server's opaque identifier
    std::optional<std::string> remote_rev;  // ETag, change key, ...; absent when the server has none
    friend bool operator==(const RemoteRef&, const RemoteRef&) = default;
};

// A SHA-256 digest (FIPS 180-4), in digest byte order.
struct Fingerprint {
    std::array<std::uint8_t, 32> bytes{};

    [[nodiscard]] static Fingerprint sha256(std::string_view content);
    [[nodiscard]] static Fingerprint sha256(std::span<const std::byte> content);
    // 64 lower-case hexadecimal digits, two per byte, no separators.
    [[nodiscard]] std::string hex() const;

    friend auto operator<=>(const Fingerprint&, const Fingerprint&) = default;
};

}  // namespace quorvane::contracts

// JSON: a string of decimal digits; a bad text fails with the parse error's own message.
template <>
struct quorvane::json::Codec<quorvane::contracts::LocalId> {
    static void write(Writer& w, quorvane::contracts::LocalId id) { w.string(id.to_string()); }
    template <Source Src>
    static std::expected<quorvane::contracts::LocalId, Error> read(Src& src) {
        auto text = src.read_string("a string");
        if (!text) return std::unexpected(text.error());
        auto id = quorvane::contracts::LocalId::parse(*text);
        if (!id) return std::unexpected(src.fail(custom_error(std::string(message(id.error())))));
        return *id;
    }
};

template <>
struct quorvane::json::Codec<quorvane::contracts::RemoteRef> : RecordCodec<quorvane::contracts::RemoteRef> {
    static constexpr std::string_view name = "RemoteRef";
    static constexpr auto fields =
        std::tuple{field("account_id", &quorvane::contracts::RemoteRef::account_id),
                   field("remote_id", &quorvane::contracts::RemoteRef::remote_id),
                   field("remote_rev", &quorvane::contracts::RemoteRef::remote_rev)};
};

// JSON: an array of exactly 32 integers 0 to 255, never hexadecimal text.
template <>
struct quorvane::json::Codec<quorvane::contracts::Fingerprint> {
    using Bytes = std::array<std::uint8_t, 32>;
    static void write(Writer& w, const quorvane::contracts::Fingerprint& f) {
        Codec<Bytes>::write(w, f.bytes);
    }
    template <Source Src>
    static std::expected<quorvane::contracts::Fingerprint, Error> read(Src& src) {
        auto bytes = json::read<Bytes>(src);
        if (!bytes) return std::unexpected(bytes.error());
        return quorvane::contracts::Fingerprint{*bytes};
    }
};

// Formats like the integer it holds, so width and alignment work as for any number.
template <>
struct fmt::formatter<quorvane::contracts::LocalId> : fmt::formatter<std::int64_t> {
    auto format(quorvane::contracts::LocalId id, format_context& ctx) const {
        return fmt::formatter<std::int64_t>::format(id.value(), ctx);
    }
};

// The front end sees a LocalId as text, never as a number: its numbers cannot hold every row id.
template <>
struct quorvane::contracts::Describe<quorvane::contracts::LocalId> {
    static constexpr TypeName name{"LocalId", "quorvane_contracts::identity"};
    static TypeDescription describe() {
        return describe_alias(name, TypeRef::text(),
                              " SQLite row ID, represented as a decimal string across IPC.");
    }
};

template <>
struct quorvane::contracts::Describe<quorvane::contracts::RemoteRef> {
    static constexpr TypeName name{"RemoteRef", "quorvane_contracts::identity"};
    static TypeDescription describe() { return describe_record<RemoteRef>(name); }
};
