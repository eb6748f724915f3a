// The request texts and the answer reader of the mail folder writes.

#include <quorvane/ews/folders.hpp>

#include <quorvane/ews/soap.hpp>
#include <quorvane/ews/xml.hpp>

#include <quorvane/ews/items.hpp>

#include <quorvane/xml/error.hpp>

#include <utility>

namespace quorvane::ews {

namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

namespace folders {

std::expected<std::string, ProviderError> create_folder_request(const std::optional<std::string>& parent_id,
                                                                std::string_view name) {
    if (trimmed(name).empty()) return std::unexpected(xml::invalid("EWS folder name is empty"));
    if (parent_id && parent_id->empty())
        return std::unexpected(xml::invalid("EWS parent folder id is empty"));
    if (auto ok = soap::storable(name); !ok) return std::unexpected(ok.error());
    const std::string parent = parent_id ? "<t:FolderId Id=\"" + soap::escape_xml(*parent_id) + "\"/>"
                                         : std::string("<t:DistinguishedFolderId Id=\"msgfolderroot\"/>");
    return soap::envelope("<m:CreateFolder><m:ParentFolderId>" + parent +
                          "</m:ParentFolderId><m:Folders><t:Folder><t:DisplayName>" + soap::escape_xml(name) +
                          "</t:DisplayName></t:Folder></m:Folders></m:CreateFolder>");
}

std::expected<std::string, ProviderError> rename_folder_request(std::string_view folder_id,
                                                                std::string_view change_key,
                                                                std::string_view name) {
    if (folder_id.empty() || change_key.empty() || trimmed(name).empty())
        return std::unexpected(xml::invalid("EWS folder rename needs an id, revision, and name"));
    if (auto ok = soap::storable(name); !ok) return std::unexpected(ok.error());
    return soap::envelope(
        "<m:UpdateFolder><m:FolderChanges><t:FolderChange><t:FolderId Id=\"" + soap::escape_xml(folder_id) +
        "\" ChangeKey=\"" + soap::escape_xml(change_key) +
        "\"/><t:Updates><t:SetFolderField><t:FieldURI "
        "FieldURI=\"folder:DisplayName\"/><t:Folder><t:DisplayName>" +
        soap::escape_xml(name) +
        "</t:DisplayName></t:Folder></t:SetFolderField></t:Updates></t:FolderChange></m:FolderChanges>"
        "</m:UpdateFolder>");
}

std::expected<CreatedFolder, ProviderError> parse_created_folder(std::string_view body) {
    if (auto ok = soap::require_operation_success(body, "CreateFolderResponseMessage"); !ok)
        return std::unexpected(ok.error());
    auto elements = items::id_elements(body, "FolderId");
    if (!elements) {
        using Code = ::quorvane::xml::XmlError::Code;
        if (elements.error().code == Code::duplicate_attribute)
            return std::unexpected(xml::invalid("Invalid EWS XML attribute"));
        if (elements.error().code == Code::entity)
            return std::unexpected(xml::invalid("Invalid EWS XML attribute value"));
        return std::unexpected(xml::invalid("Invalid EWS created folder response"));
    }
    if (elements->size() > 1 ||
        (elements->size() == 1 && (!elements->front().id || elements->front().id->empty())))
        return std::unexpected(xml::invalid("Invalid EWS created folder id"));
    if (elements->empty()) return std::unexpected(xml::invalid("EWS did not return the new folder id"));
    return CreatedFolder{std::move(*elements->front().id), std::move(elements->front().change_key)};
}

}  // namespace folders

}  // namespace quorvane::ews
