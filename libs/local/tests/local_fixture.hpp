#pragma once
// A profile store with its Local Folders account and a runtime to drive the provider's operations,
// and small made-up messages to put into it.

#include <quorvane/local/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/store/store.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quorvane/testing/sqlite_rows.hpp"
#include "quorvane/testing/temp_dir.hpp"

namespace quorvane::local::testing {

// A short message whose bytes differ with `n`.
inline std::string sample_mime(int n, std::string_view subject = "Note") {
    return fmt::format(
        "From: Ann <ann@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: {} {}\r\n"
        "Message-ID: <{}@example.test>\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n\r\nBody of message "
        "{}\r\n",
        subject, n, n, n);
}

inline text::Instant at(std::int64_t seconds) {
    return text::Instant::from_unix(seconds).value();
}

class LocalFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = store::Store::open(dir_.path() / "profile");
        ASSERT_TRUE(opened) << opened.error().diagnostic();
        store_.emplace(std::move(*opened));
        auto created = LocalProvider::create(*store_);
        ASSERT_TRUE(created) << created.error().message();
        provider_ = std::move(*created);
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return runtime_.block_on(std::move(work));
    }

    [[nodiscard]] contracts::RemoteRef ref(std::string remote_id) const {
        return contracts::RemoteRef{.account_id = provider_->account_id(), .remote_id = std::move(remote_id)};
    }
    // A reference of an account that is not Local Folders.
    [[nodiscard]] static contracts::RemoteRef foreign(std::string remote_id) {
        return contracts::RemoteRef{.account_id = *contracts::LocalId::from_row_id(999),
                                    .remote_id = std::move(remote_id)};
    }

    // Imports sample message `n` into `folder` received at `received`; fails the test on an error.
    contracts::RemoteRef import(const std::string& folder, int n, std::int64_t received = 1'700'000'000,
                                contracts::Flags flags = {}) {
        contracts::MessageMeta meta{.received_at = at(received), .flags = flags, .keywords = {}};
        auto outcome = run(provider_->import_mime(
            ref(folder), contracts::MimeImport::of(std::move(meta), contracts::SharedBytes(sample_mime(n)))));
        EXPECT_TRUE(outcome) << outcome.error().message();
        return outcome ? outcome->target : ref("failed");
    }

    // The rows of `sql` on a read connection, as quorvane::testing::sqlite_rows writes them.
    std::string rows(std::string_view sql) const {
        auto connection = store_->read_connection();
        EXPECT_TRUE(connection);
        if (!connection) return "no connection";
        return quorvane::testing::sqlite_rows(**connection, sql);
    }

    quorvane::testing::TempDir dir_{"local-folders"};
    rt::Runtime runtime_{2, 4};
    std::optional<store::Store> store_;
    std::shared_ptr<LocalProvider> provider_;
};

// The case and text of a failure, or "ok".
template <class T>
std::string outcome(const std::expected<T, contracts::ProviderError>& result) {
    return result ? std::string("ok") : result.error().message();
}

}  // namespace quorvane::local::testing
