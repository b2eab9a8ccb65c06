#pragma once
// Which audio format a file holds. The scan takes files by their extension, but
// what a file is comes from its first bytes: a FLAC file named ".mp3", Opus inside
// ".ogg", and the server's and the offline copies' "<id>.mp3" whatever they hold are
// all read and decoded as what they are.
//
// Threads: free functions without state, called from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

namespace cadenza {

enum class AudioFormat {
    Unknown,
    Mp3,
    Flac,
    OggVorbis,
    OggOpus,
    OggFlac,
    Mp4, // AAC or ALAC in an MP4 container (.m4a, .m4b, .mp4)
    Wav,
    Aiff,
    WavPack,
    Ape,
};

// The extensions the scan takes, lower case without the dot; the upload picker
// offers the same.
inline constexpr std::string_view kAudioExtensions[] = {"mp3", "flac", "ogg", "oga",  "opus", "m4a", "m4b",
                                                        "mp4", "wav",  "aif", "aiff", "wv",   "ape"};

// True for a file name whose extension is one of kAudioExtensions in any ASCII
// case. A name that is only an extension (".flac") has none.
bool has_audio_extension(std::string_view file_name);

// How many bytes of a file's start `sniff_audio_format` wants to see.
inline constexpr std::size_t kSniffBytes = 64;

// The format the first bytes of a stream announce; Unknown when they announce none
// of the formats above. MPEG audio is recognised by a valid frame header only.
AudioFormat sniff_audio_format(std::span<const unsigned char> head);

// Reads the file's start and answers its format, looking past an ID3v2 tag in front
// (some taggers put one before FLAC and WAV data too). An ".mp3" name whose start
// announces nothing answers Mp3, so that every file the MP3 decoder read before is
// still read the same way. Unknown for a file that cannot be read or holds none of
// the formats this program plays.
AudioFormat detect_audio_format(const std::filesystem::path& file);

// The same over a file already open: `read_at(offset, dst, n)` answers how many
// bytes it read there. For a reader that already holds the file's start (the tag
// reader's stream), so that a new file is opened once, not twice.
using ReadAt = std::function<std::size_t(uint64_t at, unsigned char* dst, std::size_t n)>;
AudioFormat detect_audio_format(std::string_view file_name, const ReadAt& read_at);

// A short lower-case name for logs and the information dialog ("mp3", "flac", ...).
std::string_view audio_format_name(AudioFormat format);

} // namespace cadenza
