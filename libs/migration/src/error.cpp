/*
 * Builds the migration's errors and renders each as one sentence for display. Provider failures
 * keep their original error inside, while SQLite and JSON failures are reduced to fixed texts.
 */
#include "quorvane/migration/error.hpp"

#include "quorvane/json/errors.hpp"
#include "quorvane/sqlite/error.hpp"

namespace quorvane::migration {

// The pointer refers into this Error, so it must not outlive it; null means no provider was
// involved.
const contracts::ProviderError* Error::provider_error() const {
    if (const auto* c = std::get_if<Content>(&case_)) return &c->error;
    if (const auto* s = std::get_if<ProviderStep>(&case_)) return &s->error;
    return nullptr;
}

std::string Error::message() const {
    // Side and operation are for the retry record, never part of the sentence.
    if (const auto* provider = provider_error()) return provider->message();
    if (const auto* j = std::get_if<Journal>(&case_))
        return fmt::format("Migration journal is unavailable: {}", j->text);
    if (is<WorkerStopped>()) return std::string(worker_stopped_text);
    // Every other case must return above, since std::get throws std::bad_variant_access for
    // anything but Invalid.
    return std::get<Invalid>(case_).text;
}

Error invalid(std::string_view text) {
    return Error::Invalid{std::string(text)};
}

Error content(contracts::ProviderError error) {
    return Error::Content{std::move(error)};
}

Error provider_step(contracts::ProviderError error, std::string_view side, std::string_view operation) {
    return Error::ProviderStep{std::move(error), side, operation};
}

Error worker_stopped() {
    return Error::WorkerStopped{};
}

Error from_sqlite(const sqlite::Error& /*error*/) {
    return Error::Journal{std::string(journal_failure_text)};
}

// Becomes Invalid rather than Journal, so message() returns the text without the "journal is
// unavailable" prefix.
Error from_json(const json::Error& /*error*/) {
    return invalid(invalid_record_text);
}

}  // namespace quorvane::migration
