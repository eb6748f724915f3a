// Contacts and vCard: the field list of a card and the card of a Contact item, each as a table of
// golden pairs, and the round trip through both, compared as a migration compares contacts.

#include <quorvane/ews/contacts.hpp>

#include <quorvane/ews/items.hpp>
#include <quorvane/ews/soap.hpp>

#include <quorvane/contracts/identity.hpp>
#include <quorvane/migration/verification.hpp>

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace quorvane::ews {
namespace {

using contracts::ProviderError;

std::string card_text(std::string_view lines) {
    return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:c-1\r\nFN:Jane Doe\r\n" + std::string(lines) + "END:VCARD\r\n";
}

vcard::VCard card_of(std::string_view lines) {
    auto card = vcard::parse(card_text(lines));
    EXPECT_TRUE(card.has_value()) << (card ? "" : card.error().message());
    return card ? *card : vcard::VCard{};
}

std::string joined(const contacts::FieldList& list) {
    std::string out;
    for (const auto& [uri, fragment] : list)
        out += std::string(uri) + " " + fragment + "\n";
    return out;
}

// The fields of a card holding no more than FN: every element present, empty.
std::string empty_fields(std::string_view emails, std::string_view addresses, std::string_view phones) {
    return "item:Body <t:Body BodyType=\"Text\"></t:Body>\n"
           "contacts:DisplayName <t:DisplayName>Jane Doe</t:DisplayName>\n"
           "contacts:GivenName <t:GivenName></t:GivenName>\n"
           "contacts:CompanyName <t:CompanyName></t:CompanyName>\n"
           "contacts:EmailAddresses <t:EmailAddresses>" +
           std::string(emails) +
           "</t:EmailAddresses>\n"
           "contacts:PhysicalAddresses <t:PhysicalAddresses>" +
           std::string(addresses) +
           "</t:PhysicalAddresses>\n"
           "contacts:PhoneNumbers <t:PhoneNumbers>" +
           std::string(phones) +
           "</t:PhoneNumbers>\n"
           "contacts:JobTitle <t:JobTitle></t:JobTitle>\n"
           "contacts:Surname <t:Surname></t:Surname>\n";
}

std::string phone(std::string_view key, std::string_view number) {
    return "<t:Entry Key=\"" + std::string(key) + "\">" + std::string(number) + "</t:Entry>";
}

TEST(EwsContactFields, CardsBecomeExchangeFieldsWithinItsLimits) {
    struct Case {
        const char* name;
        std::string lines;
        std::variant<std::string, ProviderError> expected;
    };
    const auto refused = [](const char* text) { return ProviderError::unsupported(text); };
    const std::vector<Case> cases = {
        {"every simple field, escaped",
         "N:Doe;Jane;;;\r\nORG:Example & Co\r\nTITLE:Engineer\r\nNOTE:a<b\\nc\r\n",
         std::string("item:Body <t:Body BodyType=\"Text\">a&lt;b\nc</t:Body>\n"
                     "contacts:DisplayName <t:DisplayName>Jane Doe</t:DisplayName>\n"
                     "contacts:GivenName <t:GivenName>Jane</t:GivenName>\n"
                     "contacts:CompanyName <t:CompanyName>Example &amp; Co</t:CompanyName>\n"
                     "contacts:EmailAddresses <t:EmailAddresses></t:EmailAddresses>\n"
                     "contacts:PhysicalAddresses <t:PhysicalAddresses></t:PhysicalAddresses>\n"
                     "contacts:PhoneNumbers <t:PhoneNumbers></t:PhoneNumbers>\n"
                     "contacts:JobTitle <t:JobTitle>Engineer</t:JobTitle>\n"
                     "contacts:Surname <t:Surname>Doe</t:Surname>\n")},
        {"three addresses, types unused",
         "EMAIL;TYPE=work:a@x.org\r\nEMAIL:b@x.org\r\nEMAIL;TYPE=home:c@x.org\r\n",
         empty_fields("<t:Entry Key=\"EmailAddress1\">a@x.org</t:Entry><t:Entry Key=\"EmailAddress2\">b@x.org"
                      "</t:Entry><t:Entry Key=\"EmailAddress3\">c@x.org</t:Entry>",
                      "", "")},
        {"a fourth address",
         "EMAIL:a@x.org\r\nEMAIL:b@x.org\r\nEMAIL:c@x.org\r\nEMAIL:d@x.org\r\nTEL;TYPE=cell:1\r\nTEL;TYPE="
         "cell:2\r\n"
         "TEL;TYPE=cell:3\r\n",
         refused("Exchange contacts support at most three email addresses")},
        {"two mobiles", "TEL;TYPE=cell:1\r\nTEL;TYPE=CELL:2\r\n",
         empty_fields("", "", phone("MobilePhone", "1") + phone("OtherTelephone", "2"))},
        {"three mobiles", "TEL;TYPE=cell:1\r\nTEL;TYPE=CELL:2\r\nTEL;TYPE=cell:3\r\n",
         refused("Too many phone numbers for this Exchange contact type")},
        {"three home phones", "TEL;TYPE=\"home,voice\":1\r\nTEL;TYPE=HOME:2\r\nTEL;TYPE=Home:3\r\n",
         empty_fields("", "", phone("HomePhone", "1") + phone("HomePhone2", "2") + phone("HomeFax", "3"))},
        {"four home phones", "TEL;TYPE=home:1\r\nTEL;TYPE=home:2\r\nTEL;TYPE=home:3\r\nTEL;TYPE=home:4\r\n",
         refused("Too many phone numbers for this Exchange contact type")},
        {"cell before home, untyped is business, tel: removed",
         "TEL;TYPE=\"cell,home\":1\r\nTEL:tel:+31-2\r\nTEL;TYPE=fax:3\r\n",
         empty_fields(
             "", "",
             phone("MobilePhone", "1") + phone("BusinessPhone", "+31-2") + phone("BusinessPhone2", "3"))},
        {"a mobile takes the business fallback",
         "TEL;TYPE=cell:1\r\nTEL;TYPE=cell:2\r\nTEL:3\r\nTEL:4\r\nTEL:5\r\nTEL:6\r\nTEL:7\r\n",
         refused("Too many phone numbers for this Exchange contact type")},
        {"structured address",
         "ADR;TYPE=work:PO Box 7;;Main Street 1;Springfield;;12345;NL\r\nADR;TYPE=home:;;Elm "
         "2;Shelbyville\r\n",
         empty_fields(
             "",
             "<t:Entry Key=\"Business\"><t:Street>PO Box 7\nMain Street "
             "1</t:Street><t:City>Springfield</t:City>"
             "<t:State></t:State><t:CountryOrRegion>NL</t:CountryOrRegion><t:PostalCode>12345</t:PostalCode>"
             "</t:Entry><t:Entry Key=\"Home\"><t:Street>Elm 2</t:Street><t:City>Shelbyville</t:City>"
             "<t:State></t:State><t:CountryOrRegion></t:CountryOrRegion><t:PostalCode></t:PostalCode>"
             "</t:Entry>",
             "")},
        {"a semicolon and a comma inside address parts",
         "ADR;TYPE=home:;;Unit 4\\; Elm 2;Shelby\\,ville;;;NL\r\n",
         empty_fields(
             "",
             "<t:Entry Key=\"Home\"><t:Street>Unit 4; Elm 2</t:Street><t:City>Shelby,ville</t:City>"
             "<t:State></t:State><t:CountryOrRegion>NL</t:CountryOrRegion><t:PostalCode></t:PostalCode>"
             "</t:Entry>",
             "")},
        {"two business addresses", "ADR;TYPE=WORK:;;a;;;;\r\nADR;TYPE=\"work,pref\":;;b;;;;\r\n",
         refused("Exchange allows one home, work and other address")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = contacts::fields(card_of(c.lines));
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(list.has_value()) << list.error().message();
            EXPECT_EQ(joined(*list), *text);
        } else {
            ASSERT_FALSE(list.has_value());
            EXPECT_EQ(list.error(), std::get<ProviderError>(c.expected));
        }
    }
    auto one = contacts::fields_for_collection(card_of("TEL:1\r\n"), "contacts:PhoneNumbers");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, "<t:PhoneNumbers>" + phone("BusinessPhone", "1") + "</t:PhoneNumbers>");
    auto missing = contacts::fields_for_collection(card_of(""), "contacts:Birthday");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), xml::invalid("Missing contact field"));
    EXPECT_EQ(contacts::escape_text("a;b,c\r\n\\"), "a\\;b\\,c\\n\\\\");
}

