// The writing operations of the mail interface, until they are built: each refuses without
// touching the server.

#include "quorvane/imap/provider.hpp"

namespace quorvane::imap {
namespace {

std::unexpected<contracts::ProviderError> pending(const char* feature) {
    return std::unexpected(contracts::ProviderError::unsupported(feature));
}

}  // namespace

contracts::Async<contracts::RemoteFolder> ImapProvider::create_folder(std::optional<contracts::RemoteRef>,
                                                                      std::string) {
    co_return pending("IMAP folder creation");
}
contracts::Async<void> ImapProvider::rename_folder(contracts::RemoteRef, std::string) {
    co_return pending("IMAP folder rename");
}
contracts::Async<void> ImapProvider::delete_folder(contracts::RemoteRef) {
    co_return pending("IMAP folder deletion");
}
contracts::Async<std::unique_ptr<contracts::PushStream>> ImapProvider::subscribe_push(
    std::vector<contracts::RemoteRef>) {
    co_return pending("IMAP push is not available");
}
contracts::Async<void> ImapProvider::set_flags(std::vector<contracts::RemoteRef>, contracts::FlagsPatch) {
    co_return pending("IMAP flag changes");
}
contracts::Async<void> ImapProvider::set_keywords(std::vector<contracts::RemoteRef>, std::vector<std::string>,
                                                  std::vector<std::string>) {
    co_return pending("IMAP keyword changes");
}
contracts::Async<std::vector<contracts::RemoteRef>> ImapProvider::move_messages(
    std::vector<contracts::RemoteRef>, contracts::RemoteRef) {
    co_return pending("IMAP message moves");
}
contracts::Async<std::vector<contracts::RemoteRef>> ImapProvider::copy_messages(
    std::vector<contracts::RemoteRef>, contracts::RemoteRef) {
    co_return pending("IMAP message copies");
}
contracts::Async<void> ImapProvider::delete_messages(std::vector<contracts::RemoteRef>, bool) {
    co_return pending("IMAP message deletion");
}
contracts::Async<contracts::RemoteRef> ImapProvider::save_draft(contracts::RemoteRef, contracts::SharedBytes,
                                                                std::optional<contracts::RemoteRef>) {
    co_return pending("IMAP drafts");
}
contracts::Async<contracts::SendReceipt> ImapProvider::send(contracts::SharedBytes, contracts::SmtpEnvelope,
                                                            bool) {
    co_return pending("SMTP submission");
}

}  // namespace quorvane::imap
