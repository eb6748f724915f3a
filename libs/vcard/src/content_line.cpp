#include "quorvane/vcard/content_line.hpp"

#include "quorvane/text/ascii.hpp"

namespace quorvane::vcard {

using contracts::ProviderError;

std::expected<ContentLine, ProviderError> split_property(std::string_view line) {
    bool in_quotes = false;
    bool escaped = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            in_quotes = !in_quotes;
        } else if (c == ':' && !in_quotes) {
            return ContentLine{line.substr(0, i), line.substr(i + 1)};
        }
    }
    return std::unexpected(ProviderError::invalid("vCard property has no value separator"));
}

std::string property_name(std::string_view head) {
    std::string_view name = head.substr(0, head.find(';'));
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    return text::ascii_upper(name);
}

std::vector<std::string_view> parameters(std::string_view head) {
    std::vector<std::string_view> out;
    auto semicolon = head.find(';');
    while (semicolon != std::string_view::npos) {
        head.remove_prefix(semicolon + 1);
        semicolon = head.find(';');
        out.push_back(head.substr(0, semicolon));
    }
    return out;
}

std::string type_label(std::string_view head) {
    for (std::string_view parameter : parameters(head)) {
        if (!parameter.starts_with("TYPE=")) continue;
        parameter.remove_prefix(5);
        while (parameter.starts_with('"'))
            parameter.remove_prefix(1);
        while (parameter.ends_with('"'))
            parameter.remove_suffix(1);
        return std::string(parameter);
    }
    return {};
}

}  // namespace quorvane::vcard
