#include "quorvane/vcard/writer.hpp"

#include <gtest/gtest.h>

#include "quorvane/vcard/card.hpp"

namespace quorvane::vcard {
namespace {

std::string folded(std::string_view line) {
    std::string out;
    append_folded(out, line);
    return out;
}

TEST(AppendFolded, BreaksAtSeventyFiveBytesBetweenCharacters) {
    const std::string a75(75, 'a');
    const std::string a74(74, 'a');
    const std::string e_acute = "\xC3\xA9";        // 2 bytes
    const std::string euro = "\xE2\x82\xAC";       // 3 bytes
    const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
    const struct {
        const char* name;
        std::string line;
        std::string want;
    } cases[] = {
        {"short", "FN:Ann", "FN:Ann\r\n"},
        {"exactly_75", a75, a75 + "\r\n"},
        {"76_ascii", a75 + "b", a75 + "\r\n b\r\n"},
        // The continuation's space counts: 74 more bytes fit after it.
        {"three_lines", a75 + a74 + "cd", a75 + "\r\n " + a74 + "\r\n cd\r\n"},
        {"two_byte_at_75_moves_whole", a74 + e_acute, a74 + "\r\n " + e_acute + "\r\n"},
        {"two_byte_ending_at_75_stays", std::string(73, 'a') + e_acute + "b",
         std::string(73, 'a') + e_acute + "\r\n b\r\n"},
        {"three_byte_straddling", std::string(73, 'a') + euro,
         std::string(73, 'a') + "\r\n " + euro + "\r\n"},
        {"four_byte_straddling", a74 + emoji, a74 + "\r\n " + emoji + "\r\n"},
        // Bytes that are not UTF-8 (only a hand-built card can hold them) go one at a time.
        {"invalid_bytes_split_anywhere", a74 + "\xC3\x41", a74 + "\xC3\r\n A\r\n"},
        {"empty", "", "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folded(c.line), c.want);
    }
}

TEST(AppendFolded, EveryPhysicalLineFitsAndUnfoldsBack) {
    std::string line = "NOTE:";
    for (int i = 0; i < 100; ++i)
        line += i % 3 == 0 ? "\xE2\x82\xAC" : (i % 3 == 1 ? "\xC3\xA9" : "x");
    const std::string out = folded(line);
    std::string unfolded;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        const std::string_view physical(out.data() + start, end - start);
        EXPECT_LE(physical.size(), max_line_bytes);
        unfolded += start == 0 ? physical : physical.substr(1);
        start = end + 2;
    }
    EXPECT_EQ(unfolded, line);
}

TEST(AppendFolded, WritesLineBreaksAsEscapesAndDropsOtherCarriageReturns) {
    const std::string a74(74, 'a');
    const struct {
        const char* name;
        std::string line;
        std::string want;
    } cases[] = {
        {"crlf", "NOTE:a\r\nb", "NOTE:a\\nb\r\n"},
        {"lf", "NOTE:a\nb", "NOTE:a\\nb\r\n"},
        {"lone_cr", "NOTE:a\rb", "NOTE:ab\r\n"},
        {"cr_run_before_lf", "NOTE:a\r\r\nb", "NOTE:a\\nb\r\n"},
        {"cr_at_line_end", "NOTE:a\r", "NOTE:a\r\n"},
        {"lf_at_line_end", "NOTE:a\n", "NOTE:a\\n\r\n"},
        // A backslash already escaping the LF makes it the escape; one escaping a CR goes with it.
        {"escaped_lf", "NOTE:a\\\nb", "NOTE:a\\nb\r\n"},
        {"escaped_cr", "NOTE:a\\\rn", "NOTE:an\r\n"},
        {"escaped_backslash_then_lf", "NOTE:a\\\\\nb", "NOTE:a\\\\\\nb\r\n"},
        {"trailing_backslash", "NOTE:a\\", "NOTE:a\\\r\n"},
        // The CR that used to end the first physical line, where a reader drops it.
        {"cr_at_fold", a74 + "\rbc", a74 + "b\r\n c\r\n"},
        // The escape is two bytes and may straddle a fold; unfolding joins it again.
        {"lf_at_fold", a74 + "\nb", a74 + "\\\r\n nb\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folded(c.line), c.want);
    }
}

// A value holding a line break or a CR reads back the same wherever the folds fall: line breaks
// as LF, CRs removed. The fillers shift the break over every byte offset of the first three
// physical lines, with one- and two-byte characters.
TEST(Serialise, RoundTripsLineBreaksAtEveryFoldPosition) {
    const struct {
        const char* name;
        std::string brk;
        std::string read_back;
    } breaks[] = {{"cr", "\r", ""}, {"lf", "\n", "\n"}, {"crlf", "\r\n", "\n"}};
    const std::string fillers[] = {"x", "\xC3\xA9"};
    for (const auto& b : breaks) {
        for (const std::string& filler : fillers) {
            for (std::size_t before = 0; before < 230; before += filler.size()) {
                SCOPED_TRACE(::testing::Message()
                             << b.name << " filler " << filler.size() << " at " << before);
                std::string head;
                for (std::size_t n = 0; n < before; n += filler.size())
                    head += filler;
                const std::string tail = "end";
                VCard card;
                card.lines = {"FN:A", "UID:1", "NOTE:" + head + b.brk + tail};
                const std::string text = card.serialise();

                for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1))
                    ASSERT_EQ(text[at + 1], '\n') << "a lone CR at byte " << at;
                std::size_t start = 0;
                for (std::size_t end = text.find("\r\n"); end != std::string::npos;
                     end = text.find("\r\n", start)) {
                    ASSERT_LE(end - start, max_line_bytes);
                    start = end + 2;
                }

                auto parsed = parse(text);
                ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
                EXPECT_EQ(parsed->note, head + b.read_back + tail);
                EXPECT_EQ(parsed->serialise(), text);
            }
        }
    }
}

TEST(Serialise, WritesVersionFourAndTheLinesOnly) {
    VCard card;
    card.display_name = "ignored";
    card.lines = {"FN:Ann", "UID:1"};
    EXPECT_EQ(card.serialise(), "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\nUID:1\r\nEND:VCARD\r\n");
}

}  // namespace
}  // namespace quorvane::vcard
