#pragma once
// Real calendars and address cards from other PIM libraries' test suites (tests/data/pim/<suite>/,
// each with its licence): the files of one suite, and a calendar file cut into the resources a
// CalDAV store holds. Header-only; a target that includes it links quorvane::ical.

#include <quorvane/ical/reader.hpp>
#include <quorvane/text/ascii.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// The files of `folder` whose extension is `extension` (".ics"), sorted by path.
inline std::vector<std::filesystem::path> pim_files(const std::filesystem::path& folder,
                                                    std::string_view extension) {
    std::vector<std::filesystem::path> out;
    for (const auto& file : std::filesystem::directory_iterator(folder))
        if (file.path().extension() == extension) out.push_back(file.path());
    std::ranges::sort(out);
    return out;
}

inline std::string pim_file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The calendar resources a CalDAV store holds for one file: one per UID (RFC 4791 section 4.1),
// in order of first appearance, each with the file's calendar properties and all its time zones.
// A file that does not read stays whole, as another client might have stored it.
inline std::vector<std::string> calendar_resources(const std::string& text) {
    auto calendar = ical::read_calendar(text);
    if (!calendar) return {text};
    std::vector<std::string> uids;
    std::map<std::string, std::vector<const ical::Component*>> by_uid;
    std::vector<const ical::Component*> zones;
    for (const ical::Component& component : calendar->components) {
        if (text::equals_ignoring_ascii_case(component.name, "VTIMEZONE")) {
            zones.push_back(&component);
            continue;
        }
        std::string uid;
        for (const ical::Property& property : component.properties)
            if (text::equals_ignoring_ascii_case(property.name, "UID")) uid = property.value;
        if (!by_uid.contains(uid)) uids.push_back(uid);
        by_uid[uid].push_back(&component);
    }
    std::vector<std::string> out;
    for (const std::string& uid : uids) {
        ical::Component resource{calendar->name, calendar->properties, {}};
        for (const ical::Component* zone : zones)
            resource.components.push_back(*zone);
        for (const ical::Component* component : by_uid[uid])
            resource.components.push_back(*component);
        out.push_back(ical::write_calendar(resource));
    }
    return out;
}

// The cards of one file, each as its own text from its BEGIN:VCARD line to its END:VCARD line with
// the file's line ends (a CardDAV store holds one card a resource, RFC 6352 section 5.1); what lies
// between cards (blank lines) is left out. A file without a complete card stays whole.
inline std::vector<std::string> card_resources(const std::string& text) {
    std::vector<std::string> out;
    std::size_t begin = std::string::npos;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line = std::string_view(text).substr(start, end - start);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (text::equals_ignoring_ascii_case(line, "BEGIN:VCARD")) {
            begin = start;
        } else if (text::equals_ignoring_ascii_case(line, "END:VCARD") && begin != std::string::npos) {
            out.push_back(text.substr(begin, end - begin));
            begin = std::string::npos;
        }
        start = end;
    }
    if (out.empty()) out.push_back(text);
    return out;
}

}  // namespace quorvane::testing
