// Google People persons and vCard text, both ways: golden bodies, the carry-over of what only Google
// knows on an update, people without names, and a round trip through the stored card.

#include "json_text.hpp"

#include "quorvane/google/contact_convert.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/vcard/card.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::google::contacts {
namespace {

using json::Value;

std::string card(const std::string& inside) {
    return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:c1@example.org\r\n" + inside + "END:VCARD\r\n";
}

// The body without its client data, whose stored card is checked on its own.
std::string without_client_data(Value body) {
    body.as_object()->erase("clientData");
    return json::to_text(body);
}

TEST(GoogleContactBody, EachShapeGivesItsGoldenBody) {
    struct Case {
        std::string name;
        std::string vcard;
        std::string body;
    };
    const std::vector<Case> cases{
        {"name only", card("FN:Ann\r\n"),
         R"j({"addresses":[],"biographies":[{"contentType":"TEXT_PLAIN","value":""}],"emailAddresses":[],)j"
         R"j("names":[{"familyName":"","givenName":"","unstructuredName":"Ann"}],)j"
         R"j("organizations":[{"name":"","title":""}],"phoneNumbers":[]})j"},
        {"every mapped field",
         card("FN:Ann Lee\r\nN:Lee;Ann;;;\r\nORG:Fabrikam\r\nTITLE:Chief\\, "
              "Ops\r\nEMAIL;TYPE=work:ann@fabrikam.example\r\n"
              "EMAIL:ann@home.example\r\nTEL;TYPE=cell:+49 30 1234\r\nADR;TYPE=home:;;Main St 1;Berlin\r\n"
              "ADR;TYPE=work:1;2;3;4;5;6;7;8;9\r\nNOTE:Met at\\nthe fair\r\n"),
         R"j({"addresses":[{"city":"Berlin","country":"","extendedAddress":"","poBox":"","postalCode":"","region":"",)j"
         R"j("streetAddress":"Main St 1","type":"home"},{"city":"4","country":"7","extendedAddress":"2","poBox":"1",)j"
         R"j("postalCode":"6","region":"5","streetAddress":"3","type":"work"}],)j"
         R"j("biographies":[{"contentType":"TEXT_PLAIN","value":"Met at\nthe fair"}],)j"
         R"j("emailAddresses":[{"type":"work","value":"ann@fabrikam.example"},{"type":"","value":"ann@home.example"}],)j"
         R"j("names":[{"familyName":"Lee","givenName":"Ann","unstructuredName":"Ann Lee"}],)j"
         R"j("organizations":[{"name":"Fabrikam","title":"Chief, Ops"}],)j"
         R"j("phoneNumbers":[{"type":"cell","value":"+49 30 1234"}]})j"},
        {"a telephone number alone", card("FN:+1 555 0100\r\nTEL;TYPE=cell:+1 555 0100\r\n"),
         R"j({"addresses":[],"biographies":[{"contentType":"TEXT_PLAIN","value":""}],"emailAddresses":[],)j"
         R"j("names":[{"familyName":"","givenName":"","unstructuredName":"+1 555 0100"}],)j"
         R"j("organizations":[{"name":"","title":""}],"phoneNumbers":[{"type":"cell","value":"+1 555 0100"}]})j"},
        {"separators escaped inside address parts",
         card("FN:Ann\r\nADR;TYPE=home:;Flat 3\\; 2nd floor;Main St 1\\, Rear;Berlin\\;Mitte;;10115\r\n"),
         R"j({"addresses":[{"city":"Berlin;Mitte","country":"","extendedAddress":"Flat 3; 2nd floor","poBox":"",)j"
         R"j("postalCode":"10115","region":"","streetAddress":"Main St 1, Rear","type":"home"}],)j"
         R"j("biographies":[{"contentType":"TEXT_PLAIN","value":""}],"emailAddresses":[],)j"
         R"j("names":[{"familyName":"","givenName":"","unstructuredName":"Ann"}],)j"
         R"j("organizations":[{"name":"","title":""}],"phoneNumbers":[]})j"},
        {"an organisation alone", card("FN:Contoso\r\nORG:Contoso\r\nTITLE:Supplier\r\n"),
         R"j({"addresses":[],"biographies":[{"contentType":"TEXT_PLAIN","value":""}],"emailAddresses":[],)j"
         R"j("names":[{"familyName":"","givenName":"","unstructuredName":"Contoso"}],)j"
         R"j("organizations":[{"name":"Contoso","title":"Supplier"}],"phoneNumbers":[]})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = contact_body(c.vcard, std::nullopt);
        ASSERT_TRUE(body) << body.error().message();
        EXPECT_EQ(without_client_data(*body), c.body);
        EXPECT_EQ(custom(*body, "quorvane.uid"), std::optional<std::string>("c1@example.org"));
        auto stored = vcard::parse(*custom(*body, "quorvane.vcard"));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->serialise(), vcard::parse(c.vcard)->serialise());
    }
}

TEST(GoogleContactBody, SizeIsBoundedAndUnreadableCardsAreRefused) {
    std::string exact = card("FN:Ann\r\nNOTE:");
    const std::string tail = "\r\nEND:VCARD\r\n";
    exact.resize(exact.size() - std::string("END:VCARD\r\n").size());
    exact += std::string(max_vcard_bytes - exact.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(exact.size(), max_vcard_bytes);
    EXPECT_TRUE(contact_body(exact, std::nullopt));
    const auto too_long = contact_body(exact + " ", std::nullopt);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "Message exceeds the limit of 16384 bytes");
    const auto nameless = contact_body(card("EMAIL:a@example.org\r\n"), std::nullopt);
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().message(),
              "Invalid data or provider response: Contact formatted name is required");
}

