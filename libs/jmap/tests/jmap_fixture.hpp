/*
 * Provides a GoogleTest base class that lets tests call the asynchronous JMAP code as if it were
 * synchronous. Each test gets its own runtime and its own scripted server, so nothing leaks from
 * one test to the next. A test normally takes options(), adjusts them, builds a client or a
 * connection from them and passes the coroutine to run().
 */
#pragma once
// The runtime, the scripted JMAP server and a client that trusts the test CA, shared by the tests
// that talk to the server.

#include "quorvane/jmap/session.hpp"
#include "quorvane/jmap/transport.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace quorvane::jmap {

// Fixtures derived from this one start the scripted JMAP server too, even if they talk to a server
// of their own. Members of a derived fixture are destroyed before runtime_, so the runtime
// outlives them.
class JmapFakeServerTest : public ::testing::Test {
  protected:
    transport::ClientOptions options() const {
        transport::ClientOptions o;
        // With the test CA as the sole anchor, a certificate from a public authority would be
        // rejected here.
        o.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
        // Resend waits shortened so that tables of resends stay quick; the product's are checked apart.
        o.first_resend_wait = std::chrono::milliseconds(1);
        o.second_resend_wait = std::chrono::milliseconds(1);
        return o;
    }

    std::shared_ptr<transport::HttpsClient> make_client(transport::ClientOptions o) {
        return *transport::client(runtime_.executor(), std::move(o));
    }

    // This overload is static and takes the endpoints, so it can serve tests that need no server
    // address. The one below fills in the scripted server's session URL.
    static contracts::AccountSettings settings(std::map<std::string, std::string> endpoints) {
        return {.kind = contracts::AccountKind::Vantrel,
                .email = "user@example.com",
                .display_name = "user@example.com",
                .colour = "#2f6db5",
                .sync_window = contracts::SyncWindow::All{},
                .endpoints = std::move(endpoints)};
    }

    contracts::AccountSettings settings() const {
        return settings({{"jmap_session_url", server_->session_url()}});
    }

    static contracts::Credentials password(std::string user = "user", std::string pass = "secret") {
        return contracts::Credentials::Password{contracts::SecretString(user), contracts::SecretString(pass)};
    }

    // A connection built from the script's session without the provider.
    std::shared_ptr<const transport::Connection> connection(transport::ClientOptions o) {
        json::Value doc;
        // The session document is taken straight from the script inside the callback, then parsed
        // against the server's own URL as if it had been fetched from there.
        server_->script([&](testing::JmapScript& s) { doc = s.session(); });
        auto session_url = url::Url::parse(server_->session_url());
        auto session = Session::parse(doc, *session_url, settings());
        EXPECT_TRUE(session) << session.error().message();
        return std::make_shared<const transport::Connection>(std::move(*session), password(),
                                                             make_client(std::move(o)));
    }
    std::shared_ptr<const transport::Connection> connection() { return connection(options()); }

    template <class T>
    T run(asio::awaitable<T> work) {
        // Blocks the test's thread until the coroutine has finished, so successive calls run
        // strictly one after another.
        return runtime_.block_on(std::move(work));
    }

    // Declared before server_, so it is built first and destroyed last.
    rt::Runtime runtime_{2, 1};
    std::unique_ptr<testing::FakeJmapServer> server_ = testing::FakeJmapServer::start();
};

}  // namespace quorvane::jmap
