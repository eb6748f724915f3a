#include "quorvane/contracts/identity.hpp"

#include <algorithm>
#include <charconv>

#include "quorvane/text/sha256.hpp"

namespace quorvane::contracts {

std::string_view message(LocalIdError error) {
    switch (error) {
        case LocalIdError::not_digits:
            return "ID must contain decimal digits";
        case LocalIdError::out_of_range:
            return "ID out of range";
        case LocalIdError::not_positive:
            return "ID must be a positive SQLite row ID";
    }
    return "ID must contain decimal digits";
}

std::expected<LocalId, LocalIdError> LocalId::parse(std::string_view text) {
    const bool digits_only =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits_only) return std::unexpected(LocalIdError::not_digits);

    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return std::unexpected(LocalIdError::out_of_range);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::unexpected(LocalIdError::not_digits);

    if (value == 0 || value > static_cast<std::uint64_t>(max_value)) {
        return std::unexpected(LocalIdError::not_positive);
    }
    return LocalId(static_cast<std::int64_t>(value));
}

std::string LocalId::to_string() const {
    return fmt::format("{}", value_);
}

Fingerprint Fingerprint::sha256(std::string_view content) {
    return Fingerprint{text::sha256(content)};
}

Fingerprint Fingerprint::sha256(std::span<const std::byte> content) {
    return sha256(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

std::string Fingerprint::hex() const {
    return text::to_hex_lower(bytes);
}

}  // namespace quorvane::contracts
