#pragma once
// What the drivers of the cloud sources through the window share: the scripted sign-in and cloud
// services (quorvane_fake_cloud_server, a process of its own) under the published host names, which
// the resolver of the network namespace of tests/peers/netns.sh sends to them; Chromium, headless,
// under tests/e2e/chromium_sign_in.mjs, made the desktop's default browser through the profile's
// mimeapps.list; the two browser sign-ins as the window offers them; and a fixture base whose steps
// sign in through that browser. The program is its end-to-end build (tests/e2e/program): the
// scripted services' registrations and a clock that SIGUSR2 moves forward by ten minutes.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "integration/program_harness/program_harness.hpp"
#include "migration_window.hpp"
#include "profile_view.hpp"
#include "quorvane/json/value.hpp"
#include "webdriver.hpp"

namespace quorvane::e2e {

// Given on the command line besides the shared settings.
inline std::string cloud_server;      // quorvane_fake_cloud_server
inline std::string chromium_sign_in;  // tests/e2e/chromium_sign_in.mjs
inline constexpr const char* node = "/usr/bin/node";
inline constexpr const char* chromium = "/usr/bin/chromium";

// Who signs in: the Google and Microsoft user of the scripted services, whose Gmail mailbox and
// Graph user they are seeded with.
inline constexpr const char* person = "ann@example.com";
inline constexpr const char* person_subject = "110248495921238986420";

// What the person does in the browser the program opens.
enum class Browser {
    completes,  // signs in (the scripted server may still refuse, as queued)
    ignores,    // leaves it alone: the sign-in waits until it expires
};

// The two browser sign-ins as the window offers them.
struct Service {
    const char* name;
    const char* option;  // the value of the "Voormalige mailserver" choice
    const char* button;
    const char* authorize_family;  // the scripted server's family of the authorization endpoint
    const char* page;              // what the browser shows after the redirect to the program
    const char* refused;           // the window's error when the person refused in the browser
    const char* expired;           // the window's error when nobody completed the sign-in
};

inline const Service google = {
    "google",
    "Gmail",
    "Doorgaan met Google",
    "google-authorization",
    "200 Google sign-in response received. Return to Quorvane.",
    "Google sign-in was not authorized. No account was changed.",
    "Google sign-in expired. Start sign-in again.",
};
inline const Service microsoft = {
    "microsoft",
    "MicrosoftGraph",
    "Doorgaan met Microsoft",
    "microsoft-authorize",
    "200 Microsoft sign-in response received. Return to the app.",
    "Microsoft sign-in was not authorized. No account was changed.",
    "Microsoft sign-in timed out. Try again.",
};

// Takes --cloud-server and --chromium-sign-in besides the shared settings; false, after the usage,
// when one is missing.
inline bool read_cloud_settings(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("--cloud-server=")) cloud_server = argument.substr(15);
        if (argument.starts_with("--chromium-sign-in=")) chromium_sign_in = argument.substr(19);
    }
    if (!read_settings(argc, argv)) return false;
    if (!cloud_server.empty() && !chromium_sign_in.empty()) return true;
    std::fprintf(stderr, "also: --cloud-server=PATH --chromium-sign-in=PATH\n");
    return false;
}

class CloudWindowSteps : public WindowSteps {
  protected:
    // The start of a suite: a work folder named after `name`, the scripted services started with
    // `cloud_arguments` (after --ca-out and --published), the scripted destination with
    // `destination_arguments`, the test servers trusted, Chromium as the default browser and the
    // program's window. The caller checks HasFatalFailure() after it.
    static void start_cloud(const std::string& name, const std::vector<std::string>& cloud_arguments,
                            const std::vector<std::string>& destination_arguments) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        make_work_folder(name);
        screenshot_prefix_ = "e2e-" + name + "-";
        // The scripted services take the standard HTTPS port under the published names. They start
        // first: the destination's pipes are inherited by what starts after it, and a process holding
        // the write end of its input would keep it from ending.
        const fs::path cloud_ca = work_ / "cloud-ca.pem";
        std::vector<std::string> arguments = {cloud_server, "--ca-out", cloud_ca.string(), "--published"};
        arguments.insert(arguments.end(), cloud_arguments.begin(), cloud_arguments.end());
        cloud_ = new program_test::LineProcess();
        ASSERT_TRUE(cloud_->start(arguments, work_ / "cloud.log"));
        ASSERT_TRUE(cloud_->next_line("ready")) << read_file(work_ / "cloud.log");

        destination_ca_ = work_ / "destination-ca.pem";
        destination_ = Destination::start(destination_ca_, destination_arguments).release();
        ASSERT_NE(destination_, nullptr);

