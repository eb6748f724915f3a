#include "quorvane/pop3/inventory.hpp"

#include <quorvane/contracts/identity.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::pop3 {
namespace {

using contracts::ProviderError;

std::string error_text(const Result<Pop3Inventory>& r) {
    return r ? "ok" : fmt::format("{}", r.error());
}

TEST(Pop3Inventory, BothListingsHeldAgainstEachOther) {
    auto inv = parse_inventory("1 b\r\n2 a\r\n3\t10\r\n", "1 100\r\n2 +200\r\n3 300\r\n");
    ASSERT_TRUE(inv) << error_text(inv);
    ASSERT_EQ(inv->size(), 3u);
    // Ordered by the bytes of the UIDL value: "10" before "a" before "b".
    EXPECT_EQ(inv->begin()->first, "10");
    EXPECT_EQ(inv->at("10"), (InventoryEntry{3, 300}));
    EXPECT_EQ(inv->at("a"), (InventoryEntry{2, 200}));
    EXPECT_EQ(inv->at("b"), (InventoryEntry{1, 100}));

    auto empty = parse_inventory("", "");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(inventory_signature(*empty), contracts::Fingerprint::sha256("[]").hex());
    EXPECT_EQ(inventory_signature(*inv), contracts::Fingerprint::sha256(R"(["10","a","b"])").hex());
    EXPECT_EQ(inventory_signature_through(*inv, "a"), contracts::Fingerprint::sha256(R"(["10","a"])").hex());
}

TEST(Pop3Inventory, RefusalsNameWhatIsWrong) {
    const std::string uid70(70, 'u');
    struct Case {
        std::string name, uidl, list, text;
    };
    const std::vector<Case> cases{
        {"list not utf-8", "", "1 1\xff\r\n", "Invalid POP3 inventory"},
        {"uidl not utf-8", "1 \xff\r\n", "1 1\r\n", "Invalid POP3 UIDL inventory"},
        {"zero index", "", "0 10\r\n", "Invalid POP3 message index"},
        {"empty line", "", "1 10\r\n\r\n", "Invalid POP3 message index"},
        {"index over 32 bits", "", "4294967296 10\r\n", "Invalid POP3 message index"},
        {"size over 64 bits", "", "1 18446744073709551616\r\n", "Invalid POP3 message size"},
        {"no size", "", "1\r\n", "Invalid POP3 message size"},
        {"list extra field", "", "1 10 x\r\n", "Duplicate POP3 inventory entry"},
        {"list repeated number", "", "1 10\r\n1 11\r\n", "Duplicate POP3 inventory entry"},
        {"uid of 71 bytes", "1 " + uid70 + "u\r\n", "1 1\r\n", "Invalid POP3 UIDL"},
        {"uid with DEL", "1 a\x7f\r\n", "1 1\r\n", "Invalid POP3 UIDL"},
        {"uid missing", "1\r\n", "1 1\r\n", "Invalid POP3 UIDL"},
        {"uid with a blank", "1 a b\r\n", "1 1\r\n", "Duplicate POP3 UIDL"},
        {"uid repeated", "1 a\r\n2 a\r\n", "1 1\r\n2 2\r\n", "Duplicate POP3 UIDL"},
        {"number repeated in uidl", "1 a\r\n1 b\r\n", "1 1\r\n2 2\r\n", "Duplicate POP3 UIDL"},
        {"number absent from list", "2 a\r\n", "1 1\r\n", "POP3 inventory changed during retrieval"},
        {"uidl shorter than list", "1 a\r\n", "1 1\r\n2 2\r\n", "POP3 inventory changed during retrieval"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text(parse_inventory(c.uidl, c.list)),
                  "Invalid data or provider response: " + c.text);
    }
    auto longest = parse_inventory("1 " + uid70 + "\r\n", "1 1\r\n");
    EXPECT_TRUE(longest) << error_text(longest);
}

TEST(Pop3Inventory, AHundredThousandEntriesAndNoMore) {
    std::string uidl, list;
    for (int i = 1; i <= 100'001; ++i) {
        uidl += fmt::format("{} u{}\r\n", i, i);
        list += fmt::format("{} 1\r\n", i);
    }
    const auto last_uidl = uidl.rfind("100001 ");
    const auto last_list = list.rfind("100001 ");
    auto fits = parse_inventory(std::string_view(uidl).substr(0, last_uidl),
                                std::string_view(list).substr(0, last_list));
    ASSERT_TRUE(fits) << error_text(fits);
    EXPECT_EQ(fits->size(), 100'000u);
    EXPECT_EQ(error_text(parse_inventory(uidl, list)),
              "Invalid data or provider response: POP3 inventory exceeds its bounded source limit");
}

TEST(Pop3Checkpoint, WrittenCompactlyAndReadBack) {
    const Checkpoint full{.folder = "INBOX",
                          .signature = "abc",
                          .after = "u\"1",
                          .days = 30,
                          .cutoff = *text::parse_rfc3339("2024-01-02T00:00:00Z")};
    const auto text = write_checkpoint(full);
    EXPECT_EQ(
        text,
        R"({"folder":"INBOX","signature":"abc","after":"u\"1","days":30,"cutoff":"2024-01-02T00:00:00Z"})");
    EXPECT_EQ(read_checkpoint(text), full);
    EXPECT_EQ(write_checkpoint(Checkpoint{.folder = "INBOX", .signature = "s"}),
              R"({"folder":"INBOX","signature":"s","after":null,"days":null,"cutoff":null})");
    // Optional keys may be missing, keys come in any order, and any offset is taken to UTC.
    auto read = read_checkpoint(R"({"signature":"s","folder":"INBOX","cutoff":"2024-01-02T02:00:00+02:00"})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->cutoff, full.cutoff);
    EXPECT_FALSE(read->after);

    for (const std::string bad :
         {"", "{}", R"({"folder":"INBOX"})", R"({"folder":"INBOX","signature":"s","signature":"s"})",
          R"({"folder":"INBOX","signature":1})", R"({"folder":"INBOX","signature":"s","days":70000})",
          R"({"folder":"INBOX","signature":"s","cutoff":"yesterday"})", R"(["INBOX","s"])",
          R"({"folder":"INBOX","signature":"s"} x)"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_checkpoint(bad));
    }
    std::string padded = R"({"folder":"INBOX","signature":"s","after":")" + std::string(4096, 'a') + "\"}";
    EXPECT_FALSE(read_checkpoint(padded));
}

TEST(Pop3Checkpoint, MismatchRules) {
    const auto t1 = *text::parse_rfc3339("2024-01-01T00:00:00Z");
    const auto t2 = *text::parse_rfc3339("2024-02-01T00:00:00Z");
    const Checkpoint with{.folder = "INBOX", .signature = "s", .days = 60, .cutoff = t1};
    const Checkpoint without{.folder = "INBOX", .signature = "s"};
    EXPECT_FALSE(checkpoint_mismatch(std::nullopt, 30, t1));
    EXPECT_FALSE(checkpoint_mismatch(without, std::nullopt, std::nullopt));
    EXPECT_TRUE(
        checkpoint_mismatch(Checkpoint{.folder = "Other", .signature = "s"}, std::nullopt, std::nullopt));
    EXPECT_TRUE(checkpoint_mismatch(with, 30, t1));  // another history length
    EXPECT_TRUE(checkpoint_mismatch(with, std::nullopt, std::nullopt));
    EXPECT_TRUE(checkpoint_mismatch(without, 30, t1));
    EXPECT_FALSE(checkpoint_mismatch(with, 60, t2));  // a later cutoff of the same length still fits
    const Checkpoint later{.folder = "INBOX", .signature = "s", .days = 60, .cutoff = t2};
    EXPECT_TRUE(checkpoint_mismatch(later, 60, t1));  // an earlier cutoff does not
}

TEST(Pop3Cursor, OnlyAnArrayOfThreeStrings) {
    const Cursor c{"INBOX", "sig", "u1"};
    EXPECT_EQ(write_cursor(c), R"(["INBOX","sig","u1"])");
    EXPECT_EQ(read_cursor(write_cursor(c)), c);
    for (const std::string bad :
         {"", "[]", R"(["INBOX","sig"])", R"(["INBOX","sig","u1","x"])", R"(["INBOX","sig",1])",
          R"({"folder":"INBOX"})", R"(["INBOX","sig","u1"]x)"}) {
        SCOPED_TRACE(bad);
        auto read = read_cursor(bad);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), ProviderError::invalid("Invalid POP3 cursor"));
    }
}

