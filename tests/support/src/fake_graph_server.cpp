/*
 * Plays a mail and calendar server in the manner of Microsoft Graph for tests, on data held in
 * memory. GraphScript keeps a clock; a recorded change to a message or event takes the next clock
 * number as its version, and delete_message and delete_event log a removal with one too. A delta
 * round is then a search for versions between two clock values, and change keys are built from
 * versions as well. answer checks token, method and Prefer header before it tries the routes in
 * order. FakeGraphServer puts the script behind a TLS server and shares a mutex with it.
 */
#include "quorvane/testing/fake_graph_server.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/testing/fake_oauth_server.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/base64.hpp>
#include <quorvane/text/instant.hpp>
#include <quorvane/url/percent.hpp>

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>

namespace quorvane::testing {

namespace {

using json::Value;

FakeReply graph_json(int status, const Value& value) {
    return FakeReply{
        .status = status,
        .headers = {{"Content-Type", "application/json;odata.metadata=minimal;odata.streaming=true"},
                    {"request-id", "2f6e1d0c-0000-4000-8000-000000000001"}},
        .body = json::to_text(value)};
}

std::vector<std::string> graph_segments(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        if (path.front() == '/') path.remove_prefix(1);
        // The path is split before it is decoded, so an encoded slash inside an id stays within
        // its segment. "/me/mailFolders/a%2Fb" gives me, mailFolders and a/b. A slash at the end
        // adds an empty segment, which makes the count one higher for the routes.
        const auto slash = path.find('/');
        out.push_back(url::percent_decode(path.substr(0, slash)));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    return out;
}

// "mailfolders('A''B')" in any letter case: the id in OData key syntax.
std::optional<std::string> graph_key_id(std::string_view segment) {
    constexpr std::string_view head = "mailfolders('";
    // The length test keeps one quote from serving as both the opening and the closing one:
    // "mailfolders(')" has 14 characters and is refused, as 15 are needed. An empty id between two
    // quotes passes.
    if (segment.size() < head.size() + 2 ||
        !text::equals_ignoring_ascii_case(segment.substr(0, head.size()), head) || !segment.ends_with("')"))
        return std::nullopt;
    std::string_view quoted = segment.substr(head.size(), segment.size() - head.size() - 2);
    std::string id;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        id += quoted[i];
        if (quoted[i] == '\'') {
            // Inside the literal a quote counts only as a pair. A single one means the text is not
            // a well-formed key, so there is no id.
            if (i + 1 >= quoted.size() || quoted[i + 1] != '\'') return std::nullopt;
            ++i;
        }
    }
    return id;
}

// The reverse of graph_key_id: the links of a delta round are written with it, so an id such as
// A'B travels as A''B and is read back whole.
std::string graph_doubled_quotes(std::string_view id) {
    std::string out;
    for (const char c : id) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

std::uint64_t graph_number(const std::map<std::string, std::string>& params, const std::string& name,
                           std::uint64_t fallback) {
    const auto found = params.find(name);
    if (found == params.end()) return fallback;
    std::uint64_t value = 0;
    const auto [end, ec] =
        std::from_chars(found->second.data(), found->second.data() + found->second.size(), value);
    // The whole text must be a number. "10x", "-1" and an empty value give the fallback, just as a
    // missing parameter does.
    if (ec != std::errc{} || end != found->second.data() + found->second.size()) return fallback;
    return value;
}

// Only the members $select names (all without one), "id" always, and the etag Graph adds.
Value graph_selected(const Value::Object& full, const std::map<std::string, std::string>& params) {
    const auto select = params.find("$select");
    Value::Object out;
    for (const auto& [name, value] : full) {
        bool wanted = select == params.end() || name == "id" || name.starts_with("@odata.");
        // The list is walked one comma at a time and compared exactly, with no trimming and no
        // folding of case. "subject,from" is tried as subject, then as from, and the walk stops at
        // the first match.
        if (!wanted) {
            std::string_view rest = select->second;
            while (!rest.empty() && !wanted) {
                const auto comma = rest.find(',');
                wanted = rest.substr(0, comma) == name;
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
        if (wanted) out.emplace(name, value);
    }
    return Value(std::move(out));
}

// The entry a delta round writes for an item that has left the folder or calendar. It carries no
// more than the id, since the item itself may be gone from the script.
Value graph_removed(std::string_view type, const std::string& id) {
    return Value(Value::Object{{"@odata.type", Value(type)},
                               {"id", Value(id)},
                               {"@removed", Value(Value::Object{{"reason", Value("deleted")}})}});
}

// The delta query does not expand extended properties.
Value graph_without_properties(Value object) {
    if (auto* members = object.as_object()) members->erase("singleValueExtendedProperties");
    return object;
}

// A quoted OData literal at the start of `rest` ('it''s' is "it's"), taken off `rest`.
std::optional<std::string> graph_literal(std::string_view& rest) {
    if (!rest.starts_with('\'')) return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] != '\'') {
            out += rest[i];
            continue;
        }
        if (i + 1 < rest.size() && rest[i + 1] == '\'') {
            out += '\'';
            ++i;
            continue;
        }
        // The literal and its closing quote are cut off, so the caller goes on with the text after
        // it: from "'it''s' and x" the result is it's and " and x" remains. Without a closing
        // quote `rest` is left as it was.
        rest.remove_prefix(i + 1);
        return out;
    }
    return std::nullopt;
}

// The property id and value of "singleValueExtendedProperties/Any(ep: ep/id eq '...' and ep/value
// eq '...')", the filter Graph documents for finding items by an extended property.
std::optional<std::pair<std::string, std::string>> graph_property_filter(std::string_view filter) {
    constexpr std::string_view head = "singleValueExtendedProperties/Any(ep: ep/id eq ";
    constexpr std::string_view middle = " and ep/value eq ";
    // The filter is matched as fixed text with two literals in it, so spacing and letter case must
    // be exactly these. Each step takes its part off the front for the next one.
    if (!filter.starts_with(head)) return std::nullopt;
    filter.remove_prefix(head.size());
    auto id = graph_literal(filter);
    if (!id || !filter.starts_with(middle)) return std::nullopt;
    filter.remove_prefix(middle.size());
    auto value = graph_literal(filter);
    // After the second literal just the closing parenthesis may remain; further conditions make
    // the filter unknown, and answer then refuses the request.
    if (!value || filter != ")") return std::nullopt;
    return std::pair(std::move(*id), std::move(*value));
}

// The id and the value must match within one property. An id found on one and the value on another
// do not count.
bool graph_has_property(const Value& event, const std::string& id, const std::string& value) {
    if (const auto* properties = event["singleValueExtendedProperties"].as_array()) {
        for (const auto& property : *properties)
            if (property["id"].as_string() != nullptr && *property["id"].as_string() == id &&
                property["value"].as_string() != nullptr && *property["value"].as_string() == value)
                return true;
    }
    return false;
}

// A change in a delta round: the clock it happened at and how to write its entry. A round asks for
// the same changes once per page, so only the entries of the page asked for are written.
struct GraphChange {
    std::uint64_t version = 0;
    // The closures made in answer hold references to elements of the script, so they must run
    // before the script changes. delta_round calls them while it builds its reply.
    std::function<Value()> entry;
};

FakeReply graph_accepted() {
    return FakeReply{.status = 202, .headers = {{"request-id", "2f6e1d0c-0000-4000-8000-000000000001"}}};
}

}  // namespace

