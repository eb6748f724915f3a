#include "quorvane/store/records/enumerations.hpp"

#include <string>

namespace quorvane::store::records {

std::string job_state_column_text(JobState state) {
    std::string text = to_json(state);
    // The column holds the bare name; the CHECK constraint lists the names without quotes.
    while (!text.empty() && text.front() == '"')
        text.erase(text.begin());
    while (!text.empty() && text.back() == '"')
        text.pop_back();
    return text;
}

std::expected<JobState, json::Error> job_state_from_column(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return from_json<JobState>(quoted);
}

}  // namespace quorvane::store::records
