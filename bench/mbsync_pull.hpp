#pragma once
// mbsync (isync) pulling folders of an IMAPS server into a fresh Maildir: the baseline the mail
// benchmarks set our figures beside. It runs as a child process; the wall time of the whole pull and
// the number of messages it wrote are what the benchmarks compare.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvane::bench {

struct MbsyncAccount {
    std::string port;  // of the server's implicit-TLS IMAP listener on localhost
    std::string user;
    std::string password;
    std::string ca;  // PEM file of the authority that signed the server's certificate
};

struct MbsyncPull {
    bool succeeded = false;
    double seconds = 0;
    std::size_t messages = 0;  // files mbsync wrote into the Maildir's cur and new folders
};

// Pulls the folders that match `patterns` (mbsync's syntax: "*", "INBOX", a folder name) into
// `work`/mbsync-target, emptied first; the configuration file is written into `work` as well.
inline MbsyncPull mbsync_pull(const std::filesystem::path& work, const MbsyncAccount& account,
                              const std::string& patterns) {
    namespace fs = std::filesystem;
    const fs::path target = work / "mbsync-target";
    fs::remove_all(target);
    fs::create_directories(target);
    const fs::path config = work / "mbsyncrc";
    std::ofstream(config) << "IMAPAccount bench\nHost localhost\nPort " << account.port << "\nUser "
                          << account.user << "\nPass " << account.password
                          << "\nSSLType IMAPS\nCertificateFile " << account.ca
                          << "\n\nIMAPStore remote\nAccount bench\n\n"
                          << "MaildirStore local\nPath " << target.string() << "/\nInbox "
                          << (target / "INBOX").string() << "\n\n"
                          << "Channel pull\nFar :remote:\nNear :local:\nPatterns " << patterns
                          << "\nCreate Near\nSync Pull\nSyncState *\n";
    MbsyncPull pull;
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(("mbsync -q -c " + config.string() + " pull").c_str());
    pull.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pull.succeeded = status == 0;
    if (!pull.succeeded) return pull;
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
        const auto folder = entry.path().parent_path().filename();
        pull.messages += entry.is_regular_file() && (folder == "cur" || folder == "new");
    }
    return pull;
}

}  // namespace quorvane::bench
