#pragma once
// The release record: the latest version of each product, for update checks.
//
// Threads: every function takes the store's lock for its own statements.

#include "base/error.hpp"
#include "server/data/store.hpp"

#include <optional>
#include <string>

namespace cadenza::server {

struct Release {
    std::string product;
    std::string version;
    std::string url;
    std::string notes;
};

Result<std::optional<Release>> latest_release_of(Store& store, const std::string& product);
Status publish_release(Store& store, const Release& release);

} // namespace cadenza::server
