// Collections, items and memberships: what the inventory records page by page and what the copy
// step takes, stages and ends one item at a time.

#include "quorvane/migration/journal.hpp"

#include "journal_statements.hpp"
#include "quorvane/sqlite/blob.hpp"

#include <string>
#include <string_view>

namespace quorvane::migration::journal {

namespace {

using detail::column;
using detail::execute;
using detail::prepare;

// The payload is written into the row in place, through a value of its size made first: bound as a
// parameter, SQLite would build the whole row in memory once more, and a message may be 100 MiB.
Result<void> stage_locked(Locked& locked, const std::string& run, const std::string& key,
                          const std::optional<contracts::SharedBytes>& payload,
                          const std::optional<std::string>& meta_json, const std::optional<std::string>& uid,
                          std::uint64_t attachments) {
    auto& connection = locked.connection;
    // Without a payload a single UPDATE does all the work, so it needs no explicit transaction. An
    // absent meta or uid is bound as SQL NULL and overwrites what the row held, and size becomes
    // 0.
    if (!payload) {
        return execute(
            connection,
            "UPDATE items SET payload=NULL,meta=?3,uid=?4,size=0,attachments=?5 WHERE run=?1 AND key=?2", run,
            key, meta_json, uid, attachments);
    }
    // Sizing the value and filling it are two separate writes. Committed apart, a failure between
    // them would leave a row whose size is right but whose content is all zero bytes, and nothing
    // in the row would tell it from real content. Each early return below therefore leaves before
    // the commit.
    auto transaction = detail::DeferredTransaction::begin(connection);
    if (!transaction) return std::unexpected(transaction.error());
    // Bound once as ?3 and used twice, so the length of the blob and the size column cannot
    // disagree: a payload of 5 bytes gives zeroblob(5) and size=5. An empty payload gives a blob
    // of length 0, not NULL, which next_pending_item_locked still reads back as a payload that is
    // present.
    const auto size = static_cast<std::int64_t>(payload->size());
    if (auto sized =
            execute(connection,
                    "UPDATE items SET payload=zeroblob(?3),meta=?4,uid=?5,size=?3,attachments=?6 WHERE "
                    "run=?1 AND key=?2",
                    run, key, size, meta_json, uid, attachments);
        !sized) {
        return sized;
    }
    // Incremental blob access addresses a row by its rowid, while callers know an item by run and
    // key, so the rowid is looked up here. The inner block ends the SELECT before the blob is
    // opened and the transaction committed.
    std::optional<std::int64_t> rowid;
    {
        auto row = prepare(connection, "SELECT rowid FROM items WHERE run=?1 AND key=?2", run, key);
        if (!row) return std::unexpected(row.error());
        auto found = detail::db(row->step());
        if (!found) return std::unexpected(found.error());
        if (*found) {
            auto value = column<std::int64_t>(*row, 0);
            if (!value) return std::unexpected(value.error());
            rowid = *value;
        }
    }
    // No rowid means that no item has this run and key. The UPDATE above then matched nothing
    // either, so there is nothing to fill.
    if (rowid) {
        // Closed before the commit: an open handle counts as a statement in progress.
        auto blob = detail::db(sqlite::BlobHandle::open(connection, "items", "payload", *rowid, true));
        if (!blob) return std::unexpected(blob.error());
        const auto bytes = payload->view();
        // A blob handle can overwrite bytes but cannot change the length of the value. The write
        // fits from offset 0 because the UPDATE above made the value exactly this long.
        if (auto written = detail::db(
                blob->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0));
            !written) {
            return written;
        }
    }
    return transaction->commit();
}

// The staged payload of row `rowid`, `size` bytes, read from its pages straight into the buffer the
// copy step shares.
Result<contracts::SharedBytes> read_payload(Locked& locked, std::int64_t rowid, std::int64_t size) {
    // Opened read-only through the last argument, where stage_locked passes true in order to
    // write.
    auto blob = detail::db(sqlite::BlobHandle::open(locked.connection, "items", "payload", rowid, false));
    if (!blob) return std::unexpected(blob.error());
    // The size comes from a column read earlier, so it is checked against the blob itself before
    // it is used. A negative value must be refused before the cast below, which would turn it into
    // a huge allocation.
    if (size < 0 || blob->size() != size) return std::unexpected(detail::journal_failure());
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (auto read =
            detail::db(blob->read(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()), 0));
        !read) {
        return std::unexpected(read.error());
    }
    return contracts::SharedBytes(std::move(bytes));
}

