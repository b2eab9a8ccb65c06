#pragma once
// TrackDto: the one record by which the core and the page speak of a track, in
// both libraries, with its JSON forms: compact towards the page, pretty in the scan
// cache, and one strict reader for the cache and the server's track list.

#include "base/error.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cadenza {

struct TrackDto {
    std::string id;
    std::string title;
    std::string artist;
    std::string album;
    std::string genre;
    std::optional<uint32_t> year;
    double duration_secs = 0.0;
    std::optional<std::string> cover;
    uint32_t sample_rate = 44100;

    bool operator==(const TrackDto&) const = default;
};

inline constexpr uint32_t kDefaultSampleRate = 44100;

// Writes the record as one JSON object: every key, in declaration order, null
// included.
void write_track(JsonOut& out, const TrackDto& track);
void write_track(JsonPrettyOut& out, const TrackDto& track);

// Compact JSON of a list of tracks, the form the page receives.
std::string tracks_to_json(const std::vector<TrackDto>& tracks);

// Reads one record: keys in any order, unknown keys ignored, `id`, `title`, `artist`
// and `durationSecs` required, `album`/`genre` empty, `year`/`cover` null and
// `sampleRate` 44100 when absent; a key given twice or a value of the wrong type is
// an error whose text names the field.
Result<TrackDto> track_from_json(const JsonValue& value);
// Reads a JSON array of records, in order.
Result<std::vector<TrackDto>> tracks_from_json(const JsonValue& value);

} // namespace cadenza
