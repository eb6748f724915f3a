// Contact field mapping between vCard and Exchange's Contact item.

#include <quorvane/ews/contacts.hpp>
#include <quorvane/ews/items.hpp>
#include <quorvane/ews/soap.hpp>

#include <quorvane/contracts/identity.hpp>
#include <quorvane/vcard/content_line.hpp>
#include <quorvane/vcard/text_escape.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

namespace quorvane::ews::contacts {

namespace {

std::string contact_element(std::string_view name, std::string_view value) {
    const std::string n(name);
    return "<t:" + n + ">" + soap::escape_xml(value) + "</t:" + n + ">";
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::expected<std::string, ProviderError> phone_entries(const std::vector<vcard::Labelled>& phones) {
    static constexpr std::array<std::string_view, 2> mobile = {"MobilePhone", "OtherTelephone"};
    static constexpr std::array<std::string_view, 3> home = {"HomePhone", "HomePhone2", "HomeFax"};
    static constexpr std::array<std::string_view, 5> business = {"BusinessPhone", "BusinessPhone2",
                                                                 "BusinessFax", "OtherTelephone", "Pager"};
    std::set<std::string_view> taken;
    std::string out;
    for (const auto& phone : phones) {
        const std::string type = upper_ascii(phone.label);
        std::span<const std::string_view> candidates = business;
        if (type.find("CELL") != std::string::npos)
            candidates = mobile;
        else if (type.find("HOME") != std::string::npos)
            candidates = home;
        const auto free = std::find_if(candidates.begin(), candidates.end(),
                                       [&taken](std::string_view key) { return !taken.contains(key); });
        if (free == candidates.end())
            return std::unexpected(
                ProviderError::unsupported("Too many phone numbers for this Exchange contact type"));
        taken.insert(*free);
        out += "<t:Entry Key=\"" + std::string(*free) + "\">" + soap::escape_xml(phone.value) + "</t:Entry>";
    }
    return out;
}

// The parts of each ADR line are cut where its value has an unescaped ";": the card's address
// value is unescaped whole, so a ";" written inside a part cannot be told from the separator there.
std::expected<std::string, ProviderError> address_entries(const vcard::VCard& card) {
    std::set<std::string_view> taken;
    std::string out;
    for (const std::string& line : card.lines) {
        const auto split = vcard::split_property(line);
        if (!split || vcard::property_name(split->head) != "ADR") continue;
        const std::string type = upper_ascii(vcard::type_label(split->head));
        const std::string_view key = type.find("HOME") != std::string::npos   ? "Home"
                                     : type.find("WORK") != std::string::npos ? "Business"
                                                                              : "Other";
        if (!taken.insert(key).second)
            return std::unexpected(
                ProviderError::unsupported("Exchange allows one home, work and other address"));
        std::vector<std::string> parts = vcard::split_structured(split->value);
        parts.resize(std::max<std::size_t>(parts.size(), 7));
        std::string street;
        for (std::size_t i = 0; i < 3; ++i) {
            if (parts[i].empty()) continue;
            if (!street.empty()) street += '\n';
            street += parts[i];
        }
        out += "<t:Entry Key=\"" + std::string(key) + "\">" + contact_element("Street", street) +
               contact_element("City", parts[3]) + contact_element("State", parts[4]) +
               contact_element("CountryOrRegion", parts[6]) + contact_element("PostalCode", parts[5]) +
               "</t:Entry>";
    }
    return out;
}

std::string child_text(const xml::Node& item, std::string_view name) {
    const xml::Node* child = item.child(name);
    return child != nullptr ? child->text : std::string();
}

}  // namespace

std::string escape_text(std::string_view text) {
    return vcard::escape_text(text);
}

std::uint8_t field_order(std::string_view uri) {
    static constexpr std::string_view order[] = {"item:Body",
                                                 "contacts:DisplayName",
                                                 "contacts:GivenName",
                                                 "contacts:CompanyName",
                                                 "contacts:EmailAddresses",
                                                 "contacts:PhysicalAddresses",
                                                 "contacts:PhoneNumbers"};
    for (std::uint8_t i = 0; i < std::size(order); ++i)
        if (order[i] == uri) return i;
    return 7;
}

std::expected<FieldList, ProviderError> fields(const vcard::VCard& card) {
    if (card.emails.size() > 3)
        return std::unexpected(
            ProviderError::unsupported("Exchange contacts support at most three email addresses"));
    std::string emails;
    for (std::size_t i = 0; i < card.emails.size(); ++i)
        emails += "<t:Entry Key=\"EmailAddress" + std::to_string(i + 1) + "\">" +
                  soap::escape_xml(card.emails[i].value) + "</t:Entry>";
    auto phones = phone_entries(card.phones);
    if (!phones) return std::unexpected(phones.error());
    auto addresses = address_entries(card);
    if (!addresses) return std::unexpected(addresses.error());
    FieldList list;
    list.emplace_back("item:Body", "<t:Body BodyType=\"Text\">" + soap::escape_xml(card.note) + "</t:Body>");
    list.emplace_back("contacts:DisplayName", contact_element("DisplayName", card.display_name));
    list.emplace_back("contacts:GivenName", contact_element("GivenName", card.given));
    list.emplace_back("contacts:CompanyName", contact_element("CompanyName", card.org));
    list.emplace_back("contacts:EmailAddresses", "<t:EmailAddresses>" + emails + "</t:EmailAddresses>");
    list.emplace_back("contacts:PhoneNumbers", "<t:PhoneNumbers>" + *phones + "</t:PhoneNumbers>");
    list.emplace_back("contacts:PhysicalAddresses",
                      "<t:PhysicalAddresses>" + *addresses + "</t:PhysicalAddresses>");
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return field_order(a.first) < field_order(b.first);
    });
    list.emplace_back("contacts:JobTitle", contact_element("JobTitle", card.title));
    list.emplace_back("contacts:Surname", contact_element("Surname", card.family));
    return list;
}

