#include <quorvane/webdav/origin.hpp>

#include <array>

namespace quorvane::webdav {

namespace {

using contracts::ProviderError;

// Escapes a server or proxy might decode into a path separator or a control character, splitting
// one path into another resource than the one we checked.
constexpr std::array<std::string_view, 5> forbidden_escapes = {"%2f", "%5c", "%00", "%0a", "%0d"};

bool has_forbidden_escape(std::string path) {
    for (auto& c : path) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto escape : forbidden_escapes) {
        if (path.find(escape) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::expected<url::Url, ProviderError> trusted(const url::Url& base, std::string_view href,
                                               const UrlTexts& texts) {
    auto resolved = url::Url::parse(href, base);
    if (!resolved) return std::unexpected(ProviderError::invalid(std::string(texts.invalid)));
    const bool trusted_url = url::same_origin(*resolved, base) && resolved->scheme() == "https" &&
                             resolved->username().empty() && resolved->password().empty() &&
                             !resolved->query() && !resolved->fragment() &&
                             !has_forbidden_escape(resolved->path());
    if (!trusted_url) return std::unexpected(ProviderError::invalid(std::string(texts.untrusted)));
    return std::move(*resolved);
}

bool is_strong_etag(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
    for (const char c : value.substr(1, value.size() - 2)) {
        const auto b = static_cast<unsigned char>(c);
        if (b != 0x21 && (b < 0x23 || b > 0x7E)) return false;
    }
    return true;
}

std::optional<std::string> strong_etag(const std::optional<std::string>& value) {
    if (value && is_strong_etag(*value)) return value;
    return std::nullopt;
}

}  // namespace quorvane::webdav
