// Cards shaped like common producers' output (written for these tests, not taken from anyone's
// address book). Each <name>.vcf has a <name>.vcf.expected: the card as we write it, or
// "error: " and the refusal text.

#include "quorvane/vcard/card.hpp"

#include <quorvane/testing/build_path.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::vcard {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::filesystem::path> fixture_cards() {
    std::vector<std::filesystem::path> cards;
    for (const auto& entry : std::filesystem::directory_iterator(
             quorvane::testing::beside_executable(QUORVANE_VCARD_TEST_DATA))) {
        if (entry.path().extension() == ".vcf") cards.push_back(entry.path());
    }
    std::sort(cards.begin(), cards.end());
    return cards;
}

TEST(Fixtures, MatchTheirGoldenOutput) {
    const auto cards = fixture_cards();
    ASSERT_FALSE(cards.empty());
    for (const auto& path : cards) {
        SCOPED_TRACE(path.filename().string());
        const std::string expected_path = path.string() + ".expected";
        ASSERT_TRUE(std::filesystem::exists(expected_path));
        const std::string expected = read_file(expected_path);
        auto card = parse(read_file(path));
        if (!card) {
            const auto* invalid = card.error().get_if<contracts::ProviderError::Invalid>();
            ASSERT_NE(invalid, nullptr) << card.error().message();
            EXPECT_EQ("error: " + invalid->detail + "\n", expected);
            continue;
        }
        const std::string written = card->serialise();
        EXPECT_EQ(written, expected);
        auto again = parse(written);
        ASSERT_TRUE(again.has_value()) << again.error().message();
        EXPECT_EQ(*again, *card);
    }
}

TEST(Fixtures, ThreeZeroGroupedCardFields) {
    auto card = parse(
        read_file(quorvane::testing::beside_executable(QUORVANE_VCARD_TEST_DATA) / "v30-grouped-photo.vcf"));
    ASSERT_TRUE(card.has_value()) << card.error().message();
    EXPECT_EQ(card->display_name, "Marit Vos");
    EXPECT_EQ(card->family, "Vos");
    EXPECT_EQ(card->given, "Marit");
    EXPECT_EQ(card->org, "Example Bakery;");
    EXPECT_EQ(card->emails,
              (std::vector<Labelled>{{"", "marit@bakery.example"}, {"INTERNET", "m.vos@home.example"}}));
    EXPECT_EQ(card->phones,
              (std::vector<Labelled>{{"CELL", "+31 6 0000 0001"}, {"HOME", "+31 20 000 0002"}}));
    EXPECT_EQ(card->addresses,
              (std::vector<Labelled>{{"HOME", ";;Bakkerstraat 1;Amsterdam;;1000 AA;Nederland"}}));
}

TEST(Fixtures, FourZeroCardFields) {
    auto card = parse(
        read_file(quorvane::testing::beside_executable(QUORVANE_VCARD_TEST_DATA) / "v40-folded-utf8.vcf"));
    ASSERT_TRUE(card.has_value()) << card.error().message();
    EXPECT_EQ(card->uid, "urn:uuid:0b6f3d7e-1c2a-4e5f-9a8b-7c6d5e4f3a2b");
    EXPECT_EQ(card->display_name, "Zo\xC3\xAB G\xC3\xBCnther-\xC3\x85str\xC3\xB6m");
    EXPECT_EQ(card->title, "Lead, Caf\xC3\xA9 Operations");
    EXPECT_EQ(card->phones, (std::vector<Labelled>{{"cell,voice", "+49 30 0000001"}}));
}

}  // namespace
}  // namespace quorvane::vcard
