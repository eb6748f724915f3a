#pragma once
// The factory of the program: the workspace (JMAP), Exchange (EWS), IMAP, POP3 and CalDAV providers of
// this build, each with the system's trust anchors, the Gmail provider of a Google sign-in and the
// Microsoft Graph provider of a Microsoft sign-in; every other kind answers
// Unsupported(core::provider_not_implemented), so nothing pretends to connect.
// Building a provider touches no network. Stateless apart from the executor the providers run their
// requests on.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/core/provider_factory.hpp>
#include <quorvane/graph/transport.hpp>

#include <asio/any_io_executor.hpp>

#include <expected>
#include <memory>

namespace quorvane::providers {

class DefaultProviderFactory final : public core::ProviderFactory {
  public:
    explicit DefaultProviderFactory(asio::any_io_executor executor);
    // Tests: Graph at another endpoint (a scripted server's origin and its CA).
    DefaultProviderFactory(asio::any_io_executor executor, graph::Endpoint graph)
        : executor_(std::move(executor)), graph_(std::move(graph)) {}

    [[nodiscard]] std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> create(
        contracts::LocalId account_id, const contracts::AccountSettings& settings) override;
    // The Gmail provider, with the sign-in context as its token source and state store.
    [[nodiscard]] std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> create_google(
        const contracts::AccountSettings& settings,
        std::shared_ptr<core::google_accounts::GoogleContext> context) override;

    // The Graph provider of a Microsoft sign-in: the writable one with its state store for a
    // desktop source, the read-only migration source otherwise.
    [[nodiscard]] std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> create_graph(
        const contracts::AccountSettings& settings, core::GraphSource source) override;
    // Graph's "me" through a read-only provider made for the one request.
    [[nodiscard]] contracts::Async<core::GraphUser> graph_identity(
        std::shared_ptr<contracts::TokenSource> tokens) override;

  private:
    asio::any_io_executor executor_;
    graph::Endpoint graph_;
};

}  // namespace quorvane::providers
