#include "quorvane/shell/assets.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace quorvane::shell {
namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    const bool ok =
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                              reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    EXPECT_TRUE(ok);
    out.resize(size);
    return out;
}

constexpr std::string_view page = "<!doctype html><html lang=\"nl\"><div id=\"root\"></div></html>";
constexpr std::string_view script = "console.log('front end');";
constexpr std::string_view style = "body{margin:0}";
constexpr std::string_view base_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; base-uri 'none'; "
    "form-action 'none'";

// A small front end: the entry page, its module and its style sheet.
struct Frontend {
    std::vector<std::uint8_t> page_bytes = compress(page);
    std::vector<std::uint8_t> script_bytes = compress(script);
    std::vector<std::uint8_t> style_bytes = compress(style);
    std::string hash = script_hash_source(script);
    std::vector<std::string_view> hashes{hash};
    std::vector<EmbeddedAsset> files{
        {"/index.html", page_bytes, page.size()},
        {"/assets/index-1.js", script_bytes, script.size()},
        {"/assets/index-1.css", style_bytes, style.size()},
    };
    [[nodiscard]] AssetTable table() const { return AssetTable{files, hashes}; }
};

TEST(ContentSecurityPolicy, BaseTextIsExact) {
    EXPECT_EQ(content_security_policy, base_policy);
}

TEST(ContentSecurityPolicy, HtmlPagesAddTheirScriptSources) {
    const std::vector<std::string_view> none;
    EXPECT_EQ(html_content_security_policy(none), std::string(base_policy) + "; script-src 'self'");
    const std::vector<std::string_view> two{"'sha256-a'", "'sha256-b'"};
    EXPECT_EQ(html_content_security_policy(two),
              std::string(base_policy) + "; script-src 'self' 'sha256-a' 'sha256-b'");
}

TEST(ScriptHash, IsTheBase64DigestBetweenQuotes) {
    // FIPS 180-2's example "abc".
    EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(ServeAsset, AnswersEachPathWithItsFileTypeAndPolicy) {
    const Frontend frontend;
    const std::string html_policy = std::string(base_policy) + "; script-src 'self' " + frontend.hash;
    struct Case {
        std::string_view path;
        std::string_view body;
        std::string_view content_type;
        std::string policy;
    };
    const Case cases[] = {
        {"", page, "text/html", html_policy},
        {"/", page, "text/html", html_policy},
        {"/index.html", page, "text/html", html_policy},
        {"/assets/index-1.js", script, "text/javascript", std::string(base_policy)},
        {"/assets/index-1.css", style, "text/css", std::string(base_policy)},
        {"/assets/index-1.js?v=2", script, "text/javascript", std::string(base_policy)},
        {"/assets/index-1.css#top", style, "text/css", std::string(base_policy)},
        // The page routes by itself: a path that names no file is the entry page.
        {"/progress", page, "text/html", html_policy},
        {"/assets/missing.js", page, "text/html", html_policy},
        // Only exact paths match; there is no directory walking.
        {"/assets/../index.html", page, "text/html", html_policy},
        {"/ASSETS/index-1.js", page, "text/html", html_policy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const AssetResponse response = serve_asset(frontend.table(), c.path);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.content_type, c.content_type);
        const std::vector<std::pair<std::string, std::string>> headers{{"Content-Security-Policy", c.policy},
                                                                       {"X-Content-Type-Options", "nosniff"}};
        EXPECT_EQ(response.headers, headers);
    }
}

TEST(ServeAsset, ADamagedFileIsAnErrorNeverAPartialFile) {
    Frontend frontend;
    frontend.script_bytes.resize(frontend.script_bytes.size() / 2);
    frontend.files[1].compressed = frontend.script_bytes;
    const AssetResponse response = serve_asset(frontend.table(), "/assets/index-1.js");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "Asset could not be read");
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_EQ(response.headers.front().second, base_policy);
}

TEST(ServeAsset, WithoutAnEntryPageUnknownPathsAreNotFound) {
    const AssetTable empty{};
    const AssetResponse response = serve_asset(empty, "/index.html");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "Not found");
    EXPECT_EQ(response.headers.front().second, base_policy);
}

TEST(BrotliDecompress, RefusesStreamsThatDoNotMatchTheTable) {
    const std::string text(5000, 'x');
    const auto bytes = compress(text);
    std::vector<std::uint8_t> truncated(bytes.begin(),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() - 1));
    std::vector<std::uint8_t> trailing = bytes;
    trailing.push_back(0);
    const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct Case {
        std::string_view name;
        std::vector<std::uint8_t> input;
        std::size_t size;
        std::string_view error;
    };
    const Case cases[] = {
        {"longer than the table says", bytes, text.size() - 1, "size differs from the table"},
        {"shorter than the table says", bytes, text.size() + 1, "size differs from the table"},
        {"truncated", truncated, text.size(), "truncated stream"},
        {"bytes after the stream", trailing, text.size(), "data after the end of the stream"},
        {"not Brotli", garbage, 10, "invalid Brotli stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = brotli_decompress(c.input, c.size);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    const auto whole = brotli_decompress(bytes, text.size());
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, text);
}

TEST(ContentType, ByExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html"},
        {"/a.js", "text/javascript"},
        {"/a.css", "text/css"},
        {"/google-g.png", "image/png"},
        {"/icon.SVG", "image/svg+xml"},
        {"/font.woff2", "font/woff2"},
        {"/a.js.map", "application/json"},
        {"/blob", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(content_type_of(path), type);
    }
}

}  // namespace
}  // namespace quorvane::shell
