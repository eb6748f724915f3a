#include "bindings.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/contracts/type_description.hpp"
#include "quorvane/testing/build_path.hpp"
#include "quorvane/testing/temp_dir.hpp"

extern char** environ;

namespace quorvane::program {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of its own, named after the test and removed with the object: the dev and asan runs may
// overlap, and another user's run may have put anything under a name known in advance.
quorvane::testing::TempDir fresh_folder(std::string_view name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return quorvane::testing::TempDir("quorvane-program-" + std::string(info->name()) + "-" +
                                      std::string(name));
}

TEST(LowerCamelCase, JoinsTheWordsOfASnakeCaseName) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"accounts_list", "accountsList"},
        {"account_probe_source", "accountProbeSource"},
        {"attempt_id", "attemptId"},
        {"email", "email"},
        {"migration_status", "migrationStatus"},
        {"retry_now2_x", "retryNow2X"},
    };
    for (const auto& [snake, camel] : cases) {
        SCOPED_TRACE(snake);
        EXPECT_EQ(lower_camel_case(snake), camel);
    }
}

contracts::TypeDescription describe_named_text() {
    return contracts::describe_alias(contracts::TypeName{"Probe", "tests"}, contracts::TypeRef::text());
}

TEST(BindingsText, WritesEachCommandAsATypedFunction) {
    using contracts::TypeRef;
    const TypeRef probe = TypeRef::named(contracts::TypeName{"Probe", "tests"}, &describe_named_text);
    const std::vector<app::CommandDescription> commands{
        {.name = "things_list", .parameters = {}, .result = TypeRef::list(probe), .envelope = true},
        {.name = "thing_set",
         .parameters = {{"id", TypeRef::text(), false},
                        {"attemptId", TypeRef::text(), true},
                        {"items", TypeRef::list(probe), false}},
         .result = TypeRef::flag(),
         .envelope = true},
        {.name = "thing_availability", .parameters = {}, .result = probe, .envelope = false},
    };
    const auto text = bindings_text(commands);
    ASSERT_TRUE(text) << text.error();
    const std::string_view expected = R"(// Generated from the back end's type descriptions. Do not edit.

import { invoke as __SHELL_INVOKE } from "./bridge";

/** Commands */
export const commands = {
  thingsList: () => typedError<Array<Probe>, CoreError>(__SHELL_INVOKE("things_list")),
  thingSet: (id: string, attemptId: string | null, items: Array<Probe>) => typedError<boolean, CoreError>(__SHELL_INVOKE("thing_set", { id, attemptId, items })),
  thingAvailability: () => __SHELL_INVOKE<Probe>("thing_availability"),
};

/* Types */

export type CoreError = {
  code: string;
  message: string;
  retryable: boolean;
};

export type Probe = string;

/* Runtime */

async function typedError<T, E>(promise: Promise<T>): Promise<{ status: "ok"; data: T } | { status: "error"; error: E }> {
  try {
    return { status: "ok", data: await promise };
  } catch (e) {
    if (e instanceof Error) throw e;
    return { status: "error", error: e as E };
  }
}
)";
    EXPECT_EQ(*text, expected);
}

// Records whose names the file cannot carry.
contracts::TypeDescription describe_typed_error() {
    return contracts::describe_alias(contracts::TypeName{"typedError", "tests"}, contracts::TypeRef::text());
}
contracts::TypeDescription describe_invoke() {
    return contracts::describe_alias(contracts::TypeName{"__SHELL_INVOKE", "tests"},
                                     contracts::TypeRef::text());
}
contracts::TypeDescription describe_class() {
    return contracts::describe_alias(contracts::TypeName{"class", "tests"}, contracts::TypeRef::text());
}
contracts::TypeDescription describe_probe_elsewhere() {
    return contracts::describe_alias(contracts::TypeName{"Probe", "elsewhere"}, contracts::TypeRef::flag());
}

