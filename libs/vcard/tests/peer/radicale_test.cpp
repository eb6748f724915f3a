// Cards written by serialise and merge_edit, stored on a real CardDAV server (Radicale, started on
// loopback by tests/peers/radicale.sh through the CTest fixture) and read back. The server keeps
// cards in its own form: it sorts properties, sorts parameters, upper-cases property names and
// refolds, so the comparison is between parsed cards, never bytes. Where the server changes a
// value itself, the case lists the exact line that comes back, so that any further change, by
// the server or by our writer, fails the case.

#include "quorvane/text/ascii.hpp"
#include "quorvane/vcard/card.hpp"
#include "quorvane/vcard/content_line.hpp"

#include <quorvane/testing/dav_peer_fixture.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::vcard {

void PrintTo(const Labelled& labelled, std::ostream* out) {
    *out << "{label \"" << labelled.label << "\", value \"" << labelled.value << "\"}";
}

namespace {

// A server-side change of one line: the line we wrote, and the line the server returns for it.
using Rewrite = std::pair<std::string, std::string>;

// Content lines in the form in which two writers of the same card agree: group and property name
// in upper case (both are case-insensitive, RFC 6350 section 3.3), parameters in byte order
// (their order carries no meaning), value untouched. Sorted, since property order carries none
// either.
std::vector<std::string> canonical_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        const auto split = split_property(line);
        if (!split) {
            out.push_back("unsplittable: " + line);
            continue;
        }
        const std::string_view head = split->head;
        std::vector<std::string> parts;
        for (const std::string_view p : parameters(head))
            parts.emplace_back(p);
        std::sort(parts.begin(), parts.end());
        std::string text = text::ascii_upper(head.substr(0, head.find(';')));
        for (const std::string& p : parts)
            text += ";" + p;
        text += ":";
        text += split->value;
        out.push_back(std::move(text));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The card we expect back: ours with each rewrite applied to its lines, read again so that the
// modelled fields follow what the server did to their lines.
VCard rewritten(const VCard& written, const std::vector<Rewrite>& rewrites) {
    VCard expected = written;
    for (const auto& [line, returned] : rewrites) {
        const auto found = std::find(expected.lines.begin(), expected.lines.end(), line);
        EXPECT_NE(found, expected.lines.end()) << "the card we wrote has no line " << line;
        if (found != expected.lines.end()) *found = returned;
    }
    auto again = parse(expected.serialise());
    EXPECT_TRUE(again.has_value()) << again.error().message();
    return again.value_or(VCard{});
}

// The modelled fields must come back exactly, the lines up to name case, parameter order and
// property order.
void expect_same_card(const VCard& returned, const VCard& expected) {
    EXPECT_EQ(returned.uid, expected.uid);
    EXPECT_EQ(returned.display_name, expected.display_name);
    EXPECT_EQ(returned.given, expected.given);
    EXPECT_EQ(returned.family, expected.family);
    EXPECT_EQ(returned.org, expected.org);
    EXPECT_EQ(returned.title, expected.title);
    EXPECT_EQ(returned.emails, expected.emails);
    EXPECT_EQ(returned.phones, expected.phones);
    EXPECT_EQ(returned.addresses, expected.addresses);
    EXPECT_EQ(returned.note, expected.note);
    EXPECT_EQ(canonical_lines(returned.lines), canonical_lines(expected.lines));
}

class RadicaleCardDav : public testing::DavCollectionTest {
  protected:
    RadicaleCardDav()
        : DavCollectionTest({&testing::DavPeer::addressbook, ".vcf", "text/vcard; charset=utf-8"}) {}
};

TEST_F(RadicaleCardDav, SerialisedCardsReadBackEqual) {
    const struct {
        const char* name;
        std::string text;  // the card as a producer sent it to us
    } cases[] = {
        {"v40_every_modelled_field",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:peer-card-v40\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\n"
         "EMAIL;TYPE=work:ann@work.example\r\nEMAIL;TYPE=\"home,pref\":ann@home.example\r\n"
         "TEL;VALUE=uri;TYPE=voice:tel:+1-555-0100\r\nTEL;TYPE=cell;VALUE=text:+1 555 0101\r\n"
         "ADR;TYPE=work:;Suite 5\\, Floor 2;1 Main St;Springfield;IL;62701;USA\r\n"
         "ORG:Acme\\, Inc.\r\nTITLE:Head of R&D\\; Tools\r\nNOTE:Met at the fair\\, booth 4\\; call "
         "back.\\nSecond line\r\n"
         "BDAY:19800102\r\nEND:VCARD\r\n"},
        {"v30_phone_export_shape",
         "BEGIN:VCARD\nVERSION:3.0\nN:Vos;Marit;;;\nFN:Marit Vos\nORG:Bakkerij Vos\n"
         "EMAIL;TYPE=INTERNET,HOME:marit@bakery.example\nTEL;TYPE=CELL:+31 6 0000 0001\n"
         "TEL;TYPE=HOME,VOICE:+31 20 000 0002\nADR;TYPE=HOME:;;Bakkerstraat 1;Amsterdam;;1000 AA;Nederland\n"
         "UID:peer-card-v30\nEND:VCARD\n"},
        {"v40_photo_by_reference",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:peer-card-photo-uri\r\nFN:Linked Photo\r\n"
         "PHOTO;MEDIATYPE=image/png:https://example.org/photos/linked.png\r\nEND:VCARD\r\n"},
        {"grouped_properties",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:peer-card-grouped\r\nFN:Grouped Lines\r\n"
         "item1.EMAIL;TYPE=work:grouped@example.org\r\nitem1.X-ABLabel:Büro\r\n"
         "item2.TEL;VALUE=text:+49 30 1234\r\nitem2.X-ABLabel:_$!<Mobile>!$_\r\n"
         "item3.URL:https://example.org/grouped\r\nitem3.X-ABLabel:_$!<HomePage>!$_\r\nEND:VCARD\r\n"},
        {"long_values_folded_on_character_boundaries",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:peer-card-long\r\nFN:Long Values\r\n"
         "NOTE:Zeile eins – Ünïcödé ✓ "
         "日本語のテキストが長く続きます。日本語のテキストが長く続きます。日本語のテキストが長く続きます。"
         "\\nZeile zwei 🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉 and plain ASCII to finish the line off nicely\r\n"
         "ADR;TYPE=home:;Hinterhaus\\, 3. Obergeschoss links;Sehr lange Straßenbezeichnung mit "
         "vielen Wörtern 123;Großstadt an der Spree;Brandenburg;10115;Bundesrepublik Deutschland\r\n"
         "END:VCARD\r\n"},
        {"non_ascii_names",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:peer-card-νέο-名前\r\nFN:Ἀριστοτέλης 山田 Ørsted\r\n"
         "N:Ørsted;Ἀριστοτέλης;;;\r\nORG:Ωmega Ünïon 株式会社\r\nTITLE:Директор 🚀\r\n"
         "EMAIL:aristoteles@παράδειγμα.example\r\nEND:VCARD\r\n"},
        {"made_up_uid_survives",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:No Identifier\r\nEMAIL:none@example.org\r\nEND:VCARD\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = parse(c.text);
        ASSERT_TRUE(written.has_value()) << written.error().message();
        const std::string returned_text = store_and_fetch(c.name, written->serialise());
        const auto returned = parse(returned_text);
        ASSERT_TRUE(returned.has_value()) << returned.error().message() << "\n" << returned_text;
        expect_same_card(*returned, *written);
        remove(c.name);
    }
}

// A 1x1 JPEG, long enough to be folded.
constexpr std::string_view jpeg_base64 =
    "/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP////////////////////////////////////////////////////////////"
    "//////////////////////////wgALCAABAAEBAREA/8QAFBABAAAAAAAAAAAAAAAAAAAAAP/aAAgBAQABPxA=";

// Lines the server does not keep as it was given them. Its vCard layer reads the value of a
// property it has no type for in 4.0 (PHOTO, URL, NOTE, X- properties) as a comma-separated list
// and keeps only the first item, escaping ";" in it; it merges repeated TYPE parameters into one
// upper-case TYPE; it drops an empty last ORG component. Each row states the exact line that
// comes back, and the card's fields are expected to follow that line, so a row fails as soon as
// the server or our writer behaves differently. Rows marked "changes_field" alter what a user
// sees in the modelled fields.
TEST_F(RadicaleCardDav, LinesTheServerRewrites) {
    const std::string photo_line = "PHOTO:data:image/jpeg;base64," + std::string(jpeg_base64);
    const struct {
        const char* name;
        std::string body;  // between VERSION and END, UID and FN added by the loop
        std::string version;
        std::vector<Rewrite> rewrites;  // as our parsed card holds the line, and as it comes back
    } cases[] = {
        {"v30_inline_photo_loses_its_data",
         "PHOTO;ENCODING=b;TYPE=JPEG:" + std::string(jpeg_base64) + "\r\n",
         "3.0",
         {{photo_line, "PHOTO:data:image/jpeg\\;base64"}}},
        {"v40_data_uri_photo_loses_its_data",
         "PHOTO;VALUE=uri:data:image/png;base64,iVBORw0KGgo=\r\n",
         "4.0",
         {{"PHOTO;VALUE=uri:data:image/png;base64,iVBORw0KGgo=", "PHOTO;VALUE=uri:data:image/png\\;base64"}}},
        {"url_cut_at_comma",
         "URL:https://example.org/a,b?x=1\r\n",
         "4.0",
         {{"URL:https://example.org/a,b?x=1", "URL:https://example.org/a"}}},
        {"x_property_cut_at_comma", "X-TAGS:one,two\r\n", "4.0", {{"X-TAGS:one,two", "X-TAGS:one"}}},
        {"changes_field_note_with_unescaped_comma_cut",
         "NOTE:first, second\r\n",
         "4.0",
         {{"NOTE:first, second", "NOTE:first"}}},
        {"changes_field_lower_case_type_parameters_merged",
         "EMAIL;type=INTERNET;type=HOME:merged@example.org\r\n",
         "3.0",
         {{"EMAIL;type=INTERNET;type=HOME:merged@example.org",
           "EMAIL;TYPE=INTERNET,HOME:merged@example.org"}}},
        {"changes_field_empty_org_unit_dropped",
         "ORG:Bakkerij Vos;\r\n",
         "3.0",
         {{"ORG:Bakkerij Vos;", "ORG:Bakkerij Vos"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = parse("BEGIN:VCARD\r\nVERSION:" + c.version + "\r\nUID:peer-rewrite-" + c.name +
                                   "\r\nFN:Rewritten Lines\r\n" + c.body + "END:VCARD\r\n");
        ASSERT_TRUE(written.has_value()) << written.error().message();
        const std::string returned_text = store_and_fetch(c.name, written->serialise());
        const auto returned = parse(returned_text);
        ASSERT_TRUE(returned.has_value()) << returned.error().message() << "\n" << returned_text;
        expect_same_card(*returned, rewritten(*written, c.rewrites));
        remove(c.name);
    }
}

TEST_F(RadicaleCardDav, MergedEditsReadBackEqual) {
    // The stored card holds what the edited fields cannot express (a photo by reference, a
    // birthday, grouped lines, a custom property); merge_edit must carry those through.
    const std::string stored_text =
        "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:peer-merge-{}\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\n"
        "EMAIL;TYPE=work:ann@work.example\r\nTEL;TYPE=cell;VALUE=text:+1 555 0101\r\n"
        "ADR;TYPE=home:;;1 Main St;Town;;123;Land\r\nORG:Acme\r\nTITLE:Engineer\r\nNOTE:Old note\r\n"
        "PHOTO;MEDIATYPE=image/png:https://example.org/ann.png\r\nBDAY:19800101\r\n"
        "item1.URL:https://example.org/ann\r\nitem1.X-ABLabel:_$!<HomePage>!$_\r\nX-CUSTOM:kept\r\n"
        "END:VCARD\r\n";
    const struct {
        const char* name;
        std::string edited_body;             // the edited card between VERSION and END, UID added by the loop
        std::vector<std::string> want_kept;  // canonical lines of the stored card that must survive
    } cases[] = {
        {"email_and_phone_changed",
         "FN:Ann Lee\r\nN:Lee;Ann;;;\r\nEMAIL;TYPE=home:ann@home.example\r\nEMAIL:second@example.org\r\n"
         "TEL;TYPE=work;VALUE=text:+1 555 0199\r\nADR;TYPE=home:;;1 Main St;Town;;123;Land\r\n"
         "ORG:Acme\r\nTITLE:Engineer\r\nNOTE:Old note\r\n",
         {"BDAY:19800101", "ITEM1.X-ABLABEL:_$!<HomePage>!$_",
          "PHOTO;MEDIATYPE=image/png:https://example.org/ann.png", "X-CUSTOM:kept"}},
        {"names_and_non_ascii_note_changed",
         "FN:Ann Lee-Ørsted\r\nN:Lee-Ørsted;Ann;;;\r\nEMAIL;TYPE=work:ann@work.example\r\n"
         "TEL;TYPE=cell;VALUE=text:+1 555 0101\r\nADR;TYPE=home:;;1 Main St;Town;;123;Land\r\n"
         "ORG:Acme Ωmega\r\nTITLE:Principal Engineer\r\n"
         "NOTE:Neue Notiz über mehrere Zeilen\\nmit Umlauten äöü\\, Kommas\\; und einem sehr langen Satz\\, "
         "der "
         "über die Faltgrenze hinausgeht\r\n",
         {"BDAY:19800101", "EMAIL;TYPE=work:ann@work.example", "TEL;TYPE=cell;VALUE=text:+1 555 0101",
          "X-CUSTOM:kept"}},
        {"address_removed_phone_added",
         "FN:Ann Lee\r\nN:Lee;Ann;;;\r\nEMAIL;TYPE=work:ann@work.example\r\nTEL;TYPE=cell;VALUE=text:+1 555 "
         "0101\r\n"
         "TEL;TYPE=home;VALUE=text:+1 555 0102\r\nORG:Acme\r\nTITLE:Engineer\r\nNOTE:Old note\r\n",
         {"BDAY:19800101", "EMAIL;TYPE=work:ann@work.example", "ITEM1.URL:https://example.org/ann"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string stored_card = stored_text;
        stored_card.replace(stored_card.find("{}"), 2, c.name);
        const auto first = parse(stored_card);
        ASSERT_TRUE(first.has_value()) << first.error().message();
        // The card as the server keeps it is the one an edit is merged into.
        const auto stored = parse(store_and_fetch(c.name, first->serialise()));
        ASSERT_TRUE(stored.has_value()) << stored.error().message();

        const auto edited = parse("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + stored->uid + "\r\n" +
                                  c.edited_body + "END:VCARD\r\n");
        ASSERT_TRUE(edited.has_value()) << edited.error().message();
        const auto merged_text = stored->merge_edit(*edited);
        ASSERT_TRUE(merged_text.has_value()) << merged_text.error().message();
        const auto merged = parse(*merged_text);
        ASSERT_TRUE(merged.has_value()) << merged.error().message();

        const auto returned = parse(store_and_fetch(c.name, *merged_text));
        ASSERT_TRUE(returned.has_value()) << returned.error().message();
        expect_same_card(*returned, *merged);
        // The edit reached the server, and what it did not touch stayed.
        EXPECT_EQ(returned->display_name, edited->display_name);
        EXPECT_EQ(returned->family, edited->family);
        EXPECT_EQ(returned->org, edited->org);
        EXPECT_EQ(returned->title, edited->title);
        EXPECT_EQ(returned->note, edited->note);
        EXPECT_EQ(returned->emails, edited->emails);
        EXPECT_EQ(returned->phones, edited->phones);
        EXPECT_EQ(returned->addresses, edited->addresses);
        const auto returned_lines = canonical_lines(returned->lines);
        for (const std::string& kept : c.want_kept)
            EXPECT_TRUE(std::binary_search(returned_lines.begin(), returned_lines.end(), kept)) << kept;
        remove(c.name);
    }
}

}  // namespace
}  // namespace quorvane::vcard
