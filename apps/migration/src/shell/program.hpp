#pragma once
// The program's side of the desktop shell: the asynchronous runtime, the command registry behind
// the bridge, the set-up hook that opens the migration service on the profile, and the save
// dialog the report export uses.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/app/core_access.hpp"
#include "quorvane/app/registry.hpp"
#include "quorvane/app/service.hpp"
#include "quorvane/runtime/runtime.hpp"
#include "quorvane/shell/application.hpp"

namespace quorvane::program {

// The save dialog of the report export on the shell's native dialog.
class ShellSaveDialog final : public app::SaveDialog {
  public:
    // The application exists only once the shell is built; until then no dialog can open.
    void attach(shell::Application* application);
    void show(app::SaveDialogRequest request, app::SaveDialogDone done) override;

  private:
    std::mutex mutex_;
    shell::Application* application_ = nullptr;
};

// What the executable starts the program with. The shipped program gives the defaults: the system
// clock, its build's registrations, and no Google registration for migration (that sign-in is then
// unavailable). The end-to-end tests build the program a second time with scripted ones
// (tests/e2e/program).
struct ProgramSettings {
    app::RealCoreSettings core;
    std::optional<std::string> google_client_file;
};

// The settings of this executable; each executable of the program defines it in a source of its own.
[[nodiscard]] ProgramSettings program_settings();

class Program {
  public:
    explicit Program(ProgramSettings settings = {});
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program();

    // Detaches the save dialog and ends the runtime's threads, so that no command is left touching
    // the application; the application must outlive this call.
    void shutdown();

    [[nodiscard]] shell::CommandHandler command_handler();
    [[nodiscard]] shell::SetupHook setup_hook();

  private:
    std::expected<void, std::string> set_up(shell::Application& application);
    [[nodiscard]] std::shared_ptr<app::MigrationService> service();

    ProgramSettings settings_;
    rt::Runtime runtime_;
    std::shared_ptr<ShellSaveDialog> save_dialog_;
    std::mutex service_mutex_;
    std::shared_ptr<app::MigrationService> service_;
    std::shared_ptr<app::CommandRegistry> registry_;
};

}  // namespace quorvane::program
