#pragma once
// TagLib's reader for each audio format, chosen from what the file holds rather
// than from its name, and the tag, picture and stream facts of the formats other
// than MP3 (MP3 has a path of its own in library/metadata.cpp).
//
// Threads: free functions without state, called from several workers at once for
// different files.

#include "library/audio_format.hpp"

#include <taglib/apetag.h>
#include <taglib/tfile.h>
#include <taglib/tiostream.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cadenza {

// An embedded picture as stored. `mime` is the declared type when the format
// declares one ("image/jpg" stays as written); `png` is the format's own PNG flag
// for the formats that declare the type otherwise (MP4 atoms, APE file names).
struct TagPicture {
    std::vector<unsigned char> bytes;
    std::string mime;
    bool png = false;
};

// What one file of a format other than MP3 says about itself. Texts are as TagLib
// reads them, empty when absent; `year` 0 when absent.
struct FormatTags {
    bool valid = false; // the reader took the file as its format
    long length_ms = 0;
    int sample_rate = 0;
    bool has_tag = false; // a tag with at least one field was found
    std::string title, artist, album, genre;
    unsigned year = 0;
    std::optional<TagPicture> picture;
};

// TagLib's file for `format` over `stream`, or nothing for Unknown. Properties are
// read only when asked for (the ReplayGain reader needs the tags alone).
std::unique_ptr<TagLib::File> open_taglib_file(AudioFormat format, TagLib::IOStream* stream,
                                               bool read_properties);

// The tags of a file that holds `format` (not Mp3, not Unknown). Each format's own
// tag comes first, as ID3v2 does for MP3: Vorbis comments for FLAC and Ogg (a FLAC
// file's ID3v2 tag, then its ID3v1 tag, only without them), the atoms of MP4, the
// ID3 chunk of WAV (its RIFF INFO list without one) and of AIFF, the APE tag of
// WavPack and Monkey's Audio (their ID3v1 tag without one). The picture is the
// first one the file holds in that tag's order.
FormatTags read_format_tags(AudioFormat format, TagLib::IOStream* stream);

// The stream facts of ALAC audio in an MP4 file, from the ALAC configuration in the
// movie header. TagLib 1.13 finds them only in one layout of the sample description
// (exactly 88 bytes); the longer ones FFmpeg and other encoders write leave its rate,
// channels and bit depth at 0. Nothing when the file holds no ALAC configuration.
struct AlacConfig {
    int sample_rate = 0;
    int channels = 0;
    int bits = 0;
};
std::optional<AlacConfig> read_alac_config(TagLib::IOStream* stream);

// The cover of an APE tag: its "Cover Art (...)" binary items hold a file name, a
// NUL and the picture bytes. TagLib keeps the items by key, not in file order, so
// the front cover is preferred and then the first other cover by key. The picture
// is a PNG when the stored file name ends in ".png".
std::optional<TagPicture> first_ape_picture(const TagLib::APE::Tag& tag);

} // namespace cadenza
