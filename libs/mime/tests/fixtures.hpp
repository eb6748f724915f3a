/*
 * Reads a sample file whole into a string and lends a string's bytes as the span that the parser
 * takes.
 */
#pragma once
// Loading the small sample messages under data/mime, each named after what it shows.

#include <quorvane/testing/build_path.hpp>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvane::mime::testing {

inline std::string fixture(std::string_view name) {
    const std::string path = (quorvane::testing::beside_executable(QUORVANE_MIME_TEST_DATA) / name).string();
    // Binary mode keeps the line endings as stored, so sizes and offsets match the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The span borrows from `text` and must not outlive it.
inline std::span<const std::byte> bytes(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace quorvane::mime::testing
