#include "command_line.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::program {
namespace {

TEST(CommandLine, OnlyTheExactSwitchFollowedByAPathExports) {
    struct Case {
        std::vector<std::string> arguments;
        CommandLine expected;
    };
    const Case cases[] = {
        {{"prog"}, {}},
        {{"prog", "--export-bindings", "out/bindings.ts"}, {.export_path = "out/bindings.ts"}},
        {{"prog", "--export-bindings", "b.ts", "ignored", "--automation"}, {.export_path = "b.ts"}},
        {{"prog", "--export-bindings", ""}, {.export_path = ""}},
        // The switch without a path starts the window.
        {{"prog", "--export-bindings"}, {}},
        // Look-alikes and the switch in another place start the window too.
        {{"prog", "--Export-Bindings", "b.ts"}, {}},
        {{"prog", "--export-bindings=b.ts"}, {}},
        {{"prog", "-export-bindings", "b.ts"}, {}},
        {{"prog", "--export-bindings ", "b.ts"}, {}},
        {{"prog", "b.ts", "--export-bindings", "c.ts"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(read_command_line(c.arguments, false), c.expected);
        EXPECT_EQ(read_command_line(c.arguments, true).export_path, c.expected.export_path);
    }
}

TEST(CommandLine, DevelopmentSwitchesOnlyInDebugBuilds) {
    struct Case {
        std::vector<std::string> arguments;
        bool debug;
        CommandLine expected;
    };
    const Case cases[] = {
        {{"prog", "--automation"}, true, {.automation = true}},
        {{"prog", "--automation"}, false, {}},
        {{"prog", "--development-server"}, true, {.development_server = true}},
        {{"prog", "--development-server"}, false, {}},
        {{"prog", "--automation", "--development-server"},
         true,
         {.automation = true, .development_server = true}},
        {{"prog", "--automation=1"}, true, {}},
        // A program started for the export is never automated.
        {{"prog", "--export-bindings", "--automation"}, true, {.export_path = "--automation"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + (c.debug ? " debug" : " release"));
        EXPECT_EQ(read_command_line(c.arguments, c.debug), c.expected);
    }
}

}  // namespace
}  // namespace quorvane::program
