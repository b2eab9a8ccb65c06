#pragma once
// ReplayGain values written into a file's tags by a ReplayGain or EBU R128 scanner,
// for the audio engine to level tracks and albums. Read from Vorbis comments (FLAC,
// Ogg), ID3v2 TXXX frames (MP3, WAV, AIFF), APE tags (WavPack, Monkey's Audio, MP3
// without ID3v2 values), MP4 freeform atoms ("----:com.apple.iTunes:replaygain_...")
// and Opus's R128 gains, whose reference (-23 LUFS) is moved to ReplayGain's
// (-18 LUFS) by adding 5 dB.
//
// Threads: free functions without state; read_replay_gain opens the file itself and
// may run on any thread, the engine's included, beside the scan. It reads the tags
// only, never the audio.

#include <filesystem>
#include <optional>
#include <string_view>

namespace cadenza {

struct ReplayGainTags {
    // Gains in dB to apply to what the decoder gives; peaks as linear sample values
    // (1.0 is full scale). Each is missing when the file has none or it is unreadable.
    std::optional<double> track_gain_db;
    std::optional<double> track_peak;
    std::optional<double> album_gain_db;
    std::optional<double> album_peak;
    // Opus only: the output gain of the stream's header in dB (0 when the header
    // sets none). Decoders that follow RFC 7845 (FFmpeg's and libopus's
    // among them) apply it themselves, and the gains above come on top of it; only
    // a decoder that leaves it out needs to add it.
    std::optional<double> opus_header_gain_db;

    bool operator==(const ReplayGainTags&) const = default;
};

// A gain as taggers write it: "-6.50 dB", "+3.2 dB", "-6,50 dB", "-6.5", with any
// case of "dB" and spaces around; anything else, or a value beyond +-100 dB, is
// nothing.
std::optional<double> parse_gain_db(std::string_view text);
// A peak: a non-negative number below 100 ("0.988547", "1,02"); else nothing.
std::optional<double> parse_peak(std::string_view text);
// An Opus R128 gain: a whole number of 1/256 dB relative to -23 LUFS ("-1536"),
// answered in dB relative to ReplayGain's -18 LUFS (here 5 - 6 = -1 dB).
std::optional<double> parse_r128_gain(std::string_view text);

// The values of the file's tags, the format chosen by the content. A missing,
// unreadable or untagged file answers all missing.
ReplayGainTags read_replay_gain(const std::filesystem::path& file);

} // namespace cadenza
