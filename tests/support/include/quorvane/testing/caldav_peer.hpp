#pragma once
// A real CalDAV server of tests/peers (Radicale, Xandikos, Cyrus) as a test reaches it over https, and
// the plain requests another client of the same account would send beside the code under test: making a
// calendar of the test's own (so tests never see each other's events) and storing a resource in it. Only
// for test executables, which link GoogleTest.

#include <quorvane/http/client.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/text/base64.hpp>
#include <quorvane/tls/trust_anchors.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

// What a test needs of one peer, read from its peer.env.
struct CalDavPeer {
    std::string name;
    std::string origin;  // "https://127.0.0.1:<port>" without a trailing slash
    std::string user;
    std::string password;
    std::string ca_pem;
    std::string home;  // calendar home path, ending in "/"
    bool checks_passwords = true;
    std::string storage;  // Radicale's storage folder, where tests make read-only calendars

    // The peer `name` ("radicale", "xandikos", "cyrus") whose fixture ctest started; nullopt otherwise.
    static std::optional<CalDavPeer> load(const std::string& name) {
        std::string variable = "QUORVANE_PEER_" + name;
        std::transform(variable.begin(), variable.end(), variable.begin(), ::toupper);
        auto env = read_peer_env(variable.c_str());
        if (!env) return std::nullopt;
        CalDavPeer peer{.name = name};
        std::string base = name == "radicale" ? (*env)["tls_base_url"] : (*env)["base_url"];
        if (!base.empty() && base.back() == '/') base.pop_back();
        peer.origin = base;
        peer.user = (*env)["user"];
        peer.password = (*env)["password"];
        std::ifstream ca((*env)["ca"]);
        std::stringstream pem;
        pem << ca.rdbuf();
        peer.ca_pem = pem.str();
        peer.home = name == "radicale" ? "/" + peer.user + "/" : (*env)["caldav_home"];
        peer.checks_passwords = name != "xandikos";
        if (name == "radicale") peer.storage = (*env)["storage"];
        if (peer.origin.empty() || peer.ca_pem.empty() || peer.home.empty()) return std::nullopt;
        return peer;
    }
};

// Plain requests to the peer with the account's Basic credentials, as another client sends them.
class CalDavRequests {
  public:
    CalDavRequests(CalDavPeer peer, rt::Runtime& runtime) : peer_(std::move(peer)), runtime_(runtime) {}

    [[nodiscard]] const CalDavPeer& peer() const { return peer_; }

    http::Response raw(std::string method, const std::string& path, std::string body = {},
                       std::vector<http::Header> headers = {}) {
        http::Request request;
        request.method = std::move(method);
        request.url = peer_.origin + path;
        request.body = std::move(body);
        request.trust_anchors = tls::TrustAnchors::only(peer_.ca_pem);
        request.headers = std::move(headers);
        request.headers.push_back(
            {"Authorization",
             "Basic " + text::base64_encode(peer_.user + ":" + peer_.password, text::Base64Alphabet::standard,
                                            text::Base64Padding::with)});
        http::Client client(runtime_.executor());
        auto response = runtime_.block_on(client.send(std::move(request)));
        EXPECT_TRUE(response.has_value()) << response.error().message();
        return response.value_or(http::Response{});
    }

    // A new calendar under the home, named for this test, holding `components`.
    std::string make_calendar(const std::string& label,
                              const std::vector<std::string>& components = {"VEVENT"}) {
        static std::atomic<int> counter{0};
        const std::string path =
            peer_.home + label + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007) + "-" +
            std::to_string(counter++) + "/";
        std::string set;
        for (const auto& c : components)
            set += "<c:comp name=\"" + c + "\"/>";
        auto made = raw("MKCALENDAR", path,
                        "<?xml version=\"1.0\" encoding=\"utf-8\"?><c:mkcalendar xmlns:d=\"DAV:\" "
                        "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:set><d:prop><d:displayname>" +
                            label + "</d:displayname><c:supported-calendar-component-set>" + set +
                            "</c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>",
                        {{"Content-Type", "application/xml; charset=utf-8"}});
        EXPECT_EQ(made.status, 201) << peer_.name << " MKCALENDAR " << path << ": " << made.body;
        return path;
    }

    void put(const std::string& path, const std::string& text) {
        auto put = raw("PUT", path, text, {{"Content-Type", "text/calendar; charset=utf-8"}});
        EXPECT_TRUE(put.status == 201 || put.status == 204)
            << peer_.name << " PUT " << path << ": " << put.status << " " << put.body;
    }

  private:
    CalDavPeer peer_;
    rt::Runtime& runtime_;
};

}  // namespace quorvane::testing
