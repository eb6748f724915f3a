#include "quorvane/shell/bridge.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/json/writer.hpp"

namespace quorvane::shell {

namespace {

// What the page gets back for a message it should never have been able to build: the bridge's own
// script always sends {command, args}.
constexpr std::string_view invalid_call_text = "Invalid command call";

}  // namespace

std::expected<BridgeCall, std::string> read_call(std::string_view message_json) {
    auto message = json::from_text<json::Value>(message_json);
    if (!message || !message->is_object()) return std::unexpected(std::string(invalid_call_text));
    const json::Value* command = message->find("command");
    if (command == nullptr || !command->is_string()) return std::unexpected(std::string(invalid_call_text));
    BridgeCall call{.command = *command->as_string(), .args_json = "{}"};
    if (const json::Value* args = message->find("args"); args != nullptr && !args->is_null()) {
        if (!args->is_object()) return std::unexpected(std::string(invalid_call_text));
        call.args_json = json::to_text(*args);
    }
    return call;
}

bool is_own_page(const BridgePolicy& policy, std::string_view uri) {
    return std::ranges::any_of(policy.own_origins,
                               [uri](const std::string& origin) { return uri.starts_with(origin); });
}

std::expected<CallKind, std::string> admit(const BridgePolicy& policy, std::string_view command,
                                           std::string_view page_uri) {
    if (!is_own_page(policy, page_uri)) return std::unexpected(not_allowed_text(command));
    if (policy.window_operations.contains(command)) return CallKind::window_operation;
    if (command.starts_with(built_in_prefix)) return std::unexpected(not_allowed_text(command));
    return CallKind::program_command;
}

std::string not_allowed_text(std::string_view command) {
    return fmt::format("Command {} not allowed by ACL", command);
}

std::string ok_envelope(std::string_view answer_json) {
    std::string out = R"({"status":"ok","data":)";
    out += answer_json;
    out += '}';
    return out;
}

std::string error_envelope(std::string_view error_json) {
    std::string out = R"({"status":"error","error":)";
    out += error_json;
    out += '}';
    return out;
}

std::string text_error_envelope(std::string_view text) {
    std::string value;
    json::Writer(value).string(text);
    return error_envelope(value);
}

}  // namespace quorvane::shell
