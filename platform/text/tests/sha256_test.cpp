/*
 * Compares the one-shot sha256 and the streaming Sha256 with fixed digests written as lowercase
 * hex. The streaming tests cut a message at different places, and the reuse tests check that
 * finish() and a move both leave a hasher at the start of an empty message. Nearly every check
 * passes through to_hex_lower, which has a test of its own at the end.
 */
#include "quorvane/text/sha256.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace quorvane::text {
namespace {

static_assert(!std::is_copy_constructible_v<Sha256> && !std::is_copy_assignable_v<Sha256>);
// Asks for noexcept moves, which the plain move traits would not check.
static_assert(std::is_nothrow_move_constructible_v<Sha256> && std::is_nothrow_move_assignable_v<Sha256>);

constexpr std::string_view empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// 56 bytes: with the padding's 0x80 byte and 8-byte length that makes 65, one more than a block
// holds, so padding spills into a second block.
constexpr std::string_view message_448_bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr std::string_view message_448_digest =
    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
constexpr std::string_view million_a_digest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// FIPS 180-4 examples as published by NIST (SHA-256 one-block, two-block and long messages).
TEST(Sha256, NistVectors) {
    const struct {
        const char* name;
        std::string_view message;
        std::string_view digest;
    } cases[] = {
        {"empty", "", empty_digest},
        {"abc", "abc", abc_digest},
        {"448_bits", message_448_bits, message_448_digest},
        {"896_bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrstnopq"
         "rstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_hex_lower(sha256(c.message)), c.digest);
        Sha256 streaming;
        streaming.update(c.message);
        EXPECT_EQ(to_hex_lower(streaming.finish()), c.digest);
    }
}

TEST(Sha256, MillionAStreamedInUnevenPieces) {
    // 7-byte pieces never line up with the 64-byte block, so buffering across updates is exercised.
    const std::string piece(7, 'a');
    Sha256 hasher;
    std::size_t fed = 0;
    // Stops before a piece would pass the total: 142,857 pieces make 999,999 bytes, which leaves
    // one byte for the update after the loop.
    for (; fed + piece.size() <= 1'000'000; fed += piece.size())
        hasher.update(piece);
    hasher.update(std::string(1'000'000 - fed, 'a'));
    EXPECT_EQ(to_hex_lower(hasher.finish()), million_a_digest);
    EXPECT_EQ(to_hex_lower(sha256(std::string(1'000'000, 'a'))), million_a_digest);
}

// Splits run from 0 to 56 inclusive, so the first and last rounds also pass an empty piece on one
// side.
TEST(Sha256, EverySplitPointGivesTheSameDigest) {
    for (std::size_t split = 0; split <= message_448_bits.size(); ++split) {
        Sha256 hasher;
        hasher.update(message_448_bits.substr(0, split));
        // An empty update in mid-message must leave the digest unchanged.
        hasher.update("");
        hasher.update(message_448_bits.substr(split));
        ASSERT_EQ(to_hex_lower(hasher.finish()), message_448_digest) << "split at " << split;
    }
}

TEST(Sha256, FinishStartsANewMessage) {
    Sha256 hasher;
    hasher.update("abc");
    EXPECT_EQ(to_hex_lower(hasher.finish()), abc_digest);
    // Nothing was fed since the last finish(), so leftover state from "abc" would show here.
    EXPECT_EQ(to_hex_lower(hasher.finish()), empty_digest);
    hasher.update("ab");
    hasher.update("c");
    EXPECT_EQ(to_hex_lower(hasher.finish()), abc_digest);
}

TEST(Sha256, MoveCarriesTheMessageAndLeavesAnEmptyOne) {
    Sha256 first;
    first.update("ab");
    Sha256 second = std::move(first);
    second.update("c");
    EXPECT_EQ(to_hex_lower(second.finish()), abc_digest);

    // The moved-from object is usable again as a fresh hasher.
    first.update("abc");  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(to_hex_lower(first.finish()), abc_digest);

    Sha256 third;
    third.update("a");
    // The assignment must drop the "a" already fed. second was finished above and holds an empty
    // message, so the digest is that of "abc" and not "aabc".
    third = std::move(second);
    third.update("abc");
    EXPECT_EQ(to_hex_lower(third.finish()), abc_digest);
    EXPECT_EQ(to_hex_lower(second.finish()), empty_digest);  // NOLINT(bugprone-use-after-move)
}

TEST(Sha256, HexIsLowercaseAndPadded) {
    // 0x00 and 0x0F need a leading zero; without it the five bytes would give fewer than ten
    // digits.
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF, 0x5C};
    EXPECT_EQ(to_hex_lower(bytes), "000fa0ff5c");
    EXPECT_EQ(to_hex_lower({}), "");
}

}  // namespace
}  // namespace quorvane::text
