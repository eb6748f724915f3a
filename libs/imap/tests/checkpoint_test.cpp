#include "quorvane/imap/checkpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::imap::mail {
namespace {

using contracts::ProviderError;

text::Instant at(const char* rfc3339) {
    return text::parse_rfc3339(rfc3339).value();
}

std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> out;
    for (std::uint64_t u = first; u <= last; ++u)
        out.push_back(static_cast<std::uint32_t>(u));
    return out;
}

Checkpoint read_and_expand(const std::string& text) {
    auto c = Checkpoint::parse(text);
    EXPECT_TRUE(c) << text;
    if (!c) return {};
    auto expanded = c->expand_ranges();
    EXPECT_TRUE(expanded) << text;
    return *c;
}

TEST(Checkpoint, WritesRunsAndReadsThemBack) {
    const struct {
        const char* name;
        Checkpoint value;
        const char* text;
    } cases[] = {
        {"day_window",
         {.validity = 1700000000,
          .uids = {1, 2, 3, 7},
          .days = 30,
          .folder = "INBOX",
          .anchor = at("2024-03-01T00:00:00Z"),
          .cutoff = at("2024-03-05T00:00:00Z")},
         R"({"validity":1700000000,"uid_ranges":[[1,3],[7,7]],"days":30,"folder":"INBOX","anchor":"2024-03-01T00:00:00Z","cutoff":"2024-03-05T00:00:00Z"})"},
        {"whole_history",
         {.validity = 1700000000, .uids = range(1, 500)},
         R"({"validity":1700000000,"uid_ranges":[[1,500]],"days":null,"folder":null,"anchor":null,"cutoff":null})"},
        {"no_uids",
         {.validity = 5},
         R"({"validity":5,"days":null,"folder":null,"anchor":null,"cutoff":null})"},
        {"gaps",
         {.validity = 1, .uids = {5, 6, 7, 9}},
         R"({"validity":1,"uid_ranges":[[5,7],[9,9]],"days":null,"folder":null,"anchor":null,"cutoff":null})"},
        {"top_of_range",
         {.validity = 1, .uids = {4294967294u, 4294967295u}},
         R"({"validity":1,"uid_ranges":[[4294967294,4294967295]],"days":null,"folder":null,"anchor":null,"cutoff":null})"},
        {"fraction_and_escapes",
         {.validity = 1, .folder = "a\"b", .anchor = at("2024-03-01T00:00:00.5Z")},
         R"({"validity":1,"days":null,"folder":"a\"b","anchor":"2024-03-01T00:00:00.500Z","cutoff":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = Checkpoint::encode(c.value);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, c.text);
        EXPECT_EQ(read_and_expand(*text), c.value);
    }
}

