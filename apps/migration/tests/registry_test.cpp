// The command registry: matching names, refusing missing and malformed arguments with the exact
// texts, answering the small commands at once and the others from their tasks.

#include "quorvane/app/registry.hpp"

#include <future>

#include "quorvane/json/json.hpp"
#include "service_fixture.hpp"

namespace quorvane::app::testing {
namespace {

// Drives a CommandRegistry with command names and JSON argument text and compares the rendered
// answers as whole strings. SetUp opens the service first, because the registry fetches it through
// a callback that captures the fixture. call() parses the arguments, offers them to handle_call
// and, once the call is taken, blocks on a future until the answer callback runs. The tests go
// from unknown names through refused arguments to answers that need the service, then pin the
// command table and a registry whose service is null.
class RegistryTest : public ServiceTest {
  protected:
    void SetUp() override {
        service_ = open_service(options());
        ASSERT_TRUE(service_);
        registry_ = std::make_unique<CommandRegistry>(
            CommandRegistry::Environment{.executor = runtime_.executor(),
                                         .service = [this] { return service_; },
                                         .save_dialog = nullptr,
                                         .detection = nullptr});
    }

    // The answer as "ok: {body}" or "error: {value as JSON}"; "unhandled" when not taken.
    std::string call(const std::string& name, const std::string& args) {
        // The promise sits behind a shared_ptr so that the callback stays copyable and keeps the
        // promise alive when the answer comes from another thread. The callback has to run at most
        // once, because a second set_value throws.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        // args must be valid JSON text, since the parse result is dereferenced without a check; a
        // command without arguments can be given "null" or "{}".
        const bool taken =
            registry_->handle_call(name, *json::from_text<json::Value>(args),
                                   [promise](Answer answer) { promise->set_value(std::move(answer)); });
        // This return has to come before future.get(): the local promise is still alive, so
        // waiting for a callback that never runs would block forever.
        if (!taken) return "unhandled";
        const auto answer = future.get();
        if (const auto* ok = std::get_if<Success>(&answer)) return "ok: " + ok->body;
        // A failure value may be a plain string or an object, and the JSON text keeps them apart:
        // refused arguments show as error: "..." in quotes, failures of the command itself as
        // error: {"code":...}.
        return "error: " + json::to_text(std::get<Failure>(answer).value);
    }

    // Declared before registry_, so the registry is destroyed first, while the fixture's service
    // pointer and the base class's runtime still exist.
    std::shared_ptr<MigrationService> service_;
    std::unique_ptr<CommandRegistry> registry_;
};

TEST_F(RegistryTest, MatchesWholeNamesOnly) {
    // Each near miss breaks a different shortcut: a change of case, a trailing space, a mere
    // prefix, the empty name, and a real name with one more character.
    for (const std::string name :
         {"Accounts_list", "accounts_list ", "accounts", "", "account_cancel_setup2"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(name, "{}"), "unhandled");
    }
    // Where handle_call returns false for an unknown name, dispatch answers it with a failure. The
    // string is captured by reference and read straight away, so that answer has to arrive before
    // dispatch returns.
    std::string answered;
    registry_->dispatch("Accounts_list", json::Value(),
                        [&](Answer answer) { answered = json::to_text(std::get<Failure>(answer).value); });
    EXPECT_EQ(answered, R"("Command Accounts_list not found")");
}

TEST_F(RegistryTest, RefusesMissingAndMalformedArgumentsWithTheCallsText) {
    struct Case {
        std::string name;
        std::string args;
        std::string expected;
    };
    // Keys and variants match exactly: attempt_id does not stand in for attemptId, nor imap for
    // Imap. Values are not converted, so the string "true" is no boolean and the number 5 is no
    // id. With source "0" and target "x" both bad, the error names source, the earlier parameter.
    // "None" is accepted as bare credentials, but "Password" needs its fields.
    const std::vector<Case> cases = {
        {"account_cancel_setup", R"({"attempt_id":"abcdefgh"})",
         R"(error: "invalid args `attemptId` for command `account_cancel_setup`: command account_cancel_setup )"
         R"(missing required key attemptId")"},
        {"account_add",
         R"({"settings":{"kind":"Imap","email":"a@b.test","display_name":"A","colour":"#fff","sync_window":"All",)"
         R"("endpoints":{}},"credentials":"None"})",
         R"(error: "invalid args `destination` for command `account_add`: command account_add missing required )"
         R"(key destination")"},
        {"account_add",
         R"({"settings":{"kind":"Imap","email":"a@b.test","display_name":"A","colour":"#fff","sync_window":"All",)"
         R"("endpoints":{}},"credentials":"None","destination":"true"})",
         R"(error: "invalid args `destination` for command `account_add`: invalid type: string \"true\", )"
         R"(expected a boolean")"},
        {"migration_status", R"({"id":5})",
         R"(error: "invalid args `id` for command `migration_status`: invalid type: integer `5`, expected a )"
         R"(string")"},
        {"migration_catalog", R"({"source":"0","target":"x"})",
         R"(error: "invalid args `source` for command `migration_catalog`: ID must be a positive SQLite row ID")"},
        {"account_connect", R"({"id":"1","credentials":"Password"})",
         R"(error: "invalid args `credentials` for command `account_connect`: invalid type: unit variant, )"
         R"(expected struct variant")"},
        {"account_probe_source", R"({"email":"a@b.test","kind":"imap"})",
         R"(error: "invalid args `kind` for command `account_probe_source`: unknown variant `imap`, expected one )"
         R"(of `Vantrel`, `ExchangeEws`, `MicrosoftGraph`, `Imap`, `CalDav`, `Pop3`, `Gmail`, `Local`")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        EXPECT_EQ(call(c.name, c.args), c.expected);
    }
    // The refused calls ran nothing.
    EXPECT_TRUE(state_->calls.empty());
}

