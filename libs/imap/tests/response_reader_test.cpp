#include "quorvane/imap/response_reader.hpp"

#include "response_dump.hpp"

#include <quorvane/testing/build_path.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::imap::protocol {
namespace {

using testing::dump;
using Step = ResponseReader::Step;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Outcome {
    std::vector<std::string> responses;
    std::optional<ReadErrorKind> error;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

void drain(ResponseReader& reader, Outcome& out) {
    for (;;) {
        Response r;
        const auto step = reader.next(r);
        if (step == Step::need_more) return;
        if (step == Step::error) {
            out.error = reader.error().kind;
            return;
        }
        out.responses.push_back(dump(r));
    }
}

// Fed in pieces of `piece` bytes, taking responses after every piece.
Outcome read_all(std::string_view input, std::size_t piece, ReaderLimits limits = {}) {
    ResponseReader reader(limits);
    Outcome out;
    for (std::size_t i = 0; i < input.size() && !out.error; i += piece) {
        reader.feed(input.substr(i, piece));
        drain(reader, out);
    }
    return out;
}

std::vector<std::filesystem::path> fixtures() {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(
             quorvane::testing::beside_executable(QUORVANE_IMAP_TEST_DATA "/imap"))) {
        if (entry.path().extension() == ".txt") out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every fixture gives the same responses whether it arrives at once, one byte at a time or in
// pieces of seven, and those responses are the golden ones (QUORVANE_UPDATE_GOLDEN=1 rewrites them).
TEST(ResponseReader, FixturesAnySplitMatchGolden) {
    const auto files = fixtures();
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::string input = read_file(file);
        const Outcome whole = read_all(input, input.size());
        EXPECT_FALSE(whole.error);
        EXPECT_EQ(read_all(input, 1), whole);
        EXPECT_EQ(read_all(input, 7), whole);
        std::string text;
        for (const auto& r : whole.responses)
            text += r + "\n";
        auto golden = file;
        golden += ".expected";
        if (std::getenv("QUORVANE_UPDATE_GOLDEN")) {
            std::ofstream(golden, std::ios::binary) << text;
        }
        EXPECT_EQ(text, read_file(golden));
    }
}

TEST(ResponseReader, ByteAtATimeSignalsNeedMoreUntilTheEnd) {
    const std::string input = "* 1 FETCH (UID 5 BODY[] {5}\r\nab)\r\n)\r\n";
    ResponseReader reader;
    Response r;
    for (std::size_t i = 0; i + 1 < input.size(); ++i) {
        reader.feed(input.substr(i, 1));
        ASSERT_EQ(reader.next(r), Step::need_more) << "byte " << i;
    }
    reader.feed(input.substr(input.size() - 1));
    ASSERT_EQ(reader.next(r), Step::response);
    const auto& fetch = std::get<data::Fetch>(r);
    ASSERT_NE(fetch.find("BODY[]"), nullptr);
    EXPECT_EQ(fetch.find("BODY[]")->value.text, "ab)\r\n");
}

TEST(ResponseReader, LiteralRemainingTellsWhatToRead) {
    ResponseReader reader;
    reader.feed("* 1 FETCH (BODY[] {10}\r\n");
    EXPECT_EQ(reader.literal_remaining(), 10u);
    reader.feed("0123");
    EXPECT_EQ(reader.literal_remaining(), 6u);
    reader.feed("456789");
    EXPECT_EQ(reader.literal_remaining(), 0u);
}

TEST(ResponseReader, FieldsOfTheCommonResponses) {
    ResponseReader reader;
    reader.feed(
        read_file(quorvane::testing::beside_executable(QUORVANE_IMAP_TEST_DATA "/imap/fetch-literals.txt")));
    Response r;
    ASSERT_EQ(reader.next(r), Step::response);
    const auto& first = std::get<data::Fetch>(r);
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.find("UID")->value.number, 1u);
    const auto& flags = first.find("FLAGS")->value;
    ASSERT_EQ(flags.items.size(), 2u);
    EXPECT_EQ(flags.items[0].text, "\\Seen");
    EXPECT_EQ(first.find("INTERNALDATE")->value.text, "13-Nov-2023 10:00:00 +0000");
    ASSERT_NE(first.find("BODY[HEADER.FIELDS (DATE FROM)]"), nullptr);
    ASSERT_NE(first.find("BODY[]<0>"), nullptr);
    EXPECT_TRUE(first.find("BODY[]<0>")->value.text.ends_with("* 2 FETCH inside\r\n.\r\n"));
    EXPECT_EQ(first.find("RFC822.SIZE")->value.number, first.find("BODY[]<0>")->value.text.size());
    ASSERT_EQ(reader.next(r), Step::response);
    const auto& second = std::get<data::Fetch>(r);
    EXPECT_EQ(second.find("ENVELOPE")->value.items[1].text, "Grüße aus Köln");
    const auto& structure = second.find("BODYSTRUCTURE")->value;
    ASSERT_EQ(structure.items.size(), 7u);  // text part, related part, "mixed", params, 3 x NIL
    EXPECT_EQ(structure.items[1].items[2].text, "related");
    ASSERT_EQ(reader.next(r), Step::response);
    EXPECT_EQ(std::get<data::Fetch>(r).find("BINARY[1]")->value.text, std::string("\0\1\2\3", 4));
}

TEST(ResponseReader, Refusals) {
    ReaderLimits small{
        .max_line = 64, .max_literal = 16, .max_response = 60, .max_depth = 3, .max_values = 10};
    const struct {
        const char* name;
        std::string input;
        ReadErrorKind want;
    } cases[] = {
        {"line_too_long", "* OK " + std::string(70, 'x') + "\r\n", ReadErrorKind::line_too_long},
        {"endless_line", std::string(100, 'x'), ReadErrorKind::line_too_long},
        {"literal_too_large", "* 1 FETCH (BODY[] {17}\r\n", ReadErrorKind::literal_too_large},
        {"literal_overflows_u64", "* 1 FETCH (BODY[] {99999999999999999999}\r\n",
         ReadErrorKind::literal_too_large},
        {"response_too_large",
         "* 1 FETCH (BODY[] {16}\r\n0123456789abcdef BODY[1] {16}\r\n0123456789abcdef)\r\n",
         ReadErrorKind::response_too_large},
        {"too_deep", "* X ((((a))))\r\n", ReadErrorKind::too_deep},
        {"too_many_values", "* X 1 2 3 4 5 6 7 8 9 10 11\r\n", ReadErrorKind::too_many_values},
        {"unknown_condition", "A1 MAYBE fine\r\n", ReadErrorKind::syntax},
        {"unclosed_quote", "* LIST () \".\" \"INBOX\r\n", ReadErrorKind::syntax},
        {"unclosed_list", "* 1 FETCH (UID 1\r\n", ReadErrorKind::syntax},
        {"fetch_item_without_value", "* 1 FETCH (UID)\r\n", ReadErrorKind::syntax},
        {"exists_not_a_number", "* 1X EXISTS\r\n", ReadErrorKind::syntax},
        {"number_above_32_bits", "* 4294967296 EXISTS\r\n", ReadErrorKind::syntax},
        {"search_garbage", "* SEARCH 1 x\r\n", ReadErrorKind::syntax},
        {"literal_after_text", "* OK hello {2}\r\nab\r\n", ReadErrorKind::syntax},
        {"empty_tag", " OK\r\n", ReadErrorKind::syntax},
        {"trailing_data", "* 3 EXISTS extra\r\n", ReadErrorKind::syntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t piece : {c.input.size(), std::size_t{1}}) {
            const auto out = read_all(c.input, piece, small);
            EXPECT_TRUE(out.responses.empty());
            EXPECT_EQ(out.error, c.want);
        }
    }
}

TEST(ResponseReader, BoundsAreInclusive) {
    ReaderLimits small{
        .max_line = 20, .max_literal = 4, .max_response = 1000, .max_depth = 2, .max_values = 100};
    EXPECT_FALSE(read_all("* OK " + std::string(15, 'x') + "\r\n", 1, small).error);  // exactly 20
    EXPECT_FALSE(read_all("* 1 FETCH (X {4}\r\nabcd)\r\n", 1, small).error);
    EXPECT_FALSE(read_all("* X ((a))\r\n", 1, small).error);
}

TEST(ResponseReader, BraceInsideQuotesIsText) {
    const auto out = read_all("* LIST () \".\" \"a{2}\"\r\n", 1);
    ASSERT_EQ(out.responses.size(), 1u);
    EXPECT_EQ(out.responses[0], R"(list [] "." "a{2}")");
}

TEST(ResponseReader, ErrorComesAfterTheResponsesBeforeIt) {
    ResponseReader reader(ReaderLimits{.max_line = 20});
    reader.feed("* 1 EXISTS\r\n" + std::string(50, 'x'));
    Response r;
    EXPECT_EQ(reader.next(r), Step::response);
    EXPECT_EQ(reader.next(r), Step::error);
    EXPECT_EQ(reader.error().kind, ReadErrorKind::line_too_long);
    reader.feed("* 2 EXISTS\r\n");
    EXPECT_EQ(reader.next(r), Step::error);
}

}  // namespace
}  // namespace quorvane::imap::protocol
