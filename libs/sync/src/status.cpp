#include "quorvane/sync/status.hpp"

#include <utility>

#include <fmt/format.h>

namespace quorvane::sync::actor {

namespace {

std::optional<double> fraction(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return std::nullopt;
    return static_cast<double>(done) / static_cast<double>(total);
}

}  // namespace

std::string_view to_text(SyncState state) {
    switch (state) {
        case SyncState::syncing:
            return "syncing";
        case SyncState::idle:
            return "idle";
        case SyncState::error:
            return "error";
        case SyncState::auth_required:
            return "auth_required";
        case SyncState::backoff:
            return "backoff";
        case SyncState::connecting:
            return "connecting";
    }
    return "error";
}

std::string progress_text(const HeaderProgress& report) {
    if (std::holds_alternative<FindingFolders>(report)) return "Finding mail folders…";
    if (const auto* recent = std::get_if<LoadingRecent>(&report))
        return fmt::format("Loading recent mail from {}…", recent->path);
    if (const auto* folders = std::get_if<Folders>(&report)) {
        if (folders->path)
            return fmt::format("Checking {}: {} of {} folders complete", *folders->path, folders->done,
                               folders->total);
        return fmt::format("Mail folders checked: {} of {}", folders->done, folders->total);
    }
    if (std::holds_alternative<CheckingRemovals>(report)) return "Checking moved and deleted messages…";
    if (const auto* removals = std::get_if<Removals>(&report))
        return fmt::format("Checking moved and deleted messages: {} of {}", removals->done, removals->total);
    return "Saving mail changes on this computer…";
}

std::optional<double> progress_fraction(const HeaderProgress& report) {
    if (const auto* folders = std::get_if<Folders>(&report)) return fraction(folders->done, folders->total);
    if (const auto* removals = std::get_if<Removals>(&report))
        return fraction(removals->done, removals->total);
    return std::nullopt;
}

void status(StatusSender& sender, SyncState state, std::optional<std::string> detail) {
    // The old detail is dropped after the channel's lock is released.
    std::optional<std::string> previous;
    sender.send_modify([&](SyncStatus& value) {
        value.state = state;
        previous = std::exchange(value.detail, std::move(detail));
        value.progress.reset();
    });
}

void header_progress(StatusSender& sender, const HeaderProgress& report) {
    auto text = progress_text(report);
    const auto progress = progress_fraction(report);
    std::optional<std::string> previous;
    sender.send_modify([&](SyncStatus& value) {
        value.state = SyncState::syncing;
        previous = std::exchange(value.detail, std::move(text));
        value.progress = progress;
    });
}

void publish_warnings(StatusSender& sender, const std::optional<std::string>& contacts,
                      const std::optional<std::string>& calendar, const std::optional<std::string>& tasks,
                      const std::vector<std::string>& replay) {
    std::optional<std::vector<std::string>> warnings;
    for (const auto* warning : {&contacts, &calendar, &tasks}) {
        if (!*warning) continue;
        if (!warnings) warnings.emplace();
        warnings->push_back(**warning);
    }
    if (!replay.empty()) {
        if (!warnings) warnings.emplace();
        warnings->insert(warnings->end(), replay.begin(), replay.end());
    }
    sender.send_modify([&](SyncStatus& value) { std::swap(value.warnings, warnings); });
}

std::expected<std::optional<std::string>, SyncError> collaboration_warning(
    const std::expected<void, SyncError>& result, std::string_view label) {
    if (result) return std::nullopt;
    const auto& error = result.error();
    if (error.is_store_busy() || error.is_database_busy() || error.is_throttled())
        return std::unexpected(error);
    return fmt::format("{}: {}", label, error.message());
}

}  // namespace quorvane::sync::actor
