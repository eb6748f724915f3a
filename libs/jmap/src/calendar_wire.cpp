// iCalendar to JSCalendar and back for the workspace server, the canonical form of its objects,
// the calendar answer helpers and the calendar synchronisation checkpoint.
#include "quorvane/jmap/calendar.hpp"
#include "quorvane/jmap/jscalendar.hpp"

#include <quorvane/contracts/identity.hpp>
#include <quorvane/ical/date_time.hpp>
#include <quorvane/ical/parse.hpp>
#include <quorvane/ical/reader.hpp>
#include <quorvane/ical/time_zone.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/json/reader.hpp>
#include <quorvane/json/writer.hpp>
#include <quorvane/text/ascii.hpp>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <vector>

namespace quorvane::jmap {

using calendar::invalid;
using contracts::ProviderError;

namespace {

std::unexpected<ProviderError> unsupported(std::string_view text) {
    return std::unexpected(ProviderError::unsupported(std::string(text)));
}

// Visits a component and everything nested in it, the component itself first.
std::expected<void, ProviderError> walk(
    const ical::Component& component,
    const std::function<std::expected<void, ProviderError>(const ical::Component&)>& visit) {
    if (auto ok = visit(component); !ok) return ok;
    for (const ical::Component& sub : component.components)
        if (auto ok = walk(sub, visit); !ok) return ok;
    return {};
}

// Whether a name, in any letter case, is one of `names`: the tree keeps names as the source wrote them.
bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [name](std::string_view each) {
        return text::equals_ignoring_ascii_case(name, each);
    });
}

const ical::Property* first_property(const ical::Component& component, std::string_view name) {
    for (const ical::Property& property : component.properties)
        if (text::equals_ignoring_ascii_case(property.name, name)) return &property;
    return nullptr;
}

// The zone a date property names, its TZID read in any letter case: the tree keeps parameter names
// as the source wrote them, and the conversion reads "TZId" as the zone too.
std::optional<std::string> tzid_of(const ical::Property& property) {
    for (const ical::Parameter& parameter : property.parameters) {
        if (!text::equals_ignoring_ascii_case(parameter.name, "TZID")) continue;
        const ical::Property named{property.name, {ical::Parameter{"TZID", parameter.value}}, property.value};
        const auto zone = ical::tzid_parameter(named);
        return zone ? std::optional<std::string>(*zone) : std::nullopt;
    }
    return std::nullopt;
}

// Whether a VEVENT holds other times (DTEND, RDATE, EXDATE, RECURRENCE-ID) of a form its DTSTART
// does not share: a floating date-time or a DATE beside a start in a zone, or a date-time beside an
// all-day start. RFC 5545 reads a floating time as wall-clock time wherever it is seen, while
// JSCalendar holds the times of an event only in the event's own form (days for an all-day event,
// the zone's wall clock otherwise); converting would move them (an end by the zone's offset), so
// such an event is refused.
bool mixes_time_forms(const ical::Component& vevent) {
    const ical::Property* start = first_property(vevent, "DTSTART");
    if (start == nullptr) return false;
    const bool all_day = start->value.size() == 8;
    const auto zone = tzid_of(*start);
    // A UTC time with a TZID (RFC 5545 section 3.2.19 forbids the pair) is read in UTC by the
    // parser and in the named zone by the conversion.
    if (zone && start->value.ends_with('Z')) return true;
    const bool zoned =
        !all_day && !start->value.ends_with('Z') && zone && *zone != "UTC" && *zone != "Etc/UTC";
    if (!all_day && !zoned) return false;
    for (const ical::Property& property : vevent.properties) {
        if (!is_one_of(property.name, {"DTEND", "RDATE", "EXDATE", "RECURRENCE-ID"})) continue;
        const bool has_zone = tzid_of(property).has_value();
        std::string_view values = property.value;
        while (!values.empty()) {
            const std::size_t comma = values.find(',');
            const std::string_view value = values.substr(0, comma);
            // Beside a zoned start, a value without "Z" or TZID is floating or a date (or a
            // period); beside an all-day start, anything but a date is a time of day.
            if (all_day ? value.size() != 8 : (!has_zone && !value.ends_with('Z'))) return true;
            values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 1);
        }
    }
    return false;
}