// A plausible unread message from Bob to Ann, with one time for both sent and received. The id,
// change key, parent folder and etag are left out because message_object adds them for each reply.
// Messages with a subject share one internetMessageId, so a test that needs distinct ones must set
// them itself.
json::Value::Object GraphScript::message_properties(std::string_view subject, std::string_view received) {
    const auto address = [](std::string_view name, std::string_view email) {
        return Value(Value::Object{
            {"emailAddress", Value(Value::Object{{"name", Value(name)}, {"address", Value(email)}})}});
    };
    return Value::Object{
        {"receivedDateTime", Value(received)},
        {"sentDateTime", Value(received)},
        {"hasAttachments", Value(false)},
        {"internetMessageId", Value("<" + std::string(subject.empty() ? "none" : "m") + "@contoso.example>")},
        {"subject", Value(subject)},
        {"bodyPreview", Value("Hello")},
        {"importance", Value("normal")},
        {"conversationId", Value("AAQkAGconv")},
        {"isRead", Value(false)},
        {"isDraft", Value(false)},
        {"flag", Value(Value::Object{{"flagStatus", Value("notFlagged")}})},
        {"categories", Value(Value::Array{})},
        {"from", address("Bob", "bob@fabrikam.example")},
        {"toRecipients", Value(Value::Array{address("Ann", "ann@contoso.example")})},
        {"ccRecipients", Value(Value::Array{})},
        {"bccRecipients", Value(Value::Array{})},
        {"replyTo", Value(Value::Array{})},
    };
}

FakeReply GraphScript::error_reply(int status, std::string_view code) {
    return graph_json(
        status,
        Value(Value::Object{
            {"error", Value(Value::Object{
                          {"code", Value(code)},
                          {"message", Value("Scripted refusal.")},
                          {"innerError",
                           Value(Value::Object{{"date", Value("2024-03-01T10:00:00")},
                                               {"request-id", Value("2f6e1d0c-0000-4000-8000-000000000001")},
                                               {"client-request-id", Value("2f6e1d0c")}})},
                      })},
        }));
}

FakeReply GraphScript::throttled(int status, std::optional<std::string> retry_after) {
    // A status other than 429 is reported as ServiceUnavailable. Without a value the Retry-After
    // header is left off, so a test can also see how a client waits when it is told nothing.
    FakeReply reply = error_reply(status, status == 429 ? "TooManyRequests" : "ServiceUnavailable");
    if (retry_after) reply.headers.push_back({"Retry-After", std::move(*retry_after)});
    return reply;
}

// An empty parent_id makes a top-level folder. well_known is a second name, such as sentitems,
// under which requests can find the folder. The result refers into folders, so it can be adjusted
// after the call.
GraphScript::Folder& GraphScript::add_folder(std::string id, std::string display_name, std::string parent_id,
                                             std::optional<std::string> well_known) {
    folders.push_back(Folder{.id = std::move(id),
                             .display_name = std::move(display_name),
                             .parent_id = std::move(parent_id),
                             .well_known = std::move(well_known)});
    return folders.back();
}

// The new message takes the next clock number, so it shows up in a delta round that starts from an
// earlier one.
GraphScript::Message& GraphScript::add_message(std::string folder_id, std::string id, std::string mime,
                                               json::Value::Object properties) {
    messages.push_back(Message{.id = std::move(id),
                               .folder_id = std::move(folder_id),
                               .mime = std::move(mime),
                               .properties = std::move(properties),
                               .version = ++clock});
    return messages.back();
}

