#include "quorvane/testing/fake_jmap_mail.hpp"

#include "quorvane/testing/fake_jmap_server.hpp"

#include <quorvane/text/instant.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace quorvane::testing {

namespace {

using Object = json::Value::Object;
using Array = json::Value::Array;

// Answers are assembled by moving their lists in after the braces: a braced list copies every value
// it holds, and a list of thousands of records copied twice per answer costs more than the answer.

json::Value set_error(std::string_view type) {
    return json::Value(Object{{"type", json::Value(type)}});
}

json::Value invalid_properties(std::string_view property) {
    return json::Value(Object{{"type", json::Value("invalidProperties")},
                              {"properties", json::Value(Array{json::Value(property)})}});
}

json::Value method_error(const json::Value& call_id, std::string_view type) {
    return jmap_invocation("error", set_error(type), call_id);
}

std::optional<std::uint64_t> state_number(const json::Value* text, char prefix) {
    if (text == nullptr || !text->is_string()) return std::nullopt;
    const std::string& s = *text->as_string();
    if (s.size() < 2 || s[0] != prefix) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    return n;
}

// RFC 6901 reference token.
std::string unescape_pointer(std::string_view token) {
    std::string out;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size()) {
            out += token[i + 1] == '1' ? '/' : '~';
            ++i;
        } else {
            out += token[i];
        }
    }
    return out;
}

// RFC 8621 section 4.1.1: a keyword has 1 to 255 characters from %x21 to %x7E and none of
// ( ) { ] % * " and backslash (those of an IMAP flag); keywords are case-insensitive, and a server
// answers them in lower case. Nothing when the text is no keyword.
std::optional<std::string> stored_keyword(std::string_view keyword) {
    constexpr std::string_view forbidden = "(){]%*\"\\";
    if (keyword.empty() || keyword.size() > 255) return std::nullopt;
    std::string out;
    for (const char c : keyword) {
        if (c < '!' || c > '~' || forbidden.find(c) != std::string_view::npos) return std::nullopt;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// An Email's "keywords" as the server keeps them; nothing when a name is no keyword or a value is
// not true (the only value RFC 8621 allows), which the server refuses as invalid properties.
std::optional<Object> stored_keywords(const Object& keywords) {
    Object out;
    for (const auto& [keyword, value] : keywords) {
        auto stored = stored_keyword(keyword);
        if (!stored || value != json::Value(true)) return std::nullopt;
        out[*stored] = json::Value(true);
    }
    return out;
}

// Header fields of a raw message, unfolded, before the first empty line. Bytes outside printable
// ASCII become '?', so the JSON answer stays valid UTF-8 whatever the message holds.
std::vector<std::pair<std::string, std::string>> header_fields(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t end = raw.find('\n', pos);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view line = raw.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        if (line.empty()) break;
        if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
            out.back().second += std::string(line);
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value(line.substr(colon + 1));
        out.emplace_back(std::move(name), std::move(value));
    }
    for (auto& [name, value] : out) {
        for (char& c : value) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u > 0x7E) c = u == '\t' ? ' ' : '?';
        }
        const auto first = value.find_first_not_of(' ');
        value = first == std::string::npos ? std::string() : value.substr(first);
        while (!value.empty() && value.back() == ' ')
            value.pop_back();
    }
    return out;
}

std::optional<std::string> header_field(const std::vector<std::pair<std::string, std::string>>& fields,
                                        std::string_view name) {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return std::nullopt;
}

json::Value addresses(const std::optional<std::string>& value) {
    if (!value) return json::Value();
    Array list;
    std::string_view rest = *value;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string part(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        std::string email = part;
        json::Value name;
        if (const auto open = part.find('<'); open != std::string::npos) {
            const auto close = part.find('>', open);
            email = part.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
            std::string display = part.substr(0, open);
            std::erase(display, '"');
            const auto a = display.find_first_not_of(' ');
            const auto b = display.find_last_not_of(' ');
            if (a != std::string::npos) name = json::Value(display.substr(a, b - a + 1));
        }
        std::erase(email, ' ');
        if (email.empty()) continue;
        list.push_back(json::Value(Object{{"name", std::move(name)}, {"email", json::Value(email)}}));
    }
    return json::Value(std::move(list));
}

// The Email properties that come from the message's header.
Object header_properties(std::string_view raw) {
    const auto fields = header_fields(raw);
    json::Value message_id;
    if (auto id = header_field(fields, "message-id")) {
        std::string v = *id;
        std::erase(v, '<');
        std::erase(v, '>');
        message_id = json::Value(Array{json::Value(v)});
    }
    const auto subject = header_field(fields, "subject");
    return Object{{"messageId", std::move(message_id)},
                  {"from", addresses(header_field(fields, "from"))},
                  {"to", addresses(header_field(fields, "to"))},
                  {"cc", addresses(header_field(fields, "cc"))},
                  {"bcc", addresses(header_field(fields, "bcc"))},
                  {"replyTo", addresses(header_field(fields, "reply-to"))},
                  {"subject", subject ? json::Value(*subject) : json::Value()}};
}

