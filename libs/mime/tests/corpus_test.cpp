// The sample corpus under data/mime: messages that real mailers produce at the edges of the MIME and
// header grammar, read end to end through parse, part and compose_parts.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "quorvane/mime/compose.hpp"
#include "quorvane/mime/parse.hpp"
#include "quorvane/mime/parts.hpp"

namespace quorvane::contracts {
// Readable failures instead of gtest's byte dumps.
void PrintTo(const AttachmentMeta& a, std::ostream* os) {
    *os << "{" << a.part_id << ", " << a.filename.value_or("(none)") << ", " << a.mime_type << ", " << a.size
        << ", " << a.content_id.value_or("(none)") << "}";
}
}  // namespace quorvane::contracts

namespace quorvane::mime {
namespace {

using contracts::Address;
using contracts::AttachmentMeta;
using contracts::ParsedMessage;
using testing::bytes;
using testing::fixture;

ParsedMessage parse_fixture(const std::string& raw) {
    auto parsed = parse(
        bytes(raw), contracts::RemoteRef{.account_id = *contracts::LocalId::from_row_id(3), .remote_id = "c"},
        contracts::MessageMeta{.received_at = *text::Instant::from_unix(1'700'000'000)});
    if (!parsed) throw std::runtime_error(parsed.error().message());
    return *parsed;
}

std::string content_of(const std::string& raw, const std::string& part_id) {
    auto content = part(bytes(raw), part_id);
    if (!content) throw std::runtime_error(content.error().message());
    return std::string(reinterpret_cast<const char*>(content->data()), content->size());
}

TEST(MimeCorpus, Envelopes) {
    struct Case {
        const char* file;
        std::string subject;
        std::vector<Address> from;
        std::vector<Address> to;
        std::vector<Address> cc;
        std::optional<text::Instant> sent_at;
        std::string text;
    };
    std::string long_subject;
    for (int i = 0; i < 300; ++i) {
        std::string word = std::to_string(i);
        long_subject += (i == 0 ? "word" : " word") + std::string(3 - word.size(), '0') + word;
    }
    std::vector<Address> sixty;
    for (int i = 0; i < 60; ++i) {
        sixty.push_back(
            {.name = "Person " + std::to_string(i), .email = "person" + std::to_string(i) + "@example.org"});
    }
    const Case cases[] = {
        {"address-groups.eml",
         "groups of addresses",
         {{.name = "J\u00fcrgen Sch\u00e4fer", .email = "juergen@example.org"}},
         // Group names are not kept; an empty group contributes nothing.
         {{.email = "alice@example.org"},
          {.name = "Bee, Bob", .email = "bob@example.org"},
          {.email = "carol@example.org"}},
         {{.name = "Dave (ops)", .email = "dave@example.org"}},
         text::Instant::from_unix(1'690'893'000),
         "Hello team.\n"},
        // Undeclared UTF-8 in headers is taken as it is, in unstructured and address headers alike.
        {"eight-bit-raw-headers.eml",
         "\u00dcn\u00efc\u00f6d\u00e9 without encoded words \u2013 \u65e5\u672c",
         {{.name = "Zo\u00eb \u00c5ngstr\u00f6m", .email = "zoe@example.org"}},
         {{.name = "\u0141ukasz \u017b\u00f3\u0142w", .email = "lukasz@example.org"},
          {.name = "\u00d3lafur", .email = "olafur@example.org"}},
         {{.name = "\u5c71\u7530 \u592a\u90ce", .email = "taro@example.org"}},
         std::nullopt,
         "Gr\u00fc\u00dfe.\n"},
        // Raw 8-bit bytes inside encoded words are bytes of the word's charset, in display names as in
        // Subject: decoded once, never converted to UTF-8 first and then decoded again.
        {"encoded-words-raw-8bit.eml",
         "Gr\u00fc\u00dfe von M\u00fcller",
         {{.name = "M\u00fcller", .email = "mueller@example.org"}},
         {{.name = "J\u00f6rg M\u00fcller", .email = "joerg@example.org"},
          {.name = "Z\u00fcrich B\u00fcro", .email = "zurich@example.org"}},
         {{.name = "Caf\u00e9 \u20ac", .email = "cafe@example.org"}, {.email = "plain@example.org"}},
         text::Instant::from_unix(1'690'960'500),
         "Raw bytes inside encoded words.\n"},
        // Unfolding joins the lines with their leading blank; encoded words split over a fold join
        // without the white space between them.
        {"long-folded-headers.eml",
         long_subject,
         {{.email = "sender@example.org"}},
         sixty,
         {{.name = "Gr\u00f6\u00dfenordnung \u00fcberschritten", .email = "first@example.org"},
          {.email = "second@example.org"}},
         std::nullopt,
         "short body\n"},
        // The unknown charset is not converted; the ASCII text survives.
        {"wrong-content-types.eml",
         "wrong content types",
         {{.email = "sender@example.org"}},
         {},
         {},
         std::nullopt,
         "body in an unknown charset"},
        {"attached-messages-nested-past-limit.eml",
         "attached messages nested five deep",
         {{.email = "top@example.org"}},
         {{.email = "reader@example.org"}},
         {},
         std::nullopt,
         "top text"},
        {"rfc2231-continued-filenames.eml",
         "file names in parameter continuations",
         {{.name = "Sender", .email = "sender@example.org"}},
         {{.email = "rcpt@example.org"}},
         {},
         std::nullopt,
         "Four files."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const ParsedMessage m = parse_fixture(fixture(c.file));
        EXPECT_EQ(m.envelope.subject, c.subject);
        EXPECT_EQ(m.envelope.from, c.from);
        EXPECT_EQ(m.envelope.to, c.to);
        EXPECT_EQ(m.envelope.cc, c.cc);
        EXPECT_EQ(m.envelope.sent_at, c.sent_at);
        EXPECT_EQ(m.text, c.text);
        EXPECT_EQ(m.envelope.snippet, c.text);  // all shorter than a snippet
    }
}

// Fails today: GMime joins the base64 text of adjacent encoded words in one charset before decoding,
// so the "=" padding of the first word ends the decoding and the words after it are lost. Enable
// once the header decoding reads each encoded word on its own.
TEST(MimeCorpus, PaddedBase64EncodedWordsAreAllDecoded) {
    const ParsedMessage m = parse_fixture(fixture("encoded-words-padded-base64.eml"));
    EXPECT_EQ(m.envelope.subject, "\u00dcber die Gr\u00f6\u00dfe");
    EXPECT_EQ(m.envelope.from, (std::vector<Address>{{.name = "Gr\u00f6\u00dfenordnung \u00fcberschritten",
                                                      .email = "limits@example.org"}}));
}

TEST(MimeCorpus, Attachments) {
    struct Case {
        const char* file;
        std::vector<AttachmentMeta> attachments;
    };
    const std::string nested = fixture("attached-messages-nested-past-limit.eml");
    const auto level1_begin = nested.find("From: level1@");
    const auto level1_end = nested.find("\n--top\n", level1_begin);
    const Case cases[] = {
        {"rfc2231-continued-filenames.eml",
         {
             // Continued, percent-encoded UTF-8 pieces join before they are decoded.
             {.part_id = "2", .filename = "\u65e5\u672c\u8a9e.txt", .mime_type = "text/plain", .size = 8},
             // Quoted continuations keep their blanks.
             {.part_id = "3",
              .filename = "quarterly report of the north region.pdf",
              .mime_type = "application/pdf",
              .size = 5},
             // A declared ISO-8859-1 name comes out as UTF-8.
             {.part_id = "4",
              .filename = "M\u00fcller Liste.csv",
              .mime_type = "application/octet-stream",
              .size = 3},
             // Without a Content-Disposition file name the encoded Content-Type name serves.
             {.part_id = "5",
              .filename = "\u00fcber.bin",
              .mime_type = "application/octet-stream",
              .size = 1},
         }},
        {"wrong-content-types.eml",
         {
             {.part_id = "2", .filename = "no-subtype.img", .mime_type = "image/octet-stream", .size = 3},
             // The declared type is reported as declared; the content is not sniffed.
             {.part_id = "3", .filename = "actually-text.pdf", .mime_type = "application/pdf", .size = 24},
             // A type without a slash reads as a type without subtype; its parameters are lost, the
             // name among them.
             {.part_id = "4", .mime_type = "garbage-without-slash/octet-stream", .size = 2},
             // Part 5 is a multipart without boundary: an empty container, no attachment.
             // Characters outside the base64 alphabet are skipped, not fatal: "hello world".
             {.part_id = "6", .filename = "bad-base64.txt", .mime_type = "text/plain", .size = 11},
         }},
        {"attached-messages-nested-past-limit.eml",
         {
             // Five levels of attached messages are one entry: its inner parts are not listed, and
             // the part ids after it are not shifted by them.
             {.part_id = "2",
              .filename = "level1.eml",
              .mime_type = "message/rfc822",
              .size = level1_end - level1_begin},
             {.part_id = "3", .filename = "after.zip", .mime_type = "application/zip", .size = 4},
         }},
        // Photos a phone sends inline in multipart/mixed: no body shows them, so each named one is an
        // attachment; an unnamed inline image is not.
        {"photo-only-inline.eml",
         {{.part_id = "1", .filename = "IMG_0001.jpg", .mime_type = "image/jpeg", .size = 10}}},
        {"inline-photos-after-text.eml",
         {
             {.part_id = "2", .filename = "IMG_0002.JPG", .mime_type = "image/jpeg", .size = 10},
             // Named by its Content-Type alone, without a Content-Disposition.
             {.part_id = "4", .filename = "IMG_0003.HEIC", .mime_type = "image/heic", .size = 12},
             {.part_id = "5", .filename = "clip.mov", .mime_type = "video/quicktime", .size = 12},
         }},
        {"address-groups.eml", {}},
        {"long-folded-headers.eml", {}},
        {"eight-bit-raw-headers.eml", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const ParsedMessage m = parse_fixture(fixture(c.file));
        EXPECT_EQ(m.envelope.attachments, c.attachments);
        EXPECT_EQ(m.envelope.has_attachments, !c.attachments.empty());
    }
}

TEST(MimeCorpus, InlinePhotosCanBeFetchedByPartId) {
    const std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF", 10);
    const std::string photo_only = fixture("photo-only-inline.eml");
    EXPECT_EQ(content_of(photo_only, "1"), jpeg);
    EXPECT_EQ(parse_fixture(photo_only).text, "");

    const std::string after_text = fixture("inline-photos-after-text.eml");
    EXPECT_EQ(content_of(after_text, "2"), jpeg);
    EXPECT_EQ(content_of(after_text, "5"), std::string("\0\0\0\x14"
                                                       "ftypqt  ",
                                                       12));
    // The text body and the unnamed inline image stay what they were: no attachments.
    for (const char* id : {"1", "3"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(part(bytes(after_text), id), std::unexpected(contracts::ProviderError::not_found()));
    }
    EXPECT_EQ(parse_fixture(after_text).text, "Two photos and a clip from the weekend.");
}

TEST(MimeCorpus, DeeplyAttachedMessageIsHandedOutWhole) {
    const std::string raw = fixture("attached-messages-nested-past-limit.eml");
    const std::string level1 = content_of(raw, "2");
    const auto begin = raw.find("From: level1@");
    EXPECT_EQ(level1, raw.substr(begin, raw.find("\n--top\n", begin) - begin));
    // The innermost attachment travels inside it, untouched.
    EXPECT_NE(level1.find("filename=\"deep.bin\"\n\nbin\n--l5--"), std::string::npos);
    EXPECT_EQ(content_of(raw, "3"), std::string("PK\x05\x06", 4));
    EXPECT_EQ(content_of(fixture("wrong-content-types.eml"), "6"), "hello world");

    // Its parts have no ids of their own in the outer message.
    for (const char* id : {"4", "5", "6"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(part(bytes(raw), id).error(), contracts::ProviderError::not_found());
    }
    // Read on its own, the attached message is a message again, with the next level as attachment.
    const ParsedMessage inner = parse_fixture(level1);
    EXPECT_EQ(inner.envelope.subject, "level 1");
    EXPECT_EQ(inner.text, "text of level 1");
    ASSERT_EQ(inner.envelope.attachments.size(), 1U);
    EXPECT_EQ(inner.envelope.attachments[0].filename, "level2.eml");
}

TEST(MimeCorpus, ComposedPartsKeepDecodedNames) {
    const std::string raw = fixture("rfc2231-continued-filenames.eml");
    auto composed = compose_parts(bytes(raw), {"4", "2", "3"}, 1024);
    ASSERT_TRUE(composed.has_value()) << composed.error().message();
    const std::vector<contracts::ComposedPart> expected = {
        {.filename = "M\u00fcller Liste.csv",
         .mime_type = "application/octet-stream",
         .content = contracts::Bytes("a;b")},
        {.filename = "\u65e5\u672c\u8a9e.txt",
         .mime_type = "text/plain",
         .content = contracts::Bytes("japanese")},
        {.filename = "quarterly report of the north region.pdf",
         .mime_type = "application/pdf",
         .content = contracts::Bytes("%PDF-")},
    };
    EXPECT_EQ(*composed, expected);
}

}  // namespace
}  // namespace quorvane::mime
