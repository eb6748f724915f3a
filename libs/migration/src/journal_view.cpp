// The run view and the list of failed items.
//
// The window polls the view every second while the engine writes, on the same connection, so a
// view must cost next to nothing however many items the run has: the item counts come from the
// tally the journal's triggers keep per run, kind, state and present flag (a handful of rows), and
// the plan of the run being polled is decoded once (it is written by start_run and never changes).
// The answer is the same as counting each kind's items with "kind=?2" and decoding the plan each
// time.

#include "quorvane/migration/journal.hpp"

#include "journal_statements.hpp"

namespace quorvane::migration::journal {

namespace {

using detail::column;
using detail::prepare;

struct RunRow {
    std::int64_t id = 0;
    std::string state;
    std::string phase;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> finished_at;
    std::optional<std::int64_t> retry_at;
    std::optional<std::string> detail;
    std::optional<std::string> current_collection;
    bool inventory_complete = false;
    std::optional<std::string> retry_info;
};

Result<RunRow> read_run_row(sqlite::Connection& connection, const std::string& run) {
    auto statement =
        prepare(connection,
                "SELECT id,state,phase,created_at,finished_at,retry_at,detail,current_collection,"
                "inventory_complete,retry_info FROM runs WHERE id=?1",
                run);
    if (!statement) return std::unexpected(statement.error());
    if (auto row = detail::first_row(*statement); !row) return std::unexpected(row.error());
    RunRow out;
    auto id = column<std::int64_t>(*statement, 0);
    auto state = column<std::string>(*statement, 1);
    auto phase = column<std::string>(*statement, 2);
    auto created_at = column<std::int64_t>(*statement, 3);
    auto finished_at = column<std::optional<std::int64_t>>(*statement, 4);
    auto retry_at = column<std::optional<std::int64_t>>(*statement, 5);
    auto detail_text = column<std::optional<std::string>>(*statement, 6);
    auto current = column<std::optional<std::string>>(*statement, 7);
    auto complete = column<std::int64_t>(*statement, 8);
    auto retry_info = column<std::optional<std::string>>(*statement, 9);
    if (!id || !state || !phase || !created_at || !finished_at || !retry_at || !detail_text || !current ||
        !complete || !retry_info) {
        return std::unexpected(detail::journal_failure());
    }
    out.id = *id;
    out.state = std::move(*state);
    out.phase = std::move(*phase);
    out.created_at = *created_at;
    out.finished_at = *finished_at;
    out.retry_at = *retry_at;
    out.detail = std::move(*detail_text);
    out.current_collection = std::move(*current);
    out.inventory_complete = *complete != 0;
    out.retry_info = std::move(*retry_info);
    return out;
}

bool is_final_state(std::string_view state) {
    return state == "completed" || state == "completed_with_errors" || state == "cancelled";
}

Result<std::shared_ptr<const Plan>> plan_of_run(Locked& locked, std::int64_t id, Journal::PlanSlot slot) {
    if (auto cached = locked.journal.cached_plan(id)) return cached;
    auto statement = prepare(locked.connection, "SELECT plan FROM runs WHERE id=?1", id);
    if (!statement) return std::unexpected(statement.error());
    if (auto row = detail::first_row(*statement); !row) return std::unexpected(row.error());
    auto text = column<std::string>(*statement, 0);
    if (!text) return std::unexpected(text.error());
    return locked.journal.plan_of(id, *text, slot);
}

// Makes sure the tally holds run `run`: an older run is counted once, in one savepoint, on its first
// view in this process; from then on the triggers keep it current.
Result<void> tally_run(sqlite::Connection& connection, const std::string& run) {
    {
        auto known = prepare(connection, "SELECT EXISTS(SELECT 1 FROM temp.tallied_runs WHERE run=?1)", run);
        if (!known) return std::unexpected(known.error());
        if (auto row = detail::first_row(*known); !row) return row;
        auto tallied = column<bool>(*known, 0);
        if (!tallied) return std::unexpected(tallied.error());
        if (*tallied) return {};
    }
    if (auto begun = detail::db(connection.execute_batch("SAVEPOINT tally")); !begun) return begun;
    auto counted = detail::execute(connection, "DELETE FROM temp.item_tally WHERE run=?1", run);
    if (counted) {
        counted = detail::execute(connection,
                                  "INSERT INTO temp.item_tally SELECT run,kind,state,present,COUNT(*),"
                                  "SUM(size),SUM(attachments) FROM main.items WHERE run=?1 "
                                  "GROUP BY kind,state,present",
                                  run);
    }
    if (counted) counted = detail::execute(connection, "INSERT INTO temp.tallied_runs(run) VALUES(?1)", run);
    if (!counted) {
        (void)connection.execute_batch("ROLLBACK TO tally; RELEASE tally");
        return counted;
    }
    return detail::db(connection.execute_batch("RELEASE tally"));
}

// The counts per kind, summed from the run's tally rows: verified, present and failed by the
// whole stored texts and the flag's value 1, exactly as counting the items themselves would.
Result<void> read_counts(sqlite::Connection& connection, const std::string& run, model::RunView& view) {
    if (auto tallied = tally_run(connection, run); !tallied) return tallied;
    auto statement =
        prepare(connection,
                "SELECT kind,state,present,items,size,attachments FROM temp.item_tally WHERE run=?1", run);
    if (!statement) return std::unexpected(statement.error());
    struct Sums {
        std::int64_t total = 0, verified = 0, already_present = 0, failed = 0, bytes = 0, attachments = 0;
    };
    Sums sums[std::size(model::all_data_kinds)] = {};
    for (;;) {
        auto row = detail::db(statement->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto kind_name = column<std::string>(*statement, 0);
        if (!kind_name) return std::unexpected(kind_name.error());
        auto state = column<std::string>(*statement, 1);
        if (!state) return std::unexpected(state.error());
        std::int64_t values[4] = {};
        for (int i = 0; i < 4; ++i) {
            auto value = column<std::int64_t>(*statement, i + 2);
            if (!value) return std::unexpected(value.error());
            values[i] = *value;
        }
        const auto [present, items, size, attachments] = values;
        // Only the four names, compared exactly: a row of any other kind is not a kind of the view.
        auto kind = model::data_kind_of(*kind_name);
        if (!kind) continue;
        auto& sum = sums[static_cast<std::size_t>(*kind)];
        sum.total += items;
        if (*state == "verified") {
            sum.verified += items;
            if (present == 1) sum.already_present += items;
            sum.bytes += size;
            sum.attachments += attachments;
        } else if (*state == "failed") {
            sum.failed += items;
        }
    }
    view.kinds.clear();
    view.counts = {};
    for (auto kind : model::all_data_kinds) {
        const auto& sum = sums[static_cast<std::size_t>(kind)];
        // Counters are never negative; a sum that is cannot be a count.
        for (auto value :
             {sum.total, sum.verified, sum.already_present, sum.failed, sum.bytes, sum.attachments})
            if (value < 0) return std::unexpected(detail::journal_failure());
        const model::Counts counts{
            static_cast<std::uint64_t>(sum.total),           static_cast<std::uint64_t>(sum.verified),
            static_cast<std::uint64_t>(sum.already_present), static_cast<std::uint64_t>(sum.failed),
            static_cast<std::uint64_t>(sum.bytes),           static_cast<std::uint64_t>(sum.attachments)};
        view.kinds.push_back(model::KindCounts{kind, counts});
        view.counts.total += counts.total;
        view.counts.verified += counts.verified;
        view.counts.already_present += counts.already_present;
        view.counts.failed += counts.failed;
        view.counts.bytes += counts.bytes;
        view.counts.attachments += counts.attachments;
    }
    return {};
}

Result<void> read_collection_progress(sqlite::Connection& connection, const std::string& run,
                                      model::RunView& view) {
    auto statement =
        prepare(connection, "SELECT COALESCE(SUM(done),0),COUNT(*) FROM collections WHERE run=?1", run);
    if (!statement) return std::unexpected(statement.error());
    if (auto row = detail::first_row(*statement); !row) return row;
    auto done = detail::count_column(*statement, 0);
    if (!done) return std::unexpected(done.error());
    auto total = detail::count_column(*statement, 1);
    if (!total) return std::unexpected(total.error());
    view.collections_done = *done;
    view.collections_total = *total;
    return {};
}

Result<std::vector<model::Failure>> failed_items_locked(Locked& locked, const std::string& run) {
    auto statement =
        prepare(locked.connection,
                "SELECT kind,source,error FROM items WHERE run=?1 AND state='failed' ORDER BY key", run);
    if (!statement) return std::unexpected(statement.error());
    struct Row {
        std::string kind;
        std::string source;
        std::string error;
    };
    // Every row is read first: a SQLite failure anywhere outranks a record that does not decode.
    std::vector<Row> rows;
    for (;;) {
        auto row = detail::db(statement->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto kind = column<std::string>(*statement, 0);
        if (!kind) return std::unexpected(kind.error());
        auto source = column<std::string>(*statement, 1);
        if (!source) return std::unexpected(source.error());
        auto error = column<std::string>(*statement, 2);
        if (!error) return std::unexpected(error.error());
        rows.push_back(Row{std::move(*kind), std::move(*source), std::move(*error)});
    }
    std::vector<model::Failure> failures;
    failures.reserve(rows.size());
    for (auto& row : rows) {
        auto source = detail::decode<contracts::RemoteRef>(row.source);
        if (!source) return std::unexpected(source.error());
        failures.push_back(
            model::Failure{std::move(row.kind), std::move(source->remote_id), std::move(row.error)});
    }
    return failures;
}

}  // namespace

Result<model::RunView> read_run_view(Locked& locked, const std::string& run) {
    auto row = read_run_row(locked.connection, run);
    if (!row) return std::unexpected(row.error());
    auto plan =
        plan_of_run(locked, row->id,
                    is_final_state(row->state) ? Journal::PlanSlot::Viewed : Journal::PlanSlot::Unfinished);
    if (!plan) return std::unexpected(plan.error());
    model::RunView view{.id = run, .source = (*plan)->source, .target = (*plan)->target};
    view.state = std::move(row->state);
    view.phase = std::move(row->phase);
    view.source_email = (*plan)->source_email;
    view.target_email = (*plan)->target_email;
    view.created_at = row->created_at;
    view.finished_at = row->finished_at;
    view.retry_at = row->retry_at;
    view.detail = std::move(row->detail);
    if (row->retry_info) {
        auto info = detail::decode<model::RetryInfo>(*row->retry_info);
        if (!info) return std::unexpected(info.error());
        view.retry_info = std::move(*info);
    }
    view.current_collection = std::move(row->current_collection);
    view.inventory_complete = row->inventory_complete;
    if (auto counted = read_counts(locked.connection, run, view); !counted)
        return std::unexpected(counted.error());
    if (auto progress = read_collection_progress(locked.connection, run, view); !progress) {
        return std::unexpected(progress.error());
    }
    // The engine sleeps while a retry time lies ahead; the view says so even before the run's
    // state has been written as waiting.
    if (view.state == "running" && view.retry_at && retry_pending(*view.retry_at, locked.now())) {
        view.state = "waiting";
    }
    return view;
}

asio::awaitable<Result<model::RunView>> run_view(JournalHandle journal, std::string run) {
    auto body = [run = std::move(run)](Locked& locked) { return read_run_view(locked, run); };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<std::vector<model::Failure>>> failed_items(JournalHandle journal, std::string run) {
    auto body = [run = std::move(run)](Locked& locked) { return failed_items_locked(locked, run); };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

}  // namespace quorvane::migration::journal
