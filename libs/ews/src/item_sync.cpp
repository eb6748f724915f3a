#include <quorvane/ews/item_sync.hpp>

#include <quorvane/ews/soap.hpp>

#include <quorvane/json/reader.hpp>
#include <quorvane/json/writer.hpp>
#include <quorvane/text/utf8.hpp>
#include <quorvane/xml/reader.hpp>

#include <utility>

namespace quorvane::ews::item_sync {

namespace px = ::quorvane::xml;

namespace {

enum class SyncChangeKind { upsert, remove };

std::optional<SyncChangeKind> sync_change_kind(std::string_view local) {
    if (local == "Create" || local == "Update" || local == "ReadFlagChange") return SyncChangeKind::upsert;
    if (local == "Delete") return SyncChangeKind::remove;
    return std::nullopt;
}

// The change being read: opened by its start tag, given its id by an ItemId inside it.
struct OpenSyncChange {
    SyncChangeKind kind;
    std::optional<std::string> id;
    std::optional<std::string> change_key;
};

// What one answer's events build up, taken slice by slice as the reader delivers them.
class SyncPageReader {
  public:
    std::expected<void, ProviderError> take(const px::Event& event) {
        if (const auto* start = std::get_if<px::StartElement>(&event)) {
            if (const auto kind = sync_change_kind(start->name.local)) {
                open_ = OpenSyncChange{.kind = *kind, .id = std::nullopt, .change_key = std::nullopt};
                current_.clear();
                return {};
            }
            if (start->name.local == "ItemId" && open_) {
                open_->id.reset();
                open_->change_key.reset();
                for (const auto& a : start->attributes) {
                    if (!a.name.namespace_uri.empty()) continue;
                    if (a.name.local == "Id") open_->id = a.value;
                    if (a.name.local == "ChangeKey") open_->change_key = a.value;
                }
            }
            current_ = start->name.local;
            return {};
        }
        if (const auto* end = std::get_if<px::EndElement>(&event)) {
            current_.clear();
            if (!sync_change_kind(end->name.local)) return {};
            if (!open_) return std::unexpected(xml::invalid("Invalid EWS item change"));
            OpenSyncChange change = std::move(*open_);
            open_.reset();
            if (!change.id) return std::unexpected(xml::invalid("EWS item change has no id"));
            if (change.kind == SyncChangeKind::remove) {
                page_.changes.emplace_back(Delete{.id = std::move(*change.id)});
            } else {
                page_.changes.emplace_back(
                    Upsert{.id = std::move(*change.id), .change_key = std::move(change.change_key)});
            }
            return {};
        }
        const auto& text = std::get<px::Text>(event).text;
        if (current_ == "SyncState") {
            page_.sync_state += text;
        } else if (current_ == "IncludesLastItemInRange") {
            includes_last_ += text;
        } else if (current_ == "ResponseCode") {
            code_ += text;
        }
        return {};
    }

    std::expected<ItemSyncPage, ProviderError> finish() && {
        if (code_ != "NoError")
            return std::unexpected(xml::invalid("EWS SyncFolderItems failed: " +
                                                (code_.empty() ? std::string("missing response") : code_)));
        if (page_.sync_state.empty() || (includes_last_ != "true" && includes_last_ != "false"))
            return std::unexpected(xml::invalid("Incomplete EWS item sync response"));
        page_.includes_last = includes_last_ == "true";
        return std::move(page_);
    }

  private:
    std::optional<OpenSyncChange> open_;
    std::string current_;  // the local name of the element whose text is being read
    std::string includes_last_;
    std::string code_;
    ItemSyncPage page_;
};

}  // namespace

std::string sync_folder_items_request_with_shape(std::string_view folder_id,
                                                 const std::optional<std::string>& sync_state,
                                                 std::string_view shape) {
    std::string body = "<m:SyncFolderItems><m:ItemShape>" + std::string(shape) +
                       "</m:ItemShape><m:SyncFolderId><t:FolderId Id=\"" + soap::escape_xml(folder_id) +
                       "\"/></m:SyncFolderId>";
    if (sync_state && !sync_state->empty())
        body += "<m:SyncState>" + soap::escape_xml(*sync_state) + "</m:SyncState>";
    body += "<m:MaxChangesReturned>" + std::to_string(max_changes_per_page) +
            "</m:MaxChangesReturned></m:SyncFolderItems>";
    return soap::envelope(body);
}

std::expected<ItemSyncPage, ProviderError> parse_item_sync_page(std::string_view body) {
    SyncPageReader page;
    const auto take = [&page](const px::Event& event) { return page.take(event); };
    const auto failed = [](const px::XmlError&) { return xml::invalid("Invalid EWS item sync XML"); };
    if (auto read = xml::read_in_slices(body, take, failed); !read) return std::unexpected(read.error());
    return std::move(page).finish();
}

std::optional<std::string> write_checkpoint(const Checkpoint& checkpoint) {
    if (!text::is_valid_utf8(checkpoint.folder) || !text::is_valid_utf8(checkpoint.state))
        return std::nullopt;
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.key("folder");
    writer.string(checkpoint.folder);
    writer.key("state");
    writer.string(checkpoint.state);
    writer.end_object();
    return out;
}

std::optional<Checkpoint> read_checkpoint(std::string_view text) {
    json::TextReader reader(text);
    auto kind = reader.peek_kind();
    if (!kind) return std::nullopt;
    Checkpoint checkpoint;
    if (*kind == json::Kind::array) {
        if (!reader.begin_array("an Exchange sync checkpoint")) return std::nullopt;
        for (std::string* field : {&checkpoint.folder, &checkpoint.state}) {
            auto next = reader.has_next_element();
            if (!next || !*next) return std::nullopt;
            auto value = reader.read_string("a string");
            if (!value) return std::nullopt;
            *field = std::string(*value);
        }
        if (!reader.finish_array()) return std::nullopt;
    } else {
        if (!reader.begin_object("an Exchange sync checkpoint")) return std::nullopt;
        bool folder = false;
        bool state = false;
        for (;;) {
            auto key = reader.next_key();
            if (!key) return std::nullopt;
            if (!*key) break;
            std::string* field = nullptr;
            if (**key == "folder") {
                if (folder) return std::nullopt;
                folder = true;
                field = &checkpoint.folder;
            } else if (**key == "state") {
                if (state) return std::nullopt;
                state = true;
                field = &checkpoint.state;
            }
            if (field == nullptr) {
                if (!reader.skip_value()) return std::nullopt;
                continue;
            }
            auto value = reader.read_string("a string");
            if (!value) return std::nullopt;
            *field = std::string(*value);
        }
        if (!folder || !state) return std::nullopt;
    }
    if (!reader.finish()) return std::nullopt;
    return checkpoint;
}

}  // namespace quorvane::ews::item_sync
