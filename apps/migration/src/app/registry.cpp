/*
 * Turns a call by name with JSON arguments into a typed command call, and hands the responder
 * either the result as JSON text or a failure. dispatch passes the call to handle_call, which
 * answers three small commands itself, spawns a coroutine for a name in the task table, and
 * returns false for a name it does not know. Each task command pairs a reader, which checks the
 * arguments in order, with a body that starts the command, and read_then_run joins the two. A
 * second table describes the same commands by parameter and result type, so a new or changed
 * command has to be entered in both places.
 */
#include "quorvane/app/registry.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quorvane/app/arguments.hpp"
#include "quorvane/app/commands.hpp"
#include "quorvane/app/service.hpp"
#include "quorvane/json/codec.hpp"

namespace quorvane::app {

namespace {

using contracts::type_ref;
using contracts::TypeRef;
namespace model = migration::model;

// What a task command gets: the call's arguments and whatever the table says it needs.
struct Call {
    std::string_view name;  // the table's own name, valid for the life of the process
    // Null for commands whose row has needs_service false, so their bodies must not touch it. For
    // the others handle_call has checked it before the task starts.
    std::shared_ptr<MigrationService> service;
    // Copied from the environment without a check, so it can be null. Of the bodies here only
    // export_report passes it on, and that command tests it.
    std::shared_ptr<SaveDialog> dialog;
    std::shared_ptr<Detection> detection;
    json::Value args;
};

// Success carries finished JSON text, while Failure carries a JSON value made from the error. T
// needs a JSON text conversion in the codec, so a new result type has to get one first.
template <class T>
Answer answer_of(const CoreResult<T>& result) {
    if (result) return Success{json::to_text(*result)};
    return Failure{json::to_value(result.error())};
}

// The failure is a plain JSON string here, unlike the converted error object of answer_of. It is
// used when the call never reached its command: bad arguments, no service or an unknown name.
Answer refused(std::string text) {
    return Failure{json::Value(std::move(text))};
}

// Reads the arguments (the first failure is the answer), releases the raw arguments, then runs
// the body. `read` answers a tuple of values or the failure text.
template <class Read, class Body>
asio::awaitable<Answer> read_then_run(Call& call, Read read, Body body) {
    // The Arguments object is a temporary that looks at call.args, so it must be gone before the
    // next line replaces them. The readers therefore return values of their own and keep nothing
    // of the Arguments.
    auto values = read(Arguments(call.args, call.name));
    // Done before the command is awaited, so the raw JSON does not stay in memory while a long
    // command is suspended.
    call.args = json::Value();
    if (!values) co_return refused(std::move(values.error()));
    // The tuple is spread into the body's parameters in order, so a reader's Values<...> and its
    // body's parameter list must match in order and type. The body only builds the awaitable; the
    // command is awaited one line below. The call is held by reference, which works because it
    // lives in the frame of the task command that is waiting for this coroutine.
    auto run = [&](auto&&... v) { return body(call, std::forward<decltype(v)>(v)...); };
    auto result = co_await std::apply(run, std::move(*values));
    co_return answer_of(result);
}

// A reader's result: the arguments as a tuple, or the text that tells the caller what was wrong.
// Commands without arguments use Values<> with an empty tuple, which counts as success.
template <class... T>
using Values = std::expected<std::tuple<T...>, std::string>;

// --- the task commands -------------------------------------------------------------------------

asio::awaitable<Answer> accounts_list(Call call) {
    // Reads nothing, so extra arguments in the call are ignored and reading cannot fail.
    auto read = [](const Arguments&) { return Values<>(std::tuple<>()); };
    auto body = [](Call& c) { return commands::accounts_list(c.service); };
    co_return co_await read_then_run(call, read, body);
}

// Works on the detection alone, without the migration service, so it can run before that service
// is ready.
asio::awaitable<Answer> account_probe(Call call) {
    auto read = [](const Arguments& a) -> Values<std::string> {
        auto email = a.required<std::string>("email");
        if (!email) return std::unexpected(email.error());
        return std::tuple{std::move(*email)};
    };
    auto body = [](Call& c, std::string email) {
        return commands::account_probe(c.detection, std::move(email));
    };
    co_return co_await read_then_run(call, read, body);
}

asio::awaitable<Answer> account_probe_source(Call call) {
    // Arguments are checked one after another. With both email and kind missing, only the email
    // failure is reported.
    auto read = [](const Arguments& a) -> Values<std::string, contracts::AccountKind> {
        auto email = a.required<std::string>("email");
        if (!email) return std::unexpected(email.error());
        auto kind = a.required<contracts::AccountKind>("kind");
        if (!kind) return std::unexpected(kind.error());
        return std::tuple{std::move(*email), *kind};
    };
    auto body = [](Call& c, std::string email, contracts::AccountKind kind) {
        return commands::account_probe_source(c.detection, std::move(email), kind);
    };
    co_return co_await read_then_run(call, read, body);
}

asio::awaitable<Answer> account_add(Call call) {
    using Read = Values<contracts::AccountSettings, contracts::Credentials, bool, std::optional<std::string>>;
    auto read = [](const Arguments& a) -> Read {
        auto settings = a.required<contracts::AccountSettings>("settings");
        if (!settings) return std::unexpected(settings.error());
        auto credentials = a.required<contracts::Credentials>("credentials");
        if (!credentials) return std::unexpected(credentials.error());
        auto destination = a.required<bool>("destination");
        if (!destination) return std::unexpected(destination.error());
        // The test below is for a failed read, not for an absent value. A missing attemptId gives
        // a successful read that holds an empty optional, and the command receives that empty
        // optional.
        auto attempt = a.optional<std::string>("attemptId");
        if (!attempt) return std::unexpected(attempt.error());
        return std::tuple{std::move(*settings), std::move(*credentials), *destination, std::move(*attempt)};
    };
    auto body = [](Call& c, contracts::AccountSettings settings, contracts::Credentials credentials,
                   bool destination, std::optional<std::string> attempt) {
        return commands::account_add(c.service, std::move(settings), std::move(credentials), destination,
                                     std::move(attempt));
    };
    co_return co_await read_then_run(call, read, body);
}

// Credentials are optional here, unlike in account_add. Whether they were given is passed on to
// the command as it stands, and an empty optional is not refused at this level.
asio::awaitable<Answer> account_connect(Call call) {
    using Read =
        Values<contracts::LocalId, std::optional<contracts::Credentials>, std::optional<std::string>>;
    auto read = [](const Arguments& a) -> Read {
        auto id = a.required<contracts::LocalId>("id");
        if (!id) return std::unexpected(id.error());
        auto credentials = a.optional<contracts::Credentials>("credentials");
        if (!credentials) return std::unexpected(credentials.error());
        auto attempt = a.optional<std::string>("attemptId");
        if (!attempt) return std::unexpected(attempt.error());
        return std::tuple{*id, std::move(*credentials), std::move(*attempt)};
    };
    auto body = [](Call& c, contracts::LocalId id, std::optional<contracts::Credentials> credentials,
                   std::optional<std::string> attempt) {
        return commands::account_connect(c.service, id, std::move(credentials), std::move(attempt));
    };
    co_return co_await read_then_run(call, read, body);
}

// Shared by the Google and Microsoft sign-in commands. Both values may be absent, so a call with
// no arguments at all still reads successfully and the command gets two empty optionals.
Values<std::optional<contracts::LocalId>, std::optional<std::string>> id_and_email(const Arguments& a) {
    auto id = a.optional<contracts::LocalId>("id");
    if (!id) return std::unexpected(id.error());
    auto email = a.optional<std::string>("email");
    if (!email) return std::unexpected(email.error());
    return std::tuple{*id, std::move(*email)};
}

asio::awaitable<Answer> account_google(Call call) {
    auto body = [](Call& c, std::optional<contracts::LocalId> id, std::optional<std::string> email) {
        return commands::account_google(c.service, id, std::move(email));
    };
    co_return co_await read_then_run(call, id_and_email, body);
}

asio::awaitable<Answer> account_microsoft(Call call) {
    auto body = [](Call& c, std::optional<contracts::LocalId> id, std::optional<std::string> email) {
        return commands::account_microsoft(c.service, id, std::move(email));
    };
    co_return co_await read_then_run(call, id_and_email, body);
}

// Shared by the catalog and start commands. Both ids have the same type, so the compiler would not
// notice a swap: source stays first here, in the bodies and in the commands.
Values<contracts::LocalId, contracts::LocalId> source_and_target(const Arguments& a) {
    auto source = a.required<contracts::LocalId>("source");
    if (!source) return std::unexpected(source.error());
    auto target = a.required<contracts::LocalId>("target");
    if (!target) return std::unexpected(target.error());
    return std::tuple{*source, *target};
}

asio::awaitable<Answer> migration_catalog(Call call) {
    auto body = [](Call& c, contracts::LocalId source, contracts::LocalId target) {
        return commands::migration_catalog(c.service, source, target);
    };
    co_return co_await read_then_run(call, source_and_target, body);
}

asio::awaitable<Answer> migration_start(Call call) {
    using Read = Values<contracts::LocalId, contracts::LocalId, std::vector<model::Selection>>;
    auto read = [](const Arguments& a) -> Read {
        // The pair is read before the selections, so a bad source or target is reported first. The
        // two ids are then unpacked and joined with the selections into one flat tuple, because
        // the body takes three separate parameters.
        auto pair = source_and_target(a);
        if (!pair) return std::unexpected(pair.error());
        auto selections = a.required<std::vector<model::Selection>>("selections");
        if (!selections) return std::unexpected(selections.error());
        return std::tuple{std::get<0>(*pair), std::get<1>(*pair), std::move(*selections)};
    };
    auto body = [](Call& c, contracts::LocalId source, contracts::LocalId target,
                   std::vector<model::Selection> selections) {
        return commands::migration_start(c.service, source, target, std::move(selections));
    };
    co_return co_await read_then_run(call, read, body);
}

asio::awaitable<Answer> migration_runs(Call call) {
    auto read = [](const Arguments&) { return Values<>(std::tuple<>()); };
    auto body = [](Call& c) { return commands::migration_runs(c.service); };
    co_return co_await read_then_run(call, read, body);
}

// Run ids are read as text, unlike account ids, which are LocalId, although both arrive under the
// argument name id.
Values<std::string> run_id(const Arguments& a) {
    auto id = a.required<std::string>("id");
    if (!id) return std::unexpected(id.error());
    return std::tuple{std::move(*id)};
}

asio::awaitable<Answer> migration_status(Call call) {
    auto body = [](Call& c, std::string id) { return commands::migration_status(c.service, std::move(id)); };
    co_return co_await read_then_run(call, run_id, body);
}

asio::awaitable<Answer> migration_control(Call call) {
    auto read = [](const Arguments& a) -> Values<std::string, std::string> {
        auto id = a.required<std::string>("id");
        if (!id) return std::unexpected(id.error());
        // Any text passes here. Whether it names a known action is left to the command, which
        // reports its own error.
        auto action = a.required<std::string>("action");
        if (!action) return std::unexpected(action.error());
        return std::tuple{std::move(*id), std::move(*action)};
    };
    auto body = [](Call& c, std::string id, std::string action) {
        return commands::migration_control(c.service, std::move(id), std::move(action));
    };
    co_return co_await read_then_run(call, read, body);
}

asio::awaitable<Answer> migration_report(Call call) {
    auto body = [](Call& c, std::string id) { return commands::migration_report(c.service, std::move(id)); };
    co_return co_await read_then_run(call, run_id, body);
}

// The only task command that needs both the service, for the report, and the dialog, for the place
// to save it.
asio::awaitable<Answer> export_report(Call call) {
    auto body = [](Call& c, std::string id) {
        return commands::export_report(c.service, c.dialog, std::move(id));
    };
    co_return co_await read_then_run(call, run_id, body);
}

using TaskFn = asio::awaitable<Answer> (*)(Call);

// One row of the dispatch table. The function is a plain pointer to a coroutine that takes its
// Call by value, so the coroutine frame owns the call for as long as the command runs.
struct TaskCommand {
    std::string_view name;
    TaskFn run;
    // When true, handle_call fetches the service first and refuses the call if there is none. A
    // command whose body uses c.service must set this, or it would be given a null pointer.
    bool needs_service;
};

// Searched from the top by exact name. The names are string literals, which is why Call and
// run_call can keep views of them after the caller's own name string is gone. The three commands
// that handle_call answers directly have no row here.
constexpr TaskCommand task_commands[] = {
    {"accounts_list", &accounts_list, true},
    {"account_probe", &account_probe, false},
    {"account_probe_source", &account_probe_source, false},
    {"account_add", &account_add, true},
    {"account_connect", &account_connect, true},
    {"account_google", &account_google, true},
    {"account_microsoft", &account_microsoft, true},
    {"migration_catalog", &migration_catalog, true},
    {"migration_start", &migration_start, true},
    {"migration_runs", &migration_runs, true},
    {"migration_status", &migration_status, true},
    {"migration_control", &migration_control, true},
    {"migration_report", &migration_report, true},
    {"export_report", &export_report, true},
};

std::string service_missing(std::string_view name) {
    return fmt::format("The migration service is not ready for command {}", name);
}

// The whole task of one call: answers exactly once, also when the body ends by an exception.
asio::awaitable<void> run_call(TaskFn fn, Call call, Responder responder) {
    // Copied before the call is moved into the command, since the catch block still needs it.
    const auto name = call.name;
    Answer answer;
    try {
        answer = co_await fn(std::move(call));
    } catch (const std::exception&) {
        // The exception's own text is left out, and the caller learns only which command stopped.
        // An error that a command returns in its CoreResult does not come this way: answer_of has
        // already turned it into a Failure.
        answer =
            Failure{json::to_value(CoreError::invalid(fmt::format("Command {} stopped unexpectedly", name)))};
    }
    // Outside the try block on purpose: an exception thrown by the responder is not caught here
    // and cannot lead to a second answer.
    responder(std::move(answer));
}

}  // namespace

std::string command_not_found(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

// Built once at the first call and then returned by reference, so callers may keep the reference.
// In a parameter the last flag marks it as optional, and it has to agree with the use of required
// or optional in the readers above. In a command the last flag is false just for the two
// availability commands, whose results go straight into Success without passing through answer_of.
const std::vector<CommandDescription>& command_table() {
    static const std::vector<CommandDescription> table = [] {
        const auto id = type_ref<contracts::LocalId>();
        const auto text = TypeRef::text();
        const auto flag = TypeRef::flag();
        const auto account = type_ref<contracts::Account>();
        const auto run_view = type_ref<model::RunView>();
        const auto credentials = type_ref<contracts::Credentials>();
        const auto availability = type_ref<GoogleAvailability>();
        return std::vector<CommandDescription>{
            {"accounts_list", {}, TypeRef::list(account), true},
            {"account_probe", {{"email", text, false}}, type_ref<ProbeResult>(), true},
            {"account_probe_source",
             {{"email", text, false}, {"kind", type_ref<contracts::AccountKind>(), false}},
             type_ref<ProbeResult>(),
             true},
            {"account_add",
             {{"settings", type_ref<contracts::AccountSettings>(), false},
              {"credentials", credentials, false},
              {"destination", flag, false},
              {"attemptId", text, true}},
             account,
             true},
            {"account_cancel_setup", {{"attemptId", text, false}}, flag, true},
            {"account_connect",
             {{"id", id, false}, {"credentials", credentials, true}, {"attemptId", text, true}},
             account,
             true},
            {"google_availability", {}, availability, false},
            {"account_google", {{"id", id, true}, {"email", text, true}}, account, true},
            {"microsoft_availability", {}, availability, false},
            {"account_microsoft", {{"id", id, true}, {"email", text, true}}, account, true},
            {"migration_catalog",
             {{"source", id, false}, {"target", id, false}},
             type_ref<model::Catalog>(),
             true},
            {"migration_start",
             {{"source", id, false},
              {"target", id, false},
              {"selections", TypeRef::list(type_ref<model::Selection>()), false}},
             run_view,
             true},
            {"migration_runs", {}, TypeRef::list(run_view), true},
            {"migration_status", {{"id", text, false}}, run_view, true},
            {"migration_control", {{"id", text, false}, {"action", text, false}}, run_view, true},
            {"migration_report", {{"id", text, false}}, type_ref<model::Report>(), true},
            {"export_report", {{"id", text, false}}, flag, true},
        };
    }();
    return table;
}

CommandRegistry::CommandRegistry(Environment environment) : environment_(std::move(environment)) {
    // An environment without a detection gets the real one, so the probe commands find one in
    // place. A caller that supplies its own keeps it.
    if (!environment_.detection) environment_.detection = real_detection();
}

// Returns true when the name is known, even if the answer is a refusal, and false without touching
// the responder otherwise. For a task command, true means only that the task was spawned; its
// answer comes through the responder.
bool CommandRegistry::handle_call(std::string name, json::Value args, Responder responder) {
    // The three small commands are answered here, on the calling thread.
    if (name == "google_availability" || name == "microsoft_availability" || name == "account_cancel_setup") {
        // Asked anew for each call, so a service that becomes ready later is found by the next
        // call. An environment without a service function counts as having no service.
        auto service = environment_.service ? environment_.service() : nullptr;
        if (!service) {
            responder(refused(service_missing(name)));
            return true;
        }
        if (name == "google_availability") {
            responder(Success{json::to_text(commands::google_availability(service))});
        } else if (name == "microsoft_availability") {
            responder(Success{json::to_text(commands::microsoft_availability(service))});
        } else {
            // The service is checked before the arguments. A call that lacks both is told that the
            // service is not ready, not that attemptId is missing.
            auto attempt = Arguments(args, "account_cancel_setup").required<std::string>("attemptId");
            if (!attempt) {
                responder(refused(std::move(attempt.error())));
            } else {
                responder(answer_of(commands::account_cancel_setup(service, std::move(*attempt))));
            }
        }
        return true;
    }

    for (const auto& command : task_commands) {
        if (command.name != name) continue;
        // The name comes from the table row and not from the parameter, because the parameter is
        // destroyed when this function returns while the task may still be running.
        Call call{
            .name = command.name, .service = nullptr, .dialog = nullptr, .detection = nullptr, .args = {}};
        if (command.needs_service) {
            call.service = environment_.service ? environment_.service() : nullptr;
            if (!call.service) {
                responder(refused(service_missing(command.name)));
                return true;
            }
        }
        // Shared pointers are copied into the call, so the task keeps the dialog and the detection
        // alive by itself.
        call.dialog = environment_.save_dialog;
        call.detection = environment_.detection;
        call.args = std::move(args);
        // Everything the task needs is moved into its frame, and nothing waits for it. With a
        // detached task the responder is the only way to learn the outcome, which is why run_call
        // turns exceptions into answers.
        asio::co_spawn(environment_.executor, run_call(command.run, std::move(call), std::move(responder)),
                       asio::detached);
        return true;
    }
    return false;
}

void CommandRegistry::dispatch(std::string name, json::Value args, Responder responder) {
    // The name is moved into handle_call, but the not-found answer still needs it.
    const std::string copy = name;
    // handle_call consumes the responder only when it takes the call.
    auto shared = std::make_shared<Responder>(std::move(responder));
    // handle_call takes its responder by value, so moving the original in would lose it even when
    // the name is unknown. The small lambda shares it instead, which leaves it usable for the
    // not-found answer. Only one of the two paths calls it: the lambda when true comes back, the
    // line below when false does.
    if (!handle_call(std::move(name), std::move(args),
                     [shared](Answer answer) { (*shared)(std::move(answer)); })) {
        (*shared)(refused(command_not_found(copy)));
    }
}

}  // namespace quorvane::app