TEST(Checkpoint, SwitchesToDeltasPastTheRunLimit) {
    // Every other UID makes one run each: 10,000 of them pass the run limit.
    Checkpoint c{.validity = 1};
    for (std::uint32_t uid = 1; uid < 20'000; uid += 2)
        c.uids.push_back(uid);
    const std::string text = Checkpoint::encode(c).value();
    EXPECT_EQ(text.find("uid_ranges"), std::string::npos);
    EXPECT_NE(text.find("uid_deltas"), std::string::npos);
    EXPECT_EQ(read_and_expand(text).uids, c.uids);

    // Pin the boundary exactly: a run text of 65,536 bytes stays, one of 65,537 does not.
    for (const std::size_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        Checkpoint base{.validity = 1, .uids = {1}};
        const std::size_t base_size = Checkpoint::encode(base).value().size();
        // A folder name pads the text to the size wanted.
        base.folder = std::string(max_range_text_bytes + extra - base_size - 2 + 4, 'x');
        const auto padded = Checkpoint::encode(base).value();
        if (extra == 0) {
            EXPECT_EQ(padded.size(), max_range_text_bytes);
            EXPECT_NE(padded.find("uid_ranges"), std::string::npos);
        } else {
            EXPECT_NE(padded.find("\"uid_deltas\":\"AQ\""), std::string::npos);
        }
    }
}

TEST(Checkpoint, DeltaText) {
    Checkpoint c = read_and_expand(R"({"validity":1,"uid_deltas":"AQEBqQI"})");
    EXPECT_EQ(c.uids, (std::vector<std::uint32_t>{1, 2, 3, 300}));
    EXPECT_FALSE(c.uid_deltas);
    EXPECT_EQ(read_and_expand(R"({"validity":1,"uid_deltas":"AQE"})").uids,
              (std::vector<std::uint32_t>{1, 2}));
    // 1, 1, 128 as in the delta form's own example.
    EXPECT_EQ(read_and_expand(R"({"validity":1,"uid_deltas":"AQGAAQ"})").uids,
              (std::vector<std::uint32_t>{1, 2, 130}));
}

TEST(Checkpoint, ExpansionRefusals) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"uids_and_ranges", R"({"validity":1,"uids":[9],"uid_ranges":[[1,2]]})"},
        {"deltas_and_ranges", R"({"validity":1,"uid_ranges":[[1,2]],"uid_deltas":"AQ"})"},
        {"deltas_and_uids", R"({"validity":1,"uids":[9],"uid_deltas":"AQ"})"},
        {"overlapping", R"({"validity":1,"uid_ranges":[[3,5],[5,9]]})"},
        {"unordered", R"({"validity":1,"uid_ranges":[[4,5],[1,3]]})"},
        {"uid_zero", R"({"validity":1,"uid_ranges":[[0,2]]})"},
        {"reversed", R"({"validity":1,"uid_ranges":[[9,3]]})"},
        {"padding", R"({"validity":1,"uid_deltas":"AQE="})"},
        {"zero_delta", R"({"validity":1,"uid_deltas":"AQA"})"},
        {"not_minimal", R"({"validity":1,"uid_deltas":"gAA"})"},
        {"cut_off", R"({"validity":1,"uid_deltas":"gA"})"},
        {"fifth_byte_continues", R"({"validity":1,"uid_deltas":"gICAgIAB"})"},
        {"above_32_bits", R"({"validity":1,"uid_deltas":"/////x8"})"},
        {"sum_overflows", R"({"validity":1,"uid_deltas":"/////w8B"})"},
        {"leftover_bits", R"({"validity":1,"uid_deltas":"AR"})"},
        {"whitespace_in_base64", R"({"validity":1,"uid_deltas":"AQ E"})"},
        {"days_cap", R"({"validity":1,"days":30,"uid_ranges":[[1,50001]]})"},
        {"whole_history_cap", R"({"validity":1,"uid_ranges":[[1,2000000],[2000002,2000002]]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = Checkpoint::parse(c.text);
        ASSERT_TRUE(parsed);
        const auto expanded = parsed->expand_ranges();
        ASSERT_FALSE(expanded);
        EXPECT_EQ(expanded.error(), ProviderError::conflict());
        EXPECT_FALSE(parsed->uid_deltas);
    }
}

TEST(Checkpoint, CapsAreInclusive) {
    EXPECT_EQ(read_and_expand(R"({"validity":1,"days":30,"uid_ranges":[[1,50000]]})").uids.size(), 50'000u);
    EXPECT_EQ(read_and_expand(R"({"validity":1,"uid_ranges":[[1,50001]]})").uids.size(), 50'001u);
    EXPECT_EQ(read_and_expand(R"({"validity":1,"uid_ranges":[[1,2000000]]})").uids.size(), 2'000'000u);
}

TEST(Checkpoint, ReadingForms) {
    // Extra keys of a later version are skipped; the array form fills fields in order.
    const auto extra = Checkpoint::parse(R"({"cutoff":null,"validity":7,"future":{"a":[1]},"days":3})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->validity, 7u);
    EXPECT_EQ(extra->days, std::uint16_t{3});
    const auto array = Checkpoint::parse(" [1700000000] ");
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, (Checkpoint{.validity = 1700000000}));
    const auto full = Checkpoint::parse(R"([1,[],[[1,2]],null,30,"INBOX","2024-03-01T01:00:00+01:00",null])");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->anchor, at("2024-03-01T00:00:00Z"));
    EXPECT_EQ(full->folder, std::optional<std::string>("INBOX"));

    const char* refused[] = {
        R"({"days":3})",                               // no validity
        R"({"validity":1,"validity":2})",              // repeated key
        R"([])",                                       // nothing at all
        R"([1,[],[],null,null,null,null,null,null])",  // nine elements
        R"({"validity":4294967296})",                  // above 32 bits
        R"({"validity":1,"days":65536})",              // above 16 bits
        R"({"validity":1,"anchor":"yesterday"})",      // not RFC 3339
        R"({"validity":1} x)",                         // trailing text
        R"({"validity":1,"uid_ranges":[[1,2,3]]})",    // a range of three
        R"("text")",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        const auto got = Checkpoint::parse(text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), ProviderError::conflict());
    }
    // Longer than the text limit: refused before parsing.
    std::string huge = R"({"validity":1,"folder":")" + std::string(max_checkpoint_bytes, 'x') + R"("})";
    EXPECT_EQ(Checkpoint::parse(huge).error(), ProviderError::conflict());
}

TEST(Checkpoint, EncodeRefusals) {
    EXPECT_EQ(Checkpoint::encode({.validity = 1, .uid_ranges = {{1, 2}}}).error(),
              ProviderError::invalid("IMAP checkpoint could not be encoded"));
    EXPECT_EQ(Checkpoint::encode({.validity = 1, .folder = "caf\xe9"}).error(),
              ProviderError::invalid("IMAP checkpoint could not be encoded"));
    // Scattered UIDs beyond what even the delta form holds in 8 MiB: 2,000,000 UIDs spaced by 2^28
    // wrap around, so use a folder name to pass the limit instead.
    Checkpoint big{.validity = 1, .uids = {1, 3}, .folder = std::string(max_checkpoint_bytes, 'x')};
    EXPECT_EQ(Checkpoint::encode(big).error(),
              ProviderError::invalid("Mail checkpoint is too large; choose a shorter history period"));
}

TEST(Checkpoint, DeltaFormHoldsTheWholeHistoryCap) {
    // Two million scattered UIDs: far past the run limit, well within 8 MiB as deltas.
    Checkpoint c{.validity = 9};
    for (std::uint32_t i = 0; i < max_uids_whole_history; ++i)
        c.uids.push_back(1 + 2 * i);
    const auto want = c.uids;
    const auto text = Checkpoint::encode(std::move(c));
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), max_checkpoint_bytes);
    EXPECT_EQ(read_and_expand(*text).uids, want);
}

}  // namespace
}  // namespace quorvane::imap::mail
