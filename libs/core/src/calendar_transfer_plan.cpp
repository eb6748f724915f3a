// The calendar transfer plan as the job and its appointment step read it, whether the job is still
// wanted, and the proof that a destination copy keeps every detail of its source.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "busy_retry.hpp"
#include "quorvane/core/calendar_transfers.hpp"
#include "quorvane/ical/transfer.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/text/ascii.hpp"

namespace quorvane::core::calendar_transfers {

namespace {

using contracts::EventTransferPlan;

constexpr std::array<std::string_view, 3> plan_members = {"version", "target", "sources"};

CoreError plan_refused() {
    return CoreError::invalid(std::string(invalid_plan));
}

// The destination's organizer of an appointment that had neither organizer nor attendees at the source
// is the server naming the account's owner, when it is one of the account's addresses: leave it out.
std::expected<void, CoreError> drop_added_organizer(const ical::IcalEvent& source, ical::IcalEvent& copy,
                                                    std::span<const std::string> addresses) {
    if (!source.metadata) return std::unexpected(to_core_error(source.metadata.error()));
    if (!copy.metadata) return std::unexpected(to_core_error(copy.metadata.error()));
    const auto& before = *source.metadata;
    auto& after = *copy.metadata;
    if (before.organizer || !before.attendees.empty() || !after.attendees.empty() || !after.organizer ||
        addresses.empty())
        return {};
    const std::string& email = after.organizer->email;
    if (std::ranges::any_of(
            addresses, [&](const std::string& own) { return text::equals_ignoring_ascii_case(email, own); }))
        after.organizer.reset();
    return {};
}

// Every source line taken from the destination's, one destination line per source line.
bool extras_included(const std::vector<std::string>& source, std::vector<std::string> destination) {
    for (const std::string& line : source) {
        const auto found = std::ranges::find(destination, line);
        if (found == destination.end()) return false;
        destination.erase(found);
    }
    return true;
}

}  // namespace

std::expected<EventTransferPlan, CoreError> plan(const store::records::Job& job) {
    const json::Value& options = job.options;
    if (const auto* array = options.as_array()) {
        if (array->size() != plan_members.size()) return std::unexpected(plan_refused());
        auto decoded = json::from_value<EventTransferPlan>(options);
        if (!decoded) return std::unexpected(plan_refused());
        return std::move(*decoded);
    }
    const auto* object = options.as_object();
    if (!object) return std::unexpected(plan_refused());
    // Only the three members are read; the plan's own codec would refuse any other.
    json::Value::Object members;
    for (const std::string_view name : plan_members) {
        const auto found = object->find(name);
        if (found == object->end()) return std::unexpected(plan_refused());
        members.emplace(std::string(name), found->second);
    }
    auto decoded = json::from_value<EventTransferPlan>(json::Value(std::move(members)));
    if (!decoded) return std::unexpected(plan_refused());
    return std::move(*decoded);
}

asio::awaitable<std::expected<bool, CoreError>> job_active(Core core, contracts::LocalId id) {
    auto read = [store = core.store, id] { return store::records::job(store, id); };
    auto job = co_await detail::on_store(std::move(read));
    if (!job) co_return std::unexpected(std::move(job.error()));
    const auto state = job->state;
    co_return state == store::records::JobState::queued || state == store::records::JobState::running;
}

std::expected<std::vector<std::string>, CoreError> canonical_texts(std::span<const ical::IcalEvent> events) {
    auto texts = ical::transfer::transfer_model(events);
    if (!texts) return std::unexpected(to_core_error(texts.error()));
    std::ranges::sort(*texts);
    return std::move(*texts);
}

std::expected<void, CoreError> verified(const ical::CalendarDocument& source,
                                        const ical::CalendarDocument& destination,
                                        std::span<const std::string> addresses) {
    std::vector<ical::IcalEvent> copies = destination.events;
    for (auto& copy : copies) {
        const auto counterpart = std::ranges::find_if(source.events, [&](const ical::IcalEvent& event) {
            return event.uid == copy.uid && event.recurrence_id == copy.recurrence_id;
        });
        if (counterpart == source.events.end()) continue;
        if (auto adjusted = drop_added_organizer(*counterpart, copy, addresses); !adjusted)
            return std::unexpected(std::move(adjusted.error()));
    }
    auto source_extras = source.transfer_extras();
    if (!source_extras) return std::unexpected(to_core_error(source_extras.error()));
    auto destination_extras = destination.transfer_extras();
    if (!destination_extras) return std::unexpected(to_core_error(destination_extras.error()));
    const bool extras_kept = extras_included(*source_extras, std::move(*destination_extras));
    auto source_texts = canonical_texts(source.events);
    if (!source_texts) return std::unexpected(std::move(source_texts.error()));
    auto destination_texts = canonical_texts(copies);
    if (!destination_texts) return std::unexpected(std::move(destination_texts.error()));
    if (!extras_kept || *source_texts != *destination_texts)
        return std::unexpected(CoreError::invalid(std::string(not_preserved)));
    return {};
}

}  // namespace quorvane::core::calendar_transfers
