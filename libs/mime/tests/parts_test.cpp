/*
 * Checks how the text of a part id becomes a number, and what fetching a part by that text
 * returns: decoded content for an attachment, or an error. The errors tell two cases apart:
 * not_found for an id that leads to no attachment, invalid for bytes that are no message.
 */
#include "quorvane/mime/parts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"

namespace quorvane::mime {
namespace {

using contracts::ProviderError;
using testing::bytes;
using testing::fixture;

TEST(MimePartId, ReadsDigitsWithOneOptionalPlus) {
    struct Case {
        const char* id;
        std::optional<std::uint64_t> number;
    };
    // The largest 64-bit value is still read; one more gives nullopt instead of wrapping round to
    // 0.
    const Case cases[] = {
        {"0", 0},
        {"12", 12},
        {"+2", 2},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // overflow
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"++2", std::nullopt},
        {" 2", std::nullopt},
        {"2a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(read_part_id(c.id), c.number);
    }
}

TEST(MimePart, ReturnsDecodedContentOfAttachmentsOnly) {
    const std::string raw = fixture("nested-attached-message.eml");
    const auto inner_begin = raw.find("From: inner@");
    // The second search starts at the inner message, so it passes over earlier outer boundaries.
    // The line break before the closing one is left out.
    const std::string inner = raw.substr(inner_begin, raw.find("\n--outer", inner_begin) - inner_begin);
    struct Case {
        const char* id;
        std::expected<contracts::Bytes, ProviderError> result;
    };
    // Unreadable ids such as "-1" and unused ones such as "4" give the same not_found.
    const Case cases[] = {
        {"2", inner},  // the attached message's raw text
        {"+3", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"1", std::unexpected(ProviderError::not_found())},  // the text body is no attachment
        {"0", std::unexpected(ProviderError::not_found())},  // the container
        {"-1", std::unexpected(ProviderError::not_found())},
        {"", std::unexpected(ProviderError::not_found())},
        {"4", std::unexpected(ProviderError::not_found())},
        {"18446744073709551616", std::unexpected(ProviderError::not_found())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(part(bytes(raw), c.id), c.result);
    }
    // "inner epilogue" has 14 characters; this confirms that the expected text itself reaches the
    // epilogue.
    EXPECT_EQ(inner.substr(inner.size() - 14), "inner epilogue");
}

TEST(MimePart, RefusesBytesThatHoldNoMessage) {
    // The id "2" is readable, so the error comes from the bytes.
    const std::string raw = "no headers here";
    auto result = part(bytes(raw), "2");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ProviderError::invalid("Invalid MIME"));
}

}  // namespace
}  // namespace quorvane::mime