TEST(BindingsText, RefusesNamesTheFileCannotCarry) {
    using contracts::TypeName;
    using contracts::TypeRef;
    struct Case {
        std::string_view name;
        std::vector<TypeRef> results;
        std::string_view error;
    };
    const Case cases[] = {
        {"typedError",
         {TypeRef::named(TypeName{"typedError", "tests"}, &describe_typed_error)},
         "The name typedError is kept by the bindings file"},
        {"__SHELL_INVOKE",
         {TypeRef::named(TypeName{"__SHELL_INVOKE", "tests"}, &describe_invoke)},
         "The name __SHELL_INVOKE is kept by the bindings file"},
        {"reserved word",
         {TypeRef::named(TypeName{"class", "tests"}, &describe_class)},
         "The name class is a reserved word"},
        {"two types of one name",
         {TypeRef::named(TypeName{"Probe", "tests"}, &describe_named_text),
          TypeRef::named(TypeName{"Probe", "elsewhere"}, &describe_probe_elsewhere)},
         "two types are exported as `Probe`: tests::Probe and elsewhere::Probe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<app::CommandDescription> commands;
        for (const auto& result : c.results)
            commands.push_back({.name = "thing_get", .parameters = {}, .result = result, .envelope = false});
        const auto text = bindings_text(commands);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), c.error);
    }
}

TEST(Bindings, TheCheckedInFileIsTheGeneratedOne) {
    const auto text = bindings_text(app::command_table());
    ASSERT_TRUE(text) << text.error();
    const fs::path checked_in_path = quorvane::testing::beside_executable(QUORVANE_CHECKED_IN_BINDINGS);
    const std::string checked_in = read_file(checked_in_path);
    EXPECT_EQ(*text, checked_in) << "regenerate with: vantrel-daderized-migration --export-bindings "
                                 << checked_in_path.string();
}

TEST(Bindings, TheTypeScriptCompilerAcceptsThem) {
    const fs::path tsc = quorvane::testing::beside_executable(QUORVANE_TSC);
    if (!fs::exists(tsc))
        GTEST_SKIP() << "TypeScript compiler not installed at " << tsc << " (scripts/install-deps)";
    const auto text = bindings_text(app::command_table());
    ASSERT_TRUE(text) << text.error();
    const quorvane::testing::TempDir made = fresh_folder("tsc");
    const fs::path& dir = made.path();
    {
        std::ofstream(dir / "bindings.ts") << *text;
        // The page's bridge module, as far as the bindings use it.
        std::ofstream(dir / "bridge.ts") << "export declare function invoke<T>(command: string, args?: "
                                            "Record<string, unknown>): Promise<T>;\n";
        // Uses that only type-check when the declarations say what the back end sends.
        std::ofstream(dir / "use.ts") << R"(import { commands } from "./bindings";
async function use(): Promise<void> {
  const runs = await commands.migrationRuns();
  if (runs.status === "ok") {
    const first: number = runs.data[0].counts.bytes;
    const state: string = runs.data[0].state;
    void first; void state;
  } else {
    const message: string = runs.error.message;
    void message;
  }
  const google = await commands.googleAvailability();
  const detail: string | null = google.detail;
  void detail;
  await commands.accountConnect("1", null, null);
  await commands.accountAdd({ kind: "Imap", email: "a@example.org", display_name: "A", colour: "#000000",
    sync_window: { Days: 30 }, endpoints: { imap_host: "imap.example.org" } }, { Password: { username: "a", password: "b" } },
    false, null);
}
void use;
)";
    }
    const fs::path log = dir / "tsc.log";
    // --skipLibCheck leaves out only the compiler's own library declarations, most of its time; every
    // file written here is a .ts file and checked in full.
    const std::string command =
        "cd '" + dir.string() + "' && '" + tsc.string() +
        "' --noEmit --strict --skipLibCheck --target es2020 --lib es2020 --module es2020 "
        "--moduleResolution bundler bindings.ts use.ts > '" +
        log.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(log) << "\n--- bindings.ts\n" << *text;
}

// ---- the program's export mode, run as a process ------------------------------------------------

struct Outcome {
    int status = -1;
    std::string standard_error;
};

