// Google People persons and vCard text, both ways.

#include "quorvane/google/contact_convert.hpp"

#include "quorvane/google/readers.hpp"

#include <quorvane/vcard/card.hpp>
#include <quorvane/vcard/content_line.hpp>
#include <quorvane/vcard/text_escape.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace quorvane::google::contacts {

namespace {

using json::Value;

constexpr std::array<std::string_view, 7> gcontact_address_parts{
    "poBox", "extendedAddress", "streetAddress", "city", "region", "postalCode", "country"};

// The first element of an array member when it is an object; null otherwise.
const Value* gcontact_first_object(const Value& person, std::string_view member) {
    const auto elements = array(person, member);
    return !elements.empty() && elements.front().is_object() ? &elements.front() : nullptr;
}

void gcontact_copy(const Value& from, Value& to, std::initializer_list<std::string_view> members) {
    for (const auto member : members)
        if (const Value* found = from.find(member))
            to.as_object()->insert_or_assign(std::string(member), *found);
}

Value gcontact_labelled(const std::vector<vcard::Labelled>& entries) {
    Value::Array out;
    for (const auto& entry : entries)
        out.emplace_back(Value::Object{{"type", Value(entry.label)}, {"value", Value(entry.value)}});
    return Value(std::move(out));
}

// The parts of an ADR line, split where its value has an unescaped ";": the card's address value
// is unescaped whole, so a ";" inside a part (a street "Flat 3; 2nd floor") would read as a
// separator there.
Value gcontact_address(const vcard::ContentLine& line) {
    Value::Object address{{"type", Value(vcard::type_label(line.head))}};
    auto components = vcard::split_structured(line.value);
    components.resize(std::max(components.size(), gcontact_address_parts.size()));
    for (std::size_t i = 0; i < gcontact_address_parts.size(); ++i)
        address.emplace(std::string(gcontact_address_parts[i]), Value(std::move(components[i])));
    return Value(std::move(address));
}

// Copies `displayName` (or, for addresses, `countryCode`) from the first current element that `same`
// pairs with each new one.
template <class Same>
void gcontact_keep(Value& body, const Value& person, std::string_view member, std::string_view kept,
                   Same same) {
    Value::Array& fresh = *body.as_object()->at(std::string(member)).as_array();
    const auto current = array(person, member);
    for (auto& element : fresh) {
        for (const auto& old : current) {
            if (!same(old, element)) continue;
            if (const Value* value = old.find(kept))
                element.as_object()->insert_or_assign(std::string(kept), *value);
            break;
        }
    }
}

// The type as a TYPE parameter value: without the characters that would end the parameter or the
// line, nor a backslash, which would escape the colon after the parameters.
std::string gcontact_type(const Value& element) {
    std::string type = text(element, "type");
    std::erase_if(
        type, [](char c) { return c == '\r' || c == '\n' || c == '"' || c == ';' || c == ':' || c == '\\'; });
    return type;
}

}  // namespace

std::optional<std::string> custom(const Value& person, std::string_view key) {
    for (const auto& entry : array(person, "clientData")) {
        if (text(entry, "key") != key) continue;
        return text(entry, "value");
    }
    return std::nullopt;
}

bool is_foreign_entry(const Value& entry) {
    const Value* key = entry.find("key");
    const std::string* name = key != nullptr ? key->as_string() : nullptr;
    return name == nullptr || (*name != uid_key && *name != vcard_key);
}

