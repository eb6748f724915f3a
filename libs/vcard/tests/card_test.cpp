#include "quorvane/vcard/card.hpp"

#include <gtest/gtest.h>

#include "quorvane/contracts/identity.hpp"

namespace quorvane::vcard {
namespace {

using contracts::ProviderError;

// A 4.0 card around the given content lines, with CR LF ends.
std::string card4(std::string_view body) {
    return "BEGIN:VCARD\r\nVERSION:4.0\r\n" + std::string(body) + "END:VCARD\r\n";
}

// `lines` with each "@" standing for the UID line a card of text `text` is given when it has none.
std::vector<std::string> with_made_up_uid(std::vector<std::string> lines, std::string_view text) {
    for (auto& line : lines) {
        if (line == "@") line = "UID:urn:sha256:" + contracts::Fingerprint::sha256(text).hex();
    }
    return lines;
}

VCard parsed(std::string_view text) {
    auto card = parse(text);
    EXPECT_TRUE(card.has_value()) << card.error().message();
    return card.value_or(VCard{});
}

TEST(Parse, RefusesWithExactTexts) {
    const struct {
        const char* name;
        std::string text;
        std::string_view error;
    } cases[] = {
        {"nul_byte", card4(std::string("FN:A\0B\r\n", 8)), "vCard contains a NUL byte"},
        {"invalid_utf8", card4("FN:caf\xC3\r\n"), "vCard is not valid UTF-8"},
        {"invalid_utf8_in_continuation", card4("FN:A\r\n \xFF\r\n"), "vCard is not valid UTF-8"},
        {"folded_first_line", " BEGIN:VCARD\r\nVERSION:4.0\r\nFN:A\r\nEND:VCARD\r\n",
         "Invalid folded vCard line"},
        {"empty", "", "Expected one complete VCARD"},
        {"only_blank_lines", "\r\n\r\n", "Expected one complete VCARD"},
        {"lower_case_begin", "begin:vcard\r\nVERSION:4.0\r\nFN:A\r\nEND:VCARD\r\n",
         "Expected one complete VCARD"},
        {"text_after_end", card4("FN:A\r\n") + "X", "Expected one complete VCARD"},
        {"no_end", "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:A\r\n", "Expected one complete VCARD"},
        {"begin_only", "BEGIN:VCARD\r\n", "Expected one complete VCARD"},
        {"begin_with_space", "BEGIN:VCARD \r\nVERSION:4.0\r\nFN:A\r\nEND:VCARD\r\n",
         "Expected one complete VCARD"},
        {"no_separator", card4("FN:A\r\nNOTE\r\n"), "vCard property has no value separator"},
        {"nested_begin", card4("FN:A\r\nBEGIN:VCARD\r\n"), "Nested or multiple vCards are not supported"},
        {"inner_end", card4("FN:A\r\nitem1.end:VCARD\r\n"), "Nested or multiple vCards are not supported"},
        {"two_cards", card4("FN:A\r\n") + card4("FN:B\r\n"), "Nested or multiple vCards are not supported"},
        {"duplicate_uid", card4("FN:A\r\nUID:1\r\nUID:2\r\n"), "Duplicate contact UID"},
        {"empty_uid_after_uid", card4("FN:A\r\nUID:1\r\nUID:\r\n"), "Duplicate contact UID"},
        {"duplicate_version", card4("FN:A\r\nVERSION:4.0\r\n"), "Duplicate vCard version"},
        {"version_2_1", "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:A\r\nEND:VCARD\r\n",
         "Only vCard 3.0 and 4.0 are supported"},
        {"no_version", "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n", "Only vCard 3.0 and 4.0 are supported"},
        {"version_with_space", "BEGIN:VCARD\r\nVERSION: 4.0\r\nFN:A\r\nEND:VCARD\r\n",
         "Only vCard 3.0 and 4.0 are supported"},
        {"no_fn", card4("N:Doe;John;;;\r\n"), "Contact formatted name is required"},
        {"last_fn_empty", card4("FN:A\r\nFN:\r\n"), "Contact formatted name is required"},
        {"quoted_printable_3_0",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nNOTE;ENCODING=QUOTED-PRINTABLE:a=3Db\r\nEND:VCARD\r\n",
         "Unsupported vCard encoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = parse(c.text);
        ASSERT_FALSE(card.has_value());
        EXPECT_EQ(card.error(), ProviderError::invalid(std::string(c.error)));
    }
}

TEST(Parse, ReadsTheIndexedFields) {
    const VCard card =
        parsed(card4("UID:urn:uuid:4f1c\\,2\r\n"
                     "FN:Smith\\, John\\nJr.\r\n"
                     "N:Doe;John;Q;Dr.;\r\n"
                     "ORG:Acme\\;Sales;Europe\r\n"
                     "TITLE:Engineer\r\n"
                     "NOTE:first\r\n"
                     "NOTE:second\\, last\r\n"
                     "item1.EMAIL;TYPE=work:john@example.org\r\n"
                     "EMAIL;type=work:lower@example.org\r\n"
                     "EMAIL;TYPE=\"home,pref\":home@example.org\r\n"
                     "TEL:tel:+1 555 01\r\n"
                     "TEL;VALUE=uri;TYPE=cell:tel:+1 555 02\r\n"
                     "TEL;TYPE=fax:tel:tel:+1 555 03\r\n"
                     "ADR;TYPE=home:;;1 Main St\\nFlat 2;Town;;123;Land\r\n"));
    EXPECT_EQ(card.uid, "urn:uuid:4f1c,2");
    EXPECT_EQ(card.display_name, "Smith, John\nJr.");
    EXPECT_EQ(card.family, "Doe");
    EXPECT_EQ(card.given, "John");
    EXPECT_EQ(card.org, "Acme;Sales;Europe");
    EXPECT_EQ(card.title, "Engineer");
    EXPECT_EQ(card.note, "second, last");
    EXPECT_EQ(card.emails, (std::vector<Labelled>{{"work", "john@example.org"},
                                                  {"", "lower@example.org"},
                                                  {"home,pref", "home@example.org"}}));
    EXPECT_EQ(card.phones,
              (std::vector<Labelled>{{"", "+1 555 01"}, {"cell", "+1 555 02"}, {"fax", "+1 555 03"}}));
    EXPECT_EQ(card.addresses, (std::vector<Labelled>{{"home", ";;1 Main St\nFlat 2;Town;;123;Land"}}));
    ASSERT_EQ(card.lines.size(), 14u);
    EXPECT_EQ(card.lines[7], "item1.EMAIL;TYPE=work:john@example.org");
}

TEST(Parse, NameComponents) {
    const struct {
        std::string_view n;
        std::string_view family;
        std::string_view given;
    } cases[] = {
        {"N:Doe;John;Q;Dr.;", "Doe", "John"},
        {"N:Doe", "Doe", ""},
        {"N:;Ann", "", "Ann"},
        {"N:O\\;Neil;Sean", "O;Neil", "Sean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const VCard card = parsed(card4("FN:X\r\nN:First;Wrong\r\n" + std::string(c.n) + "\r\n"));
        EXPECT_EQ(card.family, c.family);
        EXPECT_EQ(card.given, c.given);
    }
}

TEST(Parse, LastFormattedNameWins) {
    EXPECT_EQ(parsed(card4("FN:First\r\nFN:Second\r\nUID:1\r\n")).display_name, "Second");
}

TEST(Parse, UnfoldsAndSkipsBlankLines) {
    // Bare LF, a tab continuation, a space continuation and a blank line before END.
    const VCard card =
        parsed("BEGIN:VCARD\nVERSION:4.0\r\nFN:Ann\r\n  Lee\r\nNOTE:a\n\tb\r\r\nUID:1\r\n\r\nEND:VCARD");
    EXPECT_EQ(card.display_name, "Ann Lee");
    EXPECT_EQ(card.note, "ab");
    EXPECT_EQ(card.lines, (std::vector<std::string>{"FN:Ann Lee", "NOTE:ab", "UID:1"}));
}

// A CR belongs only to the CR LF that ends a line, and the writer leaves any other out; reading
// leaves it out too, so a card reads the same wherever a CR falls and what is written reads back
// as the same card, with the one UID it had.
TEST(Parse, LeavesOutCarriageReturnsWithinLines) {
    const struct {
        const char* name;
        std::string body;
        std::vector<std::string> lines;
    } cases[] = {
        {"before_uid", "FN:A\r\n\rUID:x\r\n", {"FN:A", "UID:x"}},
        {"before_empty_uid", "\rUID:\r\nFN:A\r\nUID:\r\n", {"@", "FN:A"}},
        {"inside_name", "F\rN:A\r\nUID:x\r\n", {"FN:A", "UID:x"}},
        {"inside_value", "FN:A\rB\r\nUID:x\r\n", {"FN:AB", "UID:x"}},
        {"before_a_fold", "FN:A\r\n\r B\r\nUID:x\r\n", {"FN:AB", "UID:x"}},
        {"before_end", "FN:A\r\nUID:x\r\n\r", {"FN:A", "UID:x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = card4(c.body);
        const VCard card = parsed(text);
        const std::vector<std::string> want = with_made_up_uid(c.lines, text);
        EXPECT_EQ(card.lines, want);
        const std::string written = card.serialise();
        EXPECT_EQ(parsed(written), card);
        // The text a server is sent keeps the UID the card has.
        auto sent = with_uid(text);
        ASSERT_TRUE(sent) << sent.error().message();
        EXPECT_EQ(parsed(*sent).uid, card.uid);
    }
}

TEST(Parse, JoinsAUtf8CharacterSplitByAFold) {
    // Some producers fold at 75 bytes without regard to characters.
    const VCard card = parsed(card4("FN:Zo\xC3\r\n \xAB\r\nUID:1\r\n"));
    EXPECT_EQ(card.display_name, "Zo\xC3\xAB");
}

TEST(Parse, MakesUpAUidFromTheExactInput) {
    const std::string text = card4("FN:Ann\r\n");
    const std::string want = "urn:sha256:" + contracts::Fingerprint::sha256(text).hex();
    const VCard card = parsed(text);
    EXPECT_EQ(card.uid, want);
    EXPECT_EQ(card.uid.size(), 11u + 64u);
    EXPECT_EQ(parsed(text).uid, card.uid);
    // A different byte (LF in place of CR LF) is a different input.
    EXPECT_NE(parsed("BEGIN:VCARD\nVERSION:4.0\nFN:Ann\nEND:VCARD\n").uid, card.uid);
    // The 79-byte UID line is folded after its 75th byte.
    EXPECT_EQ(card.serialise(), "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\nUID:" + want.substr(0, 71) +
                                    "\r\n " + want.substr(71) + "\r\nEND:VCARD\r\n");
}

TEST(Parse, EmptyUidLines) {
    const struct {
        const char* name;
        std::string body;
        std::vector<std::string> lines;  // "@" stands for the made-up UID line
    } cases[] = {
        {"empty_then_value_keeps_both", "UID:\r\nFN:A\r\nUID:u-1\r\n", {"UID:", "FN:A", "UID:u-1"}},
        {"empty_is_replaced_in_place", "UID:\r\nFN:A\r\n", {"@", "FN:A"}},
        {"grouped_empty_is_replaced", "FN:A\r\nitem1.UID;VALUE=text:\r\nNOTE:n\r\n", {"FN:A", "@", "NOTE:n"}},
        {"several_empty_give_one", "UID:\r\nFN:A\r\nUID:\r\nNOTE:n\r\nUID:\r\n", {"@", "FN:A", "NOTE:n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = card4(c.body);
        const VCard card = parsed(text);
        const std::vector<std::string> want = with_made_up_uid(c.lines, text);
        EXPECT_EQ(card.lines, want);
        // What we write reads back.
        auto again = parse(card.serialise());
        ASSERT_TRUE(again.has_value()) << again.error().message();
        EXPECT_EQ(again->uid, card.uid);
    }
}

// A card is written with a UID: the one parse made up takes the place of an empty UID line, or
// follows VERSION; the rest keeps its bytes, and the written card reads back with the same UID.
TEST(WithUid, WritesTheMadeUpUid) {
    const auto made_up = [](std::string_view text) {
        return "UID:urn:sha256:" + contracts::Fingerprint::sha256(text).hex();
    };
    const std::string bare = card4("FN:Ann\r\n");
    const std::string lf = "BEGIN:VCARD\nVERSION:3.0\nFN:Ann\nEND:VCARD\n";
    const std::string empty_twice = card4("UID:\r\nFN:Ann\r\nuid;VALUE=text:\r\n");
    const std::string folded_version = "BEGIN:VCARD\r\nVER\r\n SION:4.0\r\nFN:Ann\r\nEND:VCARD\r\n";
    const std::string with = card4("UID:x\r\nFN:Ann\r\n");
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"after_version", bare, card4(made_up(bare) + "\r\nFN:Ann\r\n")},
        {"line_feeds_kept", lf, "BEGIN:VCARD\nVERSION:3.0\n" + made_up(lf) + "\nFN:Ann\nEND:VCARD\n"},
        {"empty_lines_replaced", empty_twice, card4(made_up(empty_twice) + "\r\nFN:Ann\r\n")},
        {"folded_version", folded_version,
         "BEGIN:VCARD\r\nVER\r\n SION:4.0\r\n" + made_up(folded_version) + "\r\nFN:Ann\r\nEND:VCARD\r\n"},
        {"uid_kept", with, with},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = with_uid(c.text);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(*written, c.want);
        EXPECT_EQ(parsed(*written).uid, parsed(c.text).uid);
    }
    EXPECT_EQ(with_uid(card4("")).error(), ProviderError::invalid("Contact formatted name is required"));
}

TEST(Parse, UpgradesThreeZeroLines) {
    const VCard card = parsed(
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nTEL;TYPE=CELL:+1 555 01\r\n"
        "PHOTO;ENCODING=b;TYPE=PNG:iVBOR\r\nUID:1\r\nEND:VCARD\r\n");
    EXPECT_EQ(card.phones, (std::vector<Labelled>{{"CELL", "+1 555 01"}}));
    EXPECT_EQ(card.serialise(),
              "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\nTEL;TYPE=CELL;VALUE=text:+1 555 01\r\n"
              "PHOTO:data:image/png;base64,iVBOR\r\nUID:1\r\nEND:VCARD\r\n");
}

TEST(Parse, FourZeroLinesAreNotUpgraded) {
    const VCard card = parsed(card4("FN:Ann\r\nTEL:+1\r\nNOTE;ENCODING=QUOTED-PRINTABLE:x\r\nUID:1\r\n"));
    EXPECT_EQ(card.lines,
              (std::vector<std::string>{"FN:Ann", "TEL:+1", "NOTE;ENCODING=QUOTED-PRINTABLE:x", "UID:1"}));
}

TEST(Parse, RoundTripsThroughSerialise) {
    const std::string long_note(200, 'n');
    const std::string texts[] = {
        card4("FN:Ann\r\n"),
        card4("FN:J\xC3\xBCrgen \xE2\x82\xAC\r\nNOTE:" + long_note +
              "\xC3\xA9\r\nitem1.EMAIL;TYPE=work:a@b\r\n"
              "item1.X-ABLabel:_$!<Other>!$_\r\nUID:x\r\n"),
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nTEL;TYPE=HOME:1\r\nPHOTO;ENCODING=b:" +
            std::string(300, 'A') + "\r\nEND:VCARD\r\n",
        // An escaped quote opens nothing, for the parameters as for the value separator: the
        // parameter the upgrade adds stays a parameter of its own.
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nTEL;TYPE=\"HOME\\\"\":1\r\nEND:VCARD\r\n",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const VCard card = parsed(text);
        const std::string written = card.serialise();
        const VCard again = parsed(written);
        EXPECT_EQ(again, card);
        EXPECT_EQ(again.serialise(), written);
    }
}

TEST(Recipient, BuildsAMinimalCard) {
    auto text = recipient("r-1", "Smith, John", "john@example.org");
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text,
              "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:r-1\r\nFN:Smith\\, "
              "John\r\nEMAIL:john@example.org\r\nEND:VCARD\r\n");
    const VCard card = parsed(*text);
    EXPECT_EQ(card.display_name, "Smith, John");
    EXPECT_EQ(card.emails, (std::vector<Labelled>{{"", "john@example.org"}}));
}

TEST(Recipient, EscapesLineBreaksSoTheCardStaysWhole) {
    auto text = recipient("u;1", "Ann\r\nLee", "a@b");
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u\\;1\r\nFN:Ann\\nLee\r\nEMAIL:a@b\r\nEND:VCARD\r\n");
}

TEST(Recipient, EmptyUidIsMadeUp) {
    auto text = recipient("", "Ann", "a@b");
    ASSERT_TRUE(text.has_value()) << text.error().message();
    const std::string built = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:\r\nFN:Ann\r\nEMAIL:a@b\r\nEND:VCARD\r\n";
    const std::string hex = contracts::Fingerprint::sha256(built).hex();
    EXPECT_EQ(*text, "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:sha256:" + hex.substr(0, 60) + "\r\n " +
                         hex.substr(60) + "\r\nFN:Ann\r\nEMAIL:a@b\r\nEND:VCARD\r\n");
}

TEST(Recipient, Refusals) {
    const struct {
        const char* name;
        std::string_view uid, display_name, email, error;
    } cases[] = {
        {"empty_name", "u", "", "a@b", "Contact formatted name is required"},
        {"invalid_utf8", "u", "Ann", "a\xFF@b", "vCard is not valid UTF-8"},
        {"nul", "u", std::string_view("A\0n", 3), "a@b", "vCard contains a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = recipient(c.uid, c.display_name, c.email);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error(), ProviderError::invalid(std::string(c.error)));
    }
}

}  // namespace
}  // namespace quorvane::vcard