TEST(Pop3ReceivedDate, FirstReadableReceivedHeader) {
    struct Case {
        std::string name, headers;
        std::optional<std::string> utc;
    };
    const std::vector<Case> cases{
        {"zone taken to utc", "Received: from a by b; Mon, 13 Nov 2023 10:00:00 +0200\r\nSubject: x\r\n",
         "2023-11-13T08:00:00Z"},
        {"folded", "RECEIVED: from a\r\n  by b;\r\n\tMon, 13 Nov 2023 10:00:00 +0200\r\n",
         "2023-11-13T08:00:00Z"},
        {"unreadable passed over",
         "Received: from a; not a date\r\nReceived: from b; Tue, 14 Nov 2023 09:30:00 +0000\r\n",
         "2023-11-14T09:30:00Z"},
        {"last semicolon counts", "Received: from a; by b; Tue, 14 Nov 2023 09:30:00 +0000\n",
         "2023-11-14T09:30:00Z"},
        {"none", "Date: Tue, 14 Nov 2023 09:30:00 +0000\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto date = received_date(c.headers);
        if (c.utc) {
            ASSERT_TRUE(date);
            EXPECT_EQ(text::format_rfc3339(*date), *c.utc);
        } else {
            EXPECT_FALSE(date);
        }
    }
}

TEST(Pop3HeaderEnvelope, ReceivedThenDateThenNow) {
    const contracts::RemoteRef folder{.account_id = *contracts::LocalId::from_row_id(7),
                                      .remote_id = "INBOX"};
    const auto now = *text::parse_rfc3339("2025-05-05T05:05:05Z");
    const std::string date = "Date: Tue, 14 Nov 2023 09:30:00 +0100\r\nSubject: Hi\r\n";
    auto with_received =
        header_envelope("Received: by x; Mon, 13 Nov 2023 10:00:00 +0000\r\n" + date, folder, "u1", 42, now);
    ASSERT_TRUE(with_received);
    EXPECT_EQ(with_received->remote,
              (contracts::RemoteRef{.account_id = *contracts::LocalId::from_row_id(7), .remote_id = "u1"}));
    EXPECT_EQ(with_received->folder, folder);
    EXPECT_EQ(with_received->size, 42u);
    EXPECT_EQ(with_received->subject, "Hi");
    EXPECT_EQ(text::format_rfc3339(with_received->received_at), "2023-11-13T10:00:00Z");
    auto dated = header_envelope(date, folder, "u1", 42, now);
    ASSERT_TRUE(dated);
    EXPECT_EQ(text::format_rfc3339(dated->received_at), "2023-11-14T08:30:00Z");
    auto bare = header_envelope("Subject: none\r\n", folder, "u1", 42, now);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->received_at, now);
}

}  // namespace
}  // namespace quorvane::pop3
