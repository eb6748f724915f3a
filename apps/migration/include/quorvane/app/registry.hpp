#pragma once
// The command registry: the back end's single entry for the front end. The shell's bridge hands it
// every call as a name, one JSON value holding the arguments and a responder; the registry matches
// the name against its fixed table of seventeen commands, reads the arguments by key, runs the
// command (as a task on the runtime, or at once for the three small ones) and answers exactly once.
//
// The table is also what the bindings export writes for the front end: command_table() describes
// every command in registry order with its argument keys and types and its result.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "quorvane/app/core_access.hpp"
#include "quorvane/app/save_dialog.hpp"
#include "quorvane/contracts/type_description.hpp"
#include "quorvane/json/value.hpp"

namespace quorvane::app {

class MigrationService;

// One argument as the front end sends it.
struct ParameterDescription {
    std::string_view key;     // exact key, e.g. "attemptId"
    contracts::TypeRef type;  // the argument's value type (not nullable even when optional)
    bool optional = false;    // may be absent or null
};

struct CommandDescription {
    std::string_view name;
    std::vector<ParameterDescription> parameters;  // in reading order
    contracts::TypeRef result;
    // True: the answer is the result or a CoreError. False: a bare result that never fails (the
    // two availability commands).
    bool envelope = true;
};

// The seventeen commands in registry order.
[[nodiscard]] const std::vector<CommandDescription>& command_table();

// One answer of a call: a success body (compact JSON text), or an error value: a CoreError object
// {"code","message","retryable"} for a failed command body, a JSON string for a failed call
// (missing or malformed argument, service not available).
struct Success {
    std::string body;
    friend bool operator==(const Success&, const Success&) = default;
};
struct Failure {
    json::Value value;
    friend bool operator==(const Failure&, const Failure&) = default;
};
using Answer = std::variant<Success, Failure>;
using Responder = std::move_only_function<void(Answer)>;

// "Command {} not found": the bridge's answer for a name the registry does not handle.
[[nodiscard]] std::string command_not_found(std::string_view name);

class CommandRegistry {
  public:
    struct Environment {
        // Where task commands run.
        asio::any_io_executor executor;
        // The service once the set-up hook registered it; null before.
        std::function<std::shared_ptr<MigrationService>()> service;
        // The save dialog of the application (export_report).
        std::shared_ptr<SaveDialog> save_dialog;
        // Server detection of the probe commands; the core's when null.
        std::shared_ptr<Detection> detection;
    };

    explicit CommandRegistry(Environment environment);

    // True: the call is taken and will be answered through `responder` (at once or later).
    // False: the name is not a command; the call was dropped unanswered.
    bool handle_call(std::string name, json::Value args, Responder responder);

    // handle_call, answering an unknown name itself with command_not_found.
    void dispatch(std::string name, json::Value args, Responder responder);

  private:
    Environment environment_;
};

}  // namespace quorvane::app