std::string contact_envelope(std::string_view contact) {
    return "<s:Envelope xmlns:s=\"" + std::string(xml::SOAP_NS) + "\" xmlns:t=\"" +
           std::string(xml::TYPES_NS) + "\"><s:Body>" + std::string(contact) + "</s:Body></s:Envelope>";
}

xml::Node contact_node(std::string_view inner) {
    auto envelope =
        xml::parse(contact_envelope("<t:Contact><t:ItemId Id=\"AAMkContact1\" ChangeKey=\"EQAAAB\"/>" +
                                    std::string(inner) + "</t:Contact>"));
    EXPECT_TRUE(envelope.has_value()) << (envelope ? "" : envelope.error().message());
    return envelope ? envelope->children.front().children.front() : xml::Node{};
}

TEST(EwsContactItems, ItemsBecomeCards) {
    const std::string generated = "urn:quorvane:ews:" + contracts::Fingerprint::sha256("AAMkContact1").hex();
    // 85 bytes: the writer folds the line after 75.
    const std::string uid_line = "UID:" + generated;
    const std::string folded_uid = uid_line.substr(0, 75) + "\r\n " + uid_line.substr(75) + "\r\n";
    struct Case {
        const char* name;
        std::string inner;  // the Contact's children after ItemId
        std::string card;
    };
    const std::vector<Case> cases = {
        {"every mapped field, as GetItem returns a contact",
         "<t:Subject>Jane Doe</t:Subject><t:Body BodyType=\"Text\">Met at; the fair,\nin May</t:Body>"
         "<t:DisplayName>Jane Doe</t:DisplayName><t:GivenName>Jane</t:GivenName>"
         "<t:CompanyName>Example</t:CompanyName><t:EmailAddresses><t:Entry "
         "Key=\"EmailAddress1\">jane@example.com"
         "</t:Entry><t:Entry Key=\"EmailAddress2\"></t:Entry></t:EmailAddresses><t:PhysicalAddresses>"
         "<t:Entry Key=\"Business\"><t:Street>PO Box 7\nMain Street 1</t:Street><t:City>Springfield</t:City>"
         "<t:CountryOrRegion>NL</t:CountryOrRegion><t:PostalCode>12345</t:PostalCode></t:Entry>"
         "<t:Entry Key=\"Other\"><t:City>Elsewhere</t:City></t:Entry></t:PhysicalAddresses><t:PhoneNumbers>"
         "<t:Entry Key=\"BusinessFax\">1</t:Entry><t:Entry Key=\"HomeFax\">2</t:Entry>"
         "<t:Entry Key=\"Pager\">3</t:Entry><t:Entry Key=\"OtherTelephone\">4</t:Entry>"
         "<t:Entry Key=\"MobilePhone\">5</t:Entry><t:Entry Key=\"HomePhone2\"></t:Entry></t:PhoneNumbers>"
         "<t:JobTitle>Engineer</t:JobTitle><t:Surname>Doe</t:Surname>",
         "BEGIN:VCARD\r\nVERSION:4.0\r\n" + folded_uid +
             "FN:Jane Doe\r\nN:Doe;Jane;;;\r\nORG:Example\r\nTITLE:Engineer\r\n"
             "NOTE:Met at\\; the fair\\,\\nin "
             "May\r\nEMAIL:jane@example.com\r\nTEL;TYPE=WORK:1\r\nTEL;TYPE=HOME:2\r\n"
             "TEL;TYPE=WORK:3\r\nTEL;TYPE=WORK:4\r\nTEL;TYPE=CELL:5\r\nTEL;TYPE=HOME:\r\n"
             "ADR;TYPE=WORK:;;PO Box 7\\nMain Street "
             "1;Springfield;;12345;NL\r\nADR;TYPE=OTHER:;;;Elsewhere;;;\r\n"
             "END:VCARD\r\n"},
        {"no display name: the subject", "<t:Subject>Acme desk</t:Subject><t:DisplayName></t:DisplayName>",
         "BEGIN:VCARD\r\nVERSION:4.0\r\n" + folded_uid +
             "FN:Acme desk\r\nN:;;;;\r\nORG:\r\nTITLE:\r\nNOTE:\r\nEND:VCARD\r\n"},
        {"no name at all, the program's UID", provider::property("Uid", "c-9"),
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:c-9\r\nFN:Unnamed "
         "contact\r\nN:;;;;\r\nORG:\r\nTITLE:\r\nNOTE:\r\n"
         "END:VCARD\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = contacts::vcard_from_item(contact_node(c.inner));
        ASSERT_TRUE(card.has_value()) << card.error().message();
        EXPECT_EQ(*card, c.card);
    }
}

TEST(EwsContactItems, StoredCardsComeBackWhereExchangeAgrees) {
    const std::string stored =
        card_text("N:Doe;Jane;;;\r\nEMAIL;TYPE=work:jane@example.com\r\nBDAY:19800102\r\nX-PET:Rex\r\n");
    const std::string fields =
        "<t:DisplayName>Jane Doe</t:DisplayName><t:GivenName>Jane</t:GivenName><t:Surname>Doe</t:Surname>"
        "<t:EmailAddresses><t:Entry Key=\"EmailAddress1\">jane@example.com</t:Entry></t:EmailAddresses>";
    // The e-mail line's type text differs from what Exchange can hold: Exchange's line replaces it;
    // the birthday and the custom line come back from the stored card.
    auto merged = contacts::vcard_from_item(
        contact_node(fields + provider::property("Uid", "c-1") + provider::property("Canonical", stored)));
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    EXPECT_NE(merged->find("BDAY:19800102\r\n"), std::string::npos);
    EXPECT_NE(merged->find("X-PET:Rex\r\n"), std::string::npos);
    EXPECT_NE(merged->find("EMAIL:jane@example.com\r\n"), std::string::npos);
    EXPECT_EQ(merged->find("TYPE=work"), std::string::npos);

    // A stored card of another UID is ignored; one that cannot be read fails the read.
    auto other = contacts::vcard_from_item(
        contact_node(fields + provider::property("Uid", "c-2") + provider::property("Canonical", stored)));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->find("BDAY"), std::string::npos);
    auto broken =
        contacts::vcard_from_item(contact_node(fields + provider::property("Canonical", "BEGIN:VCARD")));
    EXPECT_FALSE(broken.has_value());

    auto no_id = xml::parse(contact_envelope("<t:Contact><t:DisplayName>x</t:DisplayName></t:Contact>"));
    ASSERT_TRUE(no_id.has_value());
    auto refused = contacts::vcard_from_item(no_id->children.front().children.front());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), xml::invalid("EWS response lacks ItemId"));
}