enum class TimeForm { date, floating, fixed };

// A DATE, a floating local time, or a time fixed to an instant (UTC or a zone).
TimeForm time_form(const ical::Property& property) {
    if (property.value.size() == 8) return TimeForm::date;
    if (property.value.ends_with('Z') || tzid_of(property)) return TimeForm::fixed;
    return TimeForm::floating;
}

// Whether an override names its instance in a form its series' start does not share. RFC 5545
// section 3.8.4.4 gives a RECURRENCE-ID the value type of the series' DTSTART; JSCalendar keys an
// override by a time in the series' own form, so a date under a timed start would name midnight
// in the series' zone, another instance, and a floating time under a fixed start would be moved
// into that zone.
bool names_instance_in_another_form(const ical::Component& master, const ical::Component& instance) {
    const ical::Property* start = first_property(master, "DTSTART");
    const ical::Property* recurrence_id = first_property(instance, "RECURRENCE-ID");
    if (start == nullptr || recurrence_id == nullptr) return false;
    const TimeForm series = time_form(*start);
    const TimeForm named = time_form(*recurrence_id);
    if ((series == TimeForm::date) != (named == TimeForm::date)) return true;
    return series == TimeForm::fixed && named == TimeForm::floating;
}

// The properties of an event that RFC 5545 section 3.6.1 allows at most once, which a server object
// holds once; and a recurrence instance carries no rule or dates of its own (JSCalendar overrides
// cannot hold them, RFC 8984 section 4.3.5). Converting either would drop a value without a word.
std::expected<void, ProviderError> single_properties(const ical::Component& vevent) {
    static constexpr std::string_view once[] = {"DTSTART",     "DTEND",    "DURATION", "SUMMARY",
                                                "DESCRIPTION", "LOCATION", "STATUS",   "RECURRENCE-ID",
                                                "TRANSP",      "ORGANIZER"};
    bool instance = false;
    bool rule = false;
    bool dates = false;
    for (const std::string_view name : once) {
        std::size_t seen = 0;
        for (const ical::Property& property : vevent.properties)
            if (text::equals_ignoring_ascii_case(property.name, name)) ++seen;
        if (seen > 1) return invalid("Calendar event repeats a property that occurs once");
        instance = instance || (name == "RECURRENCE-ID" && seen == 1);
    }
    for (const ical::Property& property : vevent.properties) {
        rule = rule || is_one_of(property.name, {"RRULE", "EXRULE"});
        dates = dates || is_one_of(property.name, {"RDATE", "EXDATE"});
    }
    if (instance && rule) return unsupported("Recurrence rule in a recurrence instance");
    if (instance && dates) return unsupported("Recurrence dates in a recurrence instance");
    return {};
}

// Whether a recurrence rule or date carries a parameter other than its value type and zone: a
// JSCalendar rule or override has no place for one, so converting would drop it.
bool recurrence_with_parameters(const ical::Component& vevent) {
    return std::any_of(vevent.properties.begin(), vevent.properties.end(),
                       [](const ical::Property& property) {
                           return is_one_of(property.name, {"RRULE", "EXRULE", "RDATE", "EXDATE"}) &&
                                  std::any_of(property.parameters.begin(), property.parameters.end(),
                                              [](const ical::Parameter& p) {
                                                  return !is_one_of(p.name, {"VALUE", "TZID"});
                                              });
                       });
}

}  // namespace

