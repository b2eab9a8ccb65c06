#pragma once
// The technical facts of one audio file for the track information dialog: codec,
// stream properties and ReplayGain values, read from the file when asked.
//
// Threads: free functions without state, called from any thread.

#include "library/replay_gain.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace cadenza {

struct AudioInfo {
    // "mp3", "flac", "vorbis", "opus", "aac", "alac", "pcm", "wavpack", "ape", or the
    // container's name when the codec inside is not one of these; empty when the
    // file holds no audio this program reads.
    std::string codec;
    std::string container; // audio_format_name: "mp3", "flac", "mp4", "wav", ...
    bool lossless = false;
    uint32_t sample_rate = 0; // Hz, 0 when unknown
    uint32_t channels = 0;
    std::optional<uint32_t> bit_depth;    // lossless files only
    std::optional<uint32_t> bitrate_kbps; // lossy files only
    double duration_secs = 0;
    ReplayGainTags replay_gain;
};

// Never fails: a missing, unreadable or foreign file answers an empty codec and
// zeros.
AudioInfo read_audio_info(const std::filesystem::path& file);

// The record as the information dialog receives it: {"codec", "container",
// "lossless", "sampleRate", "channels", "bitDepth", "bitrateKbps", "durationSecs",
// "replayGain": {"trackGainDb", "trackPeak", "albumGainDb", "albumPeak",
// "opusHeaderGainDb"}}, missing values null.
std::string audio_info_json(const AudioInfo& info);

} // namespace cadenza
