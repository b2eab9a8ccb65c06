/*
 * Tells audio formats apart by the signature bytes at a file's start, with the file name as a last
 * resort. Both detect_audio_format overloads end in one sequence: read up to kSniffBytes, match
 * signatures, and if an ID3v2 tag is in front, read again just behind it. The path overload merely
 * supplies a reader over a descriptor it opens and closes itself. The helpers receive spans cut to
 * the bytes really read, so a short or failed read ends as Unknown rather than as a match on
 * leftover bytes.
 */
#include "library/audio_format.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace cadenza {

namespace {

// ASCII only and independent of the locale; the bytes of a UTF-8 name pass through unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The length test comes first, so a head too short for the signature answers false and memcmp
// stays inside the span.
bool starts(std::span<const unsigned char> b, std::size_t at, std::string_view magic) {
    return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// The size of an ID3v2 tag at the start (header, body and footer), 0 without one.
std::size_t id3v2_size(std::span<const unsigned char> b) {
    if (b.size() < 10 || !starts(b, 0, "ID3") || b[3] == 0xFF || b[4] == 0xFF) return 0;
    for (int i = 6; i < 10; ++i)
        if (b[i] & 0x80) return 0;
    // The size is stored with seven bits per byte, which is why a set top bit was refused above.
    // Bytes 00 00 02 01 give 2 * 128 + 1 = 257, so the tag takes 267 bytes, or 277 when the flag
    // 0x10 announces a footer.
    const std::size_t body =
        (std::size_t{b[6]} << 21) | (std::size_t{b[7]} << 14) | (std::size_t{b[8]} << 7) | b[9];
    return 10 + body + ((b[5] & 0x10) ? 10 : 0);
}

// An MPEG audio frame header: sync, a layer, a bit rate and a sample rate that exist.
bool mpeg_frame_header(std::span<const unsigned char> b) {
    if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
    // FF FB 90 passes: version 3, layer 1, bit rate index 9, sample rate index 0. An AAC ADTS
    // stream starting FF F1 has the same sync bits but layer 0, and is refused here.
    const unsigned version = (b[1] >> 3) & 3, layer = (b[1] >> 1) & 3;
    const unsigned bitrate = b[2] >> 4, rate = (b[2] >> 2) & 3;
    return version != 1 && layer != 0 && bitrate != 15 && rate != 3;
}

AudioFormat sniff_at_start(std::span<const unsigned char> b) {
    if (starts(b, 0, "fLaC")) return AudioFormat::Flac;
    if (starts(b, 0, "OggS")) {
        // The first page holds the first packet of the first stream, which names
        // the codec: the segment table follows the 27-byte page header.
        if (b.size() < 27) return AudioFormat::Unknown;
        // Byte 26 counts the segment table's entries, one byte each: with one segment the packet
        // starts at 28. A table so long that the codec name falls outside the head answers
        // Unknown.
        const std::size_t packet = 27 + std::size_t{b[26]};
        if (starts(b, packet, "\x01vorbis")) return AudioFormat::OggVorbis;
        if (starts(b, packet, "OpusHead")) return AudioFormat::OggOpus;
        // The literal is split because a hex escape takes in every hex digit after it: joined up,
        // the F of FLAC would become part of the escape.
        if (starts(b, packet,
                   "\x7F"
                   "FLAC"))
            return AudioFormat::OggFlac;
        return AudioFormat::Unknown;
    }
    if ((starts(b, 0, "RIFF") || starts(b, 0, "RF64")) && starts(b, 8, "WAVE")) return AudioFormat::Wav;
    if (starts(b, 0, "FORM") && (starts(b, 8, "AIFF") || starts(b, 8, "AIFC"))) return AudioFormat::Aiff;
    // An MP4 file opens with a four-byte box size, so its signature starts at offset 4.
    if (starts(b, 4, "ftyp")) return AudioFormat::Mp4;
    if (starts(b, 0, "wvpk")) return AudioFormat::WavPack;
    if (starts(b, 0, "MAC ")) return AudioFormat::Ape;
    // Tried last, because a few header bits are much weaker evidence than the signatures above.
    if (mpeg_frame_header(b)) return AudioFormat::Mp3;
    return AudioFormat::Unknown;
}

// Exactly three characters must follow the last dot: "a.MP3" has length 5 and its dot at 1, which
// leaves 4. A name that is just ".mp3" does not count.
bool ends_with_mp3(std::string_view name) {
    auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.size() - dot == 4 &&
           lower(name[dot + 1]) == 'm' && lower(name[dot + 2]) == 'p' && name[dot + 3] == '3';
}

} // namespace

bool has_audio_extension(std::string_view name) {
    auto dot = name.rfind('.');
    // At most four characters may follow the dot, which is what keeps the copy below inside ext:
    // "song.flac" has length 9 and its dot at 4, so 5 is still accepted.
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > 5) return false;
    std::array<char, 4> ext{};
    const std::size_t n = name.size() - dot - 1;
    if (n == 0) return false;
    for (std::size_t i = 0; i < n; ++i)
        ext[i] = lower(name[dot + 1 + i]);
    const std::string_view e(ext.data(), n);
    // "mp3" keeps its old rule: the digit is a digit in any case.
    for (std::string_view known : kAudioExtensions)
        if (e == known) return true;
    return false;
}