namespace calendar_wire {

std::expected<json::Value, ProviderError> from_ical(std::string_view text) {
    if (text.size() > max_resource_bytes) return invalid("Calendar resource exceeds 4 MiB");
    std::string serialised;
    {
        auto parsed = ical::parse(text, ical::TimeZone::utc());
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        auto written = parsed->protocol_serialise();
        if (!written) return std::unexpected(std::move(written.error()));
        serialised = std::move(*written);
    }  // the parsed document is released before the second reading
    auto tree = ical::read_calendar(serialised);
    if (!tree || !text::equals_ignoring_ascii_case(tree->name, "VCALENDAR"))
        return invalid("Invalid iCalendar resource");

    std::size_t masters = 0;
    std::optional<std::string> series_uid;
    const ical::Component* master = nullptr;
    std::vector<const ical::Component*> instances;
    auto shape = walk(*tree, [&](const ical::Component& component) -> std::expected<void, ProviderError> {
        const std::string_view name = component.name;
        if (is_one_of(name, {"VTODO", "VJOURNAL", "VFREEBUSY", "VAVAILABILITY"}))
            return unsupported("Only calendar events can be imported here");
        if (!text::equals_ignoring_ascii_case(name, "VEVENT")) return {};
        if (mixes_time_forms(component)) return unsupported("Times of other forms than the event's start");
        if (auto once = single_properties(component); !once) return std::unexpected(std::move(once.error()));
        if (recurrence_with_parameters(component))
            return unsupported("Recurrence rule or dates with parameters of their own");
        const ical::Property* uid = nullptr;
        std::size_t uids = 0;
        bool recurrence_id = false;
        for (const ical::Property& property : component.properties) {
            if (text::equals_ignoring_ascii_case(property.name, "UID")) {
                ++uids;
                uid = &property;
            }
            recurrence_id = recurrence_id || text::equals_ignoring_ascii_case(property.name, "RECURRENCE-ID");
        }
        // The reader keeps every value as text, so a UID is always a text value here.
        if (uids != 1) return invalid("Calendar event must have one UID");
        if (uid->value.empty() || (series_uid && *series_uid != uid->value))
            return unsupported("One calendar series per resource is required");
        if (!series_uid) series_uid = uid->value;
        if (!recurrence_id) {
            ++masters;
            master = &component;
        } else {
            instances.push_back(&component);
        }
        return {};
    });
    if (!shape) return std::unexpected(std::move(shape.error()));
    if (masters != 1) return unsupported("One master event per resource is required");
    for (const ical::Component* instance : instances)
        if (names_instance_in_another_form(*master, *instance))
            return unsupported("Recurrence instance named in another form than the series' start");

    auto converted = jscalendar::from_icalendar(*tree);
    if (!converted) return invalid("Cannot convert calendar resource");
    const json::Value::Object* event = converted->as_object();
    const json::Value* type = event ? converted->find("@type") : nullptr;
    const json::Value* uid = event ? converted->find("uid") : nullptr;
    if (type == nullptr || type->as_string() == nullptr || *type->as_string() != "Event" || uid == nullptr ||
        uid->as_string() == nullptr || uid->as_string()->empty())
        return unsupported("A single calendar event or recurring series is required");
    strip_tzid_parameters(*converted, std::nullopt);
    return std::move(*converted);
}

std::expected<std::string, ProviderError> to_ical(const json::Value& event) {
    if (calendar::canonical_text(event).size() > max_resource_bytes)
        return invalid("Calendar resource exceeds 4 MiB");
    json::Value copy = event;
    strip_tzid_parameters(copy, std::nullopt);
    json::Value group(json::Value::Object{{"@type", json::Value("Group")},
                                          {"prodId", json::Value(prod_id)},
                                          {"entries", json::Value(json::Value::Array{std::move(copy)})}});
    const std::string text = json::to_text(group);
    auto read = jscalendar::read(text);
    if (!read) return invalid("Invalid JSCalendar event");
    auto tree = jscalendar::to_icalendar(*read);
    if (!tree) return invalid("Cannot convert JSCalendar event");
    // What iCalendar cannot write (a control character in a title, for one) is refused here, so
    // the text handed on is one every reader accepts.
    auto readable = ical::write_readable(*tree);
    if (!readable)
        return invalid("JSCalendar event cannot be written as iCalendar: " + readable.error().message);
    std::string written = std::move(*readable);
    if (written.size() > max_resource_bytes) return invalid("Calendar resource exceeds 4 MiB");
    return written;
}

void strip_tzid_parameters(json::Value& event, const std::optional<std::string>& inherited_zone) {
    json::Value::Object* object = event.as_object();
    if (object == nullptr) return;
    std::optional<std::string> own = inherited_zone;
    if (const auto it = object->find("timeZone"); it != object->end() && it->second.is_string())
        own = *it->second.as_string();
    static constexpr std::pair<std::string_view, std::string_view> pairs[] = {
        {"start", "timeZone"}, {"duration", "endTimeZone"}, {"recurrenceId", "recurrenceIdTimeZone"}};
    for (const auto& [member, zone_member] : pairs) {
        std::optional<std::string> zone = own;
        if (const auto it = object->find(zone_member); it != object->end() && it->second.is_string())
            zone = *it->second.as_string();
        if (!zone || !ical::TimeZone::find(*zone)) continue;
        const auto kept = object->find("iCalendar");
        if (kept == object->end() || !kept->second.is_object()) continue;
        const auto converted = kept->second.as_object()->find("convertedProperties");
        if (converted == kept->second.as_object()->end()) continue;
        json::Value::Object* properties = converted->second.as_object();
        if (properties == nullptr) continue;
        const auto entry = properties->find(member);
        if (entry == properties->end() || !entry->second.is_object()) continue;
        const auto parameters = entry->second.as_object()->find("parameters");
        if (parameters == entry->second.as_object()->end() || !parameters->second.is_object()) continue;
        std::erase_if(*parameters->second.as_object(), [](const auto& parameter) {
            return text::equals_ignoring_ascii_case(parameter.first, "TZID");
        });
    }
    if (const auto it = object->find("recurrenceOverrides"); it != object->end() && it->second.is_object())
        for (auto& [key, value] : *it->second.as_object())
            strip_tzid_parameters(value, own);
}

}  // namespace calendar_wire

