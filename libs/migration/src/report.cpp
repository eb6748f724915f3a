/*
 * Builds a run's report from the journal and renders it as indented JSON. The run's view is read
 * first and its failed items second; whichever read fails first ends the building with its own
 * error. For text, the report is serialised and then re-spaced character by character, without
 * parsing it again.
 */
#include "quorvane/migration/report.hpp"

#include "quorvane/json/codec.hpp"

namespace quorvane::migration {

asio::awaitable<std::expected<model::Report, Error>> report_builder(journal::JournalHandle journal,
                                                                    std::string run_id) {
    auto view = co_await journal::run_view(journal, run_id);
    if (!view) co_return std::unexpected(std::move(view.error()));
    // The handle and the id are given up in this second read, since the first one still had to
    // leave both usable.
    auto failures = co_await journal::failed_items(std::move(journal), std::move(run_id));
    if (!failures) co_return std::unexpected(std::move(failures.error()));
    co_return model::Report{
        .run = std::move(*view), .failures = std::move(*failures), .scope = std::string(report_scope)};
}

std::string to_indented_text(const model::Report& report) {
    return indent_json(json::to_text(report));
}

// Expects compact JSON with balanced brackets, because depth sets the width of the indentation.
// {"a":[1]} puts "a" at two spaces, 1 at four, and the closing brackets back at two and zero.
std::string indent_json(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() * 2);
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    const auto newline = [&out](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (in_string) {
            out += c;
            // The character after a backslash cannot end the string: in "a\"b" the middle quote
            // just clears the flag.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                out += c;
                break;
            case '{':
            case '[': {
                out += c;
                const char close = c == '{' ? '}' : ']';
                // An empty container stays on its line: "[]" rather than a bracket per line.
                if (i + 1 < compact.size() && compact[i + 1] == close) {
                    out += close;
                    // Skips the closing bracket, which would otherwise lower depth without a
                    // matching rise.
                    ++i;
                } else {
                    newline(++depth);
                }
                break;
            }
            case '}':
            case ']':
                newline(--depth);
                out += c;
                break;
            case ',':
                out += c;
                newline(depth);
                break;
            case ':':
                out += ": ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace quorvane::migration
