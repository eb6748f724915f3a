#include "quorvane/ical/protocol.hpp"

#include <algorithm>
#include <utility>

#include "quorvane/ical/document.hpp"
#include "quorvane/ical/edits.hpp"
#include "quorvane/ical/embedded_zones.hpp"
#include "quorvane/text/ascii.hpp"
#include "text_helpers.hpp"

namespace quorvane::ical {
namespace protocol {
namespace {

using detail::without_quotes;

void collect_renames(const Component& read, const Component& renamed, ZoneRenames& renames) {
    const std::size_t properties = std::min(read.properties.size(), renamed.properties.size());
    for (std::size_t p = 0; p < properties; ++p) {
        const auto& from = read.properties[p].parameters;
        const auto& to = renamed.properties[p].parameters;
        const std::size_t parameters = std::min(from.size(), to.size());
        for (std::size_t i = 0; i < parameters; ++i) {
            if (from[i].name != "TZID" || !from[i].value || !to[i].value || *from[i].value == *to[i].value)
                continue;
            renames.insert_or_assign(std::string(without_quotes(*from[i].value)), *to[i].value);
        }
    }
    const std::size_t components = std::min(read.components.size(), renamed.components.size());
    for (std::size_t c = 0; c < components; ++c)
        collect_renames(read.components[c], renamed.components[c], renames);
}

// A parameter segment "TZID=value" (name in any letter case): records the edit of its value.
void examine_parameter(std::string_view line, std::size_t start, std::size_t end, const ZoneRenames& renames,
                       std::vector<TzidReplacement>& out) {
    const std::string_view segment = line.substr(start, end - start);
    if (segment.size() < 5 || segment.find('=') != 4) return;
    static constexpr std::string_view tzid = "TZID";
    for (std::size_t i = 0; i < tzid.size(); ++i)
        if (text::ascii_upper(segment[i]) != tzid[i]) return;
    const auto found = renames.find(without_quotes(segment.substr(5)));
    if (found == renames.end()) return;
    out.push_back(TzidReplacement{start + 5, end, found->second});
}

// The bytes that ended the line's last physical line in the source.
std::string_view terminator(std::string_view range) {
    if (range.size() >= 2 && range.ends_with("\r\n")) return "\r\n";
    if (!range.empty() && range.back() == '\n') return "\n";
    return {};
}

}  // namespace

ZoneRenames zone_renames(const std::vector<Component>& read, const std::vector<Component>& renamed) {
    ZoneRenames renames;
    const std::size_t components = std::min(read.size(), renamed.size());
    for (std::size_t c = 0; c < components; ++c)
        collect_renames(read[c], renamed[c], renames);
    return renames;
}

std::vector<TzidReplacement> tzid_replacements(std::string_view line, const ZoneRenames& renames) {
    std::vector<TzidReplacement> out;
    bool quoted = false;
    bool in_name = true;  // the first segment is the property name and never examined
    std::size_t segment_start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (quoted || (c != ';' && c != ':')) continue;
        if (!in_name) examine_parameter(line, segment_start, i, renames, out);
        in_name = false;
        if (c == ':') break;
        segment_start = i + 1;
    }
    return out;
}

}  // namespace protocol

std::expected<std::string, contracts::ProviderError> CalendarDocument::protocol_serialise() const {
    const auto calendar = read_calendar(unfold(source));
    if (!calendar) return std::unexpected(contracts::ProviderError::invalid("Invalid iCalendar syntax"));
    auto renamed = calendar->components;
    if (auto done = embedded_zones::rename_embedded_zones(renamed); !done)
        return std::unexpected(std::move(done.error()));
    const protocol::ZoneRenames renames = protocol::zone_renames(calendar->components, renamed);
    if (renames.empty()) return source;

    // The text is assembled front to back: every untouched byte is copied once, and a rewritten
    // logical line is written unfolded, as one physical line, with the terminator of its last
    // physical line.
    std::string result;
    result.reserve(source.size());
    std::size_t copied = 0;
    for (const edits::Line& line : edits::logical_lines(source)) {
        const auto replacements = protocol::tzid_replacements(line.text, renames);
        if (replacements.empty()) continue;
        result.append(source, copied, line.start - copied);
        std::size_t kept = 0;
        for (const protocol::TzidReplacement& replacement : replacements) {
            result.append(line.text, kept, replacement.start - kept);
            result += replacement.zone;
            kept = replacement.end;
        }
        result.append(line.text, kept);
        result += protocol::terminator(std::string_view(source).substr(line.start, line.end - line.start));
        copied = line.end;
    }
    result.append(source, copied);
    return result;
}

}  // namespace quorvane::ical
