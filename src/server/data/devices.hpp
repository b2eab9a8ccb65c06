#pragma once
// The devices each account has used, as last seen by a heartbeat.
//
// Threads: every function takes the store's lock for its own statements.

#include "base/error.hpp"
#include "server/data/store.hpp"

#include <cstdint>
#include <string>

namespace cadenza::server {

struct DeviceRow {
    int64_t user_id = 0;
    std::string id;
    std::string name;
    std::string platform;
    int64_t last_seen = 0;
};

// Adds or refreshes the device; its texts are cut to kMaxStoredText, and the
// account keeps its kMaxDevicesPerAccount most recently seen devices.
Status remember_device(Store& store, DeviceRow device);

} // namespace cadenza::server
