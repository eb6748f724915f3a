#pragma once
// The checkpoint of a synchronisation that reads the whole collection every time (Google Calendar,
// Tasks and Contacts): the sorted ids handed out, so that the next synchronisation names as removed
// the ids it no longer sees.

#include "quorvane/google/provider.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::google {

struct ListingCheckpoint {
    std::vector<std::string> removed;  // ascending
    std::string cursor;
};

// The ids handed out by the synchronisation of `cursor` in `scope`; none without a cursor. Failures:
// those of load_checkpoint, and Invalid "Invalid Google checkpoint" for a value that is not an array
// of texts.
[[nodiscard]] contracts::Async<std::set<std::string>> listed_before(std::shared_ptr<GoogleProvider> provider,
                                                                    std::string scope,
                                                                    std::optional<std::string> cursor);

// Saves `current` after `cursor` and answers the ids of `previous` no longer listed with the new
// cursor.
[[nodiscard]] contracts::Async<ListingCheckpoint> save_listing(std::shared_ptr<GoogleProvider> provider,
                                                               std::string scope,
                                                               std::set<std::string> previous,
                                                               std::set<std::string> current,
                                                               std::optional<std::string> cursor);

}  // namespace quorvane::google
