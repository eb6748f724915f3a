// Fuzz target of the XML reader (platform/xml).
//
// For every input, read under small limits (so that the depth and element bounds are reached):
// 1. the whole input at once and the same input in two chunks (split at a point chosen by the first
//    byte) must get the same verdict, and on success the same events;
// 2. a successful read must be balanced, stay within the limits (attributes per element included),
//    carry only valid UTF-8, no empty local name, no two attributes of one expanded name and no two
//    Text events in a row, and hold each namespace URI once (equal URIs share their text);
// 3. the tree builder must agree with the reader's verdict;
// 4. a document that reads reaches a tag.

#include "quorvane/text/utf8.hpp"
#include "quorvane/xml/reader.hpp"
#include "quorvane/xml/tree.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace quorvane::xml;

constexpr Limits limits{.max_depth = 16, .max_elements = 256, .max_bytes = 65536, .max_attributes = 16};

std::expected<std::vector<Event>, XmlError> read_in_chunks(std::string_view text, std::size_t split) {
    Reader reader(limits);
    std::vector<Event> events;
    for (auto chunk : {text.substr(0, split), text.substr(split)}) {
        if (auto fed = reader.feed(chunk); !fed) return std::unexpected(fed.error());
        while (auto event = reader.next())
            events.push_back(std::move(*event));
    }
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    while (auto event = reader.next())
        events.push_back(std::move(*event));
    return events;
}

// The one copy of each namespace URI seen so far.
using HeldUris = std::map<std::string_view, const char*>;

void check_name(const Name& name, HeldUris& held) {
    if (name.local.empty()) std::abort();
    if (!quorvane::text::is_valid_utf8(name.local) || !quorvane::text::is_valid_utf8(name.namespace_uri)) {
        std::abort();
    }
    if (name.namespace_uri.empty()) return;
    const auto [at, added] = held.emplace(name.namespace_uri.view(), name.namespace_uri.data());
    if (!added && at->second != name.namespace_uri.data()) std::abort();
}

void check_events(const std::vector<Event>& events) {
    HeldUris held;
    std::vector<Name> open;
    std::size_t elements = 0;
    for (const auto& e : events) {
        if (const auto* start = std::get_if<StartElement>(&e)) {
            check_name(start->name, held);
            if (start->attributes.size() > limits.max_attributes) std::abort();
            for (const auto& a : start->attributes) {
                check_name(a.name, held);
                if (!quorvane::text::is_valid_utf8(a.value)) std::abort();
                for (const auto& b : start->attributes)
                    if (&a != &b && a.name == b.name) std::abort();
            }
            open.push_back(start->name);
            if (open.size() > limits.max_depth || ++elements > limits.max_elements) std::abort();
        } else if (const auto* end = std::get_if<EndElement>(&e)) {
            if (open.empty() || !(open.back() == end->name)) std::abort();
            open.pop_back();
        } else {
            if (open.empty() || !quorvane::text::is_valid_utf8(std::get<Text>(e).text)) std::abort();
            // The text between two tags is one event.
            if (&e != events.data() && std::holds_alternative<Text>(*(&e - 1))) std::abort();
        }
    }
    if (!open.empty() || elements == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto whole = read_events(text, limits);
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    const auto chunks = read_in_chunks(text, split);
    if (whole.has_value() != chunks.has_value()) std::abort();
    if (whole) {
        check_events(*whole);
        if (!reaches_a_tag(text)) std::abort();
        if (*chunks != *whole) std::abort();
    }
    const auto tree = parse_document(text, limits);
    if (tree.has_value() != whole.has_value()) std::abort();
    return 0;
}