// Every property an Email record has.
constexpr std::string_view email_properties[] = {
    "id",        "blobId",        "threadId", "mailboxIds", "keywords", "size",    "receivedAt",
    "messageId", "from",          "to",       "cc",         "bcc",      "replyTo", "subject",
    "sentAt",    "hasAttachment", "preview",  "attachments"};

// The value of the Email property `name`, or nothing when an Email has no such property.
std::optional<json::Value> email_property(const JmapMailStore::Email& e, std::string_view name) {
    if (name == "id") return json::Value(e.id);
    if (name == "blobId") return json::Value(e.blob_id);
    if (name == "threadId") return json::Value(e.thread_id);
    if (name == "mailboxIds") return json::Value(e.mailbox_ids);
    if (name == "keywords") return json::Value(e.keywords);
    if (name == "size") return json::Value(e.size);
    if (name == "receivedAt") return json::Value(e.received_at);
    if (name == "sentAt") return json::Value();
    if (name == "hasAttachment") return json::Value(false);
    if (name == "preview") return json::Value("");
    if (name == "attachments") return json::Value(Array{});
    if (const auto found = e.header_properties.find(name); found != e.header_properties.end())
        return found->second;
    if (std::ranges::find(email_properties, name) != std::end(email_properties)) return json::Value();
    return std::nullopt;
}

// The Email record with the properties asked for (and its id), or with all of them when
// `properties` is not a list.
json::Value email_record(const JmapMailStore::Email& e, const json::Value* properties) {
    Object out;
    if (properties == nullptr || !properties->is_array()) {
        for (const std::string_view name : email_properties)
            out.emplace(name, *email_property(e, name));
        return json::Value(std::move(out));
    }
    out.emplace("id", json::Value(e.id));
    for (const auto& p : *properties->as_array())
        if (const auto* name = p.as_string(); name != nullptr)
            if (auto value = email_property(e, *name)) out.insert_or_assign(*name, std::move(*value));
    return json::Value(std::move(out));
}

