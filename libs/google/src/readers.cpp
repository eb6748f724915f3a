#include "quorvane/google/readers.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/json/writer.hpp>
#include <quorvane/vcard/text_escape.hpp>

#include <array>
#include <cmath>

namespace quorvane::google {

std::string text(const json::Value& value, std::string_view member) {
    const json::Value* found = value.find(member);
    const std::string* s = found != nullptr ? found->as_string() : nullptr;
    return s != nullptr ? *s : std::string();
}

std::span<const json::Value> array(const json::Value& value, std::string_view member) {
    const json::Value* found = value.find(member);
    const json::Value::Array* elements = found != nullptr ? found->as_array() : nullptr;
    if (elements == nullptr) return {};
    return {elements->data(), elements->size()};
}

std::expected<std::string_view, ProviderError> string(const json::Value& value, std::string_view member) {
    const json::Value* found = value.find(member);
    const std::string* s = found != nullptr ? found->as_string() : nullptr;
    if (s == nullptr || s->empty()) return std::unexpected(invalid(incomplete_response));
    return std::string_view(*s);
}

ProviderError invalid(std::string_view message) {
    return ProviderError::invalid(std::string(message));
}

std::string compound(std::string_view first, std::string_view second) {
    std::string out;
    out.reserve(128);
    json::Writer writer(out);
    writer.begin_array();
    writer.string(first);
    writer.string(second);
    writer.end_array();
    return out;
}

std::expected<std::pair<std::string, std::string>, ProviderError> split(std::string_view text) {
    auto pair = json::from_text<std::array<std::string, 2>>(text);
    if (!pair) return std::unexpected(invalid(invalid_reference));
    return std::pair{std::move((*pair)[0]), std::move((*pair)[1])};
}

std::string escape(std::string_view text) {
    // The same five replacements as a vCard TEXT value written by this system.
    return vcard::escape_text(text);
}

bool finite_numbers(const json::Value& value) {
    if (value.is_f64()) return std::isfinite(*value.as_f64());
    if (const auto* elements = value.as_array()) {
        for (const auto& element : *elements)
            if (!finite_numbers(element)) return false;
    }
    if (const auto* members = value.as_object()) {
        for (const auto& [name, member] : *members)
            if (!finite_numbers(member)) return false;
    }
    return true;
}

std::string canonical(const std::vector<std::string>& lines, std::string_view component) {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvane//Google//EN\r\n";
    out.append("BEGIN:").append(component).append("\r\n");
    for (const auto& line : lines)
        out.append(line).append("\r\n");
    out.append("END:").append(component).append("\r\nEND:VCALENDAR\r\n");
    return out;
}

}  // namespace quorvane::google
