#include "library/metadata.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "library/format_tags.hpp"
#include "library/id3_frames.hpp"
#include "library/window_stream.hpp"

#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace cadenza {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    uint64_t v0 = 0x736f6d6570736575ULL;
    uint64_t v1 = 0x646f72616e646f6dULL;
    uint64_t v2 = 0x6c7967656e657261ULL;
    uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void compress(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

uint64_t load_le64(const unsigned char* p) {
    uint64_t m = 0;
    for (int i = 7; i >= 0; --i)
        m = (m << 8) | p[i];
    return m;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::string utf8(const TagLib::String& s) {
    return s.to8Bit(true);
}

std::optional<std::string> save_cover(std::span<const unsigned char> bytes, bool png,
                                      const fs::path& covers_dir) {
    fs::path target = covers_dir / cover_file_name(bytes, png);
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        fs::create_directories(covers_dir, ec);
        if (ec) {
            log::warn("impossibile creare la cartella delle copertine {}: {}", covers_dir.string(),
                      ec.message());
            return std::nullopt;
        }
        // Written beside its final name and renamed into place, so a name in the
        // covers folder never holds a partial picture.
        std::string_view picture(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (auto st = write_file_atomic(target, picture, Flush::No); !st) {
            log::warn("impossibile scrivere la copertina {}: {}", target.string(), st.error().display());
            return std::nullopt;
        }
    }
    return lossy_utf8(target.native());
}

// The first picture of an ID3v2 tag, in the tag's frame order.
const TagLib::ID3v2::AttachedPictureFrame* first_picture(TagLib::ID3v2::Tag& tag) {
    for (auto* frame : tag.frameList()) {
        if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) return pic;
    }
    return nullptr;
}

bool declared_png(std::string_view mime) {
    return ascii_iequals(mime, "image/png") || ascii_iequals(mime, "png");
}

std::optional<std::string> save_picture(std::span<const unsigned char> bytes, std::string_view mime,
                                        const fs::path& covers_dir) {
    return save_cover(without_stray_nuls(bytes), declared_png(mime), covers_dir);
}

// TagLib stops early on some damaged or unusual ID3v2 tags (library/id3_frames.hpp):
// the fields it left empty are looked for once more in the tag's own frames. A tag
// that TagLib read whole is walked only when it lacks a field, and the walk reads
// the frame headers and the few frames it decodes, not the whole tag.
void fill_lost_fields(WindowStream& stream, TrackDto& t, bool title_lost, bool picture_lost,
                      const fs::path& covers_dir) {
    const Id3Wants wants{title_lost,      t.artist.empty(), t.album.empty(),
                         t.genre.empty(), !t.year,          picture_lost};
    if (!(wants.title || wants.artist || wants.album || wants.genre || wants.year || wants.picture)) return;
    auto found = read_id3v2_fields(
        [&stream](uint64_t at, unsigned char* dst, std::size_t n) { return stream.read_bytes(at, dst, n); },
        stream.size(), wants);
    if (found.title && !found.title->empty()) t.title = std::move(*found.title);
    if (found.artist) t.artist = std::move(*found.artist);
    if (found.album) t.album = std::move(*found.album);
    if (found.genre) t.genre = std::move(*found.genre);
    if (found.year) t.year = found.year;
    if (found.picture) t.cover = save_picture(found.picture->bytes, found.picture->mime, covers_dir);
}

} // namespace

bool has_mp3_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot != 4) return false;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    return lower(name[dot + 1]) == 'm' && lower(name[dot + 2]) == 'p' && name[dot + 3] == '3';
}

uint64_t hash_picture(std::span<const unsigned char> bytes) {
    SipState s;
    // The message is the length as 8 little-endian bytes followed by the bytes.
    const uint64_t len = bytes.size();
    s.compress(len);
    const uint64_t total = len + 8;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8)
        s.compress(load_le64(bytes.data() + i));
    uint64_t b = total << 56;
    for (size_t k = 0; i + k < bytes.size(); ++k)
        b |= static_cast<uint64_t>(bytes[i + k]) << (8 * k);
    s.compress(b);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string cover_file_name(std::span<const unsigned char> bytes, bool png) {
    return fmt::format("{:x}.{}", hash_picture(bytes), png ? "png" : "jpg");
}

std::string fallback_title(const fs::path& file) {
    const fs::path name = file.filename();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name.native())) return "Sconosciuto";
    return name.stem().native();
}