GraphScript::Message* GraphScript::find_message(std::string_view id) {
    for (auto& m : messages)
        if (m.id == id) return &m;
    return nullptr;
}

void GraphScript::change_message(std::string_view id, const std::function<void(Message&)>& change) {
    if (auto* m = find_message(id)) {
        change(*m);
        // The version is set after the callback, so a value the callback wrote there does not
        // last. The new number also gives the message a new change key. For an unknown id nothing
        // happens and the clock stands still.
        m->version = ++clock;
    }
}

void GraphScript::move_message(std::string_view id, std::string folder_id) {
    if (auto* m = find_message(id)) {
        // The removal is logged before folder_id is overwritten, because it must name the old
        // folder. With the clock at 5, the old folder gets a removal of version 6 and the new
        // folder a message of version 7. A move into the same folder therefore also ends with the
        // message present when the changes are applied in order.
        removals.push_back(Removal{.id = m->id, .folder_id = m->folder_id, .version = ++clock});
        m->folder_id = std::move(folder_id);
        m->version = ++clock;
    }
}

void GraphScript::delete_message(std::string_view id) {
    const auto found = std::ranges::find_if(messages, [&](const Message& m) { return m.id == id; });
    if (found == messages.end()) return;
    // The ids are copied into the log before the erase, since `found` is of no use after it.
    removals.push_back(Removal{.id = found->id, .folder_id = found->folder_id, .version = ++clock});
    messages.erase(found);
}

void GraphScript::put_event(std::string calendar_id, json::Value object) {
    const std::string* id = object["id"].as_string();
    if (id == nullptr) return;
    // The id is copied because it lies inside the object that is moved away on the next statement.
    // An object without a text id is ignored, as it could not be found again.
    const std::string key = *id;
    // An event under the same id is replaced as a whole. The object is stored as given, with its
    // own changeKey if it has one; the version here serves the delta rounds.
    events[key] =
        Event{.calendar_id = std::move(calendar_id), .object = std::move(object), .version = ++clock};
}

void GraphScript::delete_event(std::string_view id) {
    const auto found = events.find(std::string(id));
    if (found == events.end()) return;
    // In the log of events, folder_id holds the calendar's id.
    event_removals.push_back(
        Removal{.id = found->first, .folder_id = found->second.calendar_id, .version = ++clock});
    events.erase(found);
}

void GraphScript::delete_folder(std::string_view id) {
    // The children's ids are collected as copies first, because the recursion erases from folders
    // and would upset a loop over it. Messages go with their folder and no removals are logged, so
    // a delta round on another folder shows nothing of this.
    std::vector<std::string> children;
    for (const auto& f : folders)
        if (f.parent_id == id) children.push_back(f.id);
    for (const auto& child : children)
        delete_folder(child);
    std::erase_if(messages, [&](const Message& m) { return m.folder_id == id; });
    std::erase_if(folders, [&](const Folder& f) { return f.id == id; });
}

// The calendar's events go with it, without entries in event_removals. Requests that name the
// calendar are then answered with ErrorItemNotFound.
void GraphScript::delete_calendar(std::string_view id) {
    std::erase_if(events, [&](const auto& entry) { return entry.second.calendar_id == id; });
    std::erase_if(calendars,
                  [&](const json::Value& c) { return c["id"].as_string() && *c["id"].as_string() == id; });
}

// Version 7 gives CQAAABYAAAB7. The key is worked out for each reply and not stored, so raising a
// message's version is enough to make an old If-Match fail.
std::string GraphScript::change_key(const Message& message) {
    return "CQAAABYAAAB" + std::to_string(message.version);
}

// Unlike a message's key, an event's key is stored inside its object, so code that creates or
// patches an event must write the new key and etag there itself.
std::string GraphScript::event_change_key(std::uint64_t version) {
    return "DwAAABYAAAB" + std::to_string(version);
}

