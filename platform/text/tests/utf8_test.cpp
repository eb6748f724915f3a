/*
 * Drives the UTF-8 helpers with hand-written byte sequences placed at the edges where encoded
 * length or validity changes. One test then sends each scalar value through the encoder and back
 * through the decoder. The lossy conversion's output is fed to the validator as a second check,
 * and trimming is tried on malformed as well as valid text.
 */
#include "quorvane/text/utf8.hpp"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

// Several refusals depend on the second byte, not the lead alone. E0 9F BF would decode to U+07FF,
// which fits in two bytes, so E0 needs A0 or above next. ED must be followed by 9F or below to
// stay clear of the surrogates, and F4 by 8F or below, since F4 90 80 80 would be 0x110000.
TEST(Utf8, Validity) {
    const struct {
        const char* name;
        // A view built from a plain literal ends at the first NUL, so the row with an embedded NUL
        // passes its length, 3, explicitly.
        std::string_view bytes;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ascii_with_nul", std::string_view("a\0b", 3), true},
        {"first_two_byte_u0080", "\xC2\x80", true},
        {"last_two_byte_u07ff", "\xDF\xBF", true},
        {"first_three_byte_u0800", "\xE0\xA0\x80", true},
        {"last_before_surrogates_ud7ff", "\xED\x9F\xBF", true},
        {"first_after_surrogates_ue000", "\xEE\x80\x80", true},
        {"bom_ufeff", "\xEF\xBB\xBF", true},
        {"first_four_byte_u10000", "\xF0\x90\x80\x80", true},
        {"last_scalar_u10ffff", "\xF4\x8F\xBF\xBF", true},
        {"mixed_text", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"overlong_nul_c0", "\xC0\x80", false},
        {"overlong_c1", "\xC1\xBF", false},
        {"overlong_three_byte", "\xE0\x9F\xBF", false},
        {"overlong_four_byte", "\xF0\x8F\xBF\xBF", false},
        {"surrogate_ud800", "\xED\xA0\x80", false},
        {"surrogate_udfff", "\xED\xBF\xBF", false},
        {"above_u10ffff", "\xF4\x90\x80\x80", false},
        {"lead_f5", "\xF5\x80\x80\x80", false},
        {"byte_ff", "\xFF", false},
        {"lone_continuation", "a\x80", false},
        {"truncated_two_byte_at_end", "a\xC3", false},
        {"truncated_three_byte", "\xE2\x82", false},
        {"truncated_four_byte", "\xF0\x9F\x98", false},
        {"lead_followed_by_ascii", "\xC3\x41", false},
        {"five_byte_form", "\xF8\x88\x80\x80\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

// decode_next takes the view by reference and moves its start past the bytes it used: E2 82 AC
// gives U+20AC and leaves nothing. On malformed input it returns nullopt and leaves the view as it
// was, so a caller looping on it must skip bytes itself or it will not advance.
TEST(Utf8, DecodeNextConsumesOneCodePoint) {
    const struct {
        const char* name;
        std::string_view input;
        // nullopt stands for both empty and malformed input; whether the view is empty tells them
        // apart.
        std::optional<char32_t> want;
        std::string_view rest_after;
    } cases[] = {
        {"ascii", "ab", U'a', "b"},
        {"two_byte", "\xC3\xA9x", U'\u00E9', "x"},
        {"three_byte", "\xE2\x82\xAC", U'\u20AC', ""},
        {"four_byte", "\xF0\x9F\x98\x80!", U'\U0001F600', "!"},
        {"max", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', ""},
        {"empty", "", std::nullopt, ""},
        {"overlong_untouched", "\xC0\xAFx", std::nullopt, "\xC0\xAFx"},
        {"surrogate_untouched", "\xED\xA0\x80", std::nullopt, "\xED\xA0\x80"},
        {"truncated_untouched", "\xF0\x9F\x98", std::nullopt, "\xF0\x9F\x98"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string_view rest = c.input;
        EXPECT_EQ(decode_next(rest), c.want);
        EXPECT_EQ(rest, c.rest_after);
    }
}

// Values on both sides of each length change are encoded: 0x7FF gives DF BF, 0x800 already needs
// three bytes. Surrogates and values above 0x10FFFF come out as EF BF BD, which is U+FFFD, so the
// function appends something even for bad input.
TEST(Utf8, AppendEncodesAndReplacesNonScalars) {
    const struct {
        const char* name;
        char32_t code_point;
        std::string_view want;
    } cases[] = {
        {"nul", 0, std::string_view("\0", 1)},
        {"u007f", 0x7F, "\x7F"},
        {"u0080", 0x80, "\xC2\x80"},
        {"u07ff", 0x7FF, "\xDF\xBF"},
        {"u0800", 0x800, "\xE0\xA0\x80"},
        {"uffff", 0xFFFF, "\xEF\xBF\xBF"},
        {"u10000", 0x10000, "\xF0\x90\x80\x80"},
        {"u10ffff", 0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {"surrogate", 0xD800, "\xEF\xBF\xBD"},
        {"above_max", 0x110000, "\xEF\xBF\xBD"},
        {"huge", 0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts non-empty so that overwriting the string instead of appending to it would fail.
        std::string out = "x";
        append_utf8(out, c.code_point);
        EXPECT_EQ(out, std::string("x") + std::string(c.want));
    }
}

// Encoder and decoder are written independently; walking every scalar value checks each against
// the other, including all the range edges the tables above only sample.
TEST(Utf8, EveryScalarValueRoundTrips) {
    std::string encoded;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Jumps over the surrogates, which append_utf8 would turn into U+FFFD and so could not
        // round-trip.
        if (c == 0xD800) c = 0xE000;
        encoded.clear();
        append_utf8(encoded, c);
        // Taken after the append, because growing the string may move its bytes and leave an
        // earlier view dangling.
        std::string_view rest = encoded;
        const auto decoded = decode_next(rest);
        // ASSERT guards the dereference below and ends the walk at the first failure, instead of
        // reporting over a million values.
        ASSERT_TRUE(decoded.has_value()) << std::hex << static_cast<std::uint32_t>(c);
        ASSERT_EQ(*decoded, c);
        ASSERT_TRUE(rest.empty()) << std::hex << static_cast<std::uint32_t>(c);
    }
}

// A cut-off sequence that was valid so far becomes one U+FFFD, and a byte that cannot start or
// continue a sequence gets its own. In the Unicode example F1 80 80, E1 80 and C2 give three
// before "b". ED A0 80 gives three as well, because A0 may not follow ED.
TEST(Utf8, LossyReplacesMaximalSubparts) {
    const std::string_view fffd = "\xEF\xBF\xBD";
    const auto r = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += fffd;
        return out;
    };
    const struct {
        const char* name;
        std::string_view input;
        // Owns its text, since the rows are built from temporary strings that a view would
        // outlive.
        std::string want;
    } cases[] = {
        {"valid_unchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        // The example Unicode gives for the practice (chapter 3, table 3-8).
        {"unicode_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + r(3) + "b" + r(1) + "c" + r(2) + "d"},
        {"truncated_four_byte_is_one", "\xF0\x9F\x98", r(1)},
        {"truncated_then_valid", "\xE2\x82x", r(1) + "x"},
        {"overlong_each_byte", "\xC0\xAF", r(2)},
        {"overlong_three_byte_each_byte", "\xE0\x80\xAF", r(3)},
        {"surrogate_each_byte", "\xED\xA0\x80", r(3)},
        {"above_max_each_byte", "\xF4\x90\x80\x80", r(4)},
        {"f5_each_byte", "\xF5\x80", r(2)},
        {"lead_cut_by_lead", "\xC3\xC3\xA9", r(1) + "\xC3\xA9"},
        {"trailing_lone_lead", "ok\xE2", "ok" + r(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = to_valid_utf8_lossy(c.input);
        EXPECT_EQ(out, c.want);
        EXPECT_TRUE(is_valid_utf8(out));
    }
}

TEST(Utf8, WhiteSpaceProperty) {
    // Holds both ends of the runs 0x09 to 0x0D and 0x2000 to 0x200A, with one value from inside
    // the longer run; the others stand alone.
    const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                              0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Neighbours of each range, and characters often mistaken for white space (zero-width space,
    // word joiner, byte order mark, mongolian vowel separator).
    const char32_t not_white[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                                  0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A,
                                  0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x10FFFF};
    for (const char32_t c : white)
        EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<int>(c);
    for (const char32_t c : not_white)
        EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<int>(c);
}

// Trimming removes whole code points from each end and stops at the first one that is not white
// space or does not decode. So "  x " followed by a lone C2 loses its front spaces but keeps the
// one before C2.
TEST(Utf8, TrimWhiteSpace) {
    const struct {
        const char* name;
        std::string_view input;
        std::string_view want;
    } cases[] = {
        {"empty", "", ""},
        {"only_white", " \t\r\n\xE3\x80\x80", ""},
        {"ascii_both_ends", "  a b \t", "a b"},
        {"inner_kept", "a \xC2\xA0 b", "a \xC2\xA0 b"},
        {"nbsp_and_ideographic", "\xC2\xA0x\xE3\x80\x80", "x"},
        {"nel_and_line_separator", "\xC2\x85x\xE2\x80\xA8", "x"},
        {"ogham_and_narrow_nbsp", "\xE1\x9A\x80x\xE2\x80\xAF", "x"},
        {"zero_width_space_kept", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
        // A lone 0x85 or 0xA0 byte is a continuation byte, not U+0085 or U+00A0.
        {"lone_85_kept", "x\x85", "x\x85"},
        {"lone_a0_kept", "\xA0x", "\xA0x"},
        {"stops_at_invalid_front", "\xFF  x  ", "\xFF  x"},
        {"stops_at_truncated_back", "  x \xC2", "x \xC2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_white_space(c.input), c.want);
    }
}

}  // namespace
}  // namespace quorvane::text
