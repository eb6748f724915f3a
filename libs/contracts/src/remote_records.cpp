/*
 * Applies a partial change of flags to a copy: an entry without a value leaves its flag alone,
 * while true or false overwrites it.
 */
#include "quorvane/contracts/remote_records.hpp"

namespace quorvane::contracts {

Flags FlagsPatch::applied_to(Flags flags) const {
    const auto apply = [](bool& flag, std::optional<bool> change) {
        if (change) flag = *change;
    };
    apply(flags.seen, seen);
    apply(flags.flagged, flagged);
    apply(flags.answered, answered);
    apply(flags.forwarded, forwarded);
    apply(flags.draft, draft);
    apply(flags.deleted, deleted);
    apply(flags.junk, junk);
    return flags;
}

}  // namespace quorvane::contracts
