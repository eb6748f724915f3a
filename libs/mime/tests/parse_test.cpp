#include "quorvane/mime/parse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "quorvane/mime/html_text.hpp"
#include "quorvane/mime/parts.hpp"

namespace quorvane::mime::parse_test {
namespace {

using contracts::Address;
using contracts::AttachmentMeta;
using contracts::Importance;
using contracts::ParsedMessage;
using testing::bytes;
using testing::fixture;

contracts::RemoteRef reference() {
    return contracts::RemoteRef{.account_id = *contracts::LocalId::from_row_id(7), .remote_id = "m-1"};
}

contracts::MessageMeta meta() {
    return contracts::MessageMeta{.received_at = *text::Instant::from_unix(1'700'000'000),
                                  .flags = contracts::Flags{.seen = true, .flagged = true},
                                  .keywords = {"$label1", "work"}};
}

ParsedMessage parse_fixture(const std::string& raw) {
    auto parsed = parse(bytes(raw), reference(), meta());
    if (!parsed) throw std::runtime_error(parsed.error().message());
    return *parsed;
}

TEST(MimeParse, EncodedHeadersGiveTypedValues) {
    const std::string raw = fixture("rfc2047-subject.eml");
    const ParsedMessage m = parse_fixture(raw);
    const auto& e = m.envelope;
    EXPECT_EQ(e.subject, "Grüße aus Köln");  // the second Subject header wins
    EXPECT_EQ(e.from, (std::vector<Address>{{.name = "André Muller", .email = "andre@example.org"}}));
    // The group is flattened without its name; the entry without an address is dropped.
    EXPECT_EQ(e.to, (std::vector<Address>{{.email = "anna@example.org"},
                                          {.name = "Bob B.", .email = "bob@example.org"}}));
    EXPECT_TRUE(e.cc.empty());
    EXPECT_TRUE(e.bcc.empty());
    EXPECT_EQ(e.reply_to, (std::vector<Address>{{.email = "replies@example.org"}}));
    EXPECT_EQ(e.sent_at, text::Instant::from_unix(1'690'893'000));  // 14:30 at +0200 is 12:30 UTC
    EXPECT_EQ(e.message_id, "abc.123@example.org");
    EXPECT_EQ(m.in_reply_to, "parent@example.org");
    EXPECT_EQ(m.references,
              (std::vector<std::string>{"root@example.org", "middle@example.org", "parent@example.org"}));
    EXPECT_EQ(m.importance, Importance::High);
    EXPECT_EQ(e.importance, Importance::High);
    EXPECT_TRUE(m.read_receipt);
    EXPECT_TRUE(m.delivery_receipt);
    EXPECT_EQ(m.text, "Grüße aus Köln,\nbis bald.\n");
    EXPECT_EQ(e.snippet, m.text);
    EXPECT_FALSE(m.html.has_value());
    EXPECT_FALSE(e.has_attachments);

    // What the bytes cannot tell comes from the caller.
    EXPECT_EQ(e.remote, reference());
    EXPECT_EQ(e.folder, reference());
    EXPECT_EQ(e.size, raw.size());
    EXPECT_EQ(e.received_at, meta().received_at);
    EXPECT_EQ(e.flags, meta().flags);
    EXPECT_EQ(e.keywords, meta().keywords);
    EXPECT_FALSE(e.thread_id.has_value());
    EXPECT_EQ(m.fingerprint, contracts::Fingerprint::sha256(raw));
}

TEST(MimeParse, BodiesAndSnippets) {
    struct Case {
        const char* file;
        std::string text;
        std::optional<std::string> html;
    };
    const std::string html_only =
        "<html><head><title>ignored</title></head><body><p>Hello "
        "<b>there</b></p><p>Second&nbsp;line</p></body>"
        "</html>\n";
    const Case cases[] = {
        // The HTML is converted for the text body and kept as the HTML body.
        {"html-only.eml", "Hello there\nSecond line", html_only},
        {"alternative-bodies.eml", "plain form", "<p>html form</p>"},
        // The first text-body entry is an inline picture: no text, no snippet.
        {"binary-first-body.eml", "", std::nullopt},
        {"broken-boundary.eml", "body text", std::nullopt},
        {"invalid-utf8-body.eml", "ok \uFFFD\uFFFD end\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const ParsedMessage m = parse_fixture(fixture(c.file));
        EXPECT_EQ(m.text, c.text);
        EXPECT_EQ(m.envelope.snippet, c.text);
        EXPECT_EQ(m.html, c.html);
    }
}

TEST(MimeParse, AttachmentsCarryIdsTypesNamesAndSizes) {
    struct Case {
        const char* file;
        std::vector<AttachmentMeta> attachments;
    };
    const std::string nested = fixture("nested-attached-message.eml");
    const auto inner_begin = nested.find("From: inner@");
    const auto inner_end = nested.find("\n--outer", inner_begin);
    const Case cases[] = {
        {"nested-attached-message.eml",
         {
             // The attached message's size is its raw text, from its first header to the line break
             // before the enclosing boundary (its epilogue included).
             {.part_id = "2",
              .filename = "forwarded.eml",
              .mime_type = "message/rfc822",
              .size = inner_end - inner_begin},
             // RFC 2231 file name; base64 decoded to the 8-byte PNG signature.
             {.part_id = "3",
              .filename = "\u00e9t\u00e9.png",
              .mime_type = "image/png",
              .size = 8,
              .content_id = "dot@example.org"},
         }},
        {"missing-content-type.eml",
         {
             {.part_id = "2", .filename = std::nullopt, .mime_type = "application/octet-stream", .size = 26},
             {.part_id = "3",
              .mime_type = "image/octet-stream",
              .size = 15,
              .content_id = "logo@example.org"},
         }},
        {"broken-boundary.eml",
         {{.part_id = "2", .filename = "report.pdf", .mime_type = "application/pdf", .size = 9}}},
        {"binary-first-body.eml", {}},
        {"alternative-bodies.eml", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const ParsedMessage m = parse_fixture(fixture(c.file));
        EXPECT_EQ(m.envelope.attachments, c.attachments);
        EXPECT_EQ(m.envelope.has_attachments, !c.attachments.empty());
    }
}

// A base64 attachment's size is counted from its text, not decoded; it must agree with what
// decoding gives (the part's content), padding, partial groups and blanks included. Text the
// counting does not take on (stray characters, "=" inside the data, long padding) is decoded.
TEST(MimeParse, Base64AttachmentSizeAgreesWithTheDecodedContent) {
    const auto message = [](std::string_view body) {
        return "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
               "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
               "--b\r\nContent-Type: application/octet-stream\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" +
               std::string(body) + "\r\n--b--\r\n";
    };
    // Lines of base64 text over the whole alphabet, long enough to cross the decoder's read chunks;
    // `stray` is put in at about the middle.
    const auto lines = [](std::size_t count, std::string_view end, std::string_view stray = "") {
        static constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string body;
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t j = 0; j < 76; ++j)
                body += alphabet[(i * 76 + j) % alphabet.size()];
            body += i % 2 == 0 ? "\r\n" : "\t\n";
            if (i == count / 2) body += stray;
        }
        return body + std::string(end);
    };
    const struct {
        const char* name;
        std::string body;
        std::optional<std::uint64_t> size;  // none: whatever the decoder makes of it, the two agree
    } cases[] = {
        {"empty", "", 0},
        {"one_group", "QUJD", 3},
        {"two_groups", "QUJDREVG", 6},
        {"one_pad", "QUI=", 2},
        {"two_pads", "QQ==", 1},
        {"pads_on_their_own_lines", "QQ\r\n=\r\n=", 1},
        {"pad_after_full_group", "QUJD=", 3},
        {"one_pad_for_two_chars", "QQ=", 1},
        // The decoder writes nothing for an unpadded partial group.
        {"unpadded_two_chars", "QUJDQQ", 3},
        {"unpadded_three_chars", "QUJDQUI", 3},
        {"lone_char_padded", "QUJDQ==", 3},
        {"blanks_everywhere", " QU\tJD \r\n\r\n QQ= = ", 4},
        {"bare_lf_lines", "QUJD\nQUJD\nQQ==\n", 7},
        {"stray_characters", "QU-JD.QQ==", 4},
        {"pad_inside_data", "QQ==QUJD", std::nullopt},
        {"three_pads", "QQ===", 1},
        {"pads_only", "==", 0},
        {"long", lines(400, "QUI="), 400 * 57 + 2},
        {"long_unpadded_tail", lines(400, "QUI"), 400 * 57},
        {"long_pads_split", lines(54, "QQ=\r\n="), 54 * 57 + 1},
        {"long_with_stray_character", lines(400, "QUI=", "-"), 400 * 57 + 2},
        {"long_with_stray_pad", lines(400, "QUI=", "="), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = message(c.body);
        const ParsedMessage m = parse_fixture(raw);
        ASSERT_EQ(m.envelope.attachments.size(), 1U);
        auto content = part(bytes(raw), m.envelope.attachments[0].part_id);
        ASSERT_TRUE(content.has_value());
        EXPECT_EQ(m.envelope.attachments[0].size, content->size());
        if (c.size) {
            EXPECT_EQ(content->size(), *c.size);
        }
    }
}

TEST(MimeParse, HeaderEdgeCases) {
    struct Case {
        const char* name;
        std::string headers;
        Importance importance = Importance::Normal;
        bool read_receipt = false;
        bool delivery_receipt = false;
        std::string subject;
        bool has_date = false;
    };
    const Case cases[] = {
        {"no headers of interest", "X-Other: 1\n"},
        {"importance low", "Importance: low\n", Importance::Low},
        {"importance urgent is normal", "Importance: urgent\n", Importance::Normal},
        {"last importance wins", "Importance: high\nImportance: low\n", Importance::Low},
        {"delivery receipt yes is not true", "X-Quorvane-Delivery-Receipt: yes\n"},
        {"delivery receipt true in lower case", "X-Quorvane-Delivery-Receipt: true\n", Importance::Normal,
         false, true},
        {"delivery receipt longer than true", "X-Quorvane-Delivery-Receipt: trueish\n"},
        {"empty read receipt address", "Disposition-Notification-To:\n"},
        {"read receipt", "Disposition-Notification-To: a@example.org\n", Importance::Normal, true},
        {"subject folded", "Subject: one\n two\n", Importance::Normal, false, false, "one two"},
        // Undeclared 8-bit text is converted from the fallback charset (ISO-8859-1 after UTF-8).
        {"8-bit subject", "Subject: K\xf6ln\n", Importance::Normal, false, false, "K\u00f6ln"},
        {"malformed date is no date", "Date: yesterday-ish\n"},
        {"date without zone", "Date: 1 Aug 2023 10:00:00\n", Importance::Normal, false, false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = "From: a@example.org\n" + c.headers + "\nbody\n";
        const ParsedMessage m = parse_fixture(raw);
        EXPECT_EQ(m.importance, c.importance);
        EXPECT_EQ(m.read_receipt, c.read_receipt);
        EXPECT_EQ(m.delivery_receipt, c.delivery_receipt);
        EXPECT_EQ(m.envelope.subject, c.subject);
        EXPECT_EQ(m.envelope.sent_at.has_value(), c.has_date);
        EXPECT_TRUE(m.envelope.to.empty());
        EXPECT_FALSE(m.envelope.message_id.has_value());
        EXPECT_TRUE(m.references.empty());
    }
}

TEST(MimeParse, ReadsDatesWithTheZoneWrittenRightAfterTheTime) {
    // 2001-01-01T00:01:00Z, and the same wall clock in other zones.
    constexpr std::int64_t minute_past = 978'307'260;
    const struct {
        const char* name;
        const char* date;
        std::int64_t want;
    } cases[] = {
        {"canonical", "Mon, 1 Jan 2001 00:01:00 +0000", minute_past},
        {"no_seconds_zone_apart", "01 Jan 2001 00:01 +0000", minute_past},
        {"no_seconds_zone_attached", "01 Jan 2001 00:01+0000", minute_past},
        {"seconds_zone_attached", "01 Jan 2001 00:01:30+0100", minute_past + 30 - 3'600},
        {"negative_zone_attached", "01 Jan 2001 00:01-0130", minute_past + 5'400},
        {"named_zone_attached", "01 Jan 2001 00:01GMT", minute_past},
        {"attached_zone_then_comment", "Mon, 01 Jan 2001 02:01+0200 (CEST)", minute_past},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedMessage m =
            parse_fixture(std::string("From: a@example.org\nDate: ") + c.date + "\n\nbody\n");
        ASSERT_TRUE(m.envelope.sent_at.has_value());
        EXPECT_EQ(m.envelope.sent_at->unix_seconds(), c.want);
    }
}

// A message that is a single named image has no body to show it: the message's own part is the
// attachment, fetched by id 0. Without a name it stays a body, as before.
TEST(MimeParse, SingleNamedImageMessageIsItsOwnAttachment) {
    const std::string headers =
        "From: a@example.org\nMIME-Version: 1.0\nContent-Transfer-Encoding: base64\nContent-Type: image/png";
    const std::string named = headers + "; name=\"dot.png\"\nContent-Disposition: inline\n\niVBORw0KGgo=\n";
    const ParsedMessage m = parse_fixture(named);
    EXPECT_EQ(m.envelope.attachments,
              (std::vector<AttachmentMeta>{
                  {.part_id = "0", .filename = "dot.png", .mime_type = "image/png", .size = 8}}));
    EXPECT_EQ(part(bytes(named), "0"), contracts::Bytes(std::string("\x89PNG\r\n\x1a\n", 8)));

    const ParsedMessage unnamed = parse_fixture(headers + "\n\niVBORw0KGgo=\n");
    EXPECT_TRUE(unnamed.envelope.attachments.empty());
}

TEST(MimeParse, SnippetCountsCharactersNotBytes) {
    std::string body;
    for (int i = 0; i < 300; ++i)
        body += "\u00e9";
    const ParsedMessage m =
        parse_fixture("Subject: long\nContent-Type: text/plain; charset=utf-8\n\n" + body);
    EXPECT_EQ(m.text, body);
    EXPECT_EQ(m.envelope.snippet, body.substr(0, 400));  // 200 characters of two bytes each
}

TEST(MimeParse, DeepNestingIsWalkedWithoutRecursion) {
    // Deeply nested containers must not exhaust the stack. 1000 multiparts stay within the depth the
    // parser follows (it stops at 1024), so the text at the bottom is still the body; 5000 attached
    // messages are one attachment whose raw range runs to the end.
    std::string multiparts = "Subject: deep\n";
    for (int i = 0; i < 1000; ++i) {
        multiparts += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
                      std::to_string(i) + "\n";
    }
    multiparts += "\nbottom\n";
    const ParsedMessage deep = parse_fixture(multiparts);
    EXPECT_EQ(deep.text, "bottom\n");

    std::string messages = "Subject: deep\n";
    for (int i = 0; i < 5000; ++i)
        messages += "Content-Type: message/rfc822\n\nSubject: level\n";
    messages += "\nbottom\n";
    const ParsedMessage attached = parse_fixture(messages);
    ASSERT_EQ(attached.envelope.attachments.size(), 1U);
    const auto inner = messages.find("Subject: level");
    EXPECT_EQ(attached.envelope.attachments[0].size, messages.size() - inner);
}

TEST(MimeParse, RefusesBytesThatHoldNoMessage) {
    for (const std::string& raw : {std::string(), std::string("garbage without any header\x01")}) {
        SCOPED_TRACE(raw);
        auto parsed = parse(bytes(raw), reference(), meta());
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), contracts::ProviderError::invalid("Not a valid MIME message"));
        EXPECT_EQ(parsed.error().message(), "Invalid data or provider response: Not a valid MIME message");
    }
}

}  // namespace
}  // namespace quorvane::mime::parse_test
