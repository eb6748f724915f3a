/*
 * Fetches the content of one attachment by the decimal id that parse() gave it, parsing the raw
 * message anew on each call.
 */
#include "quorvane/mime/parts.hpp"

#include <limits>

#include "document.hpp"

namespace quorvane::mime {

std::optional<std::uint64_t> read_part_id(std::string_view part_id) {
    if (part_id.starts_with('+')) part_id.remove_prefix(1);
    if (part_id.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part_id) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying: 18446744073709551616 is refused at its last digit, as
        // 1844674407370955161 exceeds (max - 6) / 10.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::expected<contracts::Bytes, contracts::ProviderError> part(std::span<const std::byte> raw,
                                                               std::string_view part_id) {
    auto document = detail::Document::parse(raw);
    if (!document) return std::unexpected(contracts::ProviderError::invalid("Invalid MIME"));
    auto index = read_part_id(part_id);
    // Body parts have an index too, but only attachments are handed out.
    if (!index || !document->is_attachment(*index)) {
        return std::unexpected(contracts::ProviderError::not_found());
    }
    return document->content(static_cast<std::size_t>(*index));
}

}  // namespace quorvane::mime
