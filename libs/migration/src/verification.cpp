#include "quorvane/migration/verification.hpp"

#include <algorithm>

#include "quorvane/ical/task.hpp"
#include "quorvane/ical/transfer.hpp"
#include "quorvane/text/ascii.hpp"
#include "quorvane/text/utf8.hpp"
#include "quorvane/vcard/card.hpp"
#include "quorvane/vcard/content_line.hpp"

namespace quorvane::migration::verify {
namespace {

// The property name runs up to the first ':' or ';' (parameters and value follow), or is the
// whole line when it has neither.
std::string_view property_name(std::string_view line) {
    return line.substr(0, line.find_first_of(":;"));
}

// iCalendar names are case-insensitive (RFC 5545 section 2): the line with its property name, its
// parameter names and, on BEGIN and END, the component name in ASCII upper case. Values, parameter
// values included, stay as written; a quoted parameter value may hold ";" and ":".
std::string with_upper_case_names(std::string_view line) {
    std::string out(line);
    std::size_t pos = out.find_first_of(";:");
    const std::size_t name_end = pos == std::string::npos ? out.size() : pos;
    for (std::size_t i = 0; i < name_end; ++i)
        out[i] = text::ascii_upper(out[i]);
    while (pos < out.size() && out[pos] == ';') {
        ++pos;
        for (; pos < out.size() && out[pos] != '=' && out[pos] != ';' && out[pos] != ':'; ++pos)
            out[pos] = text::ascii_upper(out[pos]);
        if (pos < out.size() && out[pos] == '=') {
            bool quoted = false;
            for (++pos; pos < out.size() && (quoted || (out[pos] != ';' && out[pos] != ':')); ++pos)
                if (out[pos] == '"') quoted = !quoted;
        }
    }
    const std::string_view name = std::string_view(out).substr(0, name_end);
    if (pos < out.size() && out[pos] == ':' && (name == "BEGIN" || name == "END")) {
        for (std::size_t i = pos + 1; i < out.size(); ++i)
            out[i] = text::ascii_upper(out[i]);
    }
    return out;
}

bool is_ignored(std::string_view line) {
    const auto name = property_name(line);
    return std::ranges::find(ignored_properties, name) != std::end(ignored_properties);
}

// A card's lines as their meaning compares: a server that stores a card again may sort its
// parameters, write names in upper case, drop quotes a value does not need, write a repeated TYPE
// as one list, escape text another way or leave out empty trailing components.
std::vector<std::string> card_lines(std::string_view text) {
    std::vector<std::string> lines = content_lines(text, LineNames::as_written);
    for (std::string& line : lines)
        line = vcard::comparable_line(line);
    std::ranges::sort(lines);
    return lines;
}

std::vector<std::string> task_lines(std::string_view text) {
    return content_lines(text, LineNames::ical_upper_case);
}

// Both texts must first parse as one resource of their kind: a destination that returned
// something else is a failure of that text, not a difference.
template <class Parse, class Lines>
std::expected<void, Error> compare_lines(std::string_view source, std::string_view destination, Parse parse,
                                         Lines lines) {
    if (auto parsed = parse(source); !parsed) return std::unexpected(content(std::move(parsed.error())));
    if (auto parsed = parse(destination); !parsed) return std::unexpected(content(std::move(parsed.error())));
    if (lines(source) != lines(destination)) return std::unexpected(invalid(differs_text));
    return {};
}

}  // namespace

std::vector<std::string> content_lines(std::string_view text, LineNames names) {
    std::vector<std::string> lines;
    const auto take = [&lines](std::string_view line) {
        if (line.empty()) {
            lines.emplace_back();
        } else if (line.front() == ' ' || line.front() == '\t') {
            // RFC 6350 section 3.2 / RFC 5545 section 3.1: unfolding removes the CRLF and the one
            // white-space character after it. A continuation with nothing to continue is dropped.
            if (!lines.empty()) lines.back().append(line.substr(1));
        } else {
            lines.emplace_back(line);
        }
    };
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            // A last line without a line feed keeps any trailing CR: only "\r\n" ends a line.
            take(text);
            break;
        }
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        take(line);
        text.remove_prefix(end + 1);
    }
    if (names == LineNames::ical_upper_case) {
        for (std::string& line : lines)
            line = with_upper_case_names(line);
    }
    std::erase_if(lines, [](const std::string& line) { return is_ignored(line); });
    std::ranges::sort(lines);
    return lines;
}

std::expected<void, Error> resource(model::DataKind kind, std::string_view source,
                                    std::string_view destination) {
    switch (kind) {
        case model::DataKind::Mail:
            break;
        case model::DataKind::Calendar: {
            auto same = ical::transfer::transfer_matches(source, destination);
            if (!same) return std::unexpected(content(std::move(same.error())));
            if (*same) return {};
            break;
        }
        case model::DataKind::Contacts: {
            // A card without UID was written with the one the parser gave it; that is the source.
            auto written = vcard::with_uid(source);
            if (!written) return std::unexpected(content(std::move(written.error())));
            return compare_lines(
                *written, destination, [](std::string_view t) { return vcard::parse(t); }, card_lines);
        }
        case model::DataKind::Tasks:
            return compare_lines(
                source, destination, [](std::string_view t) { return ical::task::parse_task(t); },
                task_lines);
    }
    return std::unexpected(invalid(differs_text));
}

std::expected<void, Error> verifiable(model::DataKind kind, std::string_view source) {
    std::expected<void, contracts::ProviderError> checked;
    switch (kind) {
        case model::DataKind::Mail:
            return {};
        case model::DataKind::Calendar:
            checked = ical::transfer::transfer_refusal(source);
            break;
        case model::DataKind::Contacts:
            if (auto written = vcard::with_uid(source); !written) checked = std::unexpected(written.error());
            break;
        case model::DataKind::Tasks:
            if (auto task = ical::task::parse_task(source); !task) checked = std::unexpected(task.error());
            break;
    }
    if (!checked) return std::unexpected(content(std::move(checked.error())));
    return {};
}

}  // namespace quorvane::migration::verify

namespace quorvane::migration::engine {

std::expected<std::string_view, Error> text(std::string_view bytes) {
    if (!quorvane::text::is_valid_utf8(bytes)) return std::unexpected(invalid("Resource is not UTF-8"));
    return bytes;
}

std::expected<std::string_view, Error> text(std::span<const std::byte> bytes) {
    return text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<contracts::RemoteRef>, Error> destination_targets(
    const std::vector<model::Collection>& collections) {
    std::vector<contracts::RemoteRef> targets;
    targets.reserve(collections.size());
    for (const auto& collection : collections) {
        if (!collection.target) return std::unexpected(invalid("Missing destination mapping"));
        targets.push_back(*collection.target);
    }
    return targets;
}

}  // namespace quorvane::migration::engine
