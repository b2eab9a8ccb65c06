#pragma once
// Turning track ids into queue entries, and the shuffle of "play all shuffled".

#include "core/app.hpp"
#include "player/types.hpp"

#include <string>
#include <vector>

namespace cadenza {

// One entry per id the library holds, in the order of the ids; unknown ids and
// tracks without a playable file are skipped. In the profile library each server
// track is first copied into the offline folder (downloaded when missing).
Result<std::vector<QueueItem>> resolve_queue_items(App& app, const std::vector<std::string>& ids);

// A uniformly random order (Fisher-Yates) from the calling thread's generator.
void shuffle_items(std::vector<QueueItem>& items);

} // namespace cadenza
