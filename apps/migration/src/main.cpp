// The program's entry: the bindings export without a display, or the window.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "shell/bindings.hpp"
#include "shell/command_line.hpp"
#include "shell/context.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/program.hpp"

namespace {

using namespace quorvane;

constexpr int failure_status = 101;
// The shell's generated context is large; its construction gets a generous stack of its own.
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

#ifdef NDEBUG
constexpr bool debug_build = false;
#else
constexpr bool debug_build = true;
#endif

int fail(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    return failure_status;
}

struct ContextJob {
    std::optional<shell::ShellContext> context;
    bool failed = false;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = program::make_context(program::frontend_assets(), program::window_icon_png());
    } catch (const std::exception&) {
        job->failed = true;
    }
    return nullptr;
}

int run_window(const program::CommandLine& line) {
    ContextJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0)
        return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) return fail("The generated shell context failed during its creation");

    program::Program program(program::program_settings());
    auto application = shell::Application::build(
        std::move(*job.context),
        shell::LaunchOptions{.automation = line.automation, .development_server = line.development_server},
        program.command_handler(), program.setup_hook());
    if (!application)
        return fail(std::string(program::product_name) + " could not start: " + application.error());
    const int status = (*application)->run();
    // Before the application goes: a report export may still be asking it for a dialog.
    program.shutdown();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a peer that went away must fail with an error value, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto line = program::read_command_line(arguments, debug_build);
    if (line.export_path) {
        if (auto written = program::export_bindings(*line.export_path); !written)
            return fail("Export migration bindings: " + written.error());
        return 0;
    }
    return run_window(line);
}