TEST(EwsContactItems, RoundTripsCompareEqualAsMigratedContacts) {
    // Cards written in the forms Exchange holds, and with properties it has no field for.
    const std::vector<std::string> cards = {
        card_text("N:Doe;Jane;;;\r\nORG:Example\r\nTITLE:Engineer\r\nNOTE:Two\\nlines\\, one comma\r\n"
                  "EMAIL:jane@example.com\r\nEMAIL:j.doe@example.org\r\nTEL;TYPE=CELL:+31 6 1234\r\n"
                  "TEL;TYPE=HOME:+31 20 1\r\nTEL;TYPE=WORK:+31 20 2\r\n"
                  "ADR;TYPE=HOME:;;Elm 2;Shelbyville;;1234 AB;NL\r\nADR;TYPE=WORK:;;Main "
                  "1;Springfield;IL;62701;US\r\n"
                  "BDAY:19800102\r\nURL:https://example.com/jane\r\nX-CUSTOM;X-PARAM=1:kept\r\n"),
        card_text("N:;;;;\r\nORG:\r\nTITLE:\r\nNOTE:\r\n"),
    };
    for (const auto& text : cards) {
        SCOPED_TRACE(text);
        auto card = vcard::parse(text);
        ASSERT_TRUE(card.has_value()) << card.error().message();
        auto content = contacts::create_content(*card);
        ASSERT_TRUE(content.has_value()) << content.error().message();
        auto read = contacts::vcard_from_item(contact_node(*content));
        ASSERT_TRUE(read.has_value()) << read.error().message();
        auto same = migration::verify::resource(migration::model::DataKind::Contacts, text, *read);
        EXPECT_TRUE(same.has_value()) << *read;
    }
}

TEST(EwsContactItems, EntriesReadBackFromFragments) {
    auto entries = contacts::parse_entries("<t:PhoneNumbers>" + phone("MobilePhone", "1") +
                                           phone("HomePhone", "2") + "</t:PhoneNumbers>");
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ(*(*entries)[1].attribute("Key"), "HomePhone");
    EXPECT_EQ((*entries)[1].text, "2");
    EXPECT_FALSE(contacts::parse_entries("<t:PhoneNumbers>").has_value());
}

}  // namespace
}  // namespace quorvane::ews
