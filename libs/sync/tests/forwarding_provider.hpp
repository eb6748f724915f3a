/*
 * Presents another provider's account and mail operations as its own, so that code under test can
 * be given this object in place of the real one. A call first meets the override here, or the one
 * of a derived test class, and then goes on with its arguments moved along. Asking for the mail
 * service leads back to this same object, which keeps hooked operations in the path. Both members
 * are set in the constructor and not changed here afterwards.
 */
#pragma once
// A provider that hands every operation to another provider, for tests that step into some of them:
// a test derives from it and overrides only the operations it hooks, awaiting the inner provider's
// answer through `inner()`. The operations that the mail contract gives a default keep that default,
// which is built on the forwarded ones, so a hook on delete_messages also sees discard_drafts.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/async.hpp>
#include <quorvane/contracts/bytes.hpp>
#include <quorvane/contracts/capabilities.hpp>
#include <quorvane/contracts/credentials.hpp>
#include <quorvane/contracts/folder.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/mail_provider.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/contracts/remote_records.hpp>

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::sync::testing {

class ForwardingProvider : public contracts::Provider, public contracts::MailProvider {
  public:
    // `inner` must offer mail.
    explicit ForwardingProvider(std::shared_ptr<contracts::Provider> inner)
        : inner_(std::move(inner)), mail_(inner_->mail()) {}

    // Account-level calls go through inner_, while the mail operations further down go through
    // mail_, the service that the constructor took from it.
    [[nodiscard]] contracts::AccountKind kind() const noexcept override { return inner_->kind(); }
    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override {
        // The forwarders are plain functions, not coroutines: they return the inner provider's
        // result object itself, with no co_await here, so errors reach the caller unaltered.
        return inner_->connect(std::move(settings), std::move(credentials));
    }
    asio::awaitable<contracts::CapabilitySet> capabilities() override { return inner_->capabilities(); }
    // Returns this object and not mail_. With the inner pointer here, callers would talk to the
    // inner service directly and the overrides of a derived test would not run.
    [[nodiscard]] contracts::MailProvider* mail() noexcept override { return this; }

    contracts::Async<std::vector<contracts::RemoteFolder>> list_folders() override {
        return mail_->list_folders();
    }
    contracts::Async<contracts::RemoteFolder> create_folder(std::optional<contracts::RemoteRef> parent,
                                                            std::string name) override {
        return mail_->create_folder(std::move(parent), std::move(name));
    }
    contracts::Async<void> rename_folder(contracts::RemoteRef folder, std::string name) override {
        return mail_->rename_folder(std::move(folder), std::move(name));
    }
    contracts::Async<void> delete_folder(contracts::RemoteRef folder) override {
        return mail_->delete_folder(std::move(folder));
    }
    contracts::Async<contracts::MailSyncBatch> sync_folder(contracts::RemoteRef folder,
                                                           std::optional<std::string> checkpoint,
                                                           contracts::SyncWindow window) override {
        // An empty checkpoint is passed on as empty, so the inner provider alone decides what a
        // run without one means.
        return mail_->sync_folder(std::move(folder), std::move(checkpoint), window);
    }
    contracts::Async<std::vector<contracts::RemoteEnvelope>> fetch_envelopes(
        contracts::RemoteRef folder, std::vector<std::string> ids) override {
        return mail_->fetch_envelopes(std::move(folder), std::move(ids));
    }
    contracts::Async<contracts::Bytes> fetch_mime(contracts::RemoteRef message) override {
        return mail_->fetch_mime(std::move(message));
    }
    contracts::Async<contracts::Bytes> fetch_part(contracts::RemoteRef message, std::string part) override {
        return mail_->fetch_part(std::move(message), std::move(part));
    }
    contracts::Async<std::unique_ptr<contracts::PushStream>> subscribe_push(
        std::vector<contracts::RemoteRef> folders) override {
        return mail_->subscribe_push(std::move(folders));
    }
    contracts::Async<void> set_flags(std::vector<contracts::RemoteRef> messages,
                                     contracts::FlagsPatch change) override {
        return mail_->set_flags(std::move(messages), std::move(change));
    }
    contracts::Async<void> set_keywords(std::vector<contracts::RemoteRef> messages,
                                        std::vector<std::string> add,
                                        std::vector<std::string> remove) override {
        // Both lists have the same type, so swapping them would still compile and would turn
        // additions into removals. Keep the order add, then remove.
        return mail_->set_keywords(std::move(messages), std::move(add), std::move(remove));
    }
    contracts::Async<std::vector<contracts::RemoteRef>> move_messages(
        std::vector<contracts::RemoteRef> messages, contracts::RemoteRef target) override {
        return mail_->move_messages(std::move(messages), std::move(target));
    }
    contracts::Async<std::vector<contracts::RemoteRef>> copy_messages(
        std::vector<contracts::RemoteRef> messages, contracts::RemoteRef target) override {
        return mail_->copy_messages(std::move(messages), std::move(target));
    }
    contracts::Async<void> delete_messages(std::vector<contracts::RemoteRef> messages,
                                           bool permanently) override {
        // The flag must go on as given, since it separates a permanent deletion from the other
        // kind.
        return mail_->delete_messages(std::move(messages), permanently);
    }
    contracts::Async<contracts::RemoteRef> save_draft(contracts::RemoteRef drafts,
                                                      contracts::SharedBytes mime,
                                                      std::optional<contracts::RemoteRef> replaces) override {
        // An empty `replaces` stays empty on the way through, so the inner provider can still tell
        // a first save from a replacement.
        return mail_->save_draft(std::move(drafts), std::move(mime), std::move(replaces));
    }
    contracts::Async<contracts::SendReceipt> send(contracts::SharedBytes mime,
                                                  contracts::SmtpEnvelope envelope,
                                                  bool save_to_sent) override {
        return mail_->send(std::move(mime), std::move(envelope), save_to_sent);
    }
    contracts::Async<std::vector<contracts::RemoteRef>> search(contracts::SearchQuery query) override {
        return mail_->search(std::move(query));
    }
    contracts::Async<contracts::MimeExport> export_mime(contracts::RemoteRef message) override {
        return mail_->export_mime(std::move(message));
    }
    contracts::Async<contracts::ImportOutcome> import_mime(contracts::RemoteRef folder,
                                                           contracts::MimeImport message) override {
        return mail_->import_mime(std::move(folder), std::move(message));
    }
    // A direct answer, not an awaited one. It comes from the provider that does the sending, so a
    // test that hooks send may have to override this too to keep the two in agreement.
    [[nodiscard]] bool send_leaves_draft() const noexcept override { return mail_->send_leaves_draft(); }

  protected:
    // The mail service of the provider that the operations go to.
    [[nodiscard]] contracts::MailProvider& inner() noexcept { return *mail_; }

  private:
    // Keeps the inner provider alive for as long as mail_ points into it. It must stay declared
    // before mail_: members are initialised in declaration order, and the initialiser of mail_
    // reads inner_, the constructor's parameter having been moved from by then.
    std::shared_ptr<contracts::Provider> inner_;
    // Not owned. It would be null for a provider without mail, and the forwarders dereference it
    // unchecked, hence the constructor's precondition.
    contracts::MailProvider* mail_;
};

}  // namespace quorvane::sync::testing