namespace calendar {

std::unexpected<ProviderError> invalid(std::string_view text) {
    return std::unexpected(ProviderError::invalid(std::string(text)));
}

std::unexpected<ProviderError> conflict() {
    return std::unexpected(ProviderError::conflict());
}

json::Value content(json::Value value) {
    if (json::Value::Object* object = value.as_object())
        for (const char* member :
             {"id", "baseEventId", "calendarIds", "isOrigin", "utcStart", "utcEnd", "isDraft"})
            object->erase(member);
    return value;
}

// json::Value keeps the members of every object in a std::map ordered by std::string's comparison,
// which compares bytes as unsigned char whatever the platform's char signedness; so the canonical
// order already holds and this walk changes nothing. It stays so that the canonical form does not
// depend on that property of the container silently.
void sort_json(json::Value& value) {
    if (json::Value::Array* array = value.as_array()) {
        for (json::Value& element : *array)
            sort_json(element);
    } else if (json::Value::Object* object = value.as_object()) {
        for (auto& [key, member] : *object)
            sort_json(member);
    }
}

// Stable on every run and machine: members in ascending byte order (sort_json), no white space,
// strings escaped only where JSON requires it (the writer's fixed rules, UTF-8 copied as is),
// integers in plain decimal, other numbers in the shortest text that reads back as the same IEEE
// double (std::to_chars, which does not depend on the locale), and nothing from the process (no
// addresses, clocks or hash seeds) enters the text.
std::string canonical_text(const json::Value& value) {
    json::Value copy = value;
    sort_json(copy);
    return json::to_text(copy);
}

std::string fingerprint(const json::Value& value) {
    return contracts::Fingerprint::sha256(canonical_text(value)).hex();
}

std::string revision(const json::Value& value) {
    return std::string(revision_prefix) + fingerprint(value);
}

std::expected<json::Value::Array, ProviderError> events_or_invalid(const json::Value* list) {
    if (list == nullptr || !list->is_array()) return invalid("Calendar events are missing");
    return *list->as_array();
}

std::expected<json::Value::Object, ProviderError> event_or_invalid(const json::Value& event) {
    if (!event.is_object()) return invalid("Invalid calendar event");
    return *event.as_object();
}

bool identity_mismatch(const std::optional<std::string>& requested, const std::optional<std::string>& listed,
                       bool lookup, const Fingerprints& recorded, std::string_view id) {
    if (!requested) return false;
    if (listed && *listed == *requested) return false;
    if (!lookup) return true;
    const auto it = recorded.find(id);
    return it == recorded.end() || it->second != *requested;
}

}  // namespace calendar

namespace calendar_sync {

std::string Token::encode() const {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("version");
    w.integer(version);
    w.key("account");
    w.string(account);
    w.key("calendar");
    w.string(calendar);
    w.key("from");
    w.string(text::format_rfc3339(from));
    w.key("to");
    w.string(text::format_rfc3339(to));
    w.key("state");
    w.string(state);
    w.key("ids");
    w.begin_array();
    for (const std::string& id : ids)
        w.string(id);
    w.end_array();
    w.end_object();
    return out;
}

namespace {

// Field readers over the text reader; nullopt on any deviation.
struct TokenReader {
    json::TextReader& reader;

