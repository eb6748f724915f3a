#include "quorvane/shell/bridge.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorvane::shell {
namespace {

TEST(ReadCall, TakesTheCommandAndItsArguments) {
    struct Case {
        std::string_view message;
        std::string_view command;
        std::string_view args;
    };
    const Case cases[] = {
        {R"({"command":"migration_status","args":{"id":"7"}})", "migration_status", R"({"id":"7"})"},
        {R"({"command":"accounts_list"})", "accounts_list", "{}"},
        {R"({"command":"accounts_list","args":null})", "accounts_list", "{}"},
        {R"({"args":{"attemptId":null},"command":"account_cancel_setup"})", "account_cancel_setup",
         R"({"attemptId":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto call = read_call(c.message);
        ASSERT_TRUE(call) << call.error();
        EXPECT_EQ(call->command, c.command);
        EXPECT_EQ(call->args_json, c.args);
    }
}

TEST(ReadCall, RefusesMessagesOfAnyOtherShape) {
    const std::string_view cases[] = {
        "",
        "not json",
        R"("accounts_list")",
        R"(["accounts_list"])",
        R"({"args":{}})",
        R"({"command":7})",
        R"({"command":"migration_status","args":["7"]})",
        R"({"command":"migration_status","args":"7"})",
        R"({"command":"accounts_list"} trailing)",
    };
    for (const auto message : cases) {
        SCOPED_TRACE(message);
        const auto call = read_call(message);
        ASSERT_FALSE(call);
        EXPECT_EQ(call.error(), "Invalid command call");
    }
}

TEST(Admit, ProgramCommandsAndGrantedWindowOperationsFromOwnPagesPass) {
    const BridgePolicy policy{
        .window_operations = {std::string(window_operation::minimize), std::string(window_operation::close)},
        .own_origins = {"app://localhost/"},
    };
    struct Case {
        std::string_view command;
        std::string_view page;
        std::optional<CallKind> kind;  // nullopt: refused
    };
    const Case cases[] = {
        {"migration_status", "app://localhost/index.html", CallKind::program_command},
        {"accounts_list", "app://localhost/", CallKind::program_command},
        {"plugin:window|minimize", "app://localhost/index.html", CallKind::window_operation},
        {"plugin:window|close", "app://localhost/index.html", CallKind::window_operation},
        {"plugin:window|set_title", "app://localhost/index.html", std::nullopt},
        {"plugin:window|maximize", "app://localhost/index.html", std::nullopt},
        {"plugin:dialog|save", "app://localhost/index.html", std::nullopt},
        {"plugin:dialog|message", "app://localhost/index.html", std::nullopt},
        // The program's registry answers a name it does not know.
        {"migration_delete", "app://localhost/index.html", CallKind::program_command},
        {"migration_status", "https://example.org/", std::nullopt},
        {"migration_status", "app://localhost.example.org/", std::nullopt},
        {"plugin:window|minimize", "about:blank", std::nullopt},
        {"migration_status", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + std::string(c.page));
        const auto kind = admit(policy, c.command, c.page);
        if (c.kind) {
            ASSERT_TRUE(kind) << kind.error();
            EXPECT_EQ(*kind, *c.kind);
        } else {
            ASSERT_FALSE(kind);
            EXPECT_EQ(kind.error(), "Command " + std::string(c.command) + " not allowed by ACL");
        }
    }
}

TEST(Envelope, CarriesAnswersAndErrorsUnchanged) {
    const std::pair<std::string, std::string_view> cases[] = {
        {ok_envelope(R"([{"id":"1"}])"), R"({"status":"ok","data":[{"id":"1"}]})"},
        {ok_envelope("true"), R"({"status":"ok","data":true})"},
        {ok_envelope("null"), R"({"status":"ok","data":null})"},
        {error_envelope(R"({"code":"Protocol","message":"Migration worker stopped","retryable":false})"),
         R"({"status":"error","error":{"code":"Protocol","message":"Migration worker stopped","retryable":false}})"},
        {text_error_envelope("Command plugin:dialog|save not allowed by ACL"),
         R"({"status":"error","error":"Command plugin:dialog|save not allowed by ACL"})"},
        {text_error_envelope("quote \" backslash \\ line\nend"),
         R"({"status":"error","error":"quote \" backslash \\ line\nend"})"},
    };
    for (const auto& [actual, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(actual, expected);
    }
}

}  // namespace
}  // namespace quorvane::shell
