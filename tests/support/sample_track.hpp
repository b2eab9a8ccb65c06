#pragma once
// One fully filled track record, for tests of the forms it is written in.

#include "track/track.hpp"

namespace cadenza {

inline TrackDto sample_track() {
    TrackDto t;
    t.id = "Artista/Album/01 Canzone.mp3";
    t.title = "Canzone";
    t.artist = "Artista";
    t.album = "Album";
    t.genre = "";
    t.year = 1999;
    t.duration_secs = 184.256;
    t.cover = std::nullopt;
    t.sample_rate = 48000;
    return t;
}

} // namespace cadenza
