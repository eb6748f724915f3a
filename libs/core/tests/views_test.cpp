#include "quorvane/core/views.hpp"

#include <gtest/gtest.h>

#include "quorvane/contracts/typescript.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/core/google_availability.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::core {
namespace {

using contracts::type_ref;
using contracts::TypeRef;

TEST(CoreRecords, DescriptionsNameTheCoreModules) {
    const std::vector<TypeRef> roots = {type_ref<google_accounts::GoogleAvailability>(),
                                        type_ref<CoreError>(), type_ref<ProbeResult>()};
    const auto types = contracts::collect_types(roots);
    ASSERT_TRUE(types) << types.error().message;
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& d : *types)
        names.emplace_back(d.name, d.module_path);
    // ProbeResult reaches the shared records it holds; each is described once, by its own module.
    EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                         {"AccountKind", "quorvane_contracts::model"},
                         {"AccountSettings", "quorvane_contracts::support"},
                         {"CoreError", "quorvane_core"},
                         {"GoogleAvailability", "quorvane_core::google_accounts"},
                         {"ProbeResult", "quorvane_core::views"},
                         {"SyncWindow", "quorvane_contracts::model"},
                     }));
}

TEST(CoreRecords, TypeScriptOfTheCoreRecords) {
    const std::vector<TypeRef> roots = {type_ref<google_accounts::GoogleAvailability>(),
                                        type_ref<CoreError>()};
    const auto text = contracts::typescript_definitions(roots);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_NE(
        text->find(
            "export type CoreError = {\n  code: string;\n  message: string;\n  retryable: boolean;\n};"),
        std::string::npos)
        << *text;
    EXPECT_NE(text->find("detail: string | null;"), std::string::npos) << *text;
}

TEST(CoreRecords, JsonForms) {
    EXPECT_EQ(json::to_text(
                  CoreError{.code = "Network", .message = "Network unavailable: reset", .retryable = true}),
              R"({"code":"Network","message":"Network unavailable: reset","retryable":true})");
    EXPECT_EQ(json::to_text(google_accounts::GoogleAvailability{.available = false}),
              R"({"available":false,"detail":null})");
    const ProbeResult probe{.kind = contracts::AccountKind::Imap,
                            .settings = {.kind = contracts::AccountKind::Imap,
                                         .email = "a@example.test",
                                         .sync_window = contracts::SyncWindow::All{}},
                            .suggested_username = "a",
                            .needs = {"password"}};
    const std::string text = json::to_text(probe);
    EXPECT_EQ(text.substr(0, 34), R"({"kind":"Imap","settings":{"kind":)");
    EXPECT_EQ(json::from_text<ProbeResult>(text), probe);
}

}  // namespace
}  // namespace quorvane::core