TEST_F(RegistryTest, AnswersTheSmallCommandsAndTheBodiesResults) {
    // Set before the table runs; both sign-in calls at the end expect an account whose id is "2".
    state_->next_account = account_of(2, contracts::AccountKind::Vantrel, "target@example.org");
    struct Case {
        std::string name;
        std::string args;
        std::string expected;
    };
    // These arguments all decode, so each failure comes from the command body and is an object
    // with code, message and retryable. Extra keys are ignored and a null attemptId counts as
    // absent. The attempt id shows its lower bound: "abcdefg" with 7 characters is refused,
    // "abcdefgh" with 8 passes.
    const std::vector<Case> cases = {
        {"google_availability", R"({"ignored":1})",
         R"(ok: {"available":false,"detail":"Google sign-in is not configured in this build."})"},
        {"microsoft_availability", "null", R"(ok: {"available":true,"detail":null})"},
        {"account_cancel_setup", R"({"attemptId":"abcdefg"})",
         R"(error: {"code":"Protocol","message":"Invalid account setup attempt","retryable":false})"},
        {"account_cancel_setup", R"({"attemptId":"abcdefgh"})", "ok: true"},
        {"migration_runs", R"({"unused":true})", "ok: []"},
        {"migration_status", R"({"id":"5"})",
         R"(error: {"code":"Protocol","message":"Migration journal is unavailable: Could not commit or read local )"
         R"(migration progress","retryable":false})"},
        {"migration_start", R"({"source":"1","target":"2","selections":[],"extra":1})",
         R"(error: {"code":"Protocol","message":"Read the available collections before starting","retryable":false})"},
        {"migration_catalog", R"({"source":"2","target":"2"})",
         R"(error: {"code":"Protocol","message":"Choose different accounts and a Vantrel Daderized destination",)"
         R"("retryable":false})"},
        {"account_add",
         R"({"settings":{"kind":"Imap","email":"a@b.test","display_name":"A","colour":"#fff","sync_window":"All",)"
         R"("endpoints":{}},"credentials":"None","destination":true,"attemptId":null})",
         R"(error: {"code":"Protocol","message":"Sign in to a Vantrel Daderized destination","retryable":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        EXPECT_EQ(call(c.name, c.args), c.expected);
    }
    // Answered only after handle_call has returned.
    EXPECT_EQ(call("account_google", "{}").substr(0, 13), R"(ok: {"id":"2")");
    EXPECT_EQ(state_->calls.back(), "sign_in_google_account(none,none,,#2f6db5)");
    // An explicit null for email reaches the core as none, just like the missing key in the Google
    // call above.
    EXPECT_EQ(call("account_microsoft", R"({"id":"2","email":null})").substr(0, 13), R"(ok: {"id":"2")");
    EXPECT_EQ(state_->calls.back(), "sign_in_microsoft_account(2,none)");
}

TEST_F(RegistryTest, DescribesTheSeventeenCommandsInRegistryOrder) {
    // The whole table is flattened into one string, so an added, removed, renamed or reordered
    // command or parameter fails the comparison. A question mark marks an optional key and (bare)
    // a command without envelope: account_connect becomes
    // "account_connect:id,credentials?,attemptId? ".
    std::string names;
    for (const auto& command : command_table()) {
        names += std::string(command.name) + (command.envelope ? "" : "(bare)") + ":";
        for (const auto& p : command.parameters)
            names += std::string(p.key) + (p.optional ? "?" : "") + ",";
        names += " ";
    }
    EXPECT_EQ(
        names,
        "accounts_list: account_probe:email, account_probe_source:email,kind, "
        "account_add:settings,credentials,destination,attemptId?, account_cancel_setup:attemptId, "
        "account_connect:id,credentials?,attemptId?, google_availability(bare): account_google:id?,email?, "
        "microsoft_availability(bare): account_microsoft:id?,email?, migration_catalog:source,target, "
        "migration_start:source,target,selections, migration_runs: migration_status:id, "
        "migration_control:id,action, migration_report:id, export_report:id, ");
}

TEST(RegistryWithoutService, NamesTheCommandThatNeedsIt) {
    // Declared before the registry, which holds its executor, so the runtime is destroyed last.
    rt::Runtime runtime(2, 1);
    CommandRegistry registry(CommandRegistry::Environment{.executor = runtime.executor(),
                                                          .service = [] { return nullptr; },
                                                          .save_dialog = nullptr,
                                                          .detection = nullptr});
    std::string answered;
    // The call counts as taken even though it cannot be served: true means the name was
    // recognised, and the failure travels through the callback. There is no wait here, so the
    // answer must come before handle_call returns.
    EXPECT_TRUE(registry.handle_call("migration_runs", json::Value(), [&](Answer answer) {
        answered = json::to_text(std::get<Failure>(answer).value);
    }));
    EXPECT_EQ(answered, R"("The migration service is not ready for command migration_runs")");
}

}  // namespace
}  // namespace quorvane::app::testing