namespace {

// Seconds from TagLib's whole milliseconds: whole seconds plus the fraction in
// nanoseconds, as a duration converts to seconds.
double seconds_of(long ms) {
    return static_cast<double>(ms / 1000) + static_cast<double>((ms % 1000) * 1000000) / 1e9;
}

// An MP3 file is opened directly so that the ID3v2 tag can be read alone (the
// merged tag would mix in ID3v1 fields), and TagLib's fields it lost are looked for
// once more in the tag's frames.
void extract_mp3(WindowStream& stream, TrackDto& t, const fs::path& covers_dir) {
    TagLib::MPEG::File mpeg(&stream, TagLib::ID3v2::FrameFactory::instance());
    if (!mpeg.isOpen() || !mpeg.isValid()) return;

    if (const auto* props = mpeg.audioProperties()) {
        t.duration_secs = seconds_of(props->lengthInMilliseconds());
        if (props->sampleRate() > 0) t.sample_rate = static_cast<uint32_t>(props->sampleRate());
    }

    TagLib::Tag* tag = nullptr;
    TagLib::ID3v2::Tag* id3v2 = nullptr;
    TagLib::APE::Tag* ape = nullptr;
    if (mpeg.hasID3v2Tag())
        tag = id3v2 = mpeg.ID3v2Tag();
    else if (mpeg.hasAPETag())
        tag = ape = mpeg.APETag();
    else if (mpeg.hasID3v1Tag())
        tag = mpeg.ID3v1Tag();
    if (!tag) return;

    auto title = utf8(tag->title());
    const bool title_empty = title.empty();
    if (!title_empty) t.title = std::move(title);
    t.artist = utf8(tag->artist());
    t.album = utf8(tag->album());
    t.genre = utf8(tag->genre());
    if (unsigned y = tag->year(); y > 0) t.year = y;

    if (id3v2) {
        const auto* pic = first_picture(*id3v2);
        if (pic) {
            const TagLib::ByteVector data = pic->picture();
            std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(data.data()),
                                                 data.size());
            t.cover = save_picture(bytes, pic->mimeType().to8Bit(false), covers_dir);
        }
        fill_lost_fields(stream, t, title_empty, pic == nullptr, covers_dir);
    } else if (ape) {
        if (auto pic = first_ape_picture(*ape)) t.cover = save_cover(pic->bytes, pic->png, covers_dir);
    }
}

// Every other format, through its own TagLib reader, under the same rules: a
// missing or empty title falls back to the file name, other missing texts are
// empty, a year of 0 is none.
void extract_other(WindowStream& stream, AudioFormat format, TrackDto& t, const fs::path& covers_dir) {
    FormatTags tags = read_format_tags(format, &stream);
    if (!tags.valid) return;
    t.duration_secs = seconds_of(tags.length_ms);
    if (tags.sample_rate > 0) t.sample_rate = static_cast<uint32_t>(tags.sample_rate);
    if (tags.has_tag) {
        if (!tags.title.empty()) t.title = std::move(tags.title);
        t.artist = std::move(tags.artist);
        t.album = std::move(tags.album);
        t.genre = std::move(tags.genre);
        if (tags.year > 0) t.year = tags.year;
    }
    if (tags.picture) {
        const auto& pic = *tags.picture;
        t.cover = pic.mime.empty() ? save_cover(pic.bytes, pic.png, covers_dir)
                                   : save_picture(pic.bytes, pic.mime, covers_dir);
    }
}

} // namespace

TrackDto extract(const fs::path& file, std::string id, const fs::path& covers_dir) {
    return extract_with_format(file, std::move(id), covers_dir).track;
}

ExtractedTrack extract_with_format(const fs::path& file, std::string id, const fs::path& covers_dir) {
    ExtractedTrack out;
    out.track.id = std::move(id);
    out.track.title = fallback_title(file);
    WindowStream stream(file);
    if (!stream.isOpen()) return out;
    // What the file holds decides the reader, whatever its name says. The look at
    // its first bytes goes through the stream's window, which the reader then uses.
    out.format = detect_audio_format(
        file.filename().native(),
        [&stream](uint64_t at, unsigned char* dst, std::size_t n) { return stream.read_bytes(at, dst, n); });
    if (out.format == AudioFormat::Mp3)
        extract_mp3(stream, out.track, covers_dir);
    else if (out.format != AudioFormat::Unknown)
        extract_other(stream, out.format, out.track, covers_dir);
    // A tag may hold megabytes in one text; no list or page needs more than this.
    for (auto* text : {&out.track.title, &out.track.artist, &out.track.album, &out.track.genre})
        cut_utf8(*text, kMaxTagText);
    return out;
}

} // namespace cadenza
