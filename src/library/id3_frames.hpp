#pragma once
// A second, forgiving look at an ID3v2 tag's frames, for what the tag library
// drops. TagLib stops reading a tag at a frame of size 0 or at a frame that runs
// past the tag's end, skips the last frames of a v2.4 tag with an extended header,
// reads UTF-16 text without a byte-order mark as empty and takes a v2.4 tag's
// year only from TDRC. This walk reads the frames as a careful reader does (an
// empty frame is skipped, an overlong one is cut at the tag's end, text without
// a byte-order mark is little-endian) and decodes only the few frames a track
// record needs. `extract` uses it only for the fields TagLib left empty.
//
// Threads: no state; called from several extraction workers at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cadenza {

// Reads up to `n` bytes of the file at `offset` into `dst`; answers how many.
using ReadAt = std::function<std::size_t(uint64_t offset, unsigned char* dst, std::size_t n)>;

// Which fields to look for.
struct Id3Wants {
    bool title = false, artist = false, album = false, genre = false, year = false, picture = false;
};

struct Id3Picture {
    std::vector<unsigned char> bytes;
    std::string mime; // as declared; "PNG" or "JPG" in a v2.2 tag
};

// The wanted fields found in the first frame of their kind, as the tag library
// would show them: values of a text frame joined by a space, a genre number
// turned into its name, the year from TDRC, TYER or TYE.
struct Id3Fields {
    std::optional<std::string> title, artist, album, genre;
    std::optional<uint32_t> year;
    std::optional<Id3Picture> picture;
};

// The fields of the ID3v2 tag at the start of the file (nothing when there is
// none or it cannot be walked).
Id3Fields read_id3v2_fields(const ReadAt& read, uint64_t file_size, Id3Wants wants);

// Picture bytes without the NULs that some writers leave between a picture
// frame's description and the picture (one too many terminators): only NULs
// directly before a JPEG, PNG or GIF signature are dropped.
std::span<const unsigned char> without_stray_nuls(std::span<const unsigned char> bytes);

} // namespace cadenza
