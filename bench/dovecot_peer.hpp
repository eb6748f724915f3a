#pragma once
// The Dovecot of one benchmark run: started by tests/peers/dovecot.sh into a temporary state folder,
// tuned as dovecot_mode.hpp says, and stopped and removed with the object; and messages written straight
// into its Maildir folders, owned as Dovecot's mail processes need them, so that seeding a large mailbox
// takes seconds rather than thousands of APPENDs. Dovecot counts the IMAP commands it finishes, by
// name, in its statistics service, which command_stats reads.

#include "dovecot_mode.hpp"
#include "maildir_name.hpp"

#include <quorvane/imap/session.hpp>
#include <quorvane/testing/build_path.hpp>
#include <quorvane/testing/peer_env.hpp>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace quorvane::bench {

class DovecotPeer {
  public:
    // The run's folder: Dovecot's state lies in its "dovecot" folder, the benchmark may keep its own beside.
    const std::filesystem::path state;
    std::string mode = prepare_dovecot_mode();
    testing::PeerEnv env;

    // `name` begins the name of the state folder, which mkdtemp makes in the temporary directory.
    explicit DovecotPeer(const std::string& name) : state(fresh_folder("quorvane-" + name)) {
        namespace fs = std::filesystem;
        // Dovecot's mail processes may run as another user: they must reach its folder.
        fs::permissions(state, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        ::setenv("QUORVANE_DOVECOT_COMMAND_STATS", "1", 1);
        if (std::system((script() + " start " + dovecot_state().string() + " >/dev/null").c_str()) != 0)
            std::abort();
        ::setenv("QUORVANE_BENCH_PEER", dovecot_state().c_str(), 1);
        env = *testing::load_peer_env("QUORVANE_BENCH_PEER");
        const std::string owner = env.values.at("maildir_owner");
        const auto colon = owner.find(':');
        uid_ = getpwnam(owner.substr(0, colon).c_str())->pw_uid;
        gid_ = getgrnam(owner.substr(colon + 1).c_str())->gr_gid;
    }
    ~DovecotPeer() {
        (void)std::system((script() + " stop " + dovecot_state().string() + " >/dev/null").c_str());
        std::filesystem::remove_all(state);
    }
    DovecotPeer(const DovecotPeer&) = delete;
    DovecotPeer& operator=(const DovecotPeer&) = delete;

    // carol's (user3's) sign-in at Dovecot's TLS port, or at `port` where a relay stands in front of it.
    // No mail is sent: the outgoing server is never reached.
    [[nodiscard]] imap::ConnectionSettings carol(std::uint16_t port) const {
        return {.username = contracts::SecretString(env.values.at("user3")),
                .password = contracts::SecretString(env.values.at("password3")),
                .incoming = {"localhost", port, mailconn::connection::Security::ImplicitTls},
                .outgoing = {"localhost", 1, mailconn::connection::Security::ImplicitTls}};
    }
    [[nodiscard]] imap::ConnectionSettings carol() const { return carol(env.port("imaps_port")); }

    // The IMAP commands Dovecot has finished so far, by name ("UID FETCH", "EXAMINE", ...), each with
    // how often and the time Dovecot spent running it, in microseconds, from its statistics service.
    // The sign-in is not among them (Dovecot's login process answers it). Empty when it cannot be read.
    struct CommandStats {
        std::uint64_t count = 0;
        double microseconds = 0;
    };
    [[nodiscard]] std::map<std::string, CommandStats> command_stats() const {
        std::map<std::string, CommandStats> stats;
        const std::string command =
            "doveadm -c " + (dovecot_state() / "dovecot.conf").string() + " stats dump 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return stats;
        std::string text;
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append(buffer, got);
        ::pclose(pipe);
        // Tab-separated: metric name, field, count, sum, then the distribution.
        constexpr std::string_view prefix = "imap_command_";
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string name;
            std::string field;
            std::uint64_t count = 0;
            double sum = 0;
            if (!std::getline(fields, name, '\t') || !std::getline(fields, field, '\t') ||
                !(fields >> count >> sum))
                continue;
            if (!name.starts_with(prefix)) continue;
            name.erase(0, prefix.size());
            for (char& c : name)
                if (c == '_') c = ' ';
            if (field == "duration") stats[name].count = count;
            if (field == "running_usecs") stats[name].microseconds = sum;
        }
        return stats;
    }

    // carol's (user3's) Maildir; its folders are `maildir() / ".Name"`.
    [[nodiscard]] std::filesystem::path maildir() const { return env.values.at("maildir3"); }

    // A Maildir folder with its three subfolders, owned by the mailbox's owner.
    void make_folder(const std::filesystem::path& dir) const {
        for (const char* sub : {"cur", "new", "tmp"}) {
            std::filesystem::create_directories(dir / sub);
            (void)::chown((dir / sub).c_str(), uid_, gid_);
        }
        (void)::chown(dir.c_str(), uid_, gid_);
    }

    // Message `index` of a folder, already seen by a client when `flags` holds "S".
    void write_message(const std::filesystem::path& dir, int index, const std::string& text,
                       std::string_view flags) const {
        const auto file =
            dir / "cur" /
            (maildir_base_name(index) + ",S=" + std::to_string(text.size()) + ":2," + std::string(flags));
        std::ofstream(file, std::ios::binary) << text;
        (void)::chown(file.c_str(), uid_, gid_);
    }

  private:
    // A folder made by mkdtemp: a name known in advance, such as one made of the process id, may
    // already be another user's, or an earlier run's whose process had the same id.
    static std::filesystem::path fresh_folder(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern;
    }
    static std::string script() {
        return testing::beside_executable(QUORVANE_SOURCE_DIR).string() + "/tests/peers/dovecot.sh";
    }
    [[nodiscard]] std::filesystem::path dovecot_state() const { return state / "dovecot"; }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace quorvane::bench