TEST(GoogleContactBody, AnUpdateKeepsWhatOnlyGoogleKnows) {
    const Value existing =
        parsed(R"j({"resourceName":"people/c9","etag":"%EgUBAi43PRoEAQIFByIMR","metadata":{"sources":[]},
        "names":[{"displayName":"Ann","middleName":"M","honorificPrefix":"Dr","unstructuredName":"old"}],
        "organizations":[{"name":"Old","department":"R&D","current":true,"metadata":{"primary":true}},
                         {"name":"Second","metadata":{"x":1},"formattedType":"Work","title":"Advisor"}],
        "biographies":[{"value":"Same note","contentType":"TEXT_HTML"}],
        "emailAddresses":[{"value":"ann@fabrikam.example","displayName":"Ann at work","type":"other"}],
        "phoneNumbers":[{"value":"+1 555","displayName":"Desk"}],
        "addresses":[{"streetAddress":"Main St 1","city":"Berlin","postalCode":"","country":"","countryCode":"DE"}],
        "clientData":[{"key":"other.app","value":"7"},{"key":"quorvane.uid","value":"old"},{"key":"quorvane.vcard","value":"old"}]})j");
    auto body =
        contact_body(card("FN:Ann\r\nORG:New\r\nNOTE:Same note\r\nEMAIL;TYPE=work:ann@fabrikam.example\r\n"
                          "TEL:+1 555\r\nADR;TYPE=home:;;Main St 1;Berlin\r\n"),
                     existing);
    ASSERT_TRUE(body) << body.error().message();
    const Value& b = *body;
    EXPECT_EQ(
        json::to_text(b["names"]),
        R"j([{"familyName":"","givenName":"","honorificPrefix":"Dr","middleName":"M","unstructuredName":"Ann"}])j");
    EXPECT_EQ(
        json::to_text(b["organizations"]),
        R"j([{"current":true,"department":"R&D","name":"New","title":""},{"name":"Second","title":"Advisor"}])j");
    EXPECT_EQ(json::to_text(b["biographies"]), R"j([{"contentType":"TEXT_HTML","value":"Same note"}])j");
    EXPECT_EQ(json::to_text(b["emailAddresses"]),
              R"j([{"displayName":"Ann at work","type":"work","value":"ann@fabrikam.example"}])j");
    EXPECT_EQ(json::to_text(b["phoneNumbers"]), R"j([{"displayName":"Desk","type":"","value":"+1 555"}])j");
    EXPECT_EQ(json::to_text(b["addresses"][0]["countryCode"]), "\"DE\"");
    EXPECT_EQ(json::to_text(b["etag"]), "\"%EgUBAi43PRoEAQIFByIMR\"");
    EXPECT_EQ(json::to_text(b["metadata"]), R"j({"sources":[]})j");
    ASSERT_EQ(b["clientData"].as_array()->size(), 3u);
    EXPECT_EQ(json::to_text(b["clientData"][0]), R"j({"key":"other.app","value":"7"})j");
    EXPECT_EQ(custom(b, "quorvane.uid"), std::optional<std::string>("c1@example.org"));

    // A changed note replaces the biographies with the one plain-text note.
    auto changed = contact_body(card("FN:Ann\r\nNOTE:New note\r\n"), existing);
    ASSERT_TRUE(changed);
    EXPECT_EQ(json::to_text((*changed)["biographies"]),
              R"j([{"contentType":"TEXT_PLAIN","value":"New note"}])j");
}

