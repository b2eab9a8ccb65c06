#pragma once
// Requests to the LRCLIB lyrics service: the exact lookup, then the search.

#include "core/app.hpp"
#include "lyrics/cache.hpp"

#include <optional>
#include <string>

namespace cadenza {

// Asks the service for the track's lyrics. Answers nothing when the service has no
// usable lyrics; fails only when a request could not be sent or got no reply.
Result<std::optional<Lyrics>> fetch_lyrics(App& app, const std::string& title, const std::string& artist,
                                           double duration_secs);

// `durationSecs` as the service wants it: rounded to the nearest second, halves
// away from zero.
long long lyrics_duration(double duration_secs);

} // namespace cadenza