std::expected<std::string, ProviderError> fields_for_collection(const vcard::VCard& card,
                                                                std::string_view uri) {
    auto list = fields(card);
    if (!list) return std::unexpected(list.error());
    for (auto& [field, fragment] : *list)
        if (field == uri) return std::move(fragment);
    return std::unexpected(xml::invalid("Missing contact field"));
}

std::expected<std::string, ProviderError> create_content(const vcard::VCard& card) {
    auto list = fields(card);
    if (!list) return std::unexpected(list.error());
    std::string content = list->front().second + provider::property("Uid", card.uid) +
                          provider::property("Canonical", card.serialise());
    for (std::size_t i = 1; i < list->size(); ++i)
        content += (*list)[i].second;
    return content;
}

std::expected<std::vector<xml::Node>, ProviderError> parse_entries(std::string_view fragment) {
    auto document = xml::parse(soap::envelope(fragment));
    if (!document) return std::unexpected(document.error());
    std::vector<const xml::Node*> found;
    document->descendants("Entry", found);
    std::vector<xml::Node> entries;
    entries.reserve(found.size());
    for (const xml::Node* entry : found)
        entries.push_back(*entry);
    return entries;
}

std::string item_uid(const xml::Node& item) {
    if (auto stored = provider::extended_property_value(item.children, "Uid")) return *stored;
    const xml::Node* id = item.child("ItemId");
    const std::string* value = id != nullptr ? id->attribute("Id") : nullptr;
    return std::string(generated_uid_prefix) +
           contracts::Fingerprint::sha256(value != nullptr ? std::string_view(*value) : std::string_view())
               .hex();
}

std::expected<std::string, ProviderError> vcard_from_item(const xml::Node& item) {
    auto id = item.required("ItemId");
    if (!id) return std::unexpected(id.error());
    const std::string uid = item_uid(item);
    std::string name = child_text(item, "DisplayName");
    if (name.empty()) name = child_text(item, "Subject");
    if (name.empty()) name = "Unnamed contact";

    std::string text = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
    const auto line = [&text](std::string_view head, std::string_view value) {
        text += std::string(head) + escape_text(value) + "\r\n";
    };
    line("UID:", uid);
    line("FN:", name);
    text += "N:" + escape_text(child_text(item, "Surname")) + ";" +
            escape_text(child_text(item, "GivenName")) + ";;;\r\n";
    line("ORG:", child_text(item, "CompanyName"));
    line("TITLE:", child_text(item, "JobTitle"));
    line("NOTE:", child_text(item, "Body"));
    const auto entries_of = [&item](std::string_view collection) {
        const xml::Node* node = item.child(collection);
        return node != nullptr ? node->children : std::vector<xml::Node>();
    };
    for (const auto& entry : entries_of("EmailAddresses"))
        if (!entry.text.empty()) line("EMAIL:", entry.text);
    for (const auto& entry : entries_of("PhoneNumbers")) {
        const std::string* key = entry.attribute("Key");
        const std::string_view type = key != nullptr && key->starts_with("Home") ? "HOME"
                                      : key != nullptr && *key == "MobilePhone"  ? "CELL"
                                                                                 : "WORK";
        line("TEL;TYPE=" + std::string(type) + ":", entry.text);
    }
    for (const auto& entry : entries_of("PhysicalAddresses")) {
        const std::string* key = entry.attribute("Key");
        const std::string_view type = key != nullptr && *key == "Home"       ? "HOME"
                                      : key != nullptr && *key == "Business" ? "WORK"
                                                                             : "OTHER";
        text += "ADR;TYPE=" + std::string(type) + ":;;" + escape_text(child_text(entry, "Street")) + ";" +
                escape_text(child_text(entry, "City")) + ";" + escape_text(child_text(entry, "State")) + ";" +
                escape_text(child_text(entry, "PostalCode")) + ";" +
                escape_text(child_text(entry, "CountryOrRegion")) + "\r\n";
    }
    text += "END:VCARD\r\n";

    auto exchange = vcard::parse(text);
    if (!exchange) return std::unexpected(exchange.error());
    const auto canonical = provider::extended_property_value(item.children, "Canonical");
    if (!canonical) return exchange->serialise();
    auto stored = vcard::parse(*canonical);
    if (!stored) return std::unexpected(stored.error());
    if (stored->uid != uid) return exchange->serialise();
    return stored->merge_edit(*exchange);
}

}  // namespace quorvane::ews::contacts
