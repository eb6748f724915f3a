#include "quorvane/testing/fake_google_server.hpp"

#include "fake_google_replies.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/base64.hpp>
#include <quorvane/text/instant.hpp>
#include <quorvane/text/utf8.hpp>
#include <quorvane/url/percent.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <expected>
#include <optional>
#include <utility>

namespace quorvane::testing {

using json::Value;

namespace {

// The path below the Gmail base, split at "/" and percent-decoded; nullopt outside the base.
std::optional<std::vector<std::string>> gmail_segments(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    if (!path.starts_with(GmailScript::base_path)) return std::nullopt;
    path.remove_prefix(GmailScript::base_path.size());
    std::vector<std::string> segments;
    while (!path.empty()) {
        const auto slash = path.find('/');
        segments.push_back(url::percent_decode(path.substr(0, slash)));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return segments;
}

// The header fields of a message, unfolded, in their order.
std::vector<std::pair<std::string, std::string>> gmail_headers(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> headers;
    while (!raw.empty()) {
        auto end = raw.find('\n');
        std::string_view line = raw.substr(0, end);
        raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            headers.back().second += " ";
            headers.back().second += text::trim_white_space(line);
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(text::trim_white_space(line.substr(colon + 1))));
    }
    return headers;
}

bool gmail_has_label(const GmailMessage& message, std::string_view label) {
    return std::ranges::find(message.label_ids, label) != message.label_ids.end();
}

Value gmail_labels_value(const std::vector<std::string>& ids) {
    Value::Array array;
    for (const auto& id : ids)
        array.emplace_back(id);
    return Value(std::move(array));
}

bool gmail_user_label(const Value& label) {
    const Value* type = label.find("type");
    return type != nullptr && type->as_string() != nullptr && *type->as_string() == "user";
}

FakeReply gmail_invalid(std::string_view message) {
    return gmail_error(400, "invalidArgument", "INVALID_ARGUMENT", message);
}

// A small subset of Gmail's search syntax: -in:trash, -in:spam, after:<seconds>, rfc822msgid:<id>.
std::optional<std::function<bool(const GmailMessage&)>> gmail_search(std::string_view q) {
    std::vector<std::function<bool(const GmailMessage&)>> terms;
    while (!q.empty()) {
        const auto blank = q.find(' ');
        const std::string term(q.substr(0, blank));
        q = blank == std::string_view::npos ? std::string_view() : q.substr(blank + 1);
        if (term.empty()) continue;
        if (term == "-in:trash") {
            terms.emplace_back([](const GmailMessage& m) { return !gmail_has_label(m, "TRASH"); });
        } else if (term == "-in:spam") {
            terms.emplace_back([](const GmailMessage& m) { return !gmail_has_label(m, "SPAM"); });
        } else if (term.starts_with("after:")) {
            std::int64_t seconds = 0;
            const std::string_view digits = std::string_view(term).substr(6);
            if (std::from_chars(digits.data(), digits.data() + digits.size(), seconds).ec != std::errc())
                return std::nullopt;
            terms.emplace_back(
                [seconds](const GmailMessage& m) { return m.internal_date_ms / 1000 > seconds; });
        } else if (term.starts_with("rfc822msgid:")) {
            std::string wanted = term.substr(12);
            terms.emplace_back([wanted](const GmailMessage& m) {
                for (const auto& [name, value] : gmail_headers(m.raw)) {
                    if (!text::equals_ignoring_ascii_case(name, "Message-ID")) continue;
                    std::string_view id = value;
                    if (id.starts_with('<') && id.ends_with('>')) id = id.substr(1, id.size() - 2);
                    if (id == wanted) return true;
                }
                return false;
            });
        } else {
            return std::nullopt;
        }
    }
    return [terms = std::move(terms)](const GmailMessage& m) {
        return std::ranges::all_of(terms, [&](const auto& term) { return term(m); });
    };
}

// The page a list request asks for: maxResults (100 unless given, 1 to 500) and the offset its
// pageToken carries behind the list's letter; the error text otherwise.
std::expected<std::pair<std::uint64_t, std::size_t>, std::string> gmail_window(const GooglePairs& query,
                                                                               char letter) {
    std::uint64_t max_results = 100;
    if (const auto value = google_param(query, "maxResults")) {
        if (std::from_chars(value->data(), value->data() + value->size(), max_results).ec != std::errc())
            return std::unexpected("Invalid maxResults");
        max_results = std::clamp<std::uint64_t>(max_results, 1, 500);
    }
    std::size_t offset = 0;
    if (const auto token = google_param(query, "pageToken")) {
        if (!token->starts_with(letter) ||
            std::from_chars(token->data() + 1, token->data() + token->size(), offset).ec != std::errc())
            return std::unexpected("Invalid pageToken");
    }
    return std::pair(max_results, offset);
}

bool gmail_label_exists(const GmailScript& script, const std::string& id) {
    return std::ranges::any_of(script.labels, [&](const Value& label) {
        const Value* own = label.find("id");
        return own != nullptr && own->as_string() != nullptr && *own->as_string() == id;
    });
}

FakeReply gmail_list_messages(const GmailScript& script, const GooglePairs& query) {
    const auto window = gmail_window(query, 'p');
    if (!window) return gmail_invalid(window.error());
    const auto [max_results, offset] = *window;
    const bool spam_trash = google_param(query, "includeSpamTrash") == "true";
    std::vector<std::string> wanted;
    for (const auto& [name, value] : query)
        if (name == "labelIds") wanted.push_back(value);
    // Gmail refuses a label id it does not know (one deleted meanwhile) as a bad request.
    for (const auto& label : wanted)
        if (!gmail_label_exists(script, label)) return gmail_invalid("Invalid label: " + label);
    auto search = gmail_search(google_param(query, "q").value_or(""));
    if (!search) return gmail_invalid("Invalid search query");

    std::vector<const GmailMessage*> matching;
    for (const auto& message : script.messages) {
        if (!spam_trash && (gmail_has_label(message, "SPAM") || gmail_has_label(message, "TRASH"))) continue;
        if (!std::ranges::all_of(wanted, [&](const auto& label) { return gmail_has_label(message, label); }))
            continue;
        if (!(*search)(message)) continue;
        matching.push_back(&message);
    }
    Value::Object page{{"resultSizeEstimate", Value(matching.size())}};
    Value::Array listed;
    for (std::size_t i = offset; i < matching.size() && listed.size() < max_results; ++i)
        listed.emplace_back(
            Value::Object{{"id", Value(matching[i]->id)}, {"threadId", Value(matching[i]->thread_id)}});
    const std::size_t next = offset + listed.size();
    if (!listed.empty()) page.emplace("messages", Value(std::move(listed)));
    if (next < matching.size()) page.emplace("nextPageToken", Value("p" + std::to_string(next)));
    return google_json(200, Value(std::move(page)));
}

FakeReply gmail_get_message(const GmailScript& script, const std::string& id, const GooglePairs& query) {
    const auto found = std::ranges::find(script.messages, id, &GmailMessage::id);
    if (found == script.messages.end()) return google_not_found();
    const std::string format = google_param(query, "format").value_or("full");
    Value::Object message{{"id", Value(found->id)},
                          {"threadId", Value(found->thread_id)},
                          {"labelIds", gmail_labels_value(found->label_ids)},
                          {"snippet", Value(found->snippet)},
                          {"sizeEstimate", Value(found->raw.size())},
                          {"historyId", Value(std::to_string(found->history_id))},
                          {"internalDate", Value(std::to_string(found->internal_date_ms))}};
    if (format == "raw") {
        message.emplace("raw", Value(text::base64_encode(found->raw, text::Base64Alphabet::url_safe,
                                                         script.raw_padding ? text::Base64Padding::with
                                                                            : text::Base64Padding::without)));
    } else if (format == "metadata") {
        std::vector<std::string> names;
        for (const auto& [name, value] : query)
            if (name == "metadataHeaders") names.push_back(value);
        Value::Array headers;
        std::string content_type = "text/plain";
        for (const auto& [name, value] : gmail_headers(found->raw)) {
            if (text::equals_ignoring_ascii_case(name, "Content-Type"))
                content_type = value.substr(0, value.find(';'));
            const bool asked = std::ranges::any_of(names, [&](const std::string& wanted) {
                return text::equals_ignoring_ascii_case(wanted, name);
            });
            if (asked) headers.emplace_back(Value::Object{{"name", Value(name)}, {"value", Value(value)}});
        }
        message.emplace("payload", Value(Value::Object{{"partId", Value("")},
                                                       {"mimeType", Value(content_type)},
                                                       {"filename", Value("")},
                                                       {"headers", Value(std::move(headers))}}));
    } else if (format != "minimal") {
        return gmail_invalid("Unsupported format in this scripted server");
    }
    return google_json(200, Value(std::move(message)));
}

Value gmail_label_with_counts(const GmailScript& script, const Value& label) {
    Value counted = label;
    const std::string id = *label.find("id")->as_string();
    std::uint64_t total = 0;
    std::uint64_t unread = 0;
    for (const auto& message : script.messages) {
        if (!gmail_has_label(message, id)) continue;
        ++total;
        if (gmail_has_label(message, "UNREAD")) ++unread;
    }
    auto& members = *counted.as_object();
    members.insert_or_assign("messagesTotal", Value(total));
    members.insert_or_assign("messagesUnread", Value(unread));
    members.insert_or_assign("threadsTotal", Value(total));
    members.insert_or_assign("threadsUnread", Value(unread));
    return counted;
}

FakeReply gmail_labels(GmailScript& script, const std::string& method,
                       const std::vector<std::string>& segments, const std::string& body) {
    if (segments.size() == 1 && method == "GET")
        return google_json(200, Value(Value::Object{{"labels", Value(Value::Array(script.labels))}}));
    if (segments.size() == 1 && method == "POST") {
        auto request = json::from_text<Value>(body);
        const Value* name = request ? request->find("name") : nullptr;
        if (name == nullptr || name->as_string() == nullptr || name->as_string()->empty())
            return gmail_invalid("Invalid label name");
        for (const auto& label : script.labels) {
            const Value* existing = label.find("name");
            if (existing != nullptr && existing->as_string() != nullptr &&
                text::equals_ignoring_ascii_case(*existing->as_string(), *name->as_string()))
                return gmail_error(409, "alreadyExists", "ALREADY_EXISTS", "Label name exists or conflicts");
        }
        const std::string id = script.add_user_label(*name->as_string());
        Value& created = script.labels.back();
        for (const auto* member : {"labelListVisibility", "messageListVisibility"})
            if (const Value* given = request->find(member))
                created.as_object()->insert_or_assign(member, *given);
        (void)id;
        return google_json(200, created);
    }
    if (segments.size() != 2) return google_not_found();
    const auto found = std::ranges::find_if(script.labels, [&](const Value& label) {
        const Value* id = label.find("id");
        return id != nullptr && id->as_string() != nullptr && *id->as_string() == segments[1];
    });
    if (found == script.labels.end()) return google_not_found();
    if (method == "GET") return google_json(200, gmail_label_with_counts(script, *found));
    if (!gmail_user_label(*found)) return gmail_invalid("Invalid label: " + segments[1]);
    if (method == "PATCH") {
        auto request = json::from_text<Value>(body);
        const Value* name = request ? request->find("name") : nullptr;
        if (name != nullptr && name->as_string() != nullptr)
            found->as_object()->insert_or_assign("name", *name);
        return google_json(200, *found);
    }
    if (method == "DELETE") {
        script.remove_label(segments[1]);
        return FakeReply{.status = 204};
    }
    return google_not_found();
}

FakeReply gmail_empty() {
    return FakeReply{.status = 204};
}

// The request body as a JSON object; none for anything else.
std::optional<Value> gmail_body(const std::string& body) {
    auto value = json::from_text<Value>(body);
    if (!value || value->as_object() == nullptr) return std::nullopt;
    return std::move(*value);
}

// The texts of an array member; none when a member is missing, not an array, or holds a non-text.
std::optional<std::vector<std::string>> gmail_texts(const Value& body, std::string_view member) {
    std::vector<std::string> texts;
    const Value* found = body.find(member);
    if (found == nullptr) return texts;
    const auto* array = found->as_array();
    if (array == nullptr) return std::nullopt;
    for (const auto& item : *array) {
        if (item.as_string() == nullptr) return std::nullopt;
        texts.push_back(*item.as_string());
    }
    return texts;
}

// The bytes of a "raw" member: Base64url with or without padding.
std::optional<std::string> gmail_raw(const Value& message) {
    const Value* raw = message.find("raw");
    if (raw == nullptr || raw->as_string() == nullptr) return std::nullopt;
    std::string_view encoded = *raw->as_string();
    while (encoded.ends_with('='))
        encoded.remove_suffix(1);
    return text::base64_decode(encoded, text::Base64Alphabet::url_safe, text::Base64Padding::without);
}

Value gmail_message_ref(const GmailMessage& message) {
    return Value(Value::Object{{"id", Value(message.id)},
                               {"threadId", Value(message.thread_id)},
                               {"labelIds", gmail_labels_value(message.label_ids)}});
}

const GmailMessage* gmail_find(const GmailScript& script, const std::string& id) {
    const auto found = std::ranges::find(script.messages, id, &GmailMessage::id);
    return found == script.messages.end() ? nullptr : &*found;
}

// The message time from the Date header ("dateHeader") or the time of arrival.
std::int64_t gmail_internal_date(const std::string& raw, bool date_header) {
    if (date_header) {
        for (const auto& [name, value] : gmail_headers(raw)) {
            if (!text::equals_ignoring_ascii_case(name, "Date")) continue;
            if (auto parsed = text::parse_rfc2822(value)) return parsed->unix_seconds() * 1000;
        }
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

FakeReply gmail_insert(GmailScript& script, const GooglePairs& query, const std::string& body) {
    const auto request = gmail_body(body);
    if (!request) return gmail_invalid("Invalid JSON payload received.");
    auto raw = gmail_raw(*request);
    if (!raw)
        return gmail_invalid(
            "'raw' RFC822 payload message string or uploading message via /upload/* URL required");
    auto labels = gmail_texts(*request, "labelIds");
    if (!labels) return gmail_invalid("Invalid value at 'message.label_ids'");
    for (const auto& label : *labels)
        if (!gmail_label_exists(script, label)) return gmail_invalid("Invalid label: " + label);
    const bool date_header = google_param(query, "internalDateSource") == "dateHeader";
    const std::int64_t date = gmail_internal_date(*raw, date_header);
    const std::string id = script.add_message(std::move(*raw), std::move(*labels), date);
    return google_json(200, gmail_message_ref(*gmail_find(script, id)));
}

FakeReply gmail_batch_modify(GmailScript& script, const std::string& body) {
    const auto request = gmail_body(body);
    if (!request) return gmail_invalid("Invalid JSON payload received.");
    const auto ids = gmail_texts(*request, "ids");
    const auto add = gmail_texts(*request, "addLabelIds");
    const auto remove = gmail_texts(*request, "removeLabelIds");
    if (!ids || !add || !remove) return gmail_invalid("Invalid JSON payload received.");
    if (ids->empty()) return gmail_invalid("No message ids specified.");
    if (ids->size() > 1000) return gmail_invalid("Too many ids specified. Limit is 1000.");
    for (const auto* labels : {&*add, &*remove})
        for (const auto& label : *labels)
            if (!gmail_label_exists(script, label)) return gmail_invalid("Invalid label: " + label);
    for (const auto& id : *ids)
        script.relabel(id, *add, *remove);
    return gmail_empty();
}

Value gmail_draft_value(const GmailScript& script, const GmailDraft& draft) {
    const GmailMessage* message = gmail_find(script, draft.message_id);
    return Value(Value::Object{{"id", Value(draft.id)},
                               {"message", message != nullptr ? gmail_message_ref(*message) : Value()}});
}

FakeReply gmail_list_drafts(const GmailScript& script, const GooglePairs& query) {
    const auto window = gmail_window(query, 'd');
    if (!window) return gmail_invalid(window.error());
    const auto [max_results, offset] = *window;
    Value::Object page{{"resultSizeEstimate", Value(script.drafts.size())}};
    Value::Array listed;
    for (std::size_t i = offset; i < script.drafts.size() && listed.size() < max_results; ++i) {
        // A listed draft's message carries only its id and thread id.
        const GmailDraft& draft = script.drafts[i];
        const GmailMessage* message = gmail_find(script, draft.message_id);
        const std::string thread = message != nullptr ? message->thread_id : draft.message_id;
        listed.emplace_back(Value::Object{
            {"id", Value(draft.id)},
            {"message", Value(Value::Object{{"id", Value(draft.message_id)}, {"threadId", Value(thread)}})}});
    }
    const std::size_t next = offset + listed.size();
    if (!listed.empty()) page.emplace("drafts", Value(std::move(listed)));
    if (next < script.drafts.size()) page.emplace("nextPageToken", Value("d" + std::to_string(next)));
    return google_json(200, Value(std::move(page)));
}

// The raw bytes of a draft resource's message.
std::optional<std::string> gmail_draft_raw(const Value& draft) {
    const Value* message = draft.find("message");
    if (message == nullptr || message->as_object() == nullptr) return std::nullopt;
    return gmail_raw(*message);
}

std::int64_t gmail_now_ms() {
    return gmail_internal_date({}, false);
}

FakeReply gmail_drafts(GmailScript& script, const std::string& method,
                       const std::vector<std::string>& segments, const GooglePairs& query,
                       const std::string& body) {
    if (segments.size() == 1 && method == "GET") return gmail_list_drafts(script, query);
    if (segments.size() == 1 && method == "POST") {
        const auto request = gmail_body(body);
        auto raw = request ? gmail_draft_raw(*request) : std::nullopt;
        if (!raw) return gmail_invalid("Message is required");
        const std::string message_id = script.add_message(std::move(*raw), {"DRAFT"}, gmail_now_ms());
        script.drafts.insert(
            script.drafts.begin(),
            GmailDraft{.id = "r" + std::to_string(++script.drafts_created), .message_id = message_id});
        return google_json(200, gmail_draft_value(script, script.drafts.front()));
    }
    if (segments.size() == 2 && segments[1] == "send" && method == "POST") {
        const auto request = gmail_body(body);
        const Value* id = request ? request->find("id") : nullptr;
        if (id == nullptr || id->as_string() == nullptr) return gmail_invalid("Draft id is required");
        const auto draft = std::ranges::find(script.drafts, *id->as_string(), &GmailDraft::id);
        if (draft == script.drafts.end()) return google_not_found();
        const std::string message_id = draft->message_id;
        // The draft's message leaves Drafts and becomes the sent message; a message given with the
        // request replaces its content first.
        if (auto raw = gmail_draft_raw(*request)) {
            const auto found = std::ranges::find(script.messages, message_id, &GmailMessage::id);
            if (found != script.messages.end()) found->raw = std::move(*raw);
        }
        script.drafts.erase(draft);
        const GmailMessage* message = gmail_find(script, message_id);
        if (message == nullptr) return google_not_found();
        script.sent.push_back(message->raw);
        script.relabel(message_id, {"SENT"}, {"DRAFT"});
        return google_json(200, gmail_message_ref(*gmail_find(script, message_id)));
    }
    if (segments.size() != 2) return google_not_found();
    const auto draft = std::ranges::find(script.drafts, segments[1], &GmailDraft::id);
    if (draft == script.drafts.end()) return google_not_found();
    if (method == "GET") return google_json(200, gmail_draft_value(script, *draft));
    if (method == "PUT") {
        const auto request = gmail_body(body);
        auto raw = request ? gmail_draft_raw(*request) : std::nullopt;
        if (!raw) return gmail_invalid("Message is required");
        // Gmail replaces the draft's message with a new one under the same draft id.
        const std::string old_message = draft->message_id;
        const std::string draft_id = draft->id;
        const std::string message_id = script.add_message(std::move(*raw), {"DRAFT"}, gmail_now_ms());
        script.remove_message(old_message);
        script.drafts.insert(script.drafts.begin(), GmailDraft{.id = draft_id, .message_id = message_id});
        return google_json(200, gmail_draft_value(script, script.drafts.front()));
    }
    if (method == "DELETE") {
        script.remove_message(draft->message_id);
        return gmail_empty();
    }
    return google_not_found();
}

FakeReply gmail_send(GmailScript& script, const std::string& body) {
    const auto request = gmail_body(body);
    auto raw = request ? gmail_raw(*request) : std::nullopt;
    if (!raw)
        return gmail_invalid(
            "'raw' RFC822 payload message string or uploading message via /upload/* URL required");
    script.sent.push_back(*raw);
    const std::string id = script.add_message(std::move(*raw), {"SENT"}, gmail_now_ms());
    return google_json(200, gmail_message_ref(*gmail_find(script, id)));
}

}  // namespace

FakeReply gmail_error(int status, std::string_view reason, std::string_view status_text,
                      std::string_view message) {
    Value::Object entry{{"message", Value(message)}, {"domain", Value("global")}, {"reason", Value(reason)}};
    Value::Object error{{"code", Value(status)},
                        {"message", Value(message)},
                        {"errors", Value(Value::Array{Value(std::move(entry))})},
                        {"status", Value(status_text)}};
    return google_json(status, Value(Value::Object{{"error", Value(std::move(error))}}));
}

FakeReply gmail_throttled(int status, std::string retry_after) {
    FakeReply reply = status == 429
                          ? gmail_error(429, "rateLimitExceeded", "RESOURCE_EXHAUSTED", "Too many requests")
                          : gmail_error(status, "backendError", "UNAVAILABLE", "Backend Error");
    if (!retry_after.empty()) reply.headers.push_back({"Retry-After", std::move(retry_after)});
    return reply;
}

std::vector<Value> GmailScript::system_labels() {
    std::vector<Value> labels;
    const auto system = [&](std::string_view id, bool categorised = false) {
        Value::Object label{{"id", Value(id)}, {"name", Value(id)}, {"type", Value("system")}};
        if (!categorised) {
            label.emplace("labelListVisibility", Value("labelShow"));
            label.emplace("messageListVisibility", Value("show"));
        }
        labels.emplace_back(std::move(label));
    };
    for (const auto id :
         {"CHAT", "SENT", "INBOX", "IMPORTANT", "TRASH", "DRAFT", "SPAM", "STARRED", "UNREAD"})
        system(id);
    for (const auto id : {"CATEGORY_FORUMS", "CATEGORY_UPDATES", "CATEGORY_PERSONAL", "CATEGORY_PROMOTIONS",
                          "CATEGORY_SOCIAL"})
        system(id, true);
    return labels;
}

std::string GmailScript::add_user_label(std::string name) {
    std::string id = "Label_" + std::to_string(++labels_created);
    labels.emplace_back(Value::Object{{"id", Value(id)},
                                      {"name", Value(std::move(name))},
                                      {"type", Value("user")},
                                      {"labelListVisibility", Value("labelShow")},
                                      {"messageListVisibility", Value("show")}});
    return id;
}

void GmailScript::remove_label(const std::string& id) {
    std::erase_if(labels, [&](const Value& label) { return google_text_equals(label, "id", id); });
    for (auto& message : messages)
        std::erase(message.label_ids, id);
}

std::string GmailScript::add_message(std::string raw, std::vector<std::string> label_ids,
                                     std::int64_t internal_date_ms) {
    // Gmail ids are 16 hexadecimal digits.
    char id[17];
    const std::uint64_t number = 0x18c0000000000000ULL + messages_added++;
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(number));
    GmailMessage message{.id = id,
                         .thread_id = id,
                         .label_ids = std::move(label_ids),
                         .raw = std::move(raw),
                         .internal_date_ms = internal_date_ms,
                         .snippet = {},
                         .history_id = ++history_id};
    const Value reference(Value::Object{{"id", Value(message.id)}, {"threadId", Value(message.thread_id)}});
    history.emplace_back(
        Value::Object{{"id", Value(std::to_string(message.history_id))},
                      {"messages", Value(Value::Array{reference})},
                      {"messagesAdded", Value(Value::Array{Value(Value::Object{{"message", reference}})})}});
    messages.insert(messages.begin(), std::move(message));
    return id;
}

void GmailScript::remove_message(std::string id) {
    std::erase_if(drafts, [&](const GmailDraft& draft) { return draft.message_id == id; });
    const auto found = std::ranges::find(messages, id, &GmailMessage::id);
    if (found == messages.end()) return;
    const Value reference(Value::Object{{"id", Value(id)}, {"threadId", Value(found->thread_id)}});
    messages.erase(found);
    history.emplace_back(Value::Object{
        {"id", Value(std::to_string(++history_id))},
        {"messages", Value(Value::Array{reference})},
        {"messagesDeleted", Value(Value::Array{Value(Value::Object{{"message", reference}})})}});
}

void GmailScript::relabel(const std::string& id, const std::vector<std::string>& add,
                          const std::vector<std::string>& remove) {
    const auto found = std::ranges::find(messages, id, &GmailMessage::id);
    if (found == messages.end()) return;
    for (const auto& label : remove)
        std::erase(found->label_ids, label);
    for (const auto& label : add)
        if (!gmail_has_label(*found, label)) found->label_ids.push_back(label);
    found->history_id = ++history_id;
    const Value reference(Value::Object{{"id", Value(id)}, {"threadId", Value(found->thread_id)}});
    const auto change = [&](const std::vector<std::string>& labels) {
        return Value(Value::Array{
            Value(Value::Object{{"message", reference}, {"labelIds", gmail_labels_value(labels)}})});
    };
    history.emplace_back(Value::Object{{"id", Value(std::to_string(history_id))},
                                       {"messages", Value(Value::Array{reference})},
                                       {"labelsAdded", change(add)},
                                       {"labelsRemoved", change(remove)}});
}

FakeReply GmailScript::answer(const ReceivedRequest& request) {
    arrivals.push_back(
        {.at = std::chrono::steady_clock::now(), .method = request.method, .target = request.target});
    const auto authorization = request.header("Authorization");
    const bool signed_in = authorization && authorization->starts_with("Bearer ") &&
                           (tokens.empty() || tokens.contains(authorization->substr(7)));
    if (!signed_in) {
        FakeReply refusal = gmail_error(401, "authError", "UNAUTHENTICATED",
                                        "Request had invalid authentication credentials.");
        refusal.headers.push_back({"WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\""});
        return refusal;
    }
    for (const std::string_view base :
         {GoogleCalendarScript::base_path, GoogleTasksScript::base_path, GooglePeopleScript::base_path}) {
        if (!request.target.starts_with(base)) continue;
        std::string_view path = request.target;
        path = path.substr(base.size(), path.find('?') - base.size());
        std::vector<std::string> parts;
        while (!path.empty()) {
            const auto slash = path.find('/');
            parts.push_back(url::percent_decode(path.substr(0, slash)));
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        }
        if (base == GoogleCalendarScript::base_path) return calendar.answer(request, parts);
        if (base == GoogleTasksScript::base_path) return tasks.answer(request, parts);
        return people.answer(request, parts);
    }
    const auto segments = gmail_segments(request.target);
    if (!segments || segments->empty()) return google_not_found();
    const auto query = google_query(request.target);
    const std::string& first = segments->front();
    if (first == "profile" && segments->size() == 1 && request.method == "GET")
        return google_json(200, Value(Value::Object{{"emailAddress", Value(email)},
                                                    {"messagesTotal", Value(messages.size())},
                                                    {"threadsTotal", Value(messages.size())},
                                                    {"historyId", Value(std::to_string(history_id))}}));
    if (first == "labels") return gmail_labels(*this, request.method, *segments, request.body);
    if (first == "messages" && segments->size() == 1 && request.method == "GET")
        return gmail_list_messages(*this, query);
    if (first == "messages" && segments->size() == 1 && request.method == "POST")
        return gmail_insert(*this, query, request.body);
    if (first == "messages" && segments->size() == 2 && (*segments)[1] == "batchModify" &&
        request.method == "POST")
        return gmail_batch_modify(*this, request.body);
    if (first == "messages" && segments->size() == 2 && (*segments)[1] == "send" && request.method == "POST")
        return gmail_send(*this, request.body);
    if (first == "messages" && segments->size() == 2 && request.method == "GET")
        return gmail_get_message(*this, (*segments)[1], query);
    if (first == "messages" && segments->size() == 2 && request.method == "DELETE") {
        if (gmail_find(*this, (*segments)[1]) == nullptr) return google_not_found();
        remove_message((*segments)[1]);
        return gmail_empty();
    }
    if (first == "drafts") return gmail_drafts(*this, request.method, *segments, query, request.body);
    if (first == "history" && segments->size() == 1 && request.method == "GET") {
        std::uint64_t start = 0;
        const auto value = google_param(query, "startHistoryId");
        if (!value || std::from_chars(value->data(), value->data() + value->size(), start).ec != std::errc())
            return gmail_invalid("Invalid startHistoryId");
        if (start < oldest_history_id) return google_not_found();
        Value::Array records;
        for (const auto& record : history) {
            const std::string& id = *record["id"].as_string();
            if (std::stoull(id) > start) records.push_back(record);
        }
        Value::Object page{{"historyId", Value(std::to_string(history_id))}};
        if (!records.empty()) page.emplace("history", Value(std::move(records)));
        return google_json(200, Value(std::move(page)));
    }
    return google_not_found();
}

std::unique_ptr<FakeGoogleServer> FakeGoogleServer::start(const FakeListen& listen) {
    std::unique_ptr<FakeGoogleServer> server(new FakeGoogleServer());
    server->http_ = FakeHttpServer::start_tls(listen);
    server->script_->origin = server->http_->base_url();
    answer_with(*server->http_, server->mutex_, server->script_);
    return server;
}

std::string FakeGoogleServer::origin() const {
    return http_->base_url();
}

void FakeGoogleServer::script(const std::function<void(GmailScript&)>& change) {
    std::lock_guard lock(*mutex_);
    change(*script_);
}

std::vector<ReceivedRequest> FakeGoogleServer::requests() const {
    return http_->requests();
}

std::vector<GmailScript::Arrival> FakeGoogleServer::arrivals() const {
    std::lock_guard lock(*mutex_);
    return script_->arrivals;
}

}  // namespace quorvane::testing
