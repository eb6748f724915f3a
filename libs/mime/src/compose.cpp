/*
 * Turns a list of part ids into attachment parts with name, type and content, all taken from one
 * parse of the message. Each id passes through number, duplicate, attachment and size checks
 * before its headers and content are read. The parsed document reads the caller's bytes in place,
 * so `raw` must stay alive and unchanged throughout the call.
 */
#include "quorvane/mime/compose.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "document.hpp"
#include "headers.hpp"
#include "quorvane/mime/parts.hpp"

namespace quorvane::mime {

std::expected<std::vector<contracts::ComposedPart>, contracts::ProviderError> compose_parts(
    std::span<const std::byte> raw, const std::vector<std::string>& part_ids, std::uint64_t limit) {
    using contracts::ProviderError;
    if (part_ids.size() > max_composed_parts) {
        return std::unexpected(ProviderError::invalid("Too many attachments"));
    }
    auto document = detail::Document::parse(raw);
    if (!document) return std::unexpected(ProviderError::invalid("Invalid MIME"));

    const std::uint64_t effective_limit = std::min(limit, max_composed_bytes);
    std::uint64_t total = 0;
    // Holds parsed numbers, not strings, so "3" and "+3" count as the same part.
    std::unordered_set<std::uint64_t> seen;
    std::vector<contracts::ComposedPart> out;
    out.reserve(part_ids.size());
    for (const std::string& id : part_ids) {
        auto number = read_part_id(id);
        if (!number) return std::unexpected(ProviderError::not_found());
        if (!seen.insert(*number).second) {
            return std::unexpected(ProviderError::invalid("Duplicate attachment reference"));
        }
        if (!document->is_attachment(*number)) return std::unexpected(ProviderError::not_found());
        // The attachment check has also proved the number is within the part list, so the cast
        // loses nothing.
        const auto index = static_cast<std::size_t>(*number);

        // Measured before anything is copied, so an oversized request stops here.
        const std::uint64_t size = document->content_size(index);
        // The sum sticks at the maximum instead of wrapping to a small value that would pass the
        // limit. With a limit of 100, sizes 60 and 40 pass, while 60 and 41 fail at the second
        // part.
        total = size > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + size;
        if (total > effective_limit) return std::unexpected(ProviderError::too_large(effective_limit));

        GMimeHeader* type = document->last_header(index, "Content-Type");
        GMimeHeader* disposition = document->last_header(index, "Content-Disposition");
        contracts::ComposedPart part;
        auto media_type = detail::header_media_type(type);
        part.mime_type = media_type ? *media_type : std::string("application/octet-stream");
        std::optional<std::string> filename;
        // The disposition's filename wins over the content type's name; "attachment" stands in
        // when neither is present.
        if (disposition != nullptr) filename = detail::header_parameter(disposition, "filename");
        if (!filename && type != nullptr) filename = detail::header_parameter(type, "name");
        part.filename = filename ? std::move(*filename) : std::string("attachment");
        auto ids = detail::header_ids(document->last_header(index, "Content-ID"));
        if (!ids.empty()) part.content_id = std::move(ids.back());
        part.content = document->content(index);
        out.push_back(std::move(part));
    }
    return out;
}

}  // namespace quorvane::mime