FakeReply GraphScript::answer(const ReceivedRequest& request) {
    const auto authorization = request.header("Authorization");
    // The token is what follows the seven characters of "Bearer ", and it must be in tokens. This
    // comes before the other checks, so a request with a bad token gets 401 whatever else is wrong
    // with it.
    if (!authorization || !authorization->starts_with("Bearer ") ||
        !tokens.contains(authorization->substr(7))) {
        FakeReply refusal = error_reply(401, "InvalidAuthenticationToken");
        refusal.headers.push_back({"WWW-Authenticate", R"(Bearer realm="", error="invalid_token")"});
        return refusal;
    }
    const bool read = request.method == "GET";
    if (!read && request.method != "PATCH" && request.method != "POST" && request.method != "DELETE")
        return error_reply(405, "Request_BadRequest");
    // Reads and writes are held to different Prefer values, compared as whole text. The error code
    // is one of the script's own, so a test that fails here shows which header was at fault.
    if (request.header("Prefer") != std::optional<std::string>(read ? prefer : write_prefer))
        return error_reply(400, "ScriptedPreferMissing");

    const std::string_view target = request.target;
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    // The parameters are held in a map, so they come out sorted by name when page or delta_round
    // writes them into a link.
    const auto params = oauth_form_fields(question == std::string_view::npos ? std::string_view()
                                                                             : target.substr(question + 1));
    if (!path.starts_with(base_path)) return error_reply(404, "UnknownResource");
    const auto segments = graph_segments(path.substr(std::string_view(base_path).size()));
    if (segments.empty() || segments[0] != "me") return error_reply(404, "UnknownResource");
    // The path is used as it came, still encoded, so the next link leads back to the same route.
    const std::string self_link = origin + std::string(path);

    // One page of `items` by $top and $skip, with the next link on the same path.
    const auto page = [&](std::vector<Value> items, std::uint64_t default_top) {
        const std::uint64_t skip = graph_number(params, "$skip", 0);
        // The client's $top is capped by page_size, which lets a test force small pages. With 25
        // items and pages of 10, $skip=10 gives items 10 to 19 and a link with $skip=20; the page
        // after that holds 20 to 24 and has no link.
        const std::uint64_t top =
            std::min<std::uint64_t>(graph_number(params, "$top", default_top), page_size);
        Value::Array value;
        for (std::uint64_t i = skip; i < items.size() && i < skip + top; ++i)
            value.push_back(std::move(items[i]));
        Value::Object body{{"@odata.context", Value(origin + base_path + "/$metadata#Collection")},
                           {"value", Value(std::move(value))}};
        if (skip + top < items.size()) {
            // The other parameters, such as $select and $filter, are carried over, so later pages
            // are cut and filtered like the first. The old $skip must go, or the link would hold
            // two.
            std::vector<std::pair<std::string, std::string>> pairs(params.begin(), params.end());
            std::erase_if(pairs, [](const auto& p) { return p.first == "$skip"; });
            pairs.emplace_back("$skip", std::to_string(skip + top));
            body["@odata.nextLink"] = Value(self_link + "?" + url::form_urlencode(pairs));
        }
        return graph_json(200, Value(std::move(body)));
    };

    const auto folder_object = [&](const Folder& f) {
        std::uint64_t children = 0;
        std::uint64_t total = 0;
        std::uint64_t unread = 0;
        for (const auto& other : folders)
            children += other.parent_id == f.id ? 1 : 0;
        // The counts are worked out from the messages at each request, so they follow moves and
        // deletions by themselves. A message without isRead, or with something other than true
        // there, counts as unread.
        for (const auto& m : messages) {
            if (m.folder_id != f.id) continue;
            ++total;
            const auto read = m.properties.find("isRead");
            unread += (read == m.properties.end() || read->second.as_bool() != true) ? 1 : 0;
        }
        // A count set on the folder replaces the one worked out above, so a test can report
        // numbers that do not agree with the messages. A top-level folder, whose parent is empty
        // in the script, is given a fixed parent id here.
        Value::Object full{{"id", Value(f.id)},
                           {"displayName", Value(f.display_name)},
                           {"parentFolderId", Value(f.parent_id.empty() ? "AAMkRoot" : f.parent_id)},
                           {"childFolderCount", f.child_folder_count.value_or(Value(children))},
                           {"unreadItemCount", f.unread_item_count.value_or(Value(unread))},
                           {"totalItemCount", f.total_item_count.value_or(Value(total))},
                           {"isHidden", Value(false)}};
        return graph_selected(full, params);
    };
    const auto message_object = [&](const Message& m) {
        // The server's own members are written over a copy of the properties, so an id or
        // changeKey that a PATCH left among them does not reach the client.
        Value::Object full = m.properties;
        full["id"] = Value(m.id);
        full["changeKey"] = Value(change_key(m));
        full["parentFolderId"] = Value(m.folder_id);
        full["@odata.etag"] = Value("W/\"" + change_key(m) + "\"");
        return graph_selected(full, params);
    };
    // Ids and well-known names are compared exactly, letter case included, and the first folder
    // that matches is taken. Routes that look a folder up here therefore accept either form.
    const auto find_folder = [&](const std::string& id_or_name) -> const Folder* {
        for (const auto& f : folders)
            if (f.id == id_or_name || (f.well_known && *f.well_known == id_or_name)) return &f;
        return nullptr;
    };

    // A delta round: changes after `since` up to the clock `start` the round began at, paged from
    // `offset`, ending with a delta link of `start`. The window of a calendar view round travels in
    // its skip token as Graph encodes its parameters in its tokens.
    const auto delta_round = [&](const std::string& link, const auto& changes_between) {
        std::uint64_t since = 0;
        // Without a token this is a first round: since is 0, which takes in everything up to the
        // present clock. The upper end is fixed now and handed on in the skip token, so later
        // changes wait for the next round.
        std::uint64_t start = clock;
        std::uint64_t offset = 0;
        std::uint64_t top = graph_number(params, "$top", 10);
        if (params.contains("$deltatoken")) {
            // Zero marks a first round, so it cannot stand in a delta token. A token that is not a
            // number is read as zero and refused in the same way.
            since = graph_number(params, "$deltatoken", 0);
            if (since == 0) return error_reply(400, "ErrorInvalidSyncStateData");
        } else if (const auto skip = params.find("$skiptoken"); skip != params.end()) {
            std::uint64_t parts[4] = {};
            std::string_view rest = skip->second;
            for (auto& part : parts) {
                const auto dot = rest.find('.');
                const auto piece = rest.substr(0, dot);
                std::from_chars(piece.data(), piece.data() + piece.size(), part);
                rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
            }
            since = parts[0];
            start = parts[1];
            offset = parts[2];
            top = parts[3];
        }
        // Lets a test expire old tokens. With delta_expired_before at 20, a token of 19 gets 410
        // and one of 20 is accepted; first rounds are exempt because they start from 0. The check
        // also reaches the later pages of a round.
        if (since != 0 && since < delta_expired_before) return error_reply(410, "SyncStateNotFound");
        std::vector<GraphChange> changes = changes_between(since, start);
        // The changes are gathered from two containers, so sorting by version puts removals and
        // additions in the order they happened. The offset in the skip token counts along this
        // order.
        std::ranges::stable_sort(changes, {}, &GraphChange::version);
        const std::uint64_t count = std::min<std::uint64_t>(top == 0 ? 10 : top, page_size);
        Value::Array value;
        for (std::uint64_t i = offset; i < changes.size() && i < offset + count; ++i)
            value.push_back(changes[i].entry());
        // Parameters other than the tokens go along, as Graph keeps them inside its tokens.
        std::string kept;
        // This carries startDateTime and endDateTime through a calendar round, whose route looks
        // for both on each request. Names that begin with $ are left out.
        for (const auto& [name, v] : params)
            if (!name.starts_with("$")) kept += "&" + url::form_urlencode({{name, v}});
        Value::Object body{{"@odata.context", Value(origin + base_path + "/$metadata#Collection")},
                           {"value", Value(std::move(value))}};
        if (offset + count < changes.size()) {
            body["@odata.nextLink"] =
                Value(link + "?$skiptoken=" + std::to_string(since) + "." + std::to_string(start) + "." +
                      std::to_string(offset + count) + "." + std::to_string(count) + kept);
        } else {
            // The token is the clock at the start of the round, not at its end, so a change made
            // while the client was paging has a higher version and is found next time.
            body["@odata.deltaLink"] = Value(link + "?$deltatoken=" + std::to_string(start) + kept);
        }
        return graph_json(200, Value(std::move(body)));
    };
    const auto window_of = [&](const char* from,
                               const char* to) -> std::optional<std::pair<text::Instant, text::Instant>> {
        const auto a = params.find(from);
        const auto b = params.find(to);
        // Both ends must be there and readable. Otherwise there is no window, which the routes
        // answer with ErrorInvalidParameter.
        if (a == params.end() || b == params.end()) return std::nullopt;
        auto start = text::parse_rfc3339(a->second);
        auto end = text::parse_rfc3339(b->second);
        if (!start || !end) return std::nullopt;
        return std::pair(*start, *end);
    };
    // Graph's calendar view holds the events that overlap the window.
    const auto in_window = [](const Event& e, const std::pair<text::Instant, text::Instant>& window) {
        const std::string* start = e.object["start"]["dateTime"].as_string();
        const std::string* end = e.object["end"]["dateTime"].as_string();
        // An event whose times are missing, or cannot be read below, counts as inside whatever the
        // window is.
        if (start == nullptr || end == nullptr) return true;
        // Graph writes these times without an offset, so a Z is added to read them as UTC; the
        // event's timeZone member is not looked at. Touching is not overlapping: for a window from
        // 10:00 to 12:00, an event from 09:00 to 10:00 is out and one from 09:30 to 10:30 is in.
        auto s = text::parse_rfc3339(*start + "Z");
        auto t = text::parse_rfc3339(*end + "Z");
        return !s || !t || (*s<window.second&& * t> window.first);
    };

    // An event with only the extended properties the request's expansion names.
    const auto expanded = [&](Value event) {
        // Only the properties the expansion names come along, and none without one.
        const auto expand = params.find("$expand");
        Value::Array kept;
        if (const auto* properties = event["singleValueExtendedProperties"].as_array();
            properties && expand != params.end()) {
            for (const auto& property : *properties) {
                const std::string* id = property["id"].as_string();
                // The expansion is compared as whole text with the one form built here, so it can
                // name a single property id and no other options.
                if (id != nullptr &&
                    expand->second == "singleValueExtendedProperties($filter=id eq '" + *id + "')")
                    kept.push_back(property);
            }
        }
        // The old list is erased first and comes back just when something was kept, so the member
        // is absent and not empty. kept holds copies, as the erase destroys the list that
        // `properties` points to.
        if (auto* object = event.as_object()) {
            object->erase("singleValueExtendedProperties");
            if (!kept.empty()) (*object)["singleValueExtendedProperties"] = Value(std::move(kept));
        }
        return event;
    };

    // me
    if (segments.size() == 1) {
        return graph_json(200, Value(Value::Object{
                                   {"@odata.context", Value(origin + base_path + "/$metadata#users/$entity")},
                                   {"id", Value(user_id)},
                                   {"mail", mail ? Value(*mail) : Value()},
                                   {"userPrincipalName", Value(user_principal_name)},
                               }));
    }

    // me/mailFolders('id')/messages/delta, as the links of a round name the folder.
    std::optional<std::string> delta_folder;
    // Two spellings lead to the same round: the key form, with the id inside the second segment,
    // and the plain form me/mailFolders/id/messages/delta, which has one segment more. A malformed
    // key leaves delta_folder empty and the request falls through to the routes below.
    if (segments.size() == 4 && segments[2] == "messages" && segments[3] == "delta")
        delta_folder = graph_key_id(segments[1]);
    if (segments.size() == 5 && segments[1] == "mailFolders" && segments[3] == "messages" &&
        segments[4] == "delta")
        delta_folder = segments[2];
    if (delta_folder) {
        const Folder* folder = find_folder(*delta_folder);
        if (folder == nullptr) return error_reply(404, "ErrorItemNotFound");
        // The link is built from the folder's real id, so a round begun with a well-known name
        // goes on by id.
        const std::string link =
            origin + base_path + "/me/mailfolders('" + graph_doubled_quotes(folder->id) + "')/messages/delta";
        return delta_round(link, [&](std::uint64_t since, std::uint64_t start) {
            std::vector<GraphChange> changes;
            for (const auto& m : messages)
                if (m.folder_id == folder->id && m.version > since && m.version <= start)
                    changes.push_back({m.version, [&message_object, &m] { return message_object(m); }});
            // A first round tells of what exists now, so removals would mean nothing to the
            // client. In later rounds a message moved out and back gives both entries: with a
            // removal at 6 and the return at 9, the client ends up with the message.
            if (since != 0) {
                for (const auto& r : removals)
                    if (r.folder_id == folder->id && r.version > since && r.version <= start)
                        changes.push_back(
                            {r.version, [&r] { return graph_removed("#microsoft.graph.message", r.id); }});
            }
            return changes;
        });
    }

    // me/calendarView/delta: the default calendar's events in the window.
    if (segments.size() == 3 && segments[1] == "calendarView" && segments[2] == "delta") {
        // The first calendar marked as default is taken, whatever others follow.
        std::string calendar_id;
        for (const auto& c : calendars)
            if (calendar_id.empty() && c["isDefaultCalendar"].as_bool() == true &&
                c["id"].as_string() != nullptr)
                calendar_id = *c["id"].as_string();
        // The window of the first request; a link of the round carries it on.
        const auto window = window_of("startDateTime", "endDateTime");
        if (!window) return error_reply(400, "ErrorInvalidParameter");
        const std::string link = origin + base_path + "/me/calendarView/delta";
        return delta_round(link, [&](std::uint64_t since, std::uint64_t start) {
            std::vector<GraphChange> changes;
            for (const auto& entry : events) {
                const Event& e = entry.second;
                const std::string* type = e.object["type"].as_string();
                // A series is told by its occurrences, so the master itself is left out, as in the
                // calendar view further down. An event without a type is treated as a single one.
                if (e.calendar_id == calendar_id && e.version > since && e.version <= start &&
                    in_window(e, *window) && (type == nullptr || *type != "seriesMaster"))
                    changes.push_back({e.version, [&e] { return graph_without_properties(e.object); }});
            }
            if (since != 0) {
                // The log keeps just ids and the calendar, so removals cannot be tested against
                // the window. A client may hear of the removal of an event it was not told about.
                for (const auto& r : event_removals)
                    if (r.folder_id == calendar_id && r.version > since && r.version <= start)
                        changes.push_back(
                            {r.version, [&r] { return graph_removed("#microsoft.graph.event", r.id); }});
            }
            return changes;
        });
    }

    // Reading the second segment needs no check from here on, since a path of just "me" was
    // answered above.
    if (segments[1] == "mailFolders") {
        if (segments.size() == 2) {
            std::vector<Value> items;
            // Just the top level is listed here; a client reaches deeper folders through
            // childFolders, one level at a time.
            for (const auto& f : folders)
                if (f.parent_id.empty()) items.push_back(folder_object(f));
            return page(std::move(items), 10);
        }
        const Folder* folder = find_folder(segments[2]);
        if (folder == nullptr) return error_reply(404, "ErrorItemNotFound");
        if (segments.size() == 3) return graph_json(200, folder_object(*folder));
        if (segments.size() == 4 && segments[3] == "childFolders") {
            std::vector<Value> items;
            for (const auto& f : folders)
                if (f.parent_id == folder->id) items.push_back(folder_object(f));
            return page(std::move(items), 10);
        }
        // The POST must be handled before the listing below, which matches the same path without
        // looking at the method.
        if (segments.size() == 4 && segments[3] == "messages" && request.method == "POST") {
            // A message in MIME is Base64 text; Graph always creates it as a draft.
            if (!request.header("Content-Type") || !request.header("Content-Type")->starts_with("text/plain"))
                return error_reply(400, "ErrorInvalidRequest");
            auto decoded =
                text::base64_decode(request.body, text::Base64Alphabet::standard, text::Base64Padding::with);
            if (!decoded || decoded->empty()) return error_reply(400, "ErrorMimeContentInvalidBase64String");
            // Nothing is read out of the MIME text: the draft gets the standard properties with an
            // empty subject, and the text is kept for $value. The isDraft flag is what the send
            // route asks for later.
            Value::Object properties = message_properties("");
            properties["isDraft"] = Value(true);
            properties["isRead"] = Value(true);
            // Drafts and created events share next_id, and the different prefixes keep the two
            // kinds apart.
            const std::string id = "AAMkAGDraft-" + std::to_string(next_id++);
            add_message(folder->id, id, std::move(*decoded), std::move(properties));
            return graph_json(201, message_object(*find_message(id)));
        }
        if (segments.size() == 4 && segments[3] == "messages") {
            std::vector<Value> items;
            for (const auto& m : messages)
                if (m.folder_id == folder->id) items.push_back(message_object(m));
            return page(std::move(items), 10);
        }
        return error_reply(400, "BadRequest");
    }

    if (segments[1] == "calendars" && segments.size() == 2) {
        // page moves the items it returns, so it is given a copy; with the script's own list the
        // calendars would be emptied by the first request.
        std::vector<Value> items(calendars.begin(), calendars.end());
        return page(std::move(items), 10);
    }
    // A calendar that is not there, as for its events below.
    const auto known_calendar = [&](const std::string& id) {
        return std::ranges::any_of(calendars, [&](const Value& c) {
            return c["id"].as_string() != nullptr && *c["id"].as_string() == id;
        });
    };
    if (segments[1] == "calendars" && segments.size() == 4 && segments[3] == "calendarView") {
        // The calendar is checked before the window, so an unknown calendar gives 404 even when
        // the dates are missing as well.
        if (!known_calendar(segments[2])) return error_reply(404, "ErrorItemNotFound");
        const auto window = window_of("startDateTime", "endDateTime");
        if (!window) return error_reply(400, "ErrorInvalidParameter");
        std::vector<Value> items;
        for (const auto& [id, e] : events) {
            const std::string* type = e.object["type"].as_string();
            if (e.calendar_id == segments[2] && in_window(e, *window) &&
                (type == nullptr || *type != "seriesMaster"))
                items.push_back(expanded(e.object));
        }
        return page(std::move(items), 10);
    }
    if (segments[1] == "calendars" && segments.size() == 4 && segments[3] == "events") {
        if (!known_calendar(segments[2])) return error_reply(404, "ErrorItemNotFound");
        if (read) {
            // Single events and series masters, by the extended property when a filter names one.
            std::optional<std::pair<std::string, std::string>> wanted;
            if (const auto filter = params.find("$filter"); filter != params.end()) {
                // A filter in another form is refused and not ignored, since ignoring it would
                // return events the client did not ask for.
                wanted = graph_property_filter(filter->second);
                if (!wanted) return error_reply(400, "ErrorInvalidUrlQueryFilter");
            }
            std::vector<Value> items;
            for (const auto& [id, e] : events) {
                if (e.calendar_id != segments[2]) continue;
                if (wanted && !graph_has_property(e.object, wanted->first, wanted->second)) continue;
                const std::string* type = e.object["type"].as_string();
                // The opposite choice to the calendar view: masters stay and their occurrences and
                // exceptions are left out, so a series appears once.
                if (type != nullptr && (*type == "occurrence" || *type == "exception")) continue;
                // The expansion comes before the selection, so with a $select the extended
                // properties get through just when it names singleValueExtendedProperties too.
                items.push_back(graph_selected(*expanded(e.object).as_object(), params));
            }
            return page(std::move(items), 10);
        }
        if (request.method != "POST") return error_reply(405, "Request_BadRequest");
        auto body = json::from_text<Value>(request.body);
        if (!body || !body->is_object() || !(*body)["start"].is_object() || !(*body)["end"].is_object())
            return error_reply(400, "ErrorInvalidRequest");
        // A creation repeated with the same transaction id gives the event it made the first time.
        const std::string* transaction = (*body)["transactionId"].as_string();
        if (transaction != nullptr) {
            // The earlier event must still exist. Once it has been deleted, the same transaction
            // id creates a new event and is then tied to that one.
            const auto made = transactions.find(*transaction);
            if (made != transactions.end() && events.contains(made->second))
                return graph_json(201, graph_without_properties(events.at(made->second).object));
        }
        const std::string id = "AAMkAGEvent-" + std::to_string(next_id++);
        // The body is copied and not moved, because `transaction` points into it and is read again
        // further down. The members set after this overwrite what the client sent under the same
        // names.
        Value::Object object = *body->as_object();
        object["id"] = Value(id);
        object["type"] = Value("singleInstance");
        object["isOrganizer"] = Value(true);
        object["isCancelled"] = Value(false);
        object["hasAttachments"] = Value(false);
        object["iCalUId"] = Value("040000008200E00074C5B7101A82E008000000" + id);
        object["organizer"] = Value(Value::Object{
            {"emailAddress", Value(Value::Object{{"name", Value("Ann")},
                                                 {"address", Value(mail.value_or(user_principal_name))}})}});
        // The clock is advanced once and the number is used for the key, the etag and the event's
        // version, so the three agree. At clock 30 the event gets 31 in each place.
        const std::uint64_t version = ++clock;
        object["changeKey"] = Value(event_change_key(version));
        object["@odata.etag"] = Value("W/\"" + event_change_key(version) + "\"");
        if (transaction != nullptr) transactions[*transaction] = id;
        events[id] =
            Event{.calendar_id = segments[2], .object = Value(std::move(object)), .version = version};
        // The extended properties are stored with the event but left out of the reply; a client
        // that wants them must read the event with $expand.
        return graph_json(201, graph_without_properties(events.at(id).object));
    }
    if (segments[1] == "events" && (segments.size() == 3 || segments.size() == 4)) {
        const auto found = events.find(segments[2]);
        if (found == events.end()) return error_reply(404, "ErrorItemNotFound");
        Event& event = found->second;
        if (segments.size() == 4) {
            if (request.method != "POST") return error_reply(405, "Request_BadRequest");
            const std::string& action = segments[3];
            // The path names the action and the event stores the matching state, so accept becomes
            // accepted. Another word gives a null pointer and is refused before the body is looked
            // at.
            const char* response = action == "accept"              ? "accepted"
                                   : action == "decline"           ? "declined"
                                   : action == "tentativelyAccept" ? "tentativelyAccepted"
                                                                   : nullptr;
            if (response == nullptr) return error_reply(400, "BadRequest");
            auto body = json::from_text<Value>(request.body);
            if (!body || !body->is_object()) return error_reply(400, "ErrorInvalidRequest");
            (*event.object.as_object())["responseStatus"] =
                Value(Value::Object{{"response", Value(response)}, {"time", Value("2024-03-01T10:00:00Z")}});
            // The higher version is what brings the response into the next delta round.
            event.version = ++clock;
            return graph_accepted();
        }
        if (read) return graph_json(200, expanded(event.object));
        // The key is compared in its etag form, with W/ and quotes around it. A request without
        // If-Match goes through, while one with the header fails if the event has no changeKey.
        const std::string* key = event.object["changeKey"].as_string();
        if (const auto match = request.header("If-Match");
            match && (key == nullptr || *match != "W/\"" + *key + "\""))
            return error_reply(412, "ErrorIrresolvableConflict");
        if (request.method == "DELETE") {
            // After this call `event`, `found` and `key` point to something that is gone, so the
            // reply must not use them.
            delete_event(segments[2]);
            return FakeReply{.status = 204};
        }
        if (request.method != "PATCH") return error_reply(405, "Request_BadRequest");
        auto body = json::from_text<Value>(request.body);
        if (!body || !body->is_object()) return error_reply(400, "ErrorInvalidRequest");
        // Members are replaced one by one and those not named stay. A null is stored as null,
        // where the tasks fake would remove the member.
        for (const auto& [name, value] : *body->as_object())
            (*event.object.as_object())[name] = value;
        // The new key and etag are written after the merge, so values for them in the client's
        // body do not last.
        event.version = ++clock;
        (*event.object.as_object())["changeKey"] = Value(event_change_key(event.version));
        (*event.object.as_object())["@odata.etag"] = Value("W/\"" + event_change_key(event.version) + "\"");
        return graph_json(200, graph_without_properties(event.object));
    }

    if (segments[1] == "messages" && segments.size() >= 3) {
        Message* message = find_message(segments[2]);
        if (message == nullptr) return error_reply(404, "ErrorItemNotFound");
        // This stands before the routes of a single message, so it covers reading, patching,
        // sending and moving alike. The key follows from the version, so a change made since the
        // client's last read makes the comparison fail.
        if (const auto match = request.header("If-Match");
            match && *match != "W/\"" + change_key(*message) + "\"")
            return error_reply(412, "ErrorIrresolvableConflict");
        // Sending is handled before the body is parsed further down, so it needs no JSON body.
        if (request.method == "POST" && segments.size() == 4 && segments[3] == "send") {
            // Just a draft can be sent. Since sending clears the flag, a second send of the same
            // message is refused and submitted holds it once.
            const auto draft = message->properties.find("isDraft");
            if (draft == message->properties.end() || draft->second.as_bool() != true)
                return error_reply(400, "ErrorInvalidRequest");
            submitted.push_back(message->id);
            const Folder* sent = find_folder("sentitems");
            const std::string id = message->id;
            // Clearing the flag and moving are two changes, each with its own numbers. From clock
            // 40 the flag takes 41, the removal from the old folder 42 and the arrival among the
            // sent items 43. Without a folder known as sentitems the message stays where it is, no
            // longer a draft.
            change_message(id, [](Message& m) { m.properties["isDraft"] = Value(false); });
            if (sent != nullptr) move_message(id, sent->id);
            return graph_accepted();
        }
        if (request.method == "DELETE") return error_reply(405, "Request_BadRequest");
        // DELETE has been refused and GET skips this block, so PATCH and POST remain, and both
        // need a JSON object.
        if (!read) {
            auto body = json::from_text<Value>(request.body);
            if (!body || !body->is_object()) return error_reply(400, "ErrorInvalidRequest");
            if (request.method == "PATCH" && segments.size() == 3) {
                for (const auto& [name, value] : *body->as_object())
                    message->properties[name] = value;
                // The version is raised before the reply is built, so the client gets the new etag
                // and can use it for its next change.
                message->version = ++clock;
                return graph_json(200, message_object(*message));
            }
            if (request.method == "POST" && segments.size() == 4 && segments[3] == "move") {
                const std::string* destination = (*body)["destinationId"].as_string();
                // The destination may be an id or a well-known name, as find_folder takes both. A
                // missing destination and an unknown one are refused alike.
                const Folder* folder = destination != nullptr ? find_folder(*destination) : nullptr;
                if (folder == nullptr) return error_reply(400, "ErrorInvalidIdMalformed");
                // The message keeps its id when it moves, which is why the reply can look it up by
                // the id from the path.
                move_message(message->id, folder->id);
                return graph_json(201, message_object(*find_message(segments[2])));
            }
            return error_reply(400, "BadRequest");
        }
        if (segments.size() == 3) return graph_json(200, message_object(*message));
        // The stored MIME text is returned as it is, without JSON around it.
        if (segments.size() == 4 && segments[3] == "$value")
            return FakeReply{
                .status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = message->mime};
    }
    return error_reply(400, "BadRequest");
}

std::unique_ptr<FakeGraphServer> FakeGraphServer::start(const FakeListen& listen) {
    std::unique_ptr<FakeGraphServer> server(new FakeGraphServer());
    server->http_ = FakeHttpServer::start_tls(listen);
    // The links in replies are built from origin, which is known once the HTTP server is running.
    // It is set before answer_with connects the script, so that no reply is built with an empty
    // one.
    server->script_->origin = server->http_->base_url();
    answer_with(*server->http_, server->mutex_, server->script_);
    return server;
}

std::string FakeGraphServer::origin() const {
    return http_->base_url();
}

// The result ends with a slash, so a client can append a path such as me to it directly.
std::string FakeGraphServer::base_url() const {
    return origin() + GraphScript::base_path + "/";
}

// The lock is held for as long as the callback runs, and it is the mutex handed to answer_with at
// the start. References into the script should stay inside the callback, as they are unprotected
// once it returns.
void FakeGraphServer::script(const std::function<void(GraphScript&)>& change) {
    std::lock_guard lock(*mutex_);
    change(*script_);
}

std::vector<ReceivedRequest> FakeGraphServer::requests() const {
    return http_->requests();
}

}  // namespace quorvane::testing
