#include "program.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "context.hpp"
#include "envelope.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/shell/bridge.hpp"

namespace quorvane::program {

void ShellSaveDialog::attach(shell::Application* application) {
    std::lock_guard lock(mutex_);
    application_ = application;
}

void ShellSaveDialog::show(app::SaveDialogRequest request, app::SaveDialogDone done) {
    shell::Application* application = nullptr;
    {
        std::lock_guard lock(mutex_);
        application = application_;
    }
    // Without a window there is nothing to open the dialog on; dropping `done` tells the waiting
    // command so.
    if (application == nullptr) return;
    shell::SaveFileRequest file_request{.proposed_name = std::move(request.proposed_name),
                                        .title = std::move(request.title)};
    for (auto& filter : request.filters)
        file_request.filters.push_back(
            shell::SaveFileFilter{std::move(filter.name), std::move(filter.extensions)});
    application->save_file(std::move(file_request),
                           [done = std::move(done)](std::optional<shell::SaveFileChoice> choice) mutable {
                               if (!choice) {
                                   done(std::nullopt);
                               } else if (choice->path) {
                                   done(app::SaveLocation(app::ChosenPath{*choice->path}));
                               } else {
                                   done(app::SaveLocation(app::ChosenUrl{choice->uri}));
                               }
                           });
}

Program::Program(ProgramSettings settings)
    : settings_(std::move(settings)), save_dialog_(std::make_shared<ShellSaveDialog>()) {
    registry_ = std::make_shared<app::CommandRegistry>(app::CommandRegistry::Environment{
        .executor = runtime_.executor(),
        .service = [this] { return service(); },
        .save_dialog = save_dialog_,
        .detection = nullptr,
    });
}

Program::~Program() {
    shutdown();
}

void Program::shutdown() {
    save_dialog_->attach(nullptr);
    // The runtime's threads go first, so that no command or run task is left touching the service,
    // the registry or the application while they are destroyed.
    runtime_.stop();
}

shell::CommandHandler Program::command_handler() {
    return [registry = registry_](std::string command, std::string args_json, shell::Reply reply) {
        auto args = json::from_text<json::Value>(args_json);
        if (!args) {
            reply(shell::text_error_envelope(args.error().message));
            return;
        }
        registry->dispatch(
            std::move(command), std::move(*args),
            [reply = std::move(reply)](app::Answer answer) mutable { reply(envelope_of(answer)); });
    };
}

shell::SetupHook Program::setup_hook() {
    return [this](shell::Application& application) { return set_up(application); };
}

std::expected<void, std::string> Program::set_up(shell::Application& application) {
    auto data = application.data_directory();
    if (!data) return std::unexpected(data.error());
    const std::filesystem::path profile = *data / profile_name;
    // The main thread waits here: the window stays unresponsive until the profile is open, which
    // may include a long store upgrade.
    auto opened = runtime_.block_on(
        app::MigrationService::open(profile, settings_.google_client_file,
                                    app::ServiceOptions{.open_core = app::real_core_opener(settings_.core),
                                                        .clock = settings_.core.clock}));
    if (!opened) return std::unexpected(opened.error().message);
    std::shared_ptr<app::MigrationService> service = std::move(*opened);
    {
        std::lock_guard lock(service_mutex_);
        service_ = service;
    }
    save_dialog_->attach(&application);
    asio::co_spawn(runtime_.executor(), app::supervisor_task(std::move(service)), asio::detached);
    return {};
}

std::shared_ptr<app::MigrationService> Program::service() {
    std::lock_guard lock(service_mutex_);
    return service_;
}

}  // namespace quorvane::program
