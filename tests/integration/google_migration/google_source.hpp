#pragma once
// What the Google migration tests share: the engine's fixture with a Google account on the scripted
// Google server as its source, and Google resources written as JSON text.

#include "engine_fixture.hpp"
#include "google_fixture.hpp"

#include <quorvane/google/provider.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/testing/fake_google_server.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace quorvane::migration::testing {

// A Google resource given as JSON text.
inline json::Value resource(const std::string& text) {
    auto value = json::from_text<json::Value>(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

class GoogleSourceTest : public EngineTest {
  protected:
    GoogleSourceTest() { wait_bound_ = bulk_wait_bound; }

    // Makes the Google provider of the source account (1), reaching the scripted server, the run's
    // source.
    void connect_source() {
        auto source = google::GoogleProvider::create(
            id(1), runtime_.executor(), std::make_shared<google::testing::FakeTokenSource>(),
            std::make_shared<google::testing::MemoryStateStore>(),
            google::testing::test_options(source_server_->origin(), rt::default_clock(),
                                          std::chrono::milliseconds(0)));
        ASSERT_TRUE(source) << source.error().message();
        google_ = *source;
        context_.source = google_;
    }
    // "key: error" of each failed item of the run.
    std::string failures(const std::string& run) {
        return rows("SELECT key||': '||error FROM items WHERE state='failed' AND run=" + run);
    }

    std::unique_ptr<quorvane::testing::FakeGoogleServer> source_server_ =
        quorvane::testing::FakeGoogleServer::start();
    std::shared_ptr<google::GoogleProvider> google_;
};

}  // namespace quorvane::migration::testing
