#pragma once
// A migration service on a private profile folder, over the scripted core of fake_core.hpp, with
// fake providers for a source (account 1, IMAP) and a workspace destination (account 2). Time is the
// process's own; the service's pauses are shortened so that supervision turns over quickly.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_core.hpp"
#include "quorvane/app/service.hpp"
#include "quorvane/runtime/runtime.hpp"

namespace quorvane::app::testing {

using quorvane::testing::FakeOptions;
using quorvane::testing::FakeProvider;

class TempProfile {
  public:
    TempProfile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-app-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    ~TempProfile() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] std::filesystem::path profile() const { return root_ / "profile-default"; }

  private:
    std::filesystem::path root_;
};

inline std::string mime_of(std::string_view id) {
    return "Subject: message " + std::string(id) + "\r\nMessage-ID: <" + std::string(id) +
           "@example.org>\r\n\r\nBody of " + std::string(id) + "\r\n";
}

class ServiceTest : public ::testing::Test {
  protected:
    ServiceTest() : runtime_(2, 2), state_(std::make_shared<FakeCoreState>()) {
        state_->accounts = {account_of(1, contracts::AccountKind::Imap, "source@example.org"),
                            account_of(2, contracts::AccountKind::Vantrel, "target@example.org")};
        // The plan builder requires a destination that accepts imported mail.
        state_->accounts[1].capabilities.mail_import = true;
        FakeOptions source_options;
        source_options.kind = contracts::AccountKind::Imap;
        source_options.account = id(1);
        source_options.connect_info.capabilities.mail = true;
        source_ = FakeProvider::make(source_options);
        FakeOptions destination_options;
        destination_options.kind = contracts::AccountKind::Vantrel;
        destination_options.account = id(2);
        destination_options.migration_identity = "target-mailbox";
        auto& offered = destination_options.connect_info.capabilities;
        offered.mail = offered.mail_import = offered.calendar = offered.contacts = offered.tasks = true;
        destination_ = FakeProvider::make(destination_options);
        state_->providers[id(1)] = source_;
        state_->providers[id(2)] = destination_;
    }

    ServiceOptions options() {
        ServiceOptions o;
        o.open_core = fake_core_opener(state_);
        o.supervisor_interval = std::chrono::milliseconds(20);
        o.wait_interval = std::chrono::milliseconds(10);
        return o;
    }

    template <class T>
    T await(asio::awaitable<T> work) {
        return runtime_.block_on(std::move(work));
    }

    std::shared_ptr<MigrationService> open_service(ServiceOptions o) {
        auto opened = await(MigrationService::open(profile_.profile(), std::nullopt, std::move(o)));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        return opened ? *opened : nullptr;
    }

    // Polls `probe` until it holds; a generous bound keeps a broken build from hanging forever.
    template <class Probe>
    bool eventually(Probe probe) {
        for (int i = 0; i < 2000; ++i) {
            if (probe()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return probe();
    }

    TempProfile profile_;
    rt::Runtime runtime_;
    std::shared_ptr<FakeCoreState> state_;
    std::shared_ptr<FakeProvider> source_;
    std::shared_ptr<FakeProvider> destination_;
};

}  // namespace quorvane::app::testing