std::expected<Value, ProviderError> contact_body(std::string_view vcard,
                                                 const std::optional<Value>& existing) {
    if (vcard.size() > max_vcard_bytes) return std::unexpected(ProviderError::too_large(max_vcard_bytes));
    auto card = vcard::parse(vcard);
    if (!card) return std::unexpected(std::move(card.error()));

    Value::Array client_data;
    if (existing)
        for (const auto& entry : array(*existing, "clientData"))
            if (is_foreign_entry(entry)) client_data.push_back(entry);
    client_data.emplace_back(Value::Object{{"key", Value(uid_key)}, {"value", Value(card->uid)}});
    client_data.emplace_back(Value::Object{{"key", Value(vcard_key)}, {"value", Value(card->serialise())}});

    Value::Array addresses;
    for (const std::string& line : card->lines) {
        const auto split = vcard::split_property(line);
        if (split && vcard::property_name(split->head) == "ADR")
            addresses.push_back(gcontact_address(*split));
    }
    Value body(Value::Object{
        {"names", Value(Value::Array{Value(Value::Object{{"givenName", Value(card->given)},
                                                         {"familyName", Value(card->family)},
                                                         {"unstructuredName", Value(card->display_name)}})})},
        {"emailAddresses", gcontact_labelled(card->emails)},
        {"phoneNumbers", gcontact_labelled(card->phones)},
        {"addresses", Value(std::move(addresses))},
        {"organizations", Value(Value::Array{Value(
                              Value::Object{{"name", Value(card->org)}, {"title", Value(card->title)}})})},
        {"biographies", Value(Value::Array{Value(Value::Object{{"value", Value(card->note)},
                                                               {"contentType", Value("TEXT_PLAIN")}})})},
        {"clientData", Value(std::move(client_data))}});
    if (!existing) return body;

    const Value& person = *existing;
    Value::Object& members = *body.as_object();
    if (const Value* name = gcontact_first_object(person, "names"))
        gcontact_copy(
            *name, (*members.at("names").as_array())[0],
            {"middleName", "honorificPrefix", "honorificSuffix", "phoneticFamilyName", "phoneticGivenName",
             "phoneticMiddleName", "phoneticHonorificPrefix", "phoneticHonorificSuffix"});
    if (const Value* organisation = gcontact_first_object(person, "organizations")) {
        Value::Array& organisations = *members.at("organizations").as_array();
        gcontact_copy(*organisation, organisations[0],
                      {"department", "domain", "location", "jobDescription", "symbol", "type", "current",
                       "startDate", "endDate", "phoneticName"});
        const auto current = array(person, "organizations");
        for (std::size_t i = 1; i < current.size(); ++i) {
            Value later = current[i];
            if (later.is_object()) {
                later.as_object()->erase("metadata");
                later.as_object()->erase("formattedType");
            }
            organisations.push_back(std::move(later));
        }
    }
    if (const auto biographies = array(person, "biographies"); !biographies.empty()) {
        if (text(biographies.front(), "value") == card->note)
            members.insert_or_assign("biographies",
                                     Value(Value::Array(biographies.begin(), biographies.end())));
    }
    if (person.is_object()) {
        const auto same_value = [](const Value& a, const Value& b) {
            return text(a, "value") == text(b, "value");
        };
        gcontact_keep(body, person, "emailAddresses", "displayName", same_value);
        gcontact_keep(body, person, "phoneNumbers", "displayName", same_value);
        gcontact_keep(body, person, "addresses", "countryCode", [](const Value& a, const Value& b) {
            for (const auto part : {"streetAddress", "city", "postalCode", "country"})
                if (text(a, part) != text(b, part)) return false;
            return true;
        });
    }
    const Value* etag = person.find("etag");
    const Value* metadata = person.find("metadata");
    members.insert_or_assign("etag", etag != nullptr ? *etag : Value(nullptr));
    members.insert_or_assign("metadata", metadata != nullptr ? *metadata : Value(nullptr));
    return body;
}

std::expected<std::string, ProviderError> contact_vcard(const Value& person) {
    auto resource = string(person, "resourceName");
    if (!resource) return std::unexpected(std::move(resource.error()));
    // An empty UID entry (written by someone else) would leave the card a made-up UID that changes
    // with its content; the resource name gives a stable one instead.
    std::string uid = custom(person, uid_key).value_or(std::string());
    if (uid.empty()) uid = std::string(*resource) + "@google";
    static const Value nothing;
    const Value* name = gcontact_first_object(person, "names");
    const Value* organisation = gcontact_first_object(person, "organizations");
    const Value& n = name != nullptr ? *name : nothing;
    const Value& org = organisation != nullptr ? *organisation : nothing;

    // A person Google holds without a name is named by what it does hold.
    std::string formatted = text(n, "displayName");
    if (formatted.empty()) formatted = text(org, "name");
    if (formatted.empty() && !array(person, "emailAddresses").empty())
        formatted = text(array(person, "emailAddresses").front(), "value");
    if (formatted.empty() && !array(person, "phoneNumbers").empty())
        formatted = text(array(person, "phoneNumbers").front(), "value");

    std::string out = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
    const auto line = [&out](std::string text) { out.append(text).append("\r\n"); };
    line("UID:" + escape(uid));
    line("FN:" + escape(formatted));
    line("N:" + escape(text(n, "familyName")) + ";" + escape(text(n, "givenName")) + ";;;");
    line("ORG:" + escape(text(org, "name")));
    line("TITLE:" + escape(text(org, "title")));
    for (const auto& email : array(person, "emailAddresses"))
        line("EMAIL;TYPE=" + gcontact_type(email) + ":" + escape(text(email, "value")));
    for (const auto& phone : array(person, "phoneNumbers"))
        line("TEL;TYPE=" + gcontact_type(phone) + ":" + escape(text(phone, "value")));
    for (const auto& address : array(person, "addresses")) {
        std::string value;
        for (const auto part : gcontact_address_parts) {
            if (part != gcontact_address_parts.front()) value += ";";
            value += escape(text(address, part));
        }
        line("ADR;TYPE=" + gcontact_type(address) + ":" + value);
    }
    if (const auto biographies = array(person, "biographies"); !biographies.empty())
        line("NOTE:" + escape(text(biographies.front(), "value")));
    line("END:VCARD");

    auto card = vcard::parse(out);
    if (!card) return std::unexpected(std::move(card.error()));
    if (const auto stored_text = custom(person, vcard_key)) {
        auto stored = vcard::parse(*stored_text);
        if (!stored) return std::unexpected(std::move(stored.error()));
        return stored->merge_edit(*card);
    }
    return card->serialise();
}

}  // namespace quorvane::google::contacts
