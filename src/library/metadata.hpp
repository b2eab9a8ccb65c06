#pragma once
// Tag and cover extraction: turns one audio file of the music folder (any format of
// library/audio_format.hpp) into a TrackDto, saving the first embedded picture into
// the covers folder under a name derived from its bytes, so that equal pictures
// share one file.
//
// Threads: `extract` keeps no state and is called from several workers at once for
// different files. Two workers finding the same new picture may both write it;
// each writes a private temporary file and renames it, so the name always holds one
// complete copy.

#include "library/audio_format.hpp"
#include "track/track.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace cadenza {

// SipHash-1-3 with an all-zero key over the byte length (8 bytes, little-endian)
// followed by the bytes.
uint64_t hash_picture(std::span<const unsigned char> bytes);

// "<hash in lower-case hex, no leading zeros>.png" for a declared PNG, else ".jpg".
std::string cover_file_name(std::span<const unsigned char> bytes, bool declared_png);

// The file name without its last extension, or "Sconosciuto" when the path has no
// file name or the name is not valid UTF-8.
std::string fallback_title(const std::filesystem::path& file);

// True for a file name whose extension is exactly "mp3" in any ASCII case
// ("a.MP3", "b.Mp3"); ".mp3" alone has no extension.
bool has_mp3_extension(std::string_view file_name);

// The most bytes a text of the record keeps (title, artist, album, genre): a longer
// one is cut at a character boundary.
inline constexpr std::size_t kMaxTagText = 1024;

// Never fails: an unreadable file, content that is no audio format this program
// reads, a damaged tag or a failed cover write each degrade to the fallbacks (title
// from the file name, empty texts, no year, duration 0, no cover, 44100 Hz). The
// reader is chosen by the file's content (library/audio_format.hpp), not its name.
TrackDto extract(const std::filesystem::path& file, std::string id, const std::filesystem::path& covers_dir);

// The same, with the format the content was read as (Unknown for a file that cannot
// be opened or holds no audio format read here). The file is opened once for both.
struct ExtractedTrack {
    TrackDto track;
    AudioFormat format = AudioFormat::Unknown;
};
ExtractedTrack extract_with_format(const std::filesystem::path& file, std::string id,
                                   const std::filesystem::path& covers_dir);

} // namespace cadenza