// Picks the open collection with the smallest key and changes nothing. Repeated calls return the
// same collection until record_page_locked stores its last page or fail_collection_locked closes
// it. The cursor returned is the one stored with the last recorded page, so an interrupted
// inventory resumes there instead of starting the collection over.
Result<std::optional<OpenCollection>> next_open_collection_locked(Locked& locked, const std::string& run) {
    auto statement =
        prepare(locked.connection,
                "SELECT data,cursor FROM collections WHERE run=?1 AND done=0 ORDER BY key LIMIT 1", run);
    if (!statement) return std::unexpected(statement.error());
    auto row = detail::db(statement->step());
    if (!row) return std::unexpected(row.error());
    // An empty optional inside a successful result says that no collection of the run is open,
    // which is the condition complete_inventory tests. It is distinct from the error results
    // around it.
    if (!*row) return std::optional<OpenCollection>{};
    auto data = column<std::string>(*statement, 0);
    if (!data) return std::unexpected(data.error());
    auto cursor = column<std::optional<std::string>>(*statement, 1);
    if (!cursor) return std::unexpected(cursor.error());
    auto collection = detail::decode<model::Collection>(*data);
    if (!collection) return std::unexpected(collection.error());
    return OpenCollection{std::move(*collection), std::move(*cursor)};
}

// Stores one page of a collection: its items, their memberships and the cursor of the page that
// follows, all in one transaction. If the cursor moved without the items, the page would be
// skipped on resuming. If the call fails before the commit, the same page can be recorded again,
// and the inserts ignore whatever rows already exist.
Result<void> record_page_locked(Locked& locked, const std::string& run, const model::Collection& collection,
                                const std::vector<PendingItem>& items,
                                const std::optional<std::string>& next_cursor) {
    auto& connection = locked.connection;
    auto transaction = detail::DeferredTransaction::begin(connection);
    if (!transaction) return std::unexpected(transaction.error());
    // With a collection key of "c1" and an item key of "42", a mail item is stored under "42" and
    // a contact under "c1::42". An empty page skips the loop but still moves the cursor below.
    for (const auto& item : items) {
        // A message listed in several folders is one item; an event, contact or task is one item
        // per collection, so the same id in two address books is copied into each.
        std::string key = item.kind == model::DataKind::Mail ? item.key : collection.key + "::" + item.key;
        std::optional<std::string> meta;
        if (item.meta) meta = detail::encode(*item.meta);
        const std::string kind(model::wire_name(item.kind));
        // An item the run already has keeps its row: its staged content and outcome survive.
        if (auto inserted = execute(connection,
                                    "INSERT OR IGNORE INTO items(run,key,kind,source,payload,meta,uid) "
                                    "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                                    run, key, kind, detail::encode(item.source), detail::blob(item.payload),
                                    meta, item.uid);
            !inserted) {
            return inserted;
        }
        // Runs even when the item insert was ignored. A message found in a second folder adds no
        // item row but does gain a second membership, and both item_collections_locked and the
        // Elsewhere pick depend on having the full set.
        if (auto member =
                execute(connection, "INSERT OR IGNORE INTO memberships(run,item,collection) VALUES(?1,?2,?3)",
                        run, key, collection.key);
            !member) {
            return member;
        }
    }
    // A missing next cursor marks the last page: the collection gets done=1 and a NULL cursor in
    // the same statement. With a cursor, done is written as 0 and next_open_collection_locked
    // keeps returning the collection.
    const bool done = !next_cursor.has_value();
    if (auto moved = execute(connection, "UPDATE collections SET cursor=?3,done=?4 WHERE run=?1 AND key=?2",
                             run, collection.key, next_cursor, done);
        !moved) {
        return moved;
    }
    // Part of the same transaction, so the collection shown for the run matches the last page
    // stored. Any earlier detail text is cleared with it.
    if (auto named = execute(connection, "UPDATE runs SET current_collection=?2,detail=NULL WHERE id=?1", run,
                             collection.name);
        !named) {
        return named;
    }
    return transaction->commit();
}

