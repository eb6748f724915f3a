#include "bindings.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "quorvane/contracts/type_description.hpp"
#include "quorvane/contracts/typescript.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/json/writer.hpp"

namespace quorvane::program {

namespace {

// Names the file defines or imports itself; a record of that name would shadow them.
constexpr std::array<std::string_view, 3> own_names{"typedError", "__SHELL_INVOKE", "commands"};

// TypeScript's reserved words, which cannot name a type.
constexpr std::array<std::string_view, 45> reserved_words{
    "break",   "case",      "catch",  "class",  "const",      "continue",   "debugger", "default",
    "delete",  "do",        "else",   "enum",   "export",     "extends",    "false",    "finally",
    "for",     "function",  "if",     "import", "in",         "instanceof", "new",      "null",
    "return",  "super",     "switch", "this",   "throw",      "true",       "try",      "typeof",
    "var",     "void",      "while",  "with",   "implements", "interface",  "let",      "package",
    "private", "protected", "public", "static", "yield",
};

constexpr std::string_view import_line = R"(import { invoke as __SHELL_INVOKE } from "./bridge";)";

// Settles a command's promise to its envelope; a script Error (the bridge itself failed) is
// rethrown, any other rejection is the command's error value.
constexpr std::string_view typed_error_function =
    R"(async function typedError<T, E>(promise: Promise<T>): Promise<{ status: "ok"; data: T } | { status: "error"; error: E }> {
  try {
    return { status: "ok", data: await promise };
  } catch (e) {
    if (e instanceof Error) throw e;
    return { status: "error", error: e as E };
  }
}
)";

std::string string_literal(std::string_view text) {
    std::string out;
    json::Writer(out).string(text);
    return out;
}

std::string parameter_type(const app::ParameterDescription& parameter) {
    std::string type = contracts::typescript_type(parameter.type);
    if (parameter.optional) type += " | null";
    return type;
}

std::string command_property(const app::CommandDescription& command) {
    std::string parameters;
    std::string arguments;
    for (const auto& parameter : command.parameters) {
        if (!parameters.empty()) {
            parameters += ", ";
            arguments += ", ";
        }
        parameters += fmt::format("{}: {}", parameter.key, parameter_type(parameter));
        arguments += parameter.key;
    }
    std::string invoke_arguments = string_literal(command.name);
    if (!arguments.empty()) invoke_arguments += ", { " + arguments + " }";
    const std::string result = contracts::typescript_type(command.result);
    const std::string body =
        command.envelope
            ? fmt::format("typedError<{}, CoreError>(__SHELL_INVOKE({}))", result, invoke_arguments)
            : fmt::format("__SHELL_INVOKE<{}>({})", result, invoke_arguments);
    return fmt::format("  {}: ({}) => {},\n", lower_camel_case(command.name), parameters, body);
}

std::expected<void, std::string> check_names(std::span<const contracts::TypeRef> roots) {
    auto types = contracts::collect_types(roots);
    if (!types) return std::unexpected(types.error().message);
    for (const auto& type : *types) {
        for (const auto name : own_names) {
            if (type.name == name)
                return std::unexpected(fmt::format("The name {} is kept by the bindings file", name));
        }
        for (const auto word : reserved_words) {
            if (type.name == word)
                return std::unexpected(fmt::format("The name {} is a reserved word", word));
        }
    }
    return {};
}

}  // namespace

std::string lower_camel_case(std::string_view snake_case) {
    std::string out;
    bool upper_next = false;
    for (const char c : snake_case) {
        if (c == '_') {
            upper_next = !out.empty();
            continue;
        }
        out += upper_next && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper_next = false;
    }
    return out;
}

std::expected<std::string, std::string> bindings_text(std::span<const app::CommandDescription> commands) {
    std::vector<contracts::TypeRef> roots;
    bool any_envelope = false;
    for (const auto& command : commands) {
        for (const auto& parameter : command.parameters)
            roots.push_back(parameter.type);
        roots.push_back(command.result);
        any_envelope = any_envelope || command.envelope;
    }
    if (any_envelope) roots.push_back(contracts::type_ref<core::CoreError>());
    if (auto names = check_names(roots); !names) return std::unexpected(names.error());

    auto definitions = contracts::typescript_definitions(roots);
    if (!definitions) return std::unexpected(definitions.error().message);
    // The definitions open with the generator's one-line header, which heads the whole file.
    const std::size_t header_end = definitions->find('\n') + 1;
    const std::string_view header = std::string_view(*definitions).substr(0, header_end);
    const std::string_view declarations = std::string_view(*definitions).substr(header_end);

    std::string out(header);
    out += '\n';
    out += import_line;
    out += "\n\n/** Commands */\nexport const commands = {\n";
    for (const auto& command : commands)
        out += command_property(command);
    out += "};\n\n/* Types */\n";
    out += declarations;
    if (any_envelope) {
        out += "\n/* Runtime */\n\n";
        out += typed_error_function;
    }
    return out;
}

std::expected<void, std::string> export_bindings(const std::filesystem::path& path) {
    auto text = bindings_text(app::command_table());
    if (!text) return std::unexpected(text.error());
    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            return std::unexpected(fmt::format("could not create {}: {}", folder.string(), error.message()));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return std::unexpected(fmt::format("could not open {}: {}", path.string(), std::strerror(errno)));
    out << *text;
    out.flush();
    if (!out)
        return std::unexpected(fmt::format("could not write {}: {}", path.string(), std::strerror(errno)));
    return {};
}

}  // namespace quorvane::program
