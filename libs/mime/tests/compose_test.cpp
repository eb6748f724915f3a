/*
 * Checks compose_parts, which picks attachments of a raw message by id and returns them with name,
 * type and content. A table runs requests against sample messages and compares the whole result,
 * parts or error; several rows break two rules at once, so the error that comes back shows which
 * check runs first. Two more tests pin the bounds on the number of ids and on the total size.
 */
#include "quorvane/mime/compose.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace quorvane::mime {
namespace {

using contracts::ComposedPart;
using contracts::ProviderError;
using testing::bytes;
using testing::fixture;

using Result = std::expected<std::vector<ComposedPart>, ProviderError>;

TEST(MimeCompose, PartsInRequestOrderAndTheChecksInTheirOrder) {
    const std::string nested = fixture("nested-attached-message.eml");
    const auto inner_begin = nested.find("From: inner@");
    // The newline before the boundary belongs to the delimiter, not to the attached message, so
    // the slice stops ahead of it.
    const std::string inner = nested.substr(inner_begin, nested.find("\n--outer", inner_begin) - inner_begin);
    // The explicit length gives 8 bytes of content, the figure the limit rows of the table count
    // on.
    const ComposedPart png{.filename = "\u00e9t\u00e9.png",
                           .mime_type = "image/png",
                           .content = std::string("\x89PNG\r\n\x1a\n", 8),
                           .content_id = "dot@example.org"};
    const ComposedPart forwarded{
        .filename = "forwarded.eml", .mime_type = "message/rfc822", .content = inner};
    // One more than the 256 ids that the count check accepts.
    const std::vector<std::string> too_many(257, "3");

    struct Case {
        const char* name;
        std::string raw;
        std::vector<std::string> ids;
        std::uint64_t limit;
        Result result;
    };
    // The limit is inclusive and counts the sum: the image's 8 bytes pass a limit of 8, and under
    // a limit of 9 they still fit but the forwarded message after them does not. "+3" names the
    // same part as "3".
    const Case cases[] = {
        {"request order", nested, {"+3", "2"}, UINT64_MAX, std::vector{png, forwarded}},
        {"no ids", nested, {}, 0, std::vector<ComposedPart>{}},
        {"limit exactly reached", nested, {"3"}, 8, std::vector{png}},
        {"limit 0 with content", nested, {"3"}, 0, std::unexpected(ProviderError::too_large(0))},
        {"running total above the limit",
         nested,
         {"3", "2"},
         9,
         std::unexpected(ProviderError::too_large(9))},
        {"duplicate",
         nested,
         {"2", "+2"},
         UINT64_MAX,
         std::unexpected(ProviderError::invalid("Duplicate attachment reference"))},
        // Unreadable ids fail before the duplicate check, duplicates before the attachment check.
        {"unreadable id", nested, {"x", "x"}, UINT64_MAX, std::unexpected(ProviderError::not_found())},
        {"duplicate non-attachment",
         nested,
         {"1", "1"},
         UINT64_MAX,
         std::unexpected(ProviderError::not_found())},
        {"body part", nested, {"3", "1"}, UINT64_MAX, std::unexpected(ProviderError::not_found())},
        {"257 ids before parsing", "not a message", too_many, UINT64_MAX,
         std::unexpected(ProviderError::invalid("Too many attachments"))},
        {"unparsable",
         "not a message",
         {"1"},
         UINT64_MAX,
         std::unexpected(ProviderError::invalid("Invalid MIME"))},
        {"part without type or name",
         fixture("missing-content-type.eml"),
         {"2", "3"},
         UINT64_MAX,
         std::vector<ComposedPart>{{.filename = "attachment",
                                    .mime_type = "application/octet-stream",
                                    .content = "no type and no disposition"},
                                   {.filename = "attachment",
                                    .mime_type = "image/octet-stream",
                                    .content = "raw-image-bytes",
                                    .content_id = "logo@example.org"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compose_parts(bytes(c.raw), c.ids, c.limit), c.result);
    }
}

TEST(MimeCompose, TooManyIdsIsRefusedAtTheBoundOnly) {
    const std::string raw = fixture("nested-attached-message.eml");
    std::vector<std::string> ids(256, "3");
    // 256 ids pass the count check and fail on the repeated id instead.
    EXPECT_EQ(compose_parts(bytes(raw), ids, UINT64_MAX),
              Result(std::unexpected(ProviderError::invalid("Duplicate attachment reference"))));
}

}  // namespace
}  // namespace quorvane::mime

namespace quorvane::mime {
namespace {

TEST(MimeCompose, LimitAboveOneHundredMebibytesActsAsOneHundredMebibytes) {
    // An attached message one byte above 100 MiB: its size comes from the parser's offsets, so the
    // refusal happens without copying the content.
    const std::string header = "Content-Type: message/rfc822\n\nSubject: big\n\n";
    std::string raw = header;
    // The first 30 bytes, the outer header and its empty line, are not part of the attached
    // message; the other 14 of the 44 are, so max_composed_bytes + 1 - 14 letters bring it to one
    // byte above the bound.
    raw.append(max_composed_bytes + 1 - (header.size() - 30), 'a');
    ASSERT_EQ(raw.size() - 30, max_composed_bytes + 1);  // the attached message starts at offset 30
    // The root is itself of type message/rfc822, so it is the attachment with id 0. The error
    // carries max_composed_bytes although the caller allowed UINT64_MAX, which shows the lower
    // bound winning.
    EXPECT_EQ(compose_parts(testing::bytes(raw), {"0"}, UINT64_MAX),
              Result(std::unexpected(ProviderError::too_large(max_composed_bytes))));
}

}  // namespace
}  // namespace quorvane::mime