// Which pending item next_pending_item_locked takes, given an item key `from`.
enum class Pick {
    After,      // the first after `from`; every key is longer than the empty text, so "after
                // nothing" is the first pending item
    Elsewhere,  // the first that shares no collection with item `from`
};

// Returns one pending item with its staged content, or an empty optional when none qualifies. The
// row is not claimed or marked: it stays pending until finish_item changes its state. A caller
// that wants to move past an unfinished item must therefore pass that item's key as `from`.
Result<std::optional<PendingItem>> next_pending_item_locked(Locked& locked, const std::string& run,
                                                            const std::string& from, Pick pick) {
    // The two statements differ only in which pending items they may take.
    static const auto pending_where = [](std::string_view condition) {
        // The payload is described by its type, length and rowid and is never selected itself. The
        // numeric indexes used below follow this column order, from key at 0 to rowid at 9, so a
        // column added or moved here means changing them too.
        return "SELECT key,kind,source,typeof(payload),meta,uid,target,present,length(payload),rowid "
               "FROM items WHERE run=?1 AND state='pending' AND " +
               std::string(condition) + " ORDER BY key LIMIT 1";
    };
    // Both texts are built once, on first use, and shared by later calls. The condition is fixed
    // text from this function, and the run and key are always bound as parameters.
    static const std::string after = pending_where("key>?2");
    // Pairs the memberships of `from` with those of the candidate and rejects the candidate if one
    // collection occurs in both. If `from` is in A and B, an item in B and C is passed over and an
    // item only in C is taken. The key order is not tied to `from`, so the result may sort before
    // it. If `from` has no memberships, nothing is excluded.
    static const std::string elsewhere = pending_where(
        "NOT EXISTS(SELECT 1 FROM memberships mine JOIN memberships theirs ON theirs.run=mine.run AND "
        "theirs.collection=mine.collection WHERE mine.run=?1 AND mine.item=?2 AND theirs.item=items.key)");
    // Both statements use ?1 for the run and ?2 for the item key, which lets one call bind either
    // of them.
    auto statement = prepare(locked.connection, pick == Pick::After ? after : elsewhere, run, from);
    if (!statement) return std::unexpected(statement.error());
    auto row = detail::db(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<PendingItem>{};

    auto key = column<std::string>(*statement, 0);
    if (!key) return std::unexpected(key.error());
    auto kind_name = column<std::string>(*statement, 1);
    if (!kind_name) return std::unexpected(kind_name.error());
    auto source_json = column<std::string>(*statement, 2);
    if (!source_json) return std::unexpected(source_json.error());
    // Read in place (read_payload), not as a column, which SQLite would hold whole once more.
    std::optional<contracts::SharedBytes> payload;
    auto payload_type = column<std::string>(*statement, 3);
    if (!payload_type) return std::unexpected(payload_type.error());
    // The type is tested rather than the length because an empty blob and a missing payload
    // differ: NULL leaves the optional empty, while a blob of length 0 yields a payload with no
    // bytes. A value of another type is treated as a damaged journal.
    if (*payload_type != "null") {
        if (*payload_type != "blob") return std::unexpected(detail::journal_failure());
        auto size = column<std::int64_t>(*statement, 8);
        if (!size) return std::unexpected(size.error());
        auto rowid = column<std::int64_t>(*statement, 9);
        if (!rowid) return std::unexpected(rowid.error());
        // The statement is still on its row here, so the size and rowid describe the same row that
        // the blob handle opens.
        auto bytes = read_payload(locked, *rowid, *size);
        if (!bytes) return std::unexpected(bytes.error());
        payload = std::move(*bytes);
    }
    auto meta_json = column<std::optional<std::string>>(*statement, 4);
    if (!meta_json) return std::unexpected(meta_json.error());
    auto uid = column<std::optional<std::string>>(*statement, 5);
    if (!uid) return std::unexpected(uid.error());
    auto target_json = column<std::optional<std::string>>(*statement, 6);
    if (!target_json) return std::unexpected(target_json.error());
    auto present = column<bool>(*statement, 7);
    if (!present) return std::unexpected(present.error());

    // The kind is stored as its wire name, which record_page_locked writes. A name the model does
    // not know makes the record invalid instead of falling back to some default kind.
    auto kind = model::data_kind_of(*kind_name);
    if (!kind) return std::unexpected(invalid(invalid_record_text));
    auto source = detail::decode<contracts::RemoteRef>(*source_json);
    if (!source) return std::unexpected(source.error());
    std::optional<contracts::RemoteRef> target;
    // SQL NULL means that no copy is recorded and leaves the target empty. Text that is there but
    // does not decode is an error, so a damaged target is not mistaken for an item that was never
    // copied. The meta below follows the same rule.
    if (*target_json) {
        auto decoded = detail::decode<contracts::RemoteRef>(**target_json);
        if (!decoded) return std::unexpected(decoded.error());
        target = std::move(*decoded);
    }
    std::optional<contracts::MessageMeta> meta;
    if (*meta_json) {
        auto decoded = detail::decode<contracts::MessageMeta>(**meta_json);
        if (!decoded) return std::unexpected(decoded.error());
        meta = std::move(*decoded);
    }
    // The attachment count is not among the selected columns, so it is 0 here whatever the row
    // stores. Do not read it as the staged count.
    return PendingItem{.key = std::move(*key),
                       .kind = *kind,
                       .source = std::move(*source),
                       .payload = std::move(payload),
                       .meta = std::move(meta),
                       .uid = std::move(*uid),
                       .target = std::move(target),
                       .present = *present,
                       .attachments = 0};
}

// Records the failure of a whole collection as a failed item and closes the collection in the same
// transaction. Without the closing step next_open_collection_locked would keep offering it and
// complete_inventory could not take effect. Items from pages recorded earlier are left alone and
// can still be copied.
Result<void> fail_collection_locked(Locked& locked, const std::string& run,
                                    const model::Collection& collection, const std::string& error) {
    auto& connection = locked.connection;
    auto transaction = detail::DeferredTransaction::begin(connection);
    if (!transaction) return std::unexpected(transaction.error());
    // If the run already has a row under this key, the upsert below marks it failed again and
    // replaces its error text. The row keeps its kind and source, and no second failure row
    // appears.
    const std::string key = collection_failure_key(collection.key);
    // A member of its collection like the items, so that no reset of another collection takes it
    // for an orphan.
    if (auto failed =
            execute(connection,
                    "INSERT INTO items(run,key,kind,source,state,error) VALUES(?1,?2,?3,?4,'failed',?5) "
                    "ON CONFLICT(run,key) DO UPDATE SET state='failed',error=excluded.error",
                    run, key, std::string(model::wire_name(collection.kind)),
                    detail::encode(collection.remote), error);
        !failed) {
        return failed;
    }
    if (auto member =
            execute(connection, "INSERT OR IGNORE INTO memberships(run,item,collection) VALUES(?1,?2,?3)",
                    run, key, collection.key);
        !member) {
        return member;
    }
    // Only done changes. The cursor keeps its last value, unlike after a final page, where
    // record_page_locked sets it to NULL.
    if (auto closed =
            execute(connection, "UPDATE collections SET done=1 WHERE run=?1 AND key=?2", run, collection.key);
        !closed) {
        return closed;
    }
    return transaction->commit();
}

// Follows the membership rows from an item to its collections, in key order so that the answer is
// stable between calls. Mail can belong to several collections. An item without memberships gives
// an empty vector, not an error.
Result<std::vector<model::Collection>> item_collections_locked(Locked& locked, const std::string& run,
                                                               const std::string& key) {
    auto statement = prepare(locked.connection,
                             "SELECT c.data FROM collections c JOIN memberships m ON m.run=c.run AND "
                             "m.collection=c.key WHERE m.run=?1 AND m.item=?2 ORDER BY c.key",
                             run, key);
    if (!statement) return std::unexpected(statement.error());
    // Every row is read before any is decoded: a broken record fails the whole answer either way,
    // but a SQLite failure takes precedence over it.
    std::vector<std::string> texts;
    // Three outcomes per step: a failure ends the function, a false value marks the end of the
    // rows, and a true value means that a row is ready to read.
    for (;;) {
        auto row = detail::db(statement->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto data = column<std::string>(*statement, 0);
        if (!data) return std::unexpected(data.error());
        texts.push_back(std::move(*data));
    }
    std::vector<model::Collection> collections;
    collections.reserve(texts.size());
    for (const auto& text : texts) {
        auto collection = detail::decode<model::Collection>(text);
        if (!collection) return std::unexpected(collection.error());
        collections.push_back(std::move(*collection));
    }
    return collections;
}

// Collects the mail folder mappings recorded by all runs, as there is no filter on the run. For an
// object json_extract returns its JSON text, which the decoder can read back. A target that is
// absent or JSON null comes out as SQL NULL and is filtered out. DISTINCT compares those texts, so
// a mapping repeated with the same text across runs appears once.
Result<std::vector<MappedFolder>> mapped_folders_locked(Locked& locked, contracts::LocalId source,
                                                        contracts::LocalId target) {
    auto statement =
        prepare(locked.connection,
                "SELECT DISTINCT json_extract(data,'$.remote'),json_extract(data,'$.target') FROM "
                "collections WHERE json_extract(data,'$.kind')='mail' AND "
                "json_extract(data,'$.target') IS NOT NULL");
    if (!statement) return std::unexpected(statement.error());
    std::vector<std::pair<std::string, std::string>> texts;
    for (;;) {
        auto row = detail::db(statement->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto remote = column<std::string>(*statement, 0);
        if (!remote) return std::unexpected(remote.error());
        auto mapped = column<std::string>(*statement, 1);
        if (!mapped) return std::unexpected(mapped.error());
        texts.emplace_back(std::move(*remote), std::move(*mapped));
    }
    std::vector<MappedFolder> folders;
    // The accounts are compared after decoding, in C++. A record that cannot be decoded therefore
    // fails the call even if it belongs to another pair of accounts.
    for (const auto& [remote_text, target_text] : texts) {
        auto remote = detail::decode<contracts::RemoteRef>(remote_text);
        if (!remote) return std::unexpected(remote.error());
        auto mapped = detail::decode<contracts::RemoteRef>(target_text);
        if (!mapped) return std::unexpected(mapped.error());
        // Both ends must match, and direction counts: for source A and target B, a mapping from A
        // to C is dropped, and so is one from B to A.
        if (remote->account_id == source && mapped->account_id == target)
            folders.push_back(MappedFolder{std::move(*remote), std::move(*mapped)});
    }
    return folders;
}

}  // namespace

asio::awaitable<Result<std::vector<MappedFolder>>> mapped_folders(JournalHandle journal,
                                                                  contracts::LocalId source,
                                                                  contracts::LocalId target) {
    // The body captures by value, here and in the functions below, so it owns what it needs and
    // does not refer back to the caller's variables while the coroutine is suspended.
    auto body = [source, target](Locked& locked) { return mapped_folders_locked(locked, source, target); };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<std::optional<OpenCollection>>> next_open_collection(JournalHandle journal,
                                                                            std::string run) {
    auto body = [run = std::move(run)](Locked& locked) { return next_open_collection_locked(locked, run); };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<void>> record_page(JournalHandle journal, std::string run,
                                          model::Collection collection, std::vector<PendingItem> items,
                                          std::optional<std::string> next_cursor) {
    auto body = [run = std::move(run), collection = std::move(collection), items = std::move(items),
                 next_cursor = std::move(next_cursor)](Locked& locked) {
        return record_page_locked(locked, run, collection, items, next_cursor);
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<void>> update_collection(JournalHandle journal, std::string run,
                                                model::Collection collection) {
    // Encoded before the capture below moves the key out of the collection. In the other order the
    // stored record could lose its key.
    std::string data = detail::encode(collection);
    auto body = [run = std::move(run), key = std::move(collection.key),
                 data = std::move(data)](Locked& locked) {
        // Replaces the record only, so the cursor and the done flag keep the progress already
        // made. A target set on the collection reaches mapped_folders_locked through this column.
        return execute(locked.connection, "UPDATE collections SET data=?3 WHERE run=?1 AND key=?2", run, key,
                       data);
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<void>> complete_inventory(JournalHandle journal, std::string run) {
    auto body = [run = std::move(run)](Locked& locked) {
        // Test and change are one statement, so no collection can be reopened or added between
        // them. While any collection of the run has done=0 the run row stays as it is. A run
        // without collections passes the test and moves straight to the copy phase.
        return execute(
            locked.connection,
            "UPDATE runs SET inventory_complete=1,phase='copy',current_collection=NULL WHERE id=?1 AND "
            "NOT EXISTS(SELECT 1 FROM collections WHERE run=?1 AND done=0)",
            run);
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<std::optional<PendingItem>>> next_pending_item(JournalHandle journal, std::string run,
                                                                      std::optional<std::string> after) {
    // A missing key becomes the empty text, which selects the first pending item. With "a" and "c"
    // pending, no key gives "a" and "a" gives "c". The key is only compared, so it may name an
    // item that is already finished.
    auto body = [run = std::move(run), after = after.value_or("")](Locked& locked) {
        return next_pending_item_locked(locked, run, after, Pick::After);
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<std::optional<PendingItem>>> next_pending_item_elsewhere(JournalHandle journal,
                                                                                std::string run,
                                                                                std::string key) {
    auto body = [run = std::move(run), key = std::move(key)](Locked& locked) {
        return next_pending_item_locked(locked, run, key, Pick::Elsewhere);
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<void>> fail_collection(JournalHandle journal, std::string run,
                                              model::Collection collection, std::string error) {
    auto body = [run = std::move(run), collection = std::move(collection), error = std::move(error)](
                    Locked& locked) { return fail_collection_locked(locked, run, collection, error); };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<std::vector<model::Collection>>> item_collections(JournalHandle journal,
                                                                         std::string run, std::string key) {
    auto body = [run = std::move(run), key = std::move(key)](Locked& locked) {
        return item_collections_locked(locked, run, key);
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<void>> stage_item(JournalHandle journal, std::string run, std::string key,
                                         std::optional<contracts::SharedBytes> payload,
                                         std::optional<contracts::MessageMeta> meta,
                                         std::optional<std::string> uid, std::uint64_t attachments) {
    // Encoded before the body is handed over, so this work is not done while the body holds the
    // locked journal. A missing meta stays empty and is stored as NULL.
    std::optional<std::string> meta_json;
    if (meta) meta_json = detail::encode(*meta);
    auto body = [run = std::move(run), key = std::move(key), payload = std::move(payload),
                 meta_json = std::move(meta_json), uid = std::move(uid), attachments](Locked& locked) {
        // Lost to a power cut, the payload is read from the source again, which never changes.
        return detail::unsynced(locked.connection, [&] {
            return stage_locked(locked, run, key, payload, meta_json, uid, attachments);
        });
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<void>> stage_item_in_place(JournalHandle journal, std::string run, std::string key,
                                                  std::optional<contracts::MessageMeta> meta,
                                                  std::optional<std::string> uid, std::uint64_t attachments) {
    std::optional<std::string> meta_json;
    if (meta) meta_json = detail::encode(*meta);
    auto body = [run = std::move(run), key = std::move(key), meta_json = std::move(meta_json),
                 uid = std::move(uid), attachments](Locked& locked) {
        // The stored payload stays: nothing is bound for it, and length() of a BLOB is read from
        // its record header.
        return detail::unsynced(locked.connection, [&] {
            // The size is taken from the payload already in the row: 2048 stored bytes give 2048.
            // For a NULL payload length() is NULL too, and COALESCE turns it into 0, the same
            // value stage_locked writes when there is no payload.
            return execute(locked.connection,
                           "UPDATE items SET meta=?3,uid=?4,size=COALESCE(length(payload),0),attachments=?5 "
                           "WHERE run=?1 AND key=?2",
                           run, key, meta_json, uid, attachments);
        });
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<void>> set_item_target(JournalHandle journal, std::string run, std::string key,
                                              std::optional<contracts::RemoteRef> target, bool present) {
    auto body = [run = std::move(run), key = std::move(key), target = std::move(target),
                 present](Locked& locked) {
        // Kept outside detail::unsynced, unlike the staging calls and finish_item. The unsynced
        // commit in finish_item relies on the destination copy having been recorded durably first,
        // so this call has to come before it.
        return detail::write_item_target(locked.connection, run, key, target, present);
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<void>> clear_item_target(JournalHandle journal, std::string run, std::string key,
                                                contracts::RemoteRef target) {
    auto body = [run = std::move(run), key = std::move(key),
                 target = detail::encode(target)](Locked& locked) {
        // Only the copy found gone is forgotten: a copy recorded since then stays.
        return execute(locked.connection,
                       "UPDATE items SET target=NULL,present=0 WHERE run=?1 AND key=?2 AND target=?3", run,
                       key, target);
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

asio::awaitable<Result<void>> finish_item(JournalHandle journal, std::string run, std::string key,
                                          std::optional<std::string> error) {
    auto body = [run = std::move(run), key = std::move(key), error = std::move(error)](Locked& locked) {
        // A failed item keeps its staged content and meta for a later retry of failed items; a
        // verified one no longer needs them, and payloads are what makes the journal large. Lost to
        // a power cut, the item is verified (or tried) again: its destination copy is recorded by a
        // synced commit before this one.
        return detail::unsynced(locked.connection, [&] {
            // Either branch takes the item out of the pending state, so next_pending_item_locked
            // no longer returns it. An error that is present but empty still counts as a failure,
            // because the optional is tested and not its text.
            if (error) {
                return execute(locked.connection,
                               "UPDATE items SET state='failed',error=?3 WHERE run=?1 AND key=?2", run, key,
                               *error);
            }
            // The size, uid, target and attachment count are left in place, so they can still be
            // read after the payload is gone. The error is cleared so that an item which failed
            // before and now succeeds carries no old message.
            return execute(
                locked.connection,
                "UPDATE items SET state='verified',payload=NULL,meta=NULL,error=NULL WHERE run=?1 AND key=?2",
                run, key);
        });
    };
    co_return co_await detail::run(std::move(journal), std::move(body));
}

}  // namespace quorvane::migration::journal
