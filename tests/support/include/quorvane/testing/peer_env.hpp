#pragma once
// What a peer script (tests/peers/*.sh) tells its tests: the key=value lines of peer.env in the state
// folder that the CTest variable names, or why the peer cannot run here. Header only, so that peer
// tests need not link the test support library, and free of GoogleTest, which the benchmarks that
// read peers do not link.

#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace quorvane::testing {

// Why the peer whose state folder `variable` names cannot run on this machine, as its start left it
// there (a daemon that only root may start, and the tests run by another user: peer_needs_root in
// tests/peers/peer_lib.sh); nullopt when it can, or when `variable` is not set.
inline std::optional<std::string> peer_unavailable(const char* variable) {
    const char* state = std::getenv(variable);
    if (state == nullptr) return std::nullopt;
    std::ifstream file(std::string(state) + "/unavailable");
    if (!file) return std::nullopt;
    std::string reason;
    std::getline(file, reason);
    return reason;
}

// Called by read_peer_env with that reason. The main of the GoogleTest executables (tests/support/main)
// makes it skip the running case with the reason, so that a case reading such a peer is reported as
// skipped for it rather than as not running through CTest.
inline void (*on_unavailable_peer)(const std::string& reason) = nullptr;

// The peer's values, or nullopt when `variable` is not set (the peer was not started for this run) or
// the peer cannot run here (peer_unavailable; on_unavailable_peer is called first).
inline std::optional<std::map<std::string, std::string>> read_peer_env(const char* variable) {
    const char* state = std::getenv(variable);
    if (state == nullptr) return std::nullopt;
    if (auto reason = peer_unavailable(variable)) {
        if (on_unavailable_peer != nullptr) on_unavailable_peer(*reason);
        return std::nullopt;
    }
    std::map<std::string, std::string> values;
    std::ifstream file(std::string(state) + "/peer.env");
    for (std::string line; std::getline(file, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

// A peer's values with the CA certificate its server certificate is signed with ("ca", read once).
struct PeerEnv {
    std::map<std::string, std::string> values;
    std::string ca_pem;

    // The port stored under `key`; 0 when it is missing or not a number.
    [[nodiscard]] std::uint16_t port(const std::string& key) const {
        std::uint16_t port = 0;
        const auto found = values.find(key);
        if (found != values.end())
            std::from_chars(found->second.data(), found->second.data() + found->second.size(), port);
        return port;
    }
};

// read_peer_env with the peer's CA certificate, or nullopt when the peer was not started for this run
// or cannot run here.
inline std::optional<PeerEnv> load_peer_env(const char* variable) {
    auto values = read_peer_env(variable);
    if (!values) return std::nullopt;
    PeerEnv peer{.values = std::move(*values)};
    std::ifstream in(peer.values["ca"], std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    peer.ca_pem = pem.str();
    return peer;
}

// The standard ports of IMAP, POP3 and mail submission (993, 143, 995, 110, 465, 587), each mapped
// to the port where the Dovecot or Postfix peer serves it, for host overrides of "localhost". Port
// 25 has no peer: it goes to port 1, where nobody listens, so connections to it are refused at once.
inline std::map<std::uint16_t, std::uint16_t> standard_mail_ports(const PeerEnv& dovecot,
                                                                  const PeerEnv& smtp) {
    return {{993, dovecot.port("imaps_port")},
            {143, dovecot.port("imap_port")},
            {995, dovecot.port("pop3s_port")},
            {110, dovecot.port("pop3_port")},
            {465, smtp.port("smtps_port")},
            {587, smtp.port("submission_port")},
            {25, 1}};
}

// The port the dnsmasq peer answers on, from the "port" file of its state folder (0 when that cannot
// be read), or nullopt when the peer was not started for this run.
inline std::optional<std::uint16_t> dnsmasq_port() {
    const char* state = std::getenv("QUORVANE_PEER_DNSMASQ");
    if (state == nullptr) return std::nullopt;
    std::ifstream file(std::string(state) + "/port");
    unsigned port = 0;
    file >> port;
    return static_cast<std::uint16_t>(port);
}

// Makes the gnome-keyring peer's bus named `key` in its peer.env the session bus of this process.
// Every test case runs in its own process, and GIO looks for the session bus at its first call.
inline bool use_peer_session_bus(const std::string& key = "bus_address") {
    const auto env = read_peer_env("QUORVANE_PEER_GNOME_KEYRING");
    if (!env) return false;
    const auto address = env->find(key);
    if (address == env->end()) return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->second.c_str(), 1);
    return true;
}

// Adds `line` to a Dovecot password file (a peer's own, or the one Postfix's sign-in asks). Dovecot
// looks at the file at most once a second, so a user added within the second of another sign-in stays
// unknown until the next one: returns once the clock has moved into the next second.
inline void add_password_line(const std::filesystem::path& file, const std::string& line) {
    std::ofstream(file, std::ios::app) << line << '\n';
    const auto next_second = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
    std::this_thread::sleep_until(next_second + std::chrono::milliseconds(10));
}

}  // namespace quorvane::testing
