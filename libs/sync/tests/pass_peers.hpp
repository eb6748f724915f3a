#pragma once
// Synchronisation passes of account 1 against Dovecot and Postfix (mail_peers.hpp), as the account's
// actor runs them: its pass state and status, the passes themselves, and what they leave queued.

#include <quorvane/sync/actor.hpp>
#include <quorvane/sync/context.hpp>
#include <quorvane/sync/pass.hpp>
#include <quorvane/sync/status.hpp>

#include <quorvane/contracts/provider.hpp>
#include <quorvane/imap/provider.hpp>
#include <quorvane/runtime/watch.hpp>

#include "mail_peers.hpp"
#include "replay_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::sync::testing {

class PassPeers : public MailPeers {
  protected:
    void SetUp() override {
        MailPeers::SetUp();
        if (IsSkipped()) return;
        restart_actor();
    }

    // `count` passes with remote synchronisation due, each of which must succeed; "" or the first
    // failure with the queue's rows.
    std::string passes(ReplayProfile& profile, std::shared_ptr<contracts::Provider> p, int count = 3) {
        const SyncContext context{.store = profile.store(), .provider = std::move(p), .account = local(1)};
        for (int i = 0; i < count; ++i) {
            state_->remote_due = true;
            auto passed = runtime_.block_on(actor::run_pass(
                context, state_, sender_, std::make_shared<const actor::Phases>(actor::standard_phases())));
            if (!passed)
                return "pass " + std::to_string(i + 1) + ": " + passed.error().message() + "\n" +
                       profile.query(
                           "SELECT id||' '||state||' '||attempts||' '||coalesce(last_error,'') FROM "
                           "local_ops");
        }
        return "";
    }

    std::optional<std::vector<std::string>> warnings() const { return sender_->borrow().warnings; }

    // "<folder>: <count>" for every server folder holding messages whose subject begins with `prefix`,
    // in the order of the folders' names.
    std::vector<std::string> server_copies(imap::ImapProvider& p, const std::string& prefix) {
        std::vector<std::string> found;
        auto listed = runtime_.block_on(p.message_folders());
        EXPECT_TRUE(listed) << listed.error().message();
        if (!listed) return found;
        for (const auto& folder : *listed) {
            auto batch =
                runtime_.block_on(p.sync_folder(folder.remote, std::nullopt, contracts::SyncWindow::All{}));
            EXPECT_TRUE(batch) << folder.remote.remote_id << ": " << batch.error().message();
            if (!batch) continue;
            const auto count = std::ranges::count_if(
                batch->envelopes,
                [&](const contracts::RemoteEnvelope& e) { return e.subject.starts_with(prefix); });
            if (count > 0) found.push_back(folder.remote.remote_id + ": " + std::to_string(count));
        }
        std::ranges::sort(found);
        return found;
    }

    // The profile's drafts, managed or flagged, that are the fixture's draft or carry `prefix` (earlier
    // cases leave theirs in the mailbox), as "<id> <folder>".
    static std::string local_drafts(ReplayProfile& profile, const std::string& prefix) {
        return profile.query(
            "SELECT coalesce(group_concat(m.id||' '||f.remote_id, ','),'') FROM messages m JOIN folders f ON "
            "f.id=m.folder_id WHERE (m.draft=1 OR json_type(m.sidecar_json,'$.draft') IS NOT NULL) AND "
            "(m.id=100 OR m.subject LIKE " +
            quorvane::testing::sql_literal(prefix + "%") + ")");
    }

    // Rows not yet settled.
    static std::string pending(ReplayProfile& profile) {
        return profile.query("SELECT count(*) FROM local_ops WHERE state IN('pending','inflight')");
    }

    // A new actor's pass state and status, as for a profile opened again.
    void restart_actor() {
        state_ = std::make_shared<actor::PassState>();
        state_->mail_enabled = true;
        auto channel = rt::watch::channel(actor::SyncStatus{.account = local(1)});
        sender_ = std::make_shared<actor::StatusSender>(std::move(channel.sender));
        receiver_.emplace(std::move(channel.receiver));
    }

    std::shared_ptr<actor::PassState> state_;
    std::shared_ptr<actor::StatusSender> sender_;
    std::optional<rt::watch::Receiver<actor::SyncStatus>> receiver_;
};

}  // namespace quorvane::sync::testing