TEST(GoogleContactVcard, PersonsReadAsCards) {
    struct Case {
        std::string name;
        std::string person;
        std::string vcard;  // the writer's form
    };
    const std::vector<Case> cases{
        {"every mapped member",
         R"j({"resourceName":"people/c1","names":[{"displayName":"Ann Lee","familyName":"Lee","givenName":"Ann"}],
             "organizations":[{"name":"Fabrikam","title":"Chief"}],
             "emailAddresses":[{"type":"wo;r:k\"","value":"ann@fabrikam.example"},{"value":"ann@home.example"}],
             "phoneNumbers":[{"type":"mobile","value":"+49 30 1234"}],
             "addresses":[{"type":"home","streetAddress":"Main St 1","city":"Berlin","country":"Germany"}],
             "biographies":[{"value":"Met, at; the\nfair"}]})j",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:people/c1@google\r\nFN:Ann "
         "Lee\r\nN:Lee;Ann;;;\r\nORG:Fabrikam\r\n"
         "TITLE:Chief\r\nEMAIL;TYPE=work:ann@fabrikam.example\r\nEMAIL;TYPE=:ann@home.example\r\n"
         "TEL;TYPE=mobile:+49 30 1234\r\nADR;TYPE=home:;;Main St 1;Berlin;;;Germany\r\n"
         "NOTE:Met\\, at\\; the\\nfair\r\nEND:VCARD\r\n"},
        {"no name: the organisation names it",
         R"j({"resourceName":"people/c2","organizations":[{"name":"Fabrikam"}],"clientData":[{"key":"quorvane.uid","value":"abc"}]})j",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:abc\r\nFN:Fabrikam\r\nN:;;;;\r\nORG:Fabrikam\r\nTITLE:\r\nEND:"
         "VCARD\r\n"},
        {"no name, no organisation: the first address",
         R"j({"resourceName":"people/c3","emailAddresses":[{"value":"x@example.org"}],"phoneNumbers":[{"value":"+1 2"}]})j",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:people/"
         "c3@google\r\nFN:x@example.org\r\nN:;;;;\r\nORG:\r\nTITLE:\r\n"
         "EMAIL;TYPE=:x@example.org\r\nTEL;TYPE=:+1 2\r\nEND:VCARD\r\n"},
        {"an empty UID entry gives way to the resource name",
         R"j({"resourceName":"people/c8","names":[{"displayName":"Kim"}],"clientData":[{"key":"quorvane.uid","value":""}]})j",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:people/"
         "c8@google\r\nFN:Kim\r\nN:;;;;\r\nORG:\r\nTITLE:\r\nEND:VCARD\r\n"},
        {"a type ending in a backslash, which would escape the value's colon",
         R"j({"resourceName":"people/c9","names":[{"displayName":"Kim"}],
             "emailAddresses":[{"type":"home\\","value":"kim@example.org"}]})j",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:people/c9@google\r\nFN:Kim\r\nN:;;;;\r\nORG:\r\nTITLE:\r\n"
         "EMAIL;TYPE=home:kim@example.org\r\nEND:VCARD\r\n"},
        {"a telephone number alone", R"j({"resourceName":"people/c4","phoneNumbers":[{"value":"+1 2"}]})j",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:people/c4@google\r\nFN:+1 2\r\nN:;;;;\r\nORG:\r\nTITLE:\r\n"
         "TEL;TYPE=:+1 2\r\nEND:VCARD\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = contact_vcard(parsed(c.person));
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, vcard::parse(c.vcard)->serialise());
    }
    const std::vector<std::pair<std::string, std::string>> refusals{
        {R"j({"names":[{"displayName":"x"}]})j",
         "Invalid data or provider response: Incomplete Google response"},
        {R"j({"resourceName":"people/c5"})j",
         "Invalid data or provider response: Contact formatted name is required"},
        {R"j({"resourceName":"people/c6","names":[{"displayName":"A"}],"clientData":[{"key":"quorvane.uid","value":"a"},
             {"key":"quorvane.vcard","value":"BEGIN:VCARD\r\nVERSION:4.0\r\nUID:b\r\nFN:A\r\nEND:VCARD\r\n"}]})j",
         "Invalid data or provider response: Contact UID cannot change"},
    };
    for (const auto& [person, message] : refusals) {
        auto text = contact_vcard(parsed(person));
        ASSERT_FALSE(text) << person;
        EXPECT_EQ(text.error().message(), message);
    }
}

