#include "quorvane/vcard/upgrade.hpp"

#include "quorvane/text/ascii.hpp"
#include "quorvane/vcard/content_line.hpp"

#include <algorithm>

namespace quorvane::vcard {

using contracts::ProviderError;

namespace {

// The media type of an inline binary value. 3.0 names only the subtype in TYPE (TYPE=JPEG);
// producers that leave it out mostly sent JPEG photos.
std::string media_type(std::string_view name, std::string_view head) {
    std::string type = name == "SOUND" ? "audio/" : "image/";
    for (std::string_view parameter : parameters(head)) {
        if (!parameter.starts_with("TYPE=")) continue;
        parameter.remove_prefix(5);
        for (const char c : parameter)
            type.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return type;
    }
    return type + "jpeg";
}

// Whether the head names base64 the way vCard 2.1 did, with a bare BASE64 parameter, which Apple's
// address book still writes into 3.0 cards (PHOTO;BASE64:).
bool bare_base64(std::string_view head) {
    return std::ranges::any_of(parameters(head), [](std::string_view parameter) {
        return text::equals_ignoring_ascii_case(parameter, "BASE64");
    });
}

}  // namespace

std::expected<std::string, ProviderError> upgrade_line(std::string_view line) {
    auto split = split_property(line);
    if (!split) return std::unexpected(split.error());
    const std::string name = property_name(split->head);
    const std::string upper_head = text::ascii_upper(split->head);

    if ((upper_head.find("ENCODING=B") != std::string::npos || bare_base64(split->head)) &&
        (name == "LOGO" || name == "PHOTO" || name == "SOUND")) {
        // 4.0 has no ENCODING parameter: inline binary is a data: URI (RFC 6350 section 5.7), which
        // has no place for the white space of a folded value.
        return name + ":data:" + media_type(name, split->head) + ";base64," + base64_data(split->value);
    }
    if (upper_head.find("ENCODING=") != std::string::npos) {
        return std::unexpected(ProviderError::invalid("Unsupported vCard encoding"));
    }
    if (name == "TEL" && upper_head.find("VALUE=") == std::string::npos) {
        return std::string(split->head) + ";VALUE=text:" + std::string(split->value);
    }
    return std::string(line);
}

}  // namespace quorvane::vcard
