#include "envelope.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quorvane/app/service.hpp"
#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/migration/error.hpp"

namespace quorvane::program {
namespace {

using contracts::ProviderError;

// A failed command as its body answers it: its CoreError as the error object.
app::Answer failed(const core::CoreError& error) {
    return app::Failure{json::to_value(error)};
}

TEST(ProgramEnvelope, SuccessBodiesAndErrorValuesReachThePageExactly) {
    struct Case {
        std::string_view name;
        app::Answer answer;
        std::string_view envelope;
    };
    const Case cases[] = {
        {"list", app::Success{R"([{"id":"1"}])"}, R"({"status":"ok","data":[{"id":"1"}]})"},
        {"flag", app::Success{"false"}, R"({"status":"ok","data":false})"},
        {"availability", app::Success{R"({"available":true,"detail":null})"},
         R"({"status":"ok","data":{"available":true,"detail":null}})"},
        {"core error", failed(core::CoreError{"Protocol", "Report could not be saved", false}),
         R"({"status":"error","error":{"code":"Protocol","message":"Report could not be saved","retryable":false}})"},
        {"plain text of the shell", app::Failure{json::Value("Command migration_delete not found")},
         R"({"status":"error","error":"Command migration_delete not found"})"},
        {"text needing escapes", failed(core::CoreError{"Protocol", "Line \"one\"\nline two", false}),
         R"({"status":"error","error":{"code":"Protocol","message":"Line \"one\"\nline two","retryable":false}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(envelope_of(c.answer), c.envelope);
    }
}

TEST(ProgramEnvelope, MigrationErrorsArriveWithTheCodeOfTheirProviderFailure) {
    struct Case {
        std::string_view name;
        migration::Error error;
        std::string_view envelope;
    };
    const Case cases[] = {
        {"unencrypted connection",
         migration::provider_step(ProviderError::insecure_connection("incoming mail"),
                                  migration::side::source, migration::operation::inventory),
         R"({"status":"error","error":{"code":"UnencryptedConnection","message":"Could not connect securely to incoming mail. Check the hostname or explicitly allow an unencrypted connection.","retryable":false}})"},
        {"network, retryable", migration::content(ProviderError::network("connection reset")),
         R"({"status":"error","error":{"code":"Network","message":"Network unavailable: connection reset","retryable":true}})"},
        {"throttled, retryable",
         migration::provider_step(ProviderError(ProviderError::Throttled{}), migration::side::destination,
                                  migration::operation::import),
         R"({"status":"error","error":{"code":"Throttled","message":"Provider temporarily throttled requests","retryable":true}})"},
        {"lost journal worker", migration::worker_stopped(),
         R"({"status":"error","error":{"code":"Protocol","message":"Migration worker stopped","retryable":false}})"},
        {"journal", migration::Error(migration::Error::Journal{std::string(migration::journal_failure_text)}),
         R"({"status":"error","error":{"code":"Protocol","message":"Migration journal is unavailable: Could not commit or read local migration progress","retryable":false}})"},
        {"invalid", migration::invalid("Finish or cancel the current migration first"),
         R"({"status":"error","error":{"code":"Protocol","message":"Finish or cancel the current migration first","retryable":false}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string envelope = envelope_of(failed(app::core_error_of(c.error)));
        EXPECT_EQ(envelope, c.envelope);
        // Where the step failed is the run's business, never the page's.
        EXPECT_EQ(envelope.find("inventory"), std::string::npos);
        EXPECT_EQ(envelope.find("destination"), std::string::npos);
    }
}

}  // namespace
}  // namespace quorvane::program