// A card written to Google and read back is the card that was written, with what Google does not
// represent kept from the stored card; a name changed on Google comes back changed.
TEST(GoogleContactVcard, WrittenCardsReadBackWithGooglesChanges) {
    const std::string written = card(
        "FN:Ann Lee\r\nN:Lee;Ann;;;\r\nBDAY:19800101\r\nEMAIL;TYPE=work:ann@x.example\r\n"
        "NOTE:Hello\r\n");
    // Google answers each name with the display name it derives from the unstructured name.
    const auto stored_as_google_would = [](const std::string& text) -> std::optional<Value> {
        auto body = contact_body(text, std::nullopt);
        EXPECT_TRUE(body) << body.error().message();
        if (!body) return std::nullopt;
        Value person = *body;
        person.as_object()->insert_or_assign("resourceName", Value("people/c7"));
        auto& name = *(*person.as_object()->at("names").as_array())[0].as_object();
        name.insert_or_assign("displayName", name.at("unstructuredName"));
        return person;
    };
    for (const std::string& source : {written, card("FN:+1 555 0100\r\nTEL;TYPE=cell:+1 555 0100\r\n"),
                                      card("FN:Contoso\r\nORG:Contoso\r\nTITLE:Supplier\r\nADR;TYPE=work:;;"
                                           "Dock 4;Rotterdam;;3011;NL\r\n")}) {
        SCOPED_TRACE(source);
        const auto person = stored_as_google_would(source);
        ASSERT_TRUE(person);
        auto read = contact_vcard(*person);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_TRUE(vcard::same_card(source, *read)) << *read;
    }
    Value person = *stored_as_google_would(written);

    auto& name = *(*person.as_object()->at("names").as_array())[0].as_object();
    name.insert_or_assign("displayName", Value("Ann Smith"));
    name.insert_or_assign("familyName", Value("Smith"));
    auto renamed = contact_vcard(person);
    ASSERT_TRUE(renamed) << renamed.error().message();
    const auto parsed = vcard::parse(*renamed);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->display_name, "Ann Smith");
    EXPECT_EQ(parsed->family, "Smith");
    EXPECT_NE(renamed->find("BDAY:19800101"), std::string::npos) << *renamed;
}

}  // namespace
}  // namespace quorvane::google::contacts
