// The pure steps of the reading operations: page cuts, merging of unsolicited FETCH answers, the
// inventory's search criterion and day window, and the APPEND and SEARCH arguments.

#include "quorvane/imap/append.hpp"
#include "quorvane/imap/inventory.hpp"
#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/pages.hpp"
#include "quorvane/imap/response_reader.hpp"
#include "quorvane/imap/search.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace quorvane::imap::mail::reading_test {
namespace {

using contracts::ProviderError;

const contracts::LocalId account = *contracts::LocalId::from_row_id(3);

// Feeds the whole transcript in one go and pulls until the reader reports anything but a response.
// Incomplete input and a parse failure both end the loop quietly, so a mistyped transcript shows
// up as fewer responses, not as an error here.
std::vector<protocol::Response> responses(std::string_view transcript) {
    protocol::ResponseReader reader;
    reader.feed(transcript);
    std::vector<protocol::Response> out;
    protocol::Response response;
    while (reader.next(response) == protocol::ResponseReader::Step::response)
        out.push_back(std::move(response));
    return out;
}

TEST(MigrationPages, CutsAscendingPagesWithCursors) {
    // The UIDs run from 450 down to 1, so UID 1 at the front of the first page shows that the cut
    // orders them itself.
    std::vector<std::uint32_t> uids(450);
    std::iota(uids.rbegin(), uids.rend(), 1u);  // the server's order does not matter
    const auto first = page_after(account, "INBOX", 1700000000, uids, 0);
    ASSERT_EQ(first.entries.size(), 200u);
    EXPECT_EQ(first.entries.front().remote_id, R"(["INBOX",1700000000,1])");
    EXPECT_EQ(first.entries.front().account_id, account);
    EXPECT_EQ(first.next, R"(["INBOX",1700000000,200])");
    // The last argument is the last UID already handed out, and a page starts with the next higher
    // one. 450 UIDs give pages of 200, 200 and 50, and the last carries no cursor.
    const auto second = page_after(account, "INBOX", 1700000000, uids, 200);
    EXPECT_EQ(second.next, R"(["INBOX",1700000000,400])");
    const auto last = page_after(account, "INBOX", 1700000000, uids, 400);
    EXPECT_EQ(last.entries.size(), 50u);
    EXPECT_FALSE(last.next);
    EXPECT_EQ(last.entries.back().remote_id, R"(["INBOX",1700000000,450])");

    // What remains is UIDs 450 to 251, exactly one full page. A cursor is given only when UIDs are
    // left over, not whenever a page is full.
    uids.resize(200);
    EXPECT_EQ(page_after(account, "INBOX", 1, {uids.begin(), uids.end()}, 0).entries.size(), 200u);
    EXPECT_FALSE(page_after(account, "INBOX", 1, uids, 0).next);
    EXPECT_EQ(page_after(account, "INBOX", 1, uids, 451), contracts::MigrationPage{});
    EXPECT_EQ(page_after(account, "INBOX", 1, {}, 0), contracts::MigrationPage{});
    // After 3 only 5 and 9 remain: the start UID itself is excluded and the repeated 9 counts
    // once.
    EXPECT_EQ(page_after(account, "A", 1, {9, 3, 9, 5}, 3).entries.size(), 2u);
}

TEST(InventoryChunks, MergesUnsolicitedAnswers) {
    auto answers = responses(
        "* 1 FETCH (FLAGS (\\Seen))\r\n"             // no UID, only flags: another client's change
        "* 9 FETCH (UID 900 FLAGS (\\Flagged))\r\n"  // outside the chunk
        "* 2 FETCH (UID 5 FLAGS () INTERNALDATE \"01-Jan-2024 00:00:00 +0000\")\r\n"
        "* 3 FETCH (UID 7 FLAGS (\\Seen) INTERNALDATE \"02-Jan-2024 00:00:00 +0000\")\r\n"
        "* 2 FETCH (UID 5 FLAGS (\\Answered Work))\r\n"  // the same message again: flags from the last
        "* 2 EXISTS\r\n");
    const auto merged = merge_chunk(answers, {5, 7});
    ASSERT_TRUE(merged) << merged.error().message();
    ASSERT_EQ(merged->size(), 2u);
    // UID 5 was answered twice. Its flags come from the second answer, while its date survives
    // from the first, since the second carries none.
    EXPECT_EQ(fetch_uid((*merged)[0]), 5u);
    EXPECT_EQ(fetch_flags((*merged)[0]).first, contracts::Flags{.answered = true});
    // The answer's flag list is split in two: \Answered becomes a field of Flags, the keyword Work
    // goes to the list beside it.
    EXPECT_EQ(fetch_flags((*merged)[0]).second, std::vector<std::string>{"Work"});
    EXPECT_EQ(internal_date((*merged)[0])->unix_seconds(), 1704067200);
    EXPECT_EQ(fetch_uid((*merged)[1]), 7u);

    // Without a UID, an answer of flags alone is passed over as above, but one that also carries a
    // size fails the whole chunk, even though UID 1 was asked for.
    auto broken = responses("* 1 FETCH (FLAGS (\\Seen) RFC822.SIZE 4)\r\n");
    EXPECT_EQ(merge_chunk(broken, {1}).error(), ProviderError::invalid("IMAP server omitted UID"));
}

TEST(InventoryWindow, CriterionAndCutoff) {
    // Days(30) at 2024-03-31T15:00:00Z: the cutoff is 2024-03-01T00:00:00Z, the search starts a day earlier.
    const auto now = *text::Instant::from_unix(1711897200);
    // Thirty days back from 15:00 on 31 March is 15:00 on 1 March, which is then cut down to
    // midnight UTC.
    const auto cutoff = day_window_cutoff(now, 30);
    ASSERT_TRUE(cutoff);
    EXPECT_EQ(cutoff->unix_seconds(), 1709251200);
    // SINCE compares calendar days and ignores time and zone, so the criterion names the day
    // before the cutoff. 2024 is a leap year, hence 29 February.
    EXPECT_EQ(inventory_criterion(cutoff).value(), "SINCE 29-Feb-2024");
    EXPECT_EQ(inventory_criterion(std::nullopt).value(), "ALL");
    // Nine days after the epoch is 10 January, so the search names the 9th, padded to two digits.
    EXPECT_EQ(inventory_criterion(text::Instant::from_unix(86'400 * 9)).value(), "SINCE 09-Jan-1970");
    // One day before the smallest instant can't be represented, so the step back has to end in an
    // error.
    EXPECT_EQ(inventory_criterion(text::Instant::from_unix(text::Instant::min_unix_seconds)).error(),
              ProviderError::invalid("Invalid mail cutoff"));
}

TEST(AppendArguments, FlagListDateAndKeywords) {
    EXPECT_EQ(append_flag_list({.seen = true, .junk = true}, {"Work", "$Label1"}).value(),
              "(\\Seen $Junk Work $Label1)");
    EXPECT_EQ(append_flag_list({}, {"Work", "$Label1"}).value(), "(Work $Label1)");
    EXPECT_EQ(append_flag_list({}, {}).value(), "()");
    // The order of the output is fixed and differs from that of the fields: \Answered comes before
    // \Flagged. The deleted flag is set here but never written.
    EXPECT_EQ(append_flag_list({.seen = true,
                                .flagged = true,
                                .answered = true,
                                .forwarded = true,
                                .draft = true,
                                .deleted = true,
                                .junk = true},
                               {})
                  .value(),
              "(\\Seen \\Answered \\Flagged \\Draft $Forwarded $Junk)");
    // The dot is refused although IMAP's atom grammar allows it. The 65 characters are one above
    // the limit, which the 64 below just meet.
    for (const std::string& bad :
         std::vector<std::string>{"a b", "a.b", "a\\b", std::string(65, 'k'), "", "x]"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(append_flag_list({}, {bad}).error(), ProviderError::invalid("Invalid IMAP keyword"));
    }
    EXPECT_TRUE(append_flag_list({}, {std::string(64, 'k')}));
    EXPECT_EQ(append_date(*text::Instant::from_unix(1709646307)), "05-Mar-2024 13:45:07 +0000");
    // A negative time, one day before the epoch, must still give a full date.
    EXPECT_EQ(append_date(*text::Instant::from_unix(-86400)), "31-Dec-1969 00:00:00 +0000");
}

TEST(SearchKey, CleansQuotesBackslashesAndLineEnds) {
    // Quotes, backslashes, CR and LF each become one space instead of being escaped, so none of
    // them can end the quoted string or the command line. CR LF therefore leaves two spaces, and
    // UTF-8 text passes unchanged.
    EXPECT_EQ(text_search_key("a\"b\\c"), "TEXT \"a b c\"");
    EXPECT_EQ(text_search_key("x\r\ny"), "TEXT \"x  y\"");
    EXPECT_EQ(text_search_key(""), "TEXT \"\"");
    EXPECT_EQ(text_search_key("Grüße"), "TEXT \"Grüße\"");
}

}  // namespace
}  // namespace quorvane::imap::mail::reading_test
