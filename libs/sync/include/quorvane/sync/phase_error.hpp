#pragma once
// The failures of the synchronisation phases built here, as values.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/store/error.hpp>

#include <string>
#include <variant>

namespace quorvane::sync {

// A blocking store step was lost (its pool stopped, or it threw).
struct WorkerStopped {
    friend bool operator==(const WorkerStopped&, const WorkerStopped&) = default;
};

// A replayed row was settled as failed; `text` is what the user is told. The rows queued after it wait
// for the next pass.
struct Notice {
    std::string text;
    friend bool operator==(const Notice&, const Notice&) = default;
};

// Every way a phase of a synchronisation pass (the outbound replay, the offline download) ends early; the
// pass turns each into its synchronisation error of the same name. For the replay, a provider or store
// error leaves the claimed row in flight, to be claimed again by a later pass; a notice means the row was
// settled as failed.
using PhaseError = std::variant<contracts::ProviderError, store::StoreError, WorkerStopped, Notice>;

}  // namespace quorvane::sync