        // The program trusts the servers as any program here would: through the system's standard
        // certificate file, which inside the namespace holds only the test CAs.
        const fs::path trusted = work_ / "trusted.pem";
        std::ofstream(trusted) << read_file("/etc/ssl/certs/ca-certificates.crt")
                               << read_file(destination_ca_) << read_file(cloud_ca);
        ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);

        make_default_browser();
        std::string why;
        ASSERT_TRUE(open_window(why)) << why;
    }

    static void TearDownTestSuite() {
        close_window();
        delete cloud_;
        cloud_ = nullptr;
        delete destination_;
        destination_ = nullptr;
        if (work_ != fs::path()) curl_global_cleanup();
        end_work_folder();
    }

    void SetUp() override {
        if (std::getenv("QUORVANE_NETNS_WEB") == nullptr)
            GTEST_SKIP() << "runs only inside the network namespace that tests/peers/netns.sh makes";
        WindowSteps::SetUp();
    }

    // The desktop's default browser for web addresses, as xdg-open finds it in the profile that
    // run-smoke.sh made (XDG_CONFIG_HOME, XDG_DATA_HOME): a launcher that logs the address it is given
    // and, unless the person is to leave the browser alone, starts Chromium under the sign-in driver
    // and returns at once, as a desktop's launcher does. Chromium keeps its singleton socket in its
    // temporary folder, and a socket's path holds at most 107 bytes, which the suite's own temporary
    // folder (inside the test run's, the namespace's and run-smoke.sh's) leaves too few of: it takes
    // the namespace's /tmp, a file system that no process outside the namespace sees (these suites
    // run only there).
    static void make_default_browser() {
        const fs::path launcher = work_ / "browser";
        std::ofstream(launcher) << "#!/bin/sh\n"
                                << "printf '%s\\n' \"$1\" >> '" << opened_file().string() << "'\n"
                                << "[ \"$(cat '" << choice_file().string() << "')\" = ignores ] && exit 0\n"
                                << "TMPDIR=/tmp setsid " << node << " '" << chromium_sign_in << "' --out '"
                                << page_file().string() << "' --chromium " << chromium << " \"$1\" >> '"
                                << (work_ / "browser.log").string() << "' 2>&1 </dev/null &\n";
        fs::permissions(launcher, fs::perms::owner_all);
        const fs::path applications = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
        fs::create_directories(applications);
        std::ofstream(applications / "quorvane-e2e-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Browser\nNoDisplay=true\nExec=" << launcher.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        const fs::path config = std::getenv("XDG_CONFIG_HOME");
        fs::create_directories(config);
        std::ofstream(config / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=quorvane-e2e-browser.desktop\n"
            << "x-scheme-handler/http=quorvane-e2e-browser.desktop\n";
    }

    static fs::path opened_file() { return work_ / "browser-opened"; }
    static fs::path choice_file() { return work_ / "browser-choice"; }
    static fs::path page_file() { return work_ / "browser-page.txt"; }

    // The addresses the program has opened in the browser so far.
    static std::vector<std::string> opened() {
        std::istringstream lines(read_file(opened_file()));
        std::vector<std::string> all;
        for (std::string line; std::getline(lines, line);)
            all.push_back(line);
        return all;
    }

    // What Chromium showed last, once the driver wrote it. When it did not within the bound, which
    // only keeps a broken run from hanging the suite, the driver's log, so that the failure says why.
    static std::string browser_page() {
        for (int i = 0; i < 2400 && !fs::exists(page_file()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!fs::exists(page_file())) return "<no page> " + read_file(work_ / "browser.log");
        return read_file(page_file());
    }

    // A command to the scripted services; their answer line, which starts with `answer`.
    static std::string cloud(const std::string& command, std::string_view answer) {
        return cloud_->command(command, answer).value_or("<no answer>");
    }

    // The accounts the program's store holds, one line each.
    static std::string accounts() {
        return quorvane::e2e::store_rows(settings.profile,
                                         "SELECT id, kind, email FROM accounts ORDER BY id");
    }

    // Chooses `service` as the former provider, types the person's address and presses its button; the
    // browser does as `browser` says.
    static void sign_in(const Service& service, Browser browser) {
        ASSERT_TRUE(shows_heading("Welk account wil je overzetten?")) << window_->page_text();
        std::ofstream(choice_file()) << (browser == Browser::ignores ? "ignores" : "completes");
        fs::remove(page_file());
        choose(service.option);
        fill("E-mailadres", person);
        press(service.button);
    }

    // The program's own process (not the driver, not its web processes).
    static pid_t program_pid() {
        const std::string name = fs::path(settings.program).filename().string().substr(0, 15);
        for (const auto& found : quorvane::e2e::descendants(window_->driver_pid()))
            if (found.process.command == name) return found.process.pid;
        return -1;
    }

    static inline program_test::LineProcess* cloud_ = nullptr;
};

}  // namespace quorvane::e2e
