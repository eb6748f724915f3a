/*
 * Keeps calendars and events in memory and answers the JMAP calls Calendar/get and
 * CalendarEvent/get, query, changes and set on them. Events enter through put, which set uses for
 * its creations; put and updates can rewrite an event before storing it, as the store's switches
 * ask, so that a client meets servers that alter what they are given. A stored change raises
 * `state` by one and adds the event's id to `changes`, from which the changes call reports. An
 * index from uid to ids has to follow insertions, updates and removals in `events`.
 */
#include "quorvane/testing/fake_jmap_calendars.hpp"

#include <quorvane/json/codec.hpp>

#include <algorithm>

namespace quorvane::testing {

namespace {

using Object = json::Value::Object;
using Array = json::Value::Array;

json::Value error(std::string_view type) {
    return json::Value(Object{{"type", json::Value(type)}});
}

// Changes ASCII letters alone, whatever the locale: "x-room" becomes "X-ROOM".
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A server that rewrites the names it keeps: property and parameter names in upper case.
void upper_case_raw(json::Value& raw) {
    // Tells the shapes apart by size: four or more elements with an object second are a property,
    // three are a component with its name, properties and subcomponents. Anything else is left as
    // it is.
    Array* parts = raw.as_array();
    if (parts == nullptr) return;
    if (parts->size() >= 4 && (*parts)[1].is_object()) {  // a jCal property
        if (const std::string* name = (*parts)[0].as_string()) (*parts)[0] = upper(*name);
        // Built as a new object, since renaming keys while walking over them would disturb the
        // loop. Names that differ only in case fall together, and the last one visited stays.
        Object renamed;
        for (auto& [name, v] : *(*parts)[1].as_object())
            renamed[upper(name)] = v;
        (*parts)[1] = std::move(renamed);
        return;
    }
    if (parts->size() != 3) return;
    if (const std::string* name = (*parts)[0].as_string()) (*parts)[0] = upper(*name);
    if (Array* children = (*parts)[1].as_array()) {
        for (json::Value& child : *children) {
            Array* pair = child.as_array();
            // A pair has neither of the shapes that upper_case_raw knows and would come back from
            // it unchanged, so its name is raised here.
            if (pair != nullptr && pair->size() == 2 && (*pair)[0].is_string())
                (*pair)[0] = upper(*(*pair)[0].as_string());
            else
                upper_case_raw(child);  // a property of a component
        }
    }
    if (Array* subs = (*parts)[2].as_array())
        for (json::Value& sub : *subs)
            upper_case_raw(sub);
}

// Finds "iCalendar" members in the event and in the objects nested in it. The names of the event's
// other members are left alone, and arrays outside "iCalendar" are not entered.
void upper_case_event_names(json::Value& event) {
    Object* object = event.as_object();
    if (object == nullptr) return;
    for (auto& [key, value] : *object) {
        if (key == "iCalendar" && value.is_object()) {
            for (auto& [part, content] : *value.as_object()) {
                // These two hold one raw item, while other parts that are arrays hold a list of
                // them. An item is itself an array, so without this test it would be walked as a
                // list.
                if (part == "property" || part == "component")
                    upper_case_raw(content);
                else if (Array* list = content.as_array())
                    for (json::Value& raw : *list)
                        upper_case_raw(raw);
                // The keys of the entries stay as they are; just the names inside their
                // "parameters" are raised.
                if (part == "convertedProperties" && content.is_object())
                    for (auto& [member, entry] : *content.as_object())
                        if (json::Value* parameters =
                                entry.as_object() ? &(*entry.as_object())["parameters"] : nullptr;
                            parameters && parameters->is_object()) {
                            Object renamed;
                            for (auto& [name, v] : *parameters->as_object())
                                renamed[upper(name)] = v;
                            *parameters = std::move(renamed);
                        }
            }
        } else if (value.is_object()) {
            upper_case_event_names(value);
        }
    }
}

// The members RFC 8984 gives a default (sections 4.2.3, 4.4.1, 4.4.2, 4.4.3, 4.1.3, 4.3.3,
// 4.2.4) and the RecurrenceRule defaults of section 4.3.3, with the default each holds.
bool holds_its_default(std::string_view key, const json::Value& value) {
    // Judged by key and value alone, at whatever depth they stand. A key not listed, or a value of
    // another type than the default, counts as no default and is kept.
    const std::string* text = value.as_string();
    if (key == "privacy") return text != nullptr && *text == "public";
    if (key == "freeBusyStatus") return text != nullptr && *text == "busy";
    if (key == "status") return text != nullptr && *text == "confirmed";
    if (key == "firstDayOfWeek") return text != nullptr && *text == "mo";
    if (key == "rscale") return text != nullptr && *text == "gregorian";
    if (key == "skip") return text != nullptr && *text == "omit";
    if (key == "showWithoutTime" || key == "excluded" || key == "useDefaultAlerts")
        return value.is_bool() && !*value.as_bool();
    if (key == "priority" || key == "sequence") return json::to_text(value) == "0";
    if (key == "interval") return json::to_text(value) == "1";
    if (key == "duration") return text != nullptr && *text == "PT0S";
    return false;
}

// {"title": "x", "priority": 0, "status": "confirmed"} is stored as {"title": "x"}. A nested
// object that loses all its members stays in place, empty.
void omit_jscalendar_defaults(json::Value& value) {
    if (Array* list = value.as_array()) {
        for (json::Value& item : *list)
            omit_jscalendar_defaults(item);
        return;
    }
    Object* object = value.as_object();
    if (object == nullptr) return;
    // Erased before the descent, so the loop below walks what is left. "iCalendar" is passed over
    // both times and keeps its contents whole.
    std::erase_if(*object, [](const auto& member) {
        return member.first != "iCalendar" && holds_its_default(member.first, member.second);
    });
    for (auto& [key, member] : *object)
        if (key != "iCalendar") omit_jscalendar_defaults(member);
}

// A JSCalendar-native server keeps lists whose order means nothing in an order of its own: the
// parts of recurrence rules, the rules themselves and the iCalendar properties and components kept
// under "iCalendar". Reversed here, so that an order a client relies on shows.
bool order_means_nothing(std::string_view key) {
    static constexpr std::string_view keys[] = {"byDay",
                                                "byMonthDay",
                                                "byMonth",
                                                "byYearDay",
                                                "byWeekNo",
                                                "byHour",
                                                "byMinute",
                                                "bySecond",
                                                "bySetPosition",
                                                "recurrenceRules",
                                                "excludedRecurrenceRules",
                                                "props",
                                                "comps"};
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// Calls `visit` on every object inside `value` (itself included), outer objects first.
template <class Visit>
void each_object(json::Value& value, Visit visit) {
    if (Array* list = value.as_array()) {
        for (json::Value& item : *list)
            each_object(item, visit);
        return;
    }
    Object* object = value.as_object();
    if (object == nullptr) return;
    // Runs before the members are walked, so a visitor may erase some without upsetting the loop,
    // and what it erases is not visited.
    visit(*object);
    for (auto& [key, member] : *object)
        each_object(member, visit);
}

// Reaches into "iCalendar" as well. An update sends the stored event through here again, so a list
// turns each time: [1, 2, 3] is stored as [3, 2, 1] and, after an update that leaves it alone, as
// [1, 2, 3].
void reorder_unordered_lists(json::Value& value) {
    each_object(value, [](Object& object) {
        for (auto& [key, member] : object)
            if (Array* list = member.as_array(); list != nullptr && order_means_nothing(key))
                std::reverse(list->begin(), list->end());
    });
}

// The iCalendar detail of the event and of everything in it left out, as a server that keeps only
// what JSCalendar expresses stores it.
void drop_icalendar_members(json::Value& value) {
    each_object(value, [](Object& object) { object.erase("iCalendar"); });
}

void store_natively(json::Value& event, bool keep_icalendar) {
    omit_jscalendar_defaults(event);
    reorder_unordered_lists(event);
    if (!keep_icalendar) drop_icalendar_members(event);
}

bool in_calendar(const json::Value& event, std::string_view calendar_id) {
    const json::Value* ids = event.find("calendarIds");
    const json::Value* member = ids ? ids->find(calendar_id) : nullptr;
    return member != nullptr && member->as_bool() == true;
}

// The pointer leads into the vector, so it holds until calendars are added or removed.
const json::Value* find_calendar(const std::vector<json::Value>& calendars, std::string_view id) {
    for (const json::Value& calendar : calendars)
        if (calendar["id"].as_string() && *calendar["id"].as_string() == id) return &calendar;
    return nullptr;
}

json::Value invalid_calendar_ids() {
    return json::Value(Object{{"type", json::Value("invalidProperties")},
                              {"properties", json::Value(Array{json::Value("calendarIds")})}});
}

// Why the server refuses to hold `event` (a creation, or a stored event as a patch leaves it), if it
// does: a calendar it names that does not exist makes "calendarIds" invalid, as Cyrus answers (or
// "forbidden", as a server may answer too, with `missing_forbidden`); one the account may not write
// into is "forbidden".
std::optional<json::Value> refusal(const std::vector<json::Value>& calendars, const json::Value& event,
                                   bool missing_forbidden) {
    // An event must be in at least one calendar, so a missing or empty "calendarIds" is refused.
    // The first calendar that fails decides the answer.
    const json::Value* ids = event.find("calendarIds");
    if (ids == nullptr || !ids->is_object() || ids->as_object()->empty()) return invalid_calendar_ids();
    for (const auto& [id, on] : *ids->as_object()) {
        const json::Value* calendar = find_calendar(calendars, id);
        if (calendar == nullptr) return missing_forbidden ? error("forbidden") : invalid_calendar_ids();
        // Compared with true, so a calendar that does not state the right counts as closed to
        // writing.
        if ((*calendar)["myRights"]["mayWriteAll"].as_bool() != true) return error("forbidden");
    }
    return std::nullopt;
}

// RFC 8984 patch paths without the leading "/"; null removes.
bool apply_patch(Object& target, const Object& patch) {
    for (const auto& [path, value] : patch) {
        // The path "locations/l1/name" steps into "locations" and "l1", then sets or erases "name"
        // there. Each path starts again from the top.
        Object* at = &target;
        std::string_view rest = path;
        while (true) {
            const std::size_t slash = rest.find('/');
            const std::string step(rest.substr(0, slash));
            if (slash == std::string_view::npos) {
                if (value.is_null())
                    at->erase(step);
                else
                    (*at)[step] = value;
                break;
            }
            json::Value& next = (*at)[step];
            // A step that does not exist comes into being as null and is made an object, so a
            // patch can reach into a part the event lacks.
            if (next.is_null()) next = Object{};
            at = next.as_object();
            // The step holds a value that is no object and cannot be entered. Paths applied before
            // this one stay applied, so the caller passes a copy and drops it on false.
            if (at == nullptr) return false;
            rest.remove_prefix(slash + 1);
        }
    }
    return true;
}

}  // namespace

json::Value JmapCalendarStore::calendar(std::string id, std::string name, bool may_write, bool may_read) {
    return json::Value(Object{{"id", json::Value(std::move(id))},
                              {"name", json::Value(std::move(name))},
                              {"color", json::Value("#aa0000")},
                              {"isDefault", json::Value(false)},
                              {"myRights", json::Value(Object{{"mayReadItems", json::Value(may_read)},
                                                              {"mayWriteAll", json::Value(may_write)}})}});
}

// `event` must be an object. An "id" it brings is overwritten with one made from next_id, and
// calendar_id is used only when the event has no "calendarIds".
std::string JmapCalendarStore::put(json::Value event, std::string_view calendar_id) {
    const std::string id = "ev" + std::to_string(next_id++);
    Object& object = *event.as_object();
    object["id"] = id;
    if (!object.contains("calendarIds"))
        object["calendarIds"] = Object{{std::string(calendar_id), json::Value(true)}};
    object["isDraft"] = false;
    object["isOrigin"] = true;
    if (const json::Value* start = event.find("start"); start && start->is_string())
        object["utcStart"] = *start->as_string() + "Z";
    // Renaming comes first, as store_natively may remove the "iCalendar" members that it works on.
    if (upper_case_names) upper_case_event_names(event);
    if (omit_defaults) store_natively(event, keep_icalendar);
    // Indexed before the move below, while `event` still holds its uid.
    index(id, event);
    events[id] = std::move(event);
    changes.emplace_back(++state, id);
    return id;
}

// Events in this calendar alone are removed with it, while those in others lose the one id and
// stay; both kinds are logged as changed. Without such a calendar it returns false and touches
// nothing.
bool JmapCalendarStore::destroy(std::string_view calendar_id) {
    const auto named = std::find_if(calendars.begin(), calendars.end(), [&](const json::Value& calendar) {
        return calendar["id"].as_string() && *calendar["id"].as_string() == calendar_id;
    });
    if (named == calendars.end()) return false;
    calendars.erase(named);
    for (auto it = events.begin(); it != events.end();) {
        json::Value* ids = it->second.as_object() ? &(*it->second.as_object())["calendarIds"] : nullptr;
        if (ids == nullptr || !ids->is_object() || !ids->as_object()->contains(calendar_id)) {
            ++it;
            continue;
        }
        changes.emplace_back(++state, it->first);
        ids->as_object()->erase(ids->as_object()->find(calendar_id));
        if (!ids->as_object()->empty()) {
            ++it;
            continue;
        }
        // The index needs the event's id and uid, so it is told before the event goes.
        unindex(it->first, it->second);
        it = events.erase(it);
    }
    return true;
}

void JmapCalendarStore::index(const std::string& id, const json::Value& event) const {
    // Counts events without a uid as well, so that the number can be compared with events.size().
    ++indexed_;
    if (const std::string* uid = event["uid"].as_string()) ids_by_uid_[*uid].insert(id);
}

void JmapCalendarStore::unindex(const std::string& id, const json::Value& event) const {
    // Must be given the event as it was indexed: with another uid the old entry would stay behind.
    // A set that runs empty is removed, so that ids_with_uid gives null for a uid no longer in
    // use.
    --indexed_;
    const std::string* uid = event["uid"].as_string();
    if (uid == nullptr) return;
    const auto with_uid = ids_by_uid_.find(*uid);
    if (with_uid == ids_by_uid_.end()) return;
    with_uid->second.erase(id);
    if (with_uid->second.empty()) ids_by_uid_.erase(with_uid);
}

const std::set<std::string>* JmapCalendarStore::ids_with_uid(std::string_view uid) const {
    // A difference in number shows that `events` was filled or emptied past the index, which is
    // then built anew. A change that leaves the number equal is not noticed here, so a new uid has
    // to go through unindex and index.
    if (indexed_ != events.size()) {
        ids_by_uid_.clear();
        indexed_ = 0;
        for (const auto& [id, event] : events)
            index(id, event);
    }
    const auto with_uid = ids_by_uid_.find(uid);
    return with_uid == ids_by_uid_.end() ? nullptr : &with_uid->second;
}

// An empty result means the method is not one handled here. A Reply that starts with true carries
// an error for the whole call, while refusals of single objects in a set are reported inside a
// normal result.
std::optional<JmapCalendarStore::Reply> JmapCalendarStore::answer(std::string_view method,
                                                                  const json::Value& args,
                                                                  const std::string& account_id) {
    const auto result = [&](Object members) {
        members["accountId"] = account_id;
        return Reply{false, json::Value(std::move(members))};
    };
    if (method == "Calendar/get") {
        Array list;
        Array not_found;
        const json::Value* ids = args.find("ids");
        if (ids == nullptr || !ids->is_array()) {
            list.assign(calendars.begin(), calendars.end());
        } else {
            for (const json::Value& id : *ids->as_array()) {
                const json::Value* calendar =
                    id.is_string() ? find_calendar(calendars, *id.as_string()) : nullptr;
                if (calendar == nullptr)
                    not_found.push_back(id);
                else
                    list.push_back(*calendar);
            }
        }
        Object members{{"state", json::Value("cal1")}};
        members["list"] = json::Value(std::move(list));
        members["notFound"] = json::Value(std::move(not_found));
        return result(std::move(members));
    }
    if (method == "CalendarEvent/get") {
        const json::Value* properties = args.find("properties");
        // Copies the members asked for. "id" comes along even if not listed, and "iCalendar" is
        // withheld unless echo_icalendar is set, even if listed.
        const auto shaped = [&](const json::Value& event) {
            Object out;
            for (const auto& [key, value] : *event.as_object()) {
                if (key == "iCalendar" && !echo_icalendar) continue;
                if (properties != nullptr && properties->is_array() && key != "id" &&
                    std::find(properties->as_array()->begin(), properties->as_array()->end(),
                              json::Value(key)) == properties->as_array()->end())
                    continue;
                out[key] = value;
            }
            return json::Value(std::move(out));
        };
        Array list;
        Array not_found;
        const json::Value* ids = args.find("ids");
        // Null or no ids means all events; a value that is neither null nor a list gives two empty
        // lists.
        if (ids == nullptr || ids->is_null()) {
            for (const auto& [id, event] : events)
                list.push_back(shaped(event));
        } else if (ids->is_array()) {
            for (const json::Value& id : *ids->as_array()) {
                const auto it = id.is_string() ? events.find(*id.as_string()) : events.end();
                if (it == events.end())
                    not_found.push_back(id);
                else
                    list.push_back(shaped(it->second));
            }
        }
        // Moved in after the braces, which would copy every event.
        Object members{{"state", json::Value(state_text())}};
        members["list"] = json::Value(std::move(list));
        members["notFound"] = json::Value(std::move(not_found));
        return result(std::move(members));
    }
    if (method == "CalendarEvent/query") {
        const json::Value& filter = args["filter"];
        const std::string* calendar_id = filter["inCalendar"].as_string();
        const std::string* uid = filter["uid"].as_string();
        const std::string* before = filter["before"].as_string();
        const std::string* after = filter["after"].as_string();
        const auto matches = [&](const json::Value& event) {
            if (calendar_id != nullptr && !in_calendar(event, *calendar_id)) return false;
            if (before != nullptr || after != nullptr) {
                // Times are compared as text, which follows their order in time when they are
                // written alike, from the year down. An event without a start counts as "",
                // earlier than any date.
                const std::string start = event["start"].as_string() ? *event["start"].as_string() : "";
                const bool recurring = event.find("recurrenceRules") != nullptr;
                if (before != nullptr && start >= *before) return false;
                // An event that starts on the day of `after` stays in: with "2024-05-10T12:00:00"
                // a start at 09:00 that day passes and one on the 9th does not. A recurring event
                // passes whatever its start, since a later occurrence may fall in the range.
                if (after != nullptr && !recurring && start < *after &&
                    start.substr(0, 10) < after->substr(0, 10))
                    return false;
            }
            return true;
        };
        Array ids;
        if (uid != nullptr) {
            // In id order, as the scan of every event below lists them.
            if (const std::set<std::string>* with_uid = ids_with_uid(*uid))
                for (const std::string& id : *with_uid)
                    if (matches(events.at(id))) ids.emplace_back(id);
        } else {
            for (const auto& [id, event] : events)
                if (matches(event)) ids.emplace_back(id);
        }
        const std::size_t total = ids.size();
        // Held within the total, so a position past the end gives an empty page. With 10 matches,
        // position 8 and limit 5, the page runs from 8 to 10 and has two ids.
        const std::size_t position = std::min<std::size_t>(args["position"].as_u64().value_or(0), total);
        const std::size_t limit = args["limit"].as_u64().value_or(total);
        Array page(ids.begin() + static_cast<std::ptrdiff_t>(position),
                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(total, position + limit)));
        Object members{{"queryState", json::Value("q" + std::to_string(state))},
                       {"position", json::Value(position)},
                       {"canCalculateChanges", json::Value(false)}};
        members["ids"] = json::Value(std::move(page));
        if (args["calculateTotal"].as_bool() == true) members["total"] = total;
        return result(std::move(members));
    }
    if (method == "CalendarEvent/changes") {
        const std::string* since = args["sinceState"].as_string();
        std::uint64_t from = 0;
        if (since == nullptr || since->size() < 2 || (*since)[0] != 'e')
            return Reply{true, error("cannotCalculateChanges")};
        from = std::stoull(since->substr(1));
        if (from < oldest_state || from > state) return Reply{true, error("cannotCalculateChanges")};
        const std::uint64_t max = args["maxChanges"].as_u64().value_or(1000);
        Array updated;
        std::uint64_t reached = from;
        std::set<std::string> listed;
        for (const auto& [at, id] : changes) {
            if (at <= from) continue;
            // Stops with `reached` on the last entry taken in, so the next call goes on from
            // there. With the entries (1, ev1), (2, ev1), (3, ev2), sinceState "e0" and a maximum
            // of 1, the answer is ev1 with newState "e1" and more to come.
            if (listed.size() >= max) break;
            if (listed.insert(id).second) updated.emplace_back(id);
            reached = at;
        }
        const bool more = reached < state;
        // Creations and removals come under "updated" as well, since `changes` holds no more than
        // state and id. That an event is gone shows when CalendarEvent/get lists it in "notFound".
        return result(Object{{"oldState", json::Value(*since)},
                             {"newState", json::Value("e" + std::to_string(more ? reached : state))},
                             {"hasMoreChanges", json::Value(more)},
                             {"created", json::Value(Array{})},
                             {"updated", json::Value(std::move(updated))},
                             {"destroyed", json::Value(Array{})}});
    }
    if (method == "CalendarEvent/set") {
        // Tested before anything is done, so a mismatch leaves the store as it was.
        if (const std::string* expected = args["ifInState"].as_string();
            expected && *expected != state_text())
            return Reply{true, error("stateMismatch")};
        const std::string old_state = state_text();
        Object created, not_created, updated, not_updated, not_destroyed;
        Array destroyed;
        if (const json::Value* create = args.find("create"); create && create->is_object()) {
            for (const auto& [creation, event] : *create->as_object()) {
                if (!event.is_object()) {
                    not_created[creation] = error("invalidProperties");
                    continue;
                }
                // Plays a calendar that vanishes while a client is at work. With creates at 2, the
                // first creation in that calendar counts down to 1 and goes on; the second reaches
                // 0, the calendar is destroyed, and refusal below turns that creation down. At 0
                // the count has no further effect.
                if (deleted_before.creates > 0 && in_calendar(event, deleted_before.calendar) &&
                    --deleted_before.creates == 0)
                    destroy(deleted_before.calendar);
                if (auto refused = refusal(calendars, event, missing_calendar_forbidden)) {
                    not_created[creation] = std::move(*refused);
                    continue;
                }
                json::Value stored = event;
                // Affects the next event stored and no later one, since the list is cleared. A
                // creation refused above leaves it in place for the one after.
                for (const std::string& member : drop_on_create)
                    stored.as_object()->erase(member);
                drop_on_create.clear();
                const std::string id = put(std::move(stored), "");
                ++creates;
                created[creation] = Object{{"id", json::Value(id)}};
            }
        }
        if (const json::Value* update = args.find("update"); update && update->is_object()) {
            for (const auto& [id, patch] : *update->as_object()) {
                const auto it = events.find(id);
                if (it == events.end() || !patch.is_object()) {
                    not_updated[id] = error("notFound");
                    continue;
                }
                // Patched as a copy, so a bad path or a refusal leaves the stored event untouched.
                json::Value changed = it->second;
                if (!apply_patch(*changed.as_object(), *patch.as_object())) {
                    not_updated[id] = error("invalidPatch");
                    continue;
                }
                // Judged on the event as patched, so the calendars it ends up in must allow
                // writing; one that it leaves is not asked.
                if (auto refused = refusal(calendars, changed, missing_calendar_forbidden)) {
                    not_updated[id] = std::move(*refused);
                    continue;
                }
                if (upper_case_names) upper_case_event_names(changed);
                if (omit_defaults) store_natively(changed, keep_icalendar);
                // The patch may have changed the uid, so the old version leaves the index under
                // its old uid before the new one enters.
                unindex(it->first, it->second);
                index(it->first, changed);
                it->second = std::move(changed);
                changes.emplace_back(++state, id);
                ++updates;
                // Null brings no members back, so what was rewritten above shows when the event is
                // fetched again.
                updated[id] = json::Value();
            }
        }
        if (const json::Value* destroy = args.find("destroy"); destroy && destroy->is_array()) {
            for (const json::Value& id : *destroy->as_array()) {
                const auto it = id.is_string() ? events.find(*id.as_string()) : events.end();
                if (it == events.end()) {
                    // The map is keyed by the id's text, so an id that is not a string is skipped
                    // without an entry.
                    if (id.is_string()) not_destroyed[*id.as_string()] = error("notFound");
                    continue;
                }
                // Removal needs the right to write into every calendar the event is in.
                if (auto refused = refusal(calendars, it->second, missing_calendar_forbidden)) {
                    not_destroyed[it->first] = std::move(*refused);
                    continue;
                }
                // The log and the index come first, since erase ends the life of the key and the
                // event they read.
                changes.emplace_back(++state, it->first);
                destroyed.push_back(id);
                unindex(it->first, it->second);
                events.erase(it);
            }
        }
        // Both states are equal when nothing was changed. The maps of refusals are added below
        // only if they hold something, while the other three are present even when empty.
        Object members{{"oldState", json::Value(old_state)}, {"newState", json::Value(state_text())}};
        members["created"] = std::move(created);
        members["updated"] = std::move(updated);
        members["destroyed"] = std::move(destroyed);
        if (!not_created.empty()) members["notCreated"] = std::move(not_created);
        if (!not_updated.empty()) members["notUpdated"] = std::move(not_updated);
        if (!not_destroyed.empty()) members["notDestroyed"] = std::move(not_destroyed);
        return result(std::move(members));
    }
    return std::nullopt;
}

}  // namespace quorvane::testing