// Runs the program with `arguments` in `folder`, without a display and with its data under
// `folder`/data, so a window mode start can neither open a window nor touch the user's profile.
Outcome run_program(const std::vector<std::string>& arguments, const fs::path& folder) {
    const fs::path error_file = folder / "stderr.txt";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=") ||
            text.starts_with("XDG_DATA_HOME=") || text.starts_with("ASAN_OPTIONS="))
            continue;
        environment.emplace_back(text);
    }
    environment.push_back("XDG_DATA_HOME=" + (folder / "data").string());
    // GTK's and GLib's own allocations that live until the process ends are not ours to report.
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");

    std::vector<std::string> argv_text{quorvane::testing::beside_executable(QUORVANE_PROGRAM).string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        FILE* err = std::freopen(error_file.c_str(), "w", stderr);
        if (err == nullptr) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(error_file)};
}

TEST(ExportMode, WritesTheBindingsWithoutAWindowOrProfile) {
    const auto expected = bindings_text(app::command_table());
    ASSERT_TRUE(expected) << expected.error();
    struct Case {
        std::string_view name;
        std::vector<std::string> arguments;
        std::string written;  // relative to the folder
    };
    const Case cases[] = {
        {"absolute path in missing folders",
         {"--export-bindings", "{folder}/a/b/bindings.ts"},
         "a/b/bindings.ts"},
        {"relative path, extra argument ignored", {"--export-bindings", "rel/out.ts", "extra"}, "rel/out.ts"},
        {"file in the working directory", {"--export-bindings", "bindings.ts"}, "bindings.ts"},
        {"existing file replaced", {"--export-bindings", "old.ts"}, "old.ts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const quorvane::testing::TempDir made = fresh_folder("export");
        const fs::path& folder = made.path();
        std::ofstream(folder / "old.ts") << std::string(100000, 'x');
        std::vector<std::string> arguments = c.arguments;
        for (auto& a : arguments) {
            if (const auto at = a.find("{folder}"); at != std::string::npos)
                a.replace(at, 8, folder.string());
        }
        const Outcome outcome = run_program(arguments, folder);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.standard_error, "");
        EXPECT_EQ(read_file(folder / c.written), *expected);
        EXPECT_FALSE(fs::exists(folder / "data")) << "the export created the application's data folder";
    }
}

TEST(ExportMode, AFolderThatCannotBeCreatedFailsWithTheExportText) {
    const quorvane::testing::TempDir made = fresh_folder("blocked");
    const fs::path& folder = made.path();
    std::ofstream(folder / "file") << "in the way";
    const Outcome outcome = run_program({"--export-bindings", "file/bindings.ts"}, folder);
    EXPECT_EQ(outcome.status, 101);
    EXPECT_TRUE(outcome.standard_error.starts_with("Export migration bindings: ")) << outcome.standard_error;
    EXPECT_EQ(outcome.standard_error.back(), '\n');
    EXPECT_FALSE(fs::exists(folder / "data"));
}

TEST(WindowMode, WithoutADisplayTheProgramCannotStartAndWritesNothing) {
    // Each of these selects the window; with no display to open, the start fails before any
    // profile exists, which shows that no export ran either.
    const std::vector<std::string> cases[] = {
        {},
        {"--export-bindings"},
        {"--Export-Bindings", "out.ts"},
        {"--export-bindings=out.ts"},
        {"-export-bindings", "out.ts"},
        {"first", "--export-bindings", "out.ts"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const quorvane::testing::TempDir made = fresh_folder("window");
        const fs::path& folder = made.path();
        const Outcome outcome = run_program(arguments, folder);
        EXPECT_EQ(outcome.status, 101);
        EXPECT_TRUE(outcome.standard_error.starts_with("Vantrel Daderized Migration could not start: "))
            << outcome.standard_error;
        EXPECT_FALSE(fs::exists(folder / "out.ts"));
        EXPECT_FALSE(fs::exists(folder / "data"));
    }
}

}  // namespace
}  // namespace quorvane::program
