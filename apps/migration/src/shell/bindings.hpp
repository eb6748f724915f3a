#pragma once
// The front end's TypeScript bindings: one typed function per command of the registry, in registry
// order, and a declaration of every record those commands take or answer. The text is what
// `--export-bindings PATH` writes; the front end keeps it checked in as src/bindings.ts and builds
// its command client on the `commands` object.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "quorvane/app/registry.hpp"

namespace quorvane::program {

// "account_probe_source" -> "accountProbeSource".
[[nodiscard]] std::string lower_camel_case(std::string_view snake_case);

// The whole file for `commands`. Fails when two records share a name or a record takes a name the
// file keeps for itself.
[[nodiscard]] std::expected<std::string, std::string> bindings_text(
    std::span<const app::CommandDescription> commands);

// Writes the bindings of the program's registry to `path`, creating the missing folders on the way
// and replacing a file that is there. A relative path is taken from the working directory.
[[nodiscard]] std::expected<void, std::string> export_bindings(const std::filesystem::path& path);

}  // namespace quorvane::program