std::optional<text::Instant> instant(const std::string& text) {
    auto parsed = text::parse_rfc3339(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

bool contains_folded(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    const auto it =
        std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    return it != haystack.end();
}

bool matches(const JmapScript& script, const JmapMailStore::Email& e, const json::Value& filter) {
    if (!filter.is_object()) return true;
    if (const auto* op = filter.find("operator"); op != nullptr && op->is_string()) {
        const auto* conditions = filter.find("conditions");
        if (conditions == nullptr || !conditions->is_array()) return false;
        const std::string& o = *op->as_string();
        for (const auto& c : *conditions->as_array()) {
            const bool m = matches(script, e, c);
            if (o == "AND" && !m) return false;
            if (o == "OR" && m) return true;
            if (o == "NOT" && m) return false;
        }
        return o != "OR";
    }
    for (const auto& [name, value] : *filter.as_object()) {
        if (name == "inMailbox") {
            const auto* s = value.as_string();
            const auto it = s ? e.mailbox_ids.find(*s) : e.mailbox_ids.end();
            if (it == e.mailbox_ids.end() || it->second != json::Value(true)) return false;
        } else if (name == "minSize") {
            if (e.size < value.as_u64().value_or(0)) return false;
        } else if (name == "maxSize") {
            if (e.size >= value.as_u64().value_or(0)) return false;
        } else if (name == "after" || name == "before") {
            const auto bound = value.as_string() ? instant(*value.as_string()) : std::nullopt;
            const auto received = instant(e.received_at);
            if (!bound || !received) return false;
            if (name == "after" ? *received < *bound : *received >= *bound) return false;
        } else if (name == "text") {
            const auto blob = script.blobs.find(e.blob_id);
            if (!value.is_string() || blob == script.blobs.end() ||
                !contains_folded(blob->second, *value.as_string()))
                return false;
        } else if (name == "hasKeyword" || name == "notKeyword") {
            const bool has = value.is_string() && e.keywords.contains(*value.as_string());
            if (has != (name == "hasKeyword")) return false;
        }
    }
    return true;
}

// The sizes [min, max) a plain filter (no operator) limits its results to, when it names both
// bounds: such a filter is answered from the size index.
std::optional<std::pair<std::uint64_t, std::uint64_t>> size_range(const json::Value* filter) {
    if (filter == nullptr || !filter->is_object() || filter->find("operator") != nullptr) return std::nullopt;
    const auto* min = filter->find("minSize");
    const auto* max = filter->find("maxSize");
    if (min == nullptr || max == nullptr || !min->is_u64() || !max->is_u64()) return std::nullopt;
    return std::pair{*min->as_u64(), *max->as_u64()};
}

// The ids of the query's results in order.
std::vector<std::string> results(const JmapScript& script, const json::Value& args) {
    const JmapMailStore& store = script.mail_store;
    std::vector<const JmapMailStore::Email*> hits;
    const json::Value* filter = args.find("filter");
    if (const auto range = size_range(filter)) {
        for (const std::size_t i : store.sized_between(range->first, range->second))
            if (matches(script, store.emails[i], *filter)) hits.push_back(&store.emails[i]);
    } else {
        for (const auto& e : store.emails)
            if (filter == nullptr || matches(script, e, *filter)) hits.push_back(&e);
    }
    bool descending = false;
    bool by_received = false;
    if (const auto* sort = args.find("sort");
        sort != nullptr && sort->is_array() && !sort->as_array()->empty()) {
        const auto& first = (*sort->as_array())[0];
        by_received = first["property"] == json::Value("receivedAt");
        descending = first.find("isAscending") != nullptr && first["isAscending"] == json::Value(false);
    }
    if (by_received)
        std::stable_sort(hits.begin(), hits.end(), [&](const auto* a, const auto* b) {
            const auto ia = instant(a->received_at);
            const auto ib = instant(b->received_at);
            return descending ? ib < ia : ia < ib;
        });
    std::vector<std::string> ids;
    for (const auto* e : hits)
        ids.push_back(e->id);
    return ids;
}

void record_change(JmapMailStore& store, const std::string& id, JmapMailStore::ChangeKind kind,
                   std::uint64_t created_state) {
    store.changes.push_back({store.state, id, kind, created_state});
}

json::Value email_get(JmapScript& script, const json::Value& args) {
    const JmapMailStore& store = script.mail_store;
    Array list;
    Array not_found;
    const auto* properties = args.find("properties");
    const auto* ids = args.find("ids");
    if (ids == nullptr || ids->is_null()) {
        for (const auto& e : store.emails)
            list.push_back(email_record(e, properties));
    } else if (const auto* wanted = ids->as_array()) {
        std::set<std::string> answered_ids;  // RFC 8620 5.1: an id asked for twice is answered once
        for (const auto& id : *wanted) {
            if (id.is_string() && !answered_ids.insert(*id.as_string()).second) continue;
            const auto* e = id.as_string() ? store.find(*id.as_string()) : nullptr;
            if (e == nullptr)
                not_found.push_back(id);
            else
                list.push_back(email_record(*e, properties));
        }
    }
    Object out{{"accountId", json::Value(script.account_id)}, {"state", json::Value(store.state_text())}};
    out["list"] = json::Value(std::move(list));
    out["notFound"] = json::Value(std::move(not_found));
    return json::Value(std::move(out));
}

std::optional<json::Value> email_query(JmapScript& script, const json::Value& args, const json::Value& id) {
    const JmapMailStore& store = script.mail_store;
    const auto all = results(script, args);
    std::uint64_t position = 0;
    if (const auto* p = args.find("position"); p != nullptr) {
        if (!p->is_u64()) return method_error(id, "invalidArguments");
        position = *p->as_u64();
    }
    std::uint64_t limit = store.query_limit;
    if (const auto* l = args.find("limit"); l != nullptr) {
        if (!l->is_u64()) return method_error(id, "invalidArguments");
        limit = std::min(limit, *l->as_u64());
    }
    Array ids;
    for (std::uint64_t i = position; i < all.size() && ids.size() < limit; ++i)
        ids.emplace_back(all[i]);
    Object out{{"accountId", json::Value(script.account_id)},
               {"queryState", json::Value(fmt::format("q{}", store.state))},
               {"canCalculateChanges", json::Value(true)},
               {"position", json::Value(std::min<std::uint64_t>(position, all.size()))}};
    out["ids"] = json::Value(std::move(ids));
    if (args.find("calculateTotal") != nullptr && args["calculateTotal"] == json::Value(true))
        out["total"] = json::Value(all.size());
    if (args.find("limit") != nullptr) out["limit"] = json::Value(limit);
    return jmap_invocation("Email/query", json::Value(std::move(out)), id);
}

// The Changes after `since`, or nothing when they cannot be told.
std::optional<std::vector<JmapMailStore::Change>> changes_since(const JmapMailStore& store,
                                                                std::optional<std::uint64_t> since) {
    if (!since || *since < store.horizon || *since > store.state) return std::nullopt;
    // The log is kept in state order: start at the first change after `since`.
    const auto first = std::ranges::upper_bound(store.changes, *since, {}, &JmapMailStore::Change::state);
    return std::vector<JmapMailStore::Change>(first, store.changes.end());
}

std::optional<json::Value> email_query_changes(JmapScript& script, const json::Value& args,
                                               const json::Value& id) {
    const JmapMailStore& store = script.mail_store;
    const auto since = state_number(args.find("sinceQueryState"), 'q');
    auto changed = changes_since(store, since);
    if (!changed) return method_error(id, "cannotCalculateChanges");
    std::vector<std::string> touched;
    std::set<std::string> seen;
    std::set<std::string> existed;
    for (const auto& c : *changed) {
        if (seen.insert(c.id).second) touched.push_back(c.id);
        if (c.created_state <= *since) existed.insert(c.id);
    }
    if (const auto* max = args.find("maxChanges");
        max != nullptr && max->is_u64() && touched.size() > *max->as_u64())
        return method_error(id, "tooManyChanges");
    const auto now = results(script, args);
    Array removed;
    Array added;
    for (const auto& t : touched)
        if (existed.contains(t)) removed.emplace_back(t);
    for (std::size_t i = 0; i < now.size(); ++i)
        if (seen.contains(now[i]))
            added.push_back(json::Value(Object{{"id", json::Value(now[i])}, {"index", json::Value(i)}}));
    Object out{{"accountId", json::Value(script.account_id)},
               {"oldQueryState", args["sinceQueryState"]},
               {"newQueryState", json::Value(fmt::format("q{}", store.state))}};
    out["removed"] = json::Value(std::move(removed));
    out["added"] = json::Value(std::move(added));
    if (args.find("calculateTotal") != nullptr && args["calculateTotal"] == json::Value(true))
        out["total"] = json::Value(now.size());
    return jmap_invocation("Email/queryChanges", json::Value(std::move(out)), id);
}

std::optional<json::Value> email_changes(JmapScript& script, const json::Value& args, const json::Value& id) {
    const JmapMailStore& store = script.mail_store;
    const auto since = state_number(args.find("sinceState"), 'e');
    auto changed = changes_since(store, since);
    if (!changed) return method_error(id, "cannotCalculateChanges");
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (const auto* m = args.find("maxChanges"); m != nullptr && m->is_u64() && *m->as_u64() > 0)
        max = *m->as_u64();
    // Whole states at a time, at least one, as long as the ids stay within max.
    std::set<std::string> ids;
    std::uint64_t reached = *since;
    std::size_t taken = 0;
    while (taken < changed->size()) {
        const std::uint64_t group = (*changed)[taken].state;
        std::set<std::string> more = ids;
        std::size_t end = taken;
        while (end < changed->size() && (*changed)[end].state == group)
            more.insert((*changed)[end++].id);
        if (more.size() > max && reached != *since) break;
        ids = std::move(more);
        taken = end;
        reached = group;
    }
    Array created;
    Array updated;
    Array destroyed;
    std::map<std::string, std::pair<bool, JmapMailStore::ChangeKind>> per_id;  // created within, last kind
    for (std::size_t i = 0; i < taken; ++i) {
        const auto& c = (*changed)[i];
        auto& entry = per_id[c.id];
        if (c.kind == JmapMailStore::ChangeKind::created) entry.first = true;
        entry.second = c.kind;
    }
    for (const auto& [email, entry] : per_id) {
        if (entry.second == JmapMailStore::ChangeKind::destroyed) {
            if (!entry.first) destroyed.emplace_back(email);
        } else if (entry.first) {
            created.emplace_back(email);
        } else {
            updated.emplace_back(email);
        }
    }
    Object out{{"accountId", json::Value(script.account_id)},
               {"oldState", args["sinceState"]},
               {"newState", json::Value(fmt::format("e{}", reached))},
               {"hasMoreChanges", json::Value(taken < changed->size())}};
    out["created"] = json::Value(std::move(created));
    out["updated"] = json::Value(std::move(updated));
    out["destroyed"] = json::Value(std::move(destroyed));
    return jmap_invocation("Email/changes", json::Value(std::move(out)), id);
}

bool mailbox_exists(const JmapScript& script, std::string_view id) {
    for (const auto& m : script.mailboxes)
        if (const auto* s = m["id"].as_string(); s != nullptr && *s == id) return true;
    return false;
}

// Applies one PatchObject (RFC 8620 5.3) to an Email; the SetError type when it cannot be applied.
std::optional<std::string> apply_email_patch(const JmapScript& script, JmapMailStore::Email& e,
                                             const json::Value& patch) {
    if (!patch.is_object()) return "invalidPatch";
    JmapMailStore::Email changed = e;
    for (const auto& [path, value] : *patch.as_object()) {
        const auto slash = path.find('/');
        const std::string property = path.substr(0, slash);
        Object* target = property == "mailboxIds" ? &changed.mailbox_ids
                         : property == "keywords" ? &changed.keywords
                                                  : nullptr;
        if (target == nullptr) return "invalidPatch";
        const bool keywords = target == &changed.keywords;
        if (slash == std::string::npos) {
            if (!value.is_object()) return "invalidProperties";
            auto replaced = keywords ? stored_keywords(*value.as_object()) : *value.as_object();
            if (!replaced) return "invalidProperties";
            *target = std::move(*replaced);
            continue;
        }
        const std::string token = path.substr(slash + 1);
        if (token.empty() || token.find('/') != std::string::npos) return "invalidPatch";
        std::string key = unescape_pointer(token);
        if (keywords) {
            auto stored = stored_keyword(key);
            if (!stored) return "invalidProperties";
            key = std::move(*stored);
        }
        if (value.is_null()) {
            target->erase(key);
        } else if (value == json::Value(true)) {
            (*target)[key] = json::Value(true);
        } else {
            return "invalidProperties";
        }
    }
    if (changed.mailbox_ids.empty()) return "invalidProperties";
    for (const auto& [mailbox, flag] : changed.mailbox_ids)
        if (!mailbox_exists(script, mailbox) || flag != json::Value(true)) return "invalidProperties";
    e = std::move(changed);
    return std::nullopt;
}

// The update and destroy parts of Email/set, also run for the implicit set of a submission. The
// state moves once when anything changed.
Object email_set_changes(JmapScript& script, const json::Value* update, const json::Value* destroy) {
    JmapMailStore& store = script.mail_store;
    Object out;
    Object updated;
    Object not_updated;
    Array destroyed;
    Object not_destroyed;
    const std::uint64_t next = store.state + 1;
    bool moved = false;
    if (update != nullptr && update->is_object()) {
        for (const auto& [id, patch] : *update->as_object()) {
            auto* e = store.find(id);
            if (e == nullptr) {
                not_updated[id] = set_error("notFound");
                continue;
            }
            if (auto failed = apply_email_patch(script, *e, patch)) {
                not_updated[id] = set_error(*failed);
                continue;
            }
            updated[id] = json::Value();
            store.changes.push_back({next, id, JmapMailStore::ChangeKind::updated, e->created_state});
            moved = true;
        }
    }
    if (destroy != nullptr && destroy->is_array()) {
        for (const auto& id : *destroy->as_array()) {
            const auto* s = id.as_string();
            if (s == nullptr || store.find(*s) == nullptr) {
                if (s != nullptr) not_destroyed[*s] = set_error("notFound");
                continue;
            }
            const std::string copy = *s;
            const std::uint64_t created = store.find(copy)->created_state;
            store.emails.erase(std::find_if(store.emails.begin(), store.emails.end(),
                                            [&](const auto& e) { return e.id == copy; }));
            store.changes.push_back({next, copy, JmapMailStore::ChangeKind::destroyed, created});
            destroyed.emplace_back(copy);
            moved = true;
        }
    }
    if (moved) store.state = next;
    if (update != nullptr) {
        out["updated"] = updated.empty() ? json::Value() : json::Value(std::move(updated));
        out["notUpdated"] = not_updated.empty() ? json::Value() : json::Value(std::move(not_updated));
    }
    if (destroy != nullptr) {
        out["destroyed"] = json::Value(std::move(destroyed));
        out["notDestroyed"] = not_destroyed.empty() ? json::Value() : json::Value(std::move(not_destroyed));
    }
    return out;
}

std::optional<json::Value> email_set(JmapScript& script, const json::Value& args, const json::Value& id) {
    JmapMailStore& store = script.mail_store;
    if (const auto* guard = args.find("ifInState");
        guard != nullptr && !guard->is_null() && *guard != json::Value(store.state_text()))
        return method_error(id, "stateMismatch");
    const std::string old_state = store.state_text();
    Object out = email_set_changes(script, args.find("update"), args.find("destroy"));
    if (const auto* create = args.find("create"); create != nullptr && create->is_object()) {
        Object not_created;
        for (const auto& [cid, value] : *create->as_object()) {
            (void)value;
            not_created[cid] = set_error("forbidden");
        }
        out["notCreated"] = json::Value(std::move(not_created));
    }
    out["accountId"] = json::Value(script.account_id);
    out["oldState"] = json::Value(old_state);
    out["newState"] = json::Value(store.state_text());
    return jmap_invocation("Email/set", json::Value(std::move(out)), id);
}

std::string now_text() {
    auto now = text::Instant::from_system(std::chrono::system_clock::now());
    return text::format_rfc3339(*now);
}

std::string store_email(JmapScript& script, std::string bytes, Object mailbox_ids, Object keywords,
                        std::string received_at) {
    JmapMailStore& store = script.mail_store;
    const std::uint64_t n = store.next_id++;
    JmapMailStore::Email e;
    e.id = fmt::format("E{}", n);
    e.blob_id = fmt::format("G{}", n);
    e.thread_id = fmt::format("T{}", n);
    e.mailbox_ids = std::move(mailbox_ids);
    e.keywords = std::move(keywords);
    e.received_at = std::move(received_at);
    e.size = bytes.size();
    e.header_properties = header_properties(bytes);
    script.blobs[e.blob_id] = std::move(bytes);
    store.state += 1;
    e.created_state = store.state;
    record_change(store, e.id, JmapMailStore::ChangeKind::created, e.created_state);
    store.emails.push_back(std::move(e));
    return store.emails.back().id;
}

std::optional<json::Value> email_import(JmapScript& script, const json::Value& args, const json::Value& id) {
    JmapMailStore& store = script.mail_store;
    if (const auto* guard = args.find("ifInState"); guard != nullptr && !guard->is_null()) {
        if (store.refuse_import_if_in_state) return method_error(id, "invalidArguments");
        if (*guard != json::Value(store.state_text())) return method_error(id, "stateMismatch");
    }
    const auto* emails = args.find("emails");
    if (emails == nullptr || !emails->is_object()) return method_error(id, "invalidArguments");
    const std::string old_state = store.state_text();
    Object created;
    Object not_created;
    for (const auto& [cid, spec] : *emails->as_object()) {
        const auto* blob_id = spec.find("blobId");
        const auto blob =
            blob_id && blob_id->is_string() ? script.blobs.find(*blob_id->as_string()) : script.blobs.end();
        if (blob == script.blobs.end()) {
            not_created[cid] = set_error("blobNotFound");
            continue;
        }
        const auto* mailboxes = spec.find("mailboxIds");
        bool good = mailboxes != nullptr && mailboxes->is_object() && !mailboxes->as_object()->empty();
        if (good)
            for (const auto& [mailbox, flag] : *mailboxes->as_object())
                good = good && mailbox_exists(script, mailbox) && flag == json::Value(true);
        const auto* keywords = spec.find("keywords");
        std::optional<Object> stored_keys = Object{};
        if (keywords != nullptr && keywords->is_object())
            stored_keys = stored_keywords(*keywords->as_object());
        else if (keywords != nullptr && !keywords->is_null())
            stored_keys = std::nullopt;
        if (!good || !stored_keys) {
            // As Cyrus answers, naming the property refused.
            not_created[cid] = invalid_properties(good ? "keywords" : "mailboxIds");
            continue;
        }
        if (store.report_already_exists) {
            const JmapMailStore::Email* same = nullptr;
            for (const auto& e : store.emails) {
                const auto stored = script.blobs.find(e.blob_id);
                if (stored != script.blobs.end() && stored->second == blob->second) same = &e;
            }
            if (same != nullptr) {
                not_created[cid] = json::Value(
                    Object{{"type", json::Value("alreadyExists")}, {"existingId", json::Value(same->id)}});
                continue;
            }
        }
        std::string bytes = blob->second;
        if (!store.altered_imports.empty()) {
            bytes = std::move(store.altered_imports.front());
            store.altered_imports.pop_front();
        }
        const auto* received = spec.find("receivedAt");
        std::string when = received != nullptr && received->is_string() ? *received->as_string() : now_text();
        const std::uint64_t size = bytes.size();
        const std::string new_id = store_email(script, std::move(bytes), *mailboxes->as_object(),
                                               std::move(*stored_keys), std::move(when));
        const auto* e = store.find(new_id);
        created[cid] = json::Value(Object{{"id", json::Value(new_id)},
                                          {"blobId", json::Value(e->blob_id)},
                                          {"threadId", json::Value(e->thread_id)},
                                          {"size", json::Value(size)}});
    }
    return jmap_invocation(
        "Email/import",
        json::Value(Object{
            {"accountId", json::Value(script.account_id)},
            {"oldState", json::Value(old_state)},
            {"newState", json::Value(store.state_text())},
            {"created", created.empty() ? json::Value() : json::Value(std::move(created))},
            {"notCreated", not_created.empty() ? json::Value() : json::Value(std::move(not_created))}}),
        id);
}

std::optional<json::Value> mailbox_set(JmapScript& script, const json::Value& args, const json::Value& id) {
    Object out{{"accountId", json::Value(script.account_id)}, {"oldState", json::Value(script.state)}};
    const auto named = [&](std::string_view mailbox) -> json::Value* {
        for (auto& m : script.mailboxes)
            if (const auto* s = m["id"].as_string(); s != nullptr && *s == mailbox) return &m;
        return nullptr;
    };
    const auto sibling_named = [&](const json::Value& parent, const json::Value& name,
                                   std::string_view except) {
        for (const auto& m : script.mailboxes) {
            const auto* p = m.find("parentId");
            const json::Value mp = p != nullptr ? *p : json::Value();
            if (mp == parent && m["name"] == name && *m["id"].as_string() != except) return true;
        }
        return false;
    };
    if (const auto* create = args.find("create"); create != nullptr && create->is_object()) {
        Object created;
        Object not_created;
        for (const auto& [cid, spec] : *create->as_object()) {
            const auto* name = spec.find("name");
            const auto* parent = spec.find("parentId");
            const json::Value parent_value = parent != nullptr ? *parent : json::Value();
            if (name == nullptr || !name->is_string() || name->as_string()->empty() ||
                (!parent_value.is_null() &&
                 (!parent_value.is_string() || named(*parent_value.as_string()) == nullptr)) ||
                sibling_named(parent_value, *name, "")) {
                not_created[cid] = set_error("invalidProperties");
                continue;
            }
            const std::string new_id = fmt::format("MB{}", script.mail_store.next_id++);
            json::Value record = mailbox_record(
                new_id, *name->as_string(), std::nullopt,
                parent_value.is_string() ? std::optional(*parent_value.as_string()) : std::nullopt);
            if (const auto* sub = spec.find("isSubscribed"); sub != nullptr && sub->is_bool())
                (*record.as_object())["isSubscribed"] = *sub;
            script.mailboxes.push_back(std::move(record));
            created[cid] = json::Value(Object{{"id", json::Value(new_id)}});
        }
        out["created"] = json::Value(std::move(created));
        out["notCreated"] = json::Value(std::move(not_created));
    }
    if (const auto* update = args.find("update"); update != nullptr && update->is_object()) {
        Object updated;
        Object not_updated;
        for (const auto& [mailbox, patch] : *update->as_object()) {
            json::Value* record = named(mailbox);
            if (record == nullptr) {
                not_updated[mailbox] = set_error("notFound");
                continue;
            }
            const auto* name = patch.find("name");
            if (name != nullptr) {
                const auto* parent = record->find("parentId");
                if (!name->is_string() || name->as_string()->empty() ||
                    sibling_named(parent ? *parent : json::Value(), *name, mailbox)) {
                    not_updated[mailbox] = set_error("invalidProperties");
                    continue;
                }
                (*record->as_object())["name"] = *name;
            }
            updated[mailbox] = json::Value();
        }
        out["updated"] = json::Value(std::move(updated));
        out["notUpdated"] = json::Value(std::move(not_updated));
    }
    if (const auto* destroy = args.find("destroy"); destroy != nullptr && destroy->is_array()) {
        const bool remove_emails = args.find("onDestroyRemoveEmails") != nullptr &&
                                   args["onDestroyRemoveEmails"] == json::Value(true);
        Array destroyed;
        Object not_destroyed;
        for (const auto& value : *destroy->as_array()) {
            if (!value.is_string()) continue;
            const std::string mailbox = *value.as_string();
            if (auto refused = destroy_mailbox(script, mailbox, remove_emails))
                not_destroyed[mailbox] = set_error(*refused);
            else
                destroyed.push_back(value);
        }
        out["destroyed"] = json::Value(std::move(destroyed));
        out["notDestroyed"] = json::Value(std::move(not_destroyed));
    }
    out["newState"] = json::Value(script.state);
    return jmap_invocation("Mailbox/set", json::Value(std::move(out)), id);
}

}  // namespace

std::optional<std::string> destroy_mailbox(JmapScript& script, std::string_view mailbox, bool remove_emails) {
    if (!mailbox_exists(script, mailbox)) return "notFound";
    for (const auto& m : script.mailboxes)
        if (const auto* parent = m.find("parentId");
            parent != nullptr && parent->as_string() != nullptr && *parent->as_string() == mailbox)
            return "mailboxHasChild";
    JmapMailStore& store = script.mail_store;
    const auto member = [&](const JmapMailStore::Email& e) { return e.mailbox_ids.contains(mailbox); };
    const bool has_email = std::ranges::any_of(store.emails, member);
    if (has_email && !remove_emails) return "mailboxHasEmail";
    // RFC 8621 section 2.5: the messages leave the mailbox, and those in no other mailbox are
    // destroyed with it; the Email state moves once for all of them.
    if (has_email) {
        const std::uint64_t next = store.state + 1;
        for (auto& e : store.emails) {
            if (!member(e)) continue;
            e.mailbox_ids.erase(e.mailbox_ids.find(mailbox));
            const auto kind = e.mailbox_ids.empty() ? JmapMailStore::ChangeKind::destroyed
                                                    : JmapMailStore::ChangeKind::updated;
            store.changes.push_back({next, e.id, kind, e.created_state});
        }
        std::erase_if(store.emails, [](const JmapMailStore::Email& e) { return e.mailbox_ids.empty(); });
        store.state = next;
    }
    std::erase_if(script.mailboxes, [&](const json::Value& m) {
        const auto* id = m["id"].as_string();
        return id != nullptr && *id == mailbox;
    });
    return std::nullopt;
}

namespace {

std::optional<json::Value> submission_set(JmapScript& script, const json::Value& args,
                                          const json::Value& id) {
    JmapMailStore& store = script.mail_store;
    Object created;
    Object not_created;
    std::vector<std::pair<std::string, std::string>> done;  // creation id, Email id
    if (const auto* create = args.find("create"); create != nullptr && create->is_object()) {
        for (const auto& [cid, spec] : *create->as_object()) {
            const auto* email = spec.find("emailId");
            const auto* identity = spec.find("identityId");
            bool known_identity = false;
            for (const auto& i : script.identities)
                known_identity = known_identity || (identity != nullptr && i["id"] == *identity);
            if (email == nullptr || !email->is_string() || store.find(*email->as_string()) == nullptr ||
                !known_identity) {
                not_created[cid] = set_error("invalidProperties");
                continue;
            }
            store.submissions.push_back(spec);
            const std::string sid = fmt::format("S{}", store.submissions.size());
            created[cid] = json::Value(Object{{"id", json::Value(sid)}});
            done.emplace_back(cid, *email->as_string());
        }
    }
    // RFC 8621 7.5: the implicit Email/set of a successful submission.
    Object update;
    Array destroy;
    for (const auto& [cid, email] : done) {
        const std::string reference = "#" + cid;
        if (const auto* on = args.find("onSuccessUpdateEmail");
            on != nullptr && on->find(reference) != nullptr)
            update[email] = (*on)[reference];
        if (const auto* on = args.find("onSuccessDestroyEmail"); on != nullptr && on->is_array())
            for (const auto& r : *on->as_array())
                if (r == json::Value(reference)) destroy.emplace_back(email);
    }
    const json::Value update_value(std::move(update));
    const json::Value destroy_value(std::move(destroy));
    (void)email_set_changes(script, &update_value, &destroy_value);
    return jmap_invocation("EmailSubmission/set",
                           json::Value(Object{{"accountId", json::Value(script.account_id)},
                                              {"created", json::Value(std::move(created))},
                                              {"notCreated", json::Value(std::move(not_created))}}),
                           id);
}

}  // namespace

std::string JmapMailStore::state_text() const {
    return fmt::format("e{}", state);
}

void JmapMailStore::follow_emails() const {
    // Appending is the common change. Any other (an erase) leaves the last indexed entry past the
    // list's end or naming another message, since ids are never reused: then index afresh.
    const bool appended_only = indexed_ <= emails.size() && (indexed_ == 0 || [&] {
                                   const auto it = positions_.find(emails[indexed_ - 1].id);
                                   return it != positions_.end() && it->second == indexed_ - 1;
                               }());
    if (!appended_only) {
        positions_.clear();
        by_size_.clear();
        indexed_ = 0;
    }
    for (; indexed_ < emails.size(); ++indexed_) {
        positions_[emails[indexed_].id] = indexed_;
        by_size_.emplace(emails[indexed_].size, indexed_);
    }
}

const JmapMailStore::Email* JmapMailStore::find(std::string_view id) const {
    follow_emails();
    const auto it = positions_.find(std::string(id));
    return it == positions_.end() ? nullptr : &emails[it->second];
}

JmapMailStore::Email* JmapMailStore::find(std::string_view id) {
    return const_cast<Email*>(std::as_const(*this).find(id));
}

std::vector<std::size_t> JmapMailStore::sized_between(std::uint64_t min, std::uint64_t max) const {
    follow_emails();
    std::vector<std::size_t> out;
    if (min >= max) return out;
    for (auto it = by_size_.lower_bound(min); it != by_size_.end() && it->first < max; ++it)
        out.push_back(it->second);
    std::ranges::sort(out);
    return out;
}

std::string add_email(JmapScript& script, std::string bytes, std::vector<std::string> mailbox_ids,
                      std::vector<std::string> keywords, std::string received_at) {
    Object mailboxes;
    for (auto& m : mailbox_ids)
        mailboxes[std::move(m)] = json::Value(true);
    Object words;
    for (auto& k : keywords)
        words[std::move(k)] = json::Value(true);
    return store_email(script, std::move(bytes), std::move(mailboxes), std::move(words),
                       std::move(received_at));
}

json::Value mailbox_record(std::string id, std::string name, std::optional<std::string> role,
                           std::optional<std::string> parent) {
    return json::Value(Object{
        {"id", json::Value(std::move(id))},
        {"name", json::Value(std::move(name))},
        {"parentId", parent ? json::Value(*parent) : json::Value()},
        {"role", role ? json::Value(*role) : json::Value()},
        {"sortOrder", json::Value(0)},
        {"totalEmails", json::Value(0)},
        {"unreadEmails", json::Value(0)},
        {"totalThreads", json::Value(0)},
        {"unreadThreads", json::Value(0)},
        {"isSubscribed", json::Value(true)},
        {"myRights", json::Value(Object{{"mayReadItems", json::Value(true)},
                                        {"mayAddItems", json::Value(true)},
                                        {"mayRemoveItems", json::Value(true)},
                                        {"maySetSeen", json::Value(true)},
                                        {"maySetKeywords", json::Value(true)},
                                        {"mayCreateChild", json::Value(true)},
                                        {"mayRename", json::Value(true)},
                                        {"mayDelete", json::Value(true)},
                                        {"maySubmit", json::Value(true)}})},
    });
}

json::Value mailbox_get_with_counts(const JmapScript& script, const json::Value& args) {
    // One pass over the messages for all mailboxes: total and unread per mailbox id.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> counts;
    for (const auto& e : script.mail_store.emails)
        for (const auto& [mailbox, member] : e.mailbox_ids) {
            auto& [total, unread] = counts[mailbox];
            ++total;
            if (!e.keywords.contains("$seen")) ++unread;
        }
    std::vector<json::Value> records = script.mailboxes;
    for (auto& record : records) {
        auto* object = record.as_object();
        if (object == nullptr || !object->contains("totalEmails") || !object->contains("unreadEmails"))
            continue;
        const json::Value& id = (*object)["id"];
        const auto counted = id.is_string() ? counts.find(*id.as_string()) : counts.end();
        const auto [total, unread] =
            counted == counts.end() ? std::pair<std::uint64_t, std::uint64_t>{} : counted->second;
        (*object)["totalEmails"] = json::Value(total);
        (*object)["unreadEmails"] = json::Value(unread);
    }
    return jmap_get_answer(script, std::move(records), args);
}

json::Value jmap_get_answer(const JmapScript& script, std::vector<json::Value> records,
                            const json::Value& args) {
    Array list;
    Array not_found;
    const auto* ids = args.find("ids");
    if (ids == nullptr || ids->is_null()) {
        list = std::move(records);
    } else if (const auto* wanted = ids->as_array()) {
        for (const auto& id : *wanted) {
            bool found = false;
            for (const auto& r : records)
                if (r["id"] == id) {
                    list.push_back(r);
                    found = true;
                }
            if (!found) not_found.push_back(id);
        }
    }
    Object out{{"accountId", json::Value(script.account_id)}, {"state", json::Value(script.state)}};
    out["list"] = json::Value(std::move(list));
    out["notFound"] = json::Value(std::move(not_found));
    return json::Value(std::move(out));
}

json::Value jmap_invocation(std::string name, json::Value arguments, const json::Value& call_id) {
    Array triple;
    triple.reserve(3);
    triple.emplace_back(std::move(name));
    triple.push_back(std::move(arguments));
    triple.push_back(call_id);
    return json::Value(std::move(triple));
}

std::optional<json::Value> answer_mail(JmapScript& script, const std::string& method, const json::Value& args,
                                       const json::Value& call_id) {
    if (method == "Email/get") return jmap_invocation(method, email_get(script, args), call_id);
    if (method == "Email/query") return email_query(script, args, call_id);
    if (method == "Email/queryChanges") return email_query_changes(script, args, call_id);
    if (method == "Email/changes") return email_changes(script, args, call_id);
    if (method == "Email/set") return email_set(script, args, call_id);
    if (method == "Email/import") return email_import(script, args, call_id);
    if (method == "Mailbox/set") return mailbox_set(script, args, call_id);
    if (method == "EmailSubmission/set") return submission_set(script, args, call_id);
    return std::nullopt;
}

}  // namespace quorvane::testing
