#pragma once
// The Google People API (v1) of the scripted Google server (fake_google_server.hpp), written for tests
// from Google's published REST reference: the user's contacts (people/me/connections with
// personFields, pageSize and pageToken), one person (people/{id}), people:createContact,
// {resourceName}:updateContact (the etag travels in the body; another one is refused with 400
// FAILED_PRECONDITION) and {resourceName}:deleteContact. Google derives each name's displayName; the
// script does so from unstructuredName, else the given and family names.

#include <quorvane/json/value.hpp>
#include <quorvane/testing/fake_http_server.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

struct GooglePeopleScript {
    static constexpr std::string_view base_path = "/v1/";

    std::vector<json::Value> people;  // in the order connections lists them
    std::size_t page_size = 1000;     // the largest page answered, below the request's pageSize
    std::uint64_t sequence = 0;
    std::size_t creates = 0;
    std::size_t updates = 0;

    // Stores a person as Google would answer it (resourceName when absent, etag, metadata, display
    // names); its resource name.
    std::string add_person(json::Value person);
    [[nodiscard]] const json::Value* person(std::string_view resource_name) const;

    // `segments`: the path below base_path, percent-decoded.
    [[nodiscard]] FakeReply answer(const ReceivedRequest& request, const std::vector<std::string>& segments);
};

}  // namespace quorvane::testing
