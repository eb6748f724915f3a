#pragma once
// The command bridge between the page and the back end, as far as it is decided without a window:
// what the page posts, which calls pass, and the envelope every call is answered with.
//
// The page posts one JSON text per call through WebKit's script message handler with reply,
//     window.webkit.messageHandlers.<bridge_handler_name>.postMessage('{"command":..,"args":{..}}')
// whose promise resolves with the envelope: {"status":"ok","data":answer} when the command
// succeeded, or {"status":"error","error":value} when it failed, the value being the command's
// error object ({"code","message","retryable"}) or a plain text from the shell (a refused call, an
// argument that could not be read). The page's invoke function resolves with `data` and rejects
// with `error` as it is, so a failed command reaches the page as a plain value and a broken bridge
// as a script Error. The page's end of this is apps/migration/frontend/src/bridge.ts.

#include <expected>
#include <set>
#include <string>
#include <string_view>

namespace quorvane::shell {

inline constexpr std::string_view bridge_handler_name = "quorvane";
// Set to true on the page's global object before its scripts run, so the page knows it runs inside
// the program (and not in a plain browser during development).
inline constexpr std::string_view shell_flag_name = "__QUORVANE_SHELL__";

// Window operations a page may ask for, under the names the page uses.
// Names of the shell's own (built-in) commands start so; the program's commands never do.
inline constexpr std::string_view built_in_prefix = "plugin:";

namespace window_operation {
inline constexpr std::string_view minimize = "plugin:window|minimize";
inline constexpr std::string_view toggle_maximize = "plugin:window|toggle_maximize";
inline constexpr std::string_view close = "plugin:window|close";
}  // namespace window_operation

// One posted call: the command's name and its arguments as compact JSON text (an object; "{}"
// when the page sent none).
struct BridgeCall {
    std::string command;
    std::string args_json;
    friend bool operator==(const BridgeCall&, const BridgeCall&) = default;
};

// Reads the posted message, given as JSON text: an object with a string "command" and, optionally,
// an object "args". Anything else fails with the text the page gets back.
[[nodiscard]] std::expected<BridgeCall, std::string> read_call(std::string_view message_json);

// What a call that passed is.
enum class CallKind { program_command, window_operation };

// Which calls pass. The calling page must be one of the program's own (served from the embedded
// assets, or the development server of a debug build). A built-in command ("plugin:...") passes only
// when it is one of the window operations the page really uses; any other name goes to the program,
// whose registry answers an unknown one itself. Everything refused gets "Command {} not allowed by
// ACL".
struct BridgePolicy {
    std::set<std::string, std::less<>> window_operations;
    // URI prefixes of the program's own pages, e.g. "app://localhost/".
    std::set<std::string, std::less<>> own_origins;
};

// Whether `uri` is one of the program's own pages.
[[nodiscard]] bool is_own_page(const BridgePolicy& policy, std::string_view uri);

[[nodiscard]] std::expected<CallKind, std::string> admit(const BridgePolicy& policy, std::string_view command,
                                                         std::string_view page_uri);

// "Command {} not allowed by ACL"
[[nodiscard]] std::string not_allowed_text(std::string_view command);

// The envelope of a success: {"status":"ok","data":<answer>}; `answer_json` is inserted as it is.
[[nodiscard]] std::string ok_envelope(std::string_view answer_json);
// The envelope of a failure whose value is already JSON (the command's error object, or a JSON
// string): {"status":"error","error":<value>}.
[[nodiscard]] std::string error_envelope(std::string_view error_json);
// The envelope of a failure given as plain text, JSON-escaped.
[[nodiscard]] std::string text_error_envelope(std::string_view text);

}  // namespace quorvane::shell
