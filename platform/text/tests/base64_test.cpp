#include "quorvane/text/base64.hpp"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

constexpr Base64Alphabet alphabets[] = {Base64Alphabet::standard, Base64Alphabet::url_safe};

std::string_view strip_padding(std::string_view text) {
    while (text.ends_with('='))
        text.remove_suffix(1);
    return text;
}

// RFC 4648 section 10. They use no symbol for 62 or 63, so both alphabets share them.
TEST(Base64, Rfc4648TestVectors) {
    const struct {
        std::string_view bytes;
        std::string_view padded;
    } vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto alphabet : alphabets) {
        for (const auto& v : vectors) {
            SCOPED_TRACE(std::string(v.bytes) +
                         (alphabet == Base64Alphabet::standard ? " standard" : " url_safe"));
            const std::string_view unpadded = strip_padding(v.padded);
            EXPECT_EQ(base64_encode(v.bytes, alphabet, Base64Padding::with), v.padded);
            EXPECT_EQ(base64_encode(v.bytes, alphabet, Base64Padding::without), unpadded);
            EXPECT_EQ(base64_decode(v.padded, alphabet, Base64Padding::with), v.bytes);
            EXPECT_EQ(base64_decode(unpadded, alphabet, Base64Padding::without), v.bytes);
        }
    }
}

TEST(Base64, AlphabetsDifferOnlyIn62And63) {
    const struct {
        const char* name;
        std::string_view bytes;
        std::string_view standard;
        std::string_view url_safe;
    } cases[] = {
        {"all_62", "\xFB\xEF\xBE", "++++", "----"},
        {"all_63", "\xFF\xFF\xFF", "////", "____"},
        {"padded", "\xFB\xFF", "+/8=", "-_8="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64_encode(c.bytes, Base64Alphabet::standard, Base64Padding::with), c.standard);
        EXPECT_EQ(base64_encode(c.bytes, Base64Alphabet::url_safe, Base64Padding::with), c.url_safe);
        EXPECT_EQ(base64_decode(c.standard, Base64Alphabet::standard, Base64Padding::with), c.bytes);
        EXPECT_EQ(base64_decode(c.url_safe, Base64Alphabet::url_safe, Base64Padding::with), c.bytes);
        EXPECT_EQ(base64_decode(c.standard, Base64Alphabet::url_safe, Base64Padding::with), std::nullopt);
        EXPECT_EQ(base64_decode(c.url_safe, Base64Alphabet::standard, Base64Padding::with), std::nullopt);
    }
}

TEST(Base64, DecodeRefusesNonCanonicalText) {
    const struct {
        const char* name;
        std::string_view text;
        Base64Padding padding;
    } cases[] = {
        {"padded_missing_padding", "Zg", Base64Padding::with},
        {"padded_short_padding", "Zg=", Base64Padding::with},
        {"padded_extra_padding", "Zg===", Base64Padding::with},
        {"padded_whole_group_of_padding", "Zm9v====", Base64Padding::with},
        {"padded_three_of_four_padding", "Z===", Base64Padding::with},
        {"padded_padding_in_middle", "Zg==Zg==", Base64Padding::with},
        {"padded_padding_first", "=Zm9", Base64Padding::with},
        {"padded_padding_before_symbol", "Zm=v", Base64Padding::with},
        {"unpadded_has_padding", "Zg==", Base64Padding::without},
        {"unpadded_single_symbol", "Z", Base64Padding::without},
        {"unpadded_dangling_symbol", "Zm9vY", Base64Padding::without},
        {"spare_bits_of_one_byte", "Zh==", Base64Padding::with},
        {"spare_bits_of_one_byte_unpadded", "Zh", Base64Padding::without},
        {"spare_bits_of_two_bytes", "Zm9=", Base64Padding::with},
        {"spare_bits_of_two_bytes_unpadded", "Zm9", Base64Padding::without},
        {"trailing_newline", "Zm9v\n", Base64Padding::without},
        {"leading_space", " Zm9v", Base64Padding::without},
        {"inner_space", "Zm 9v", Base64Padding::without},
        {"line_break", "Zm9v\r\nYmFy", Base64Padding::without},
        {"non_ascii", "Zm9\xC3\xA9", Base64Padding::without},
        {"nul_byte", std::string_view("Zm9\0", 4), Base64Padding::without},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto alphabet : alphabets)
            EXPECT_EQ(base64_decode(c.text, alphabet, c.padding), std::nullopt);
    }
}

TEST(Base64, EveryByteAndLengthRoundTrips) {
    std::string all_bytes;
    for (int b = 255; b >= 0; --b)
        all_bytes.push_back(static_cast<char>(b));
    for (const auto alphabet : alphabets) {
        for (const auto padding : {Base64Padding::with, Base64Padding::without}) {
            for (std::size_t length = 0; length <= all_bytes.size(); ++length) {
                const std::string_view bytes = std::string_view(all_bytes).substr(0, length);
                const std::string text = base64_encode(bytes, alphabet, padding);
                ASSERT_EQ(text.size() % 4 == 0, padding == Base64Padding::with || length % 3 == 0) << length;
                ASSERT_EQ(base64_decode(text, alphabet, padding), bytes) << length;
            }
        }
    }
}

}  // namespace
}  // namespace quorvane::text
