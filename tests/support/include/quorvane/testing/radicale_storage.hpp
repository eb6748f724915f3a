#pragma once
// Collections written straight into the storage folder of the Radicale peer (tests/peers/radicale.sh,
// its peer.env "storage"): much faster than one PUT per item for large calendars, and the only way
// to fill a collection the user may only read. Header only, so that peer tests need not link the
// test support library.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

namespace quorvane::testing {

// Writes the collection at `path` (relative to the collection root, "user/name", no slashes around
// it) with the Radicale properties `props` (a JSON object text) and `items` (file name -> text). The
// folder is made beside its place under a name Radicale skips and renamed into place when complete,
// so the server never lists it half-written. An error text, or the empty text on success.
inline std::string write_radicale_collection(const std::filesystem::path& storage, const std::string& path,
                                             const std::string& props,
                                             const std::map<std::string, std::string>& items) {
    const std::filesystem::path target = storage / path;
    const std::filesystem::path staging =
        target.parent_path() / ("." + target.filename().string() + ".staging");
    std::error_code error;
    std::filesystem::remove_all(staging, error);
    if (!std::filesystem::create_directories(staging, error) || error)
        return "cannot make " + staging.string() + ": " + error.message();
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream out(staging / name, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        return static_cast<bool>(out);
    };
    if (!write(".Radicale.props", props)) return "cannot write the properties of " + path;
    for (const auto& [name, text] : items)
        if (!write(name, text)) return "cannot write " + path + "/" + name;
    std::filesystem::rename(staging, target, error);
    if (error) return "cannot rename " + staging.string() + ": " + error.message();
    return {};
}

}  // namespace quorvane::testing
