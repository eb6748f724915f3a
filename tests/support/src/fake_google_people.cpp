#include "quorvane/testing/fake_google_people.hpp"

#include "fake_google_replies.hpp"

#include <quorvane/json/codec.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace quorvane::testing {

using json::Value;

std::string GooglePeopleScript::add_person(Value person) {
    ++sequence;
    Value::Object& members = *person.as_object();
    std::string name = google_text(person, "resourceName");
    if (name.empty()) {
        name = "people/c" + std::to_string(7000000000000000000ULL + sequence);
        members.insert_or_assign("resourceName", Value(name));
    }
    const std::string etag = "%EgcBAgMEBQYHGgQBAgUHIgw" + std::to_string(sequence);
    members.insert_or_assign("etag", Value(etag));
    members.insert_or_assign(
        "metadata",
        Value(Value::Object{{"sources", Value(Value::Array{Value(Value::Object{
                                            {"type", Value("CONTACT")},
                                            {"id", Value(name.substr(8))},
                                            {"etag", Value("#" + std::to_string(sequence))}})})},
                            {"objectType", Value("PERSON")}}));
    if (auto found = members.find("names"); found != members.end() && found->second.as_array() != nullptr) {
        for (auto& entry : *found->second.as_array()) {
            if (!entry.is_object()) continue;
            std::string display = google_text(entry, "unstructuredName");
            if (display.empty()) {
                display = google_text(entry, "givenName");
                const std::string family = google_text(entry, "familyName");
                if (!display.empty() && !family.empty()) display += " ";
                display += family;
            }
            if (!display.empty()) entry.as_object()->insert_or_assign("displayName", Value(display));
        }
    }
    for (auto& existing : people)
        if (google_text_equals(existing, "resourceName", name)) {
            existing = std::move(person);
            return name;
        }
    people.push_back(std::move(person));
    return name;
}

const Value* GooglePeopleScript::person(std::string_view resource_name) const {
    for (const auto& p : people)
        if (google_text_equals(p, "resourceName", resource_name)) return &p;
    return nullptr;
}

FakeReply GooglePeopleScript::answer(const ReceivedRequest& request,
                                     const std::vector<std::string>& segments) {
    const GooglePairs query = google_query(request.target);
    const bool reads = request.method == "GET" || request.method == "POST" || request.method == "PATCH";
    if (reads && !google_param(query, "personFields"))
        return gmail_error(400, "badRequest", "INVALID_ARGUMENT", "personFields mask is required.");

    if (segments == std::vector<std::string>{"people", "me", "connections"} && request.method == "GET") {
        std::size_t offset = 0;
        if (const auto token = google_param(query, "pageToken")) {
            if (!token->starts_with("page-") ||
                std::from_chars(token->data() + 5, token->data() + token->size(), offset).ec != std::errc())
                return gmail_error(400, "badRequest", "INVALID_ARGUMENT", "Invalid page token.");
        }
        std::size_t size = page_size;
        if (const auto asked = google_param(query, "pageSize")) {
            std::size_t number = 0;
            if (std::from_chars(asked->data(), asked->data() + asked->size(), number).ec == std::errc() &&
                number > 0)
                size = std::min(size, number);
        }
        Value::Array page;
        for (std::size_t i = offset; i < people.size() && i < offset + size; ++i)
            page.push_back(people[i]);
        Value::Object body{{"totalPeople", Value(people.size())}, {"totalItems", Value(people.size())}};
        if (!page.empty()) body.emplace("connections", Value(std::move(page)));
        if (offset + size < people.size())
            body.emplace("nextPageToken", Value("page-" + std::to_string(offset + size)));
        return google_json(200, Value(std::move(body)));
    }
    if (segments == std::vector<std::string>{"people:createContact"} && request.method == "POST") {
        auto body = json::from_text<Value>(request.body);
        if (!body || !body->is_object())
            return gmail_error(400, "badRequest", "INVALID_ARGUMENT", "Invalid JSON payload.");
        body->as_object()->erase("resourceName");
        ++creates;
        const std::string name = add_person(std::move(*body));
        return google_json(200, *person(name));
    }
    if (segments.size() != 2 || segments[0] != "people") return google_not_found();
    std::string id = segments[1];
    std::string action;
    if (const auto colon = id.find(':'); colon != std::string::npos) {
        action = id.substr(colon + 1);
        id.resize(colon);
    }
    const std::string name = "people/" + id;
    const Value* found = person(name);
    if (found == nullptr) return google_not_found();
    if (action.empty() && request.method == "GET") return google_json(200, *found);
    if (action == "deleteContact" && request.method == "DELETE") {
        std::erase_if(people, [&](const Value& p) { return google_text_equals(p, "resourceName", name); });
        return google_json(200, Value(Value::Object{}));
    }
    if (action == "updateContact" && request.method == "PATCH") {
        auto body = json::from_text<Value>(request.body);
        if (!body || !body->is_object())
            return gmail_error(400, "badRequest", "INVALID_ARGUMENT", "Invalid JSON payload.");
        if (google_text(*body, "etag") != google_text(*found, "etag"))
            return gmail_error(400, "failedPrecondition", "FAILED_PRECONDITION",
                               "Request person.etag is different than the current person.etag.");
        const auto fields = google_param(query, "updatePersonFields");
        if (!fields)
            return gmail_error(400, "badRequest", "INVALID_ARGUMENT", "updatePersonFields mask is required.");
        Value changed = *found;
        std::string_view rest = *fields;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string field(rest.substr(0, comma));
            if (const Value* value = body->find(field))
                changed.as_object()->insert_or_assign(field, *value);
            else
                changed.as_object()->erase(field);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        ++updates;
        add_person(std::move(changed));
        return google_json(200, *person(name));
    }
    return google_not_found();
}

}  // namespace quorvane::testing
