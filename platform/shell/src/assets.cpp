#include "quorvane/shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include <brotli/decode.h>

#include "quorvane/text/base64.hpp"
#include "quorvane/text/sha256.hpp"

namespace quorvane::shell {

namespace {

bool ends_with_ascii_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                          const auto lower = [](char c) {
                              return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
                          };
                          return lower(a) == lower(b);
                      });
}

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
    for (const auto& asset : table.files) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

}  // namespace

std::string html_content_security_policy(std::span<const std::string_view> script_hashes) {
    std::string policy(content_security_policy);
    policy += "; script-src 'self'";
    for (const auto hash : script_hashes) {
        policy += ' ';
        policy += hash;
    }
    return policy;
}

std::string script_hash_source(std::string_view script) {
    const auto digest = text::sha256(script);
    const std::string_view bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
    return "'sha256-" +
           text::base64_encode(bytes, text::Base64Alphabet::standard, text::Base64Padding::with) + "'";
}

std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> compressed,
                                                          std::size_t expected_size) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::unexpected(std::string("out of memory"));

    // One byte of room beyond the expected size: a stream that fills it is longer than the table
    // says, which is refused rather than trusted.
    std::string out(expected_size + 1, '\0');
    std::size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    std::size_t available_out = out.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    const std::size_t written = out.size() - available_out;
    switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (available_in != 0) return std::unexpected(std::string("data after the end of the stream"));
            if (written != expected_size) return std::unexpected(std::string("size differs from the table"));
            out.resize(written);
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            return std::unexpected(std::string("size differs from the table"));
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            return std::unexpected(std::string("truncated stream"));
        case BROTLI_DECODER_RESULT_ERROR:
            break;
    }
    // The decoder's own error names (such as "PADDING_2") say nothing to a reader of the log.
    return std::unexpected(std::string("invalid Brotli stream"));
}

std::string_view content_type_of(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    }};
    for (const auto& [extension, type] : types) {
        if (ends_with_ascii_case(path, extension)) return type;
    }
    return "application/octet-stream";
}

AssetResponse serve_asset(const AssetTable& table, std::string_view path) {
    if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
    if (path.empty() || path == "/") path = entry_page;
    const EmbeddedAsset* asset = find_asset(table, path);
    if (asset == nullptr) asset = find_asset(table, entry_page);

    AssetResponse response;
    if (asset == nullptr) {
        response.status = 404;
        response.content_type = "text/plain";
        response.body = "Not found";
        response.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy));
        response.headers.emplace_back("X-Content-Type-Options", "nosniff");
        return response;
    }
    auto body = brotli_decompress(asset->compressed, asset->size);
    if (!body) {
        // The table is made at build time, so this means a broken build; the page gets no half file.
        response.status = 500;
        response.content_type = "text/plain";
        response.body = "Asset could not be read";
        response.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy));
        response.headers.emplace_back("X-Content-Type-Options", "nosniff");
        return response;
    }
    response.content_type = std::string(content_type_of(asset->path));
    response.body = std::move(*body);
    const bool html = ends_with_ascii_case(asset->path, ".html");
    response.headers.emplace_back(
        "Content-Security-Policy",
        html ? html_content_security_policy(table.script_hashes) : std::string(content_security_policy));
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

}  // namespace quorvane::shell