    std::optional<std::string> string() {
        auto value = reader.read_string("a string");
        if (!value) return std::nullopt;
        return std::string(*value);
    }
    std::optional<text::Instant> instant() {
        auto value = string();
        if (!value) return std::nullopt;
        auto parsed = text::parse_rfc3339(*value);
        if (!parsed) return std::nullopt;
        return *parsed;
    }
    std::optional<std::uint8_t> version() {
        auto number = reader.read_number("a version");
        if (!number || number->type != json::Number::Type::unsigned_integer || number->unsigned_value > 255)
            return std::nullopt;
        return static_cast<std::uint8_t>(number->unsigned_value);
    }
    std::optional<std::set<std::string>> ids() {
        if (!reader.begin_array("an array")) return std::nullopt;
        std::set<std::string> out;
        while (true) {
            auto more = reader.has_next_element();
            if (!more) return std::nullopt;
            if (!*more) break;
            auto id = string();
            if (!id) return std::nullopt;
            out.insert(std::move(*id));
        }
        return out;
    }
    // Field n (0 to 6) into `token`.
    bool field(std::size_t n, Token& token) {
        switch (n) {
            case 0: {
                auto v = version();
                if (v) token.version = *v;
                return v.has_value();
            }
            case 1: {
                auto v = string();
                if (v) token.account = std::move(*v);
                return v.has_value();
            }
            case 2: {
                auto v = string();
                if (v) token.calendar = std::move(*v);
                return v.has_value();
            }
            case 3: {
                auto v = instant();
                if (v) token.from = *v;
                return v.has_value();
            }
            case 4: {
                auto v = instant();
                if (v) token.to = *v;
                return v.has_value();
            }
            case 5: {
                auto v = string();
                if (v) token.state = std::move(*v);
                return v.has_value();
            }
            default: {
                auto v = ids();
                if (v) token.ids = std::move(*v);
                return v.has_value();
            }
        }
    }
};

constexpr std::string_view token_fields[] = {"version", "account", "calendar", "from", "to", "state", "ids"};

}  // namespace

std::optional<Token> Token::decode(std::string_view text) {
    if (text.size() > max_token_bytes) return std::nullopt;
    json::TextReader reader(text);
    TokenReader fields{reader};
    Token token;
    auto kind = reader.peek_kind();
    if (!kind) return std::nullopt;
    if (*kind == json::Kind::object) {
        if (!reader.begin_object("an object")) return std::nullopt;
        bool seen[7] = {};
        while (true) {
            auto key = reader.next_key();
            if (!key) return std::nullopt;
            if (!*key) break;
            const auto at = std::find(std::begin(token_fields), std::end(token_fields), **key);
            if (at == std::end(token_fields)) {
                if (!reader.skip_value()) return std::nullopt;
                continue;
            }
            const auto n = static_cast<std::size_t>(at - std::begin(token_fields));
            if (seen[n] || !fields.field(n, token)) return std::nullopt;
            seen[n] = true;
        }
        if (!std::all_of(std::begin(seen), std::end(seen), [](bool s) { return s; })) return std::nullopt;
    } else if (*kind == json::Kind::array) {
        if (!reader.begin_array("an array")) return std::nullopt;
        for (std::size_t n = 0; n < 7; ++n) {
            auto more = reader.has_next_element();
            if (!more || !*more || !fields.field(n, token)) return std::nullopt;
        }
        auto more = reader.has_next_element();
        if (!more || *more) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!reader.finish()) return std::nullopt;
    return token;
}

std::expected<std::string, ProviderError> encode_error(std::optional<std::string> encoded) {
    if (!encoded) return invalid("Cannot encode calendar checkpoint");
    return std::move(*encoded);
}

std::vector<std::string> removed_ids(const std::optional<Token>& previous,
                                     const std::set<std::string>& current) {
    std::vector<std::string> out;
    if (!previous) return out;
    std::set_difference(previous->ids.begin(), previous->ids.end(), current.begin(), current.end(),
                        std::back_inserter(out));
    return out;
}

}  // namespace calendar_sync

}  // namespace quorvane::jmap
