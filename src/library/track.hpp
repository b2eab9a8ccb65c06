#pragma once
// TrackDto: the one record by which the core and the page speak of a track, in
// both libraries.

#include <cstdint>
#include <optional>
#include <string>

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

} // namespace cadenza