// Looks at the given bytes alone: a head that starts with an ID3v2 tag answers Unknown here, while
// detect_audio_format goes on behind the tag.
AudioFormat sniff_audio_format(std::span<const unsigned char> head) {
    return sniff_at_start(head);
}

AudioFormat detect_audio_format(std::string_view file_name, const ReadAt& read_at) {
    std::array<unsigned char, kSniffBytes> head{};
    std::size_t got = read_at(0, head.data(), head.size());
    AudioFormat format = sniff_at_start({head.data(), got});
    if (format == AudioFormat::Unknown || format == AudioFormat::Mp3) {
        // Behind an ID3v2 tag: MPEG frames as a rule, but FLAC and WAV data are
        // sometimes found there too.
        if (const std::size_t skip = id3v2_size({head.data(), got}); skip > 0) {
            // Reuses the buffer; got is replaced along with it, so a tag reaching past the end of
            // the file yields an empty span and Unknown. One tag is skipped, not a chain of them.
            got = read_at(skip, head.data(), head.size());
            format = sniff_at_start({head.data(), got});
        }
    }
    // The name decides only after the bytes have failed to, so a FLAC file named ".mp3" stays
    // Flac.
    if (format == AudioFormat::Unknown && ends_with_mp3(file_name)) return AudioFormat::Mp3;
    return format;
}

AudioFormat detect_audio_format(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return AudioFormat::Unknown;
    // The name view points into the temporary path from filename(), which lives until this whole
    // call has returned.
    const AudioFormat format =
        detect_audio_format(file.filename().native(), [fd](uint64_t at, unsigned char* dst, std::size_t n) {
            // pread takes its own offset, so the second read needs no seek. An error (-1) becomes
            // 0 bytes before the cast could turn it into a huge count.
            const ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(at));
            return got > 0 ? static_cast<std::size_t>(got) : std::size_t{0};
        });
    ::close(fd);
    return format;
}

// Flac and OggFlac share one name, so the name cannot be turned back into a format; the scan cache
// keeps its own table for that.
std::string_view audio_format_name(AudioFormat format) {
    switch (format) {
    case AudioFormat::Mp3:
        return "mp3";
    case AudioFormat::Flac:
        return "flac";
    case AudioFormat::OggVorbis:
        return "vorbis";
    case AudioFormat::OggOpus:
        return "opus";
    case AudioFormat::OggFlac:
        return "flac";
    case AudioFormat::Mp4:
        return "mp4";
    case AudioFormat::Wav:
        return "wav";
    case AudioFormat::Aiff:
        return "aiff";
    case AudioFormat::WavPack:
        return "wavpack";
    case AudioFormat::Ape:
        return "ape";
    case AudioFormat::Unknown:
        break;
    }
    return "unknown";
}

} // namespace cadenza
