#pragma once
// A provider that hands every operation to the real IMAP provider and awaits a test's hook at each step
// of a send as it passes it, by the step's name: before and after the draft upload, the submission and
// the draft's deletion. A crash child waits there to be killed; other tests change the server there.

#include <quorvane/contracts/async.hpp>
#include <quorvane/contracts/bytes.hpp>
#include <quorvane/contracts/mail_provider.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/imap/provider.hpp>

#include "forwarding_provider.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::sync::testing {

class SteppingProvider final : public ForwardingProvider {
  public:
    using Step = std::function<asio::awaitable<void>(std::string)>;
    SteppingProvider(std::shared_ptr<imap::ImapProvider> inner, Step at)
        : ForwardingProvider(std::move(inner)), at_(std::move(at)) {}

    contracts::Async<contracts::RemoteRef> save_draft(contracts::RemoteRef drafts,
                                                      contracts::SharedBytes mime,
                                                      std::optional<contracts::RemoteRef> replaces) override {
        co_await at_("before upload");
        auto saved = co_await inner().save_draft(std::move(drafts), std::move(mime), std::move(replaces));
        co_await at_("after upload");
        co_return saved;
    }
    contracts::Async<contracts::SendReceipt> send(contracts::SharedBytes mime,
                                                  contracts::SmtpEnvelope envelope,
                                                  bool save_to_sent) override {
        co_await at_("before submission");
        auto sent = co_await inner().send(std::move(mime), std::move(envelope), save_to_sent);
        co_await at_("after submission");
        co_return sent;
    }
    // In a send, only the submitted draft is deleted through this object.
    contracts::Async<void> delete_messages(std::vector<contracts::RemoteRef> messages,
                                           bool permanently) override {
        co_await at_("before draft deletion");
        auto deleted = co_await inner().delete_messages(std::move(messages), permanently);
        co_await at_("after draft deletion");
        co_return deleted;
    }

  private:
    Step at_;
};

}  // namespace quorvane::sync::testing
