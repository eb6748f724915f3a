#include "quorvane/vcard/content_line.hpp"

#include "quorvane/text/ascii.hpp"

#include <algorithm>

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
    const std::size_t name_end = head.find(';');
    if (name_end == std::string_view::npos) return out;
    // A quoted value may hold a semicolon, which then does not end its parameter.
    bool quoted = false;
    std::size_t start = name_end + 1;
    for (std::size_t i = start; i <= head.size(); ++i) {
        if (i < head.size() && head[i] == '"') quoted = !quoted;
        if (i == head.size() || (head[i] == ';' && !quoted)) {
            out.push_back(head.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

namespace {

// NAME=value with the name in upper case and quotes that only spell the value dropped: "jpeg" is
// jpeg, while "a,b" stays quoted, being one value where a,b is two.
std::string comparable_parameter(std::string_view parameter) {
    const std::size_t equals = parameter.find('=');
    std::string out = text::ascii_upper(parameter.substr(0, equals));
    if (equals == std::string_view::npos) return out;
    std::string_view value = parameter.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        const std::string_view inner = value.substr(1, value.size() - 2);
        if (inner.find_first_of("\",;:") == std::string_view::npos) value = inner;
    }
    return out + "=" + std::string(value);
}

}  // namespace

std::string with_comparable_parameters(std::string_view line) {
    auto split = split_property(line);
    if (!split) return std::string(line);
    const std::string_view head = split->head;
    const std::size_t name_end = std::min(head.find(';'), head.size());
    std::vector<std::string> params;
    for (const std::string_view parameter : parameters(head))
        params.push_back(comparable_parameter(parameter));
    std::sort(params.begin(), params.end());
    std::string out(head.substr(0, name_end));
    for (const std::string& parameter : params)
        out.append(1, ';').append(parameter);
    return out.append(1, ':').append(split->value);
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
