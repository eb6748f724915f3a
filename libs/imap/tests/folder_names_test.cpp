#include "quorvane/imap/folder_names.hpp"

#include <gtest/gtest.h>

namespace quorvane::imap::folder_names {
namespace {

TEST(FolderNames, RoundTrips) {
    const struct {
        const char* server;
        const char* shown;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"Tom &- Jerry", "Tom & Jerry"},
        {"Entw&APw-rfe", "Entwürfe"},
        {"~peter/mail/&U,BTFw-/&ZeVnLIqe-", "~peter/mail/台北/日本語"},
        {"&AMk-l&AOk-ments envoy&AOk-s", "Éléments envoyés"},
        {"&2D3eAA-", "\U0001F600"},                 // one surrogate pair in one run
        {"&2D3eANg93gA-", "\U0001F600\U0001F600"},  // consecutive characters share a run
        {"a&-&-b", "a&&b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        const auto decoded = decode(c.server);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, c.shown);
        EXPECT_EQ(encode(c.shown), c.server);
    }
}

TEST(FolderNames, DecodeRefusals) {
    const struct {
        const char* name;
        std::string_view server;
    } cases[] = {
        {"unclosed_run", "Caf&AOk"},
        {"equals_in_run", "&AOk=-"},
        {"slash_in_run", "&AO/k-"},
        {"odd_byte_count", "&AA-"},
        {"lone_high_surrogate", "&2D0-"},
        {"high_then_not_low", "&2D0AQQ-"},
        {"low_surrogate_first", "&3gA-"},
        {"nonzero_leftover_bits", "&AOl-"},
        {"single_symbol_left_over", "&AOkAQ-"},
        {"control_from_run", "a&AAk-b"},
        {"control_raw", "a\tb"},
        {"c1_control_raw", "a\u0085b"},
        {"not_utf8_raw", "caf\xe9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = decode(c.server);
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error(), contracts::ProviderError::invalid("Invalid IMAP folder encoding"));
    }
}

TEST(FolderNames, LenientIn) {
    // Plain UTF-8 from servers that list raw names passes through; so do runs that encode printable
    // ASCII, which a canonical writer would not produce.
    EXPECT_EQ(decode("Café").value(), "Café");
    EXPECT_EQ(decode("&AEEAQg-").value(), "AB");
}

TEST(FolderNames, EncodesControlCharacters) {
    EXPECT_EQ(encode("a\tb"), "a&AAk-b");
}

}  // namespace
}  // namespace quorvane::imap::folder_names
