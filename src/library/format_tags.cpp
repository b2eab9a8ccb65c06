/*
 * Turns a TagLib stream of an already detected format into one plain record of texts, stream facts
 * and a cover. The main reader opens the TagLib class that matches the format, gives an empty
 * record when that class rejects the content, then takes length and sample rate, and last the tags
 * and picture. The same format value picks the class at opening and the casts in the tag step, so
 * the two must agree. Everything kept is copied out, because the TagLib file is destroyed when the
 * reader returns.
 */
#include "library/format_tags.hpp"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

namespace cadenza {

namespace {

// Copies the bytes, so a picture outlives the TagLib file that owned them.
std::vector<unsigned char> bytes_of(const TagLib::ByteVector& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    return {p, p + v.size()};
}

// Compares the last four characters with ASCII letters lowered, so "Front.PNG" matches; a name
// shorter than four characters cannot.
bool ends_with_png(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return ext == ".png";
}

// The first picture alone decides: if it holds no data the result is nothing, and later ones are
// not tried. The flag stays false because this format declares a MIME type.
std::optional<TagPicture> first_picture(TagLib::List<TagLib::FLAC::Picture*> pictures) {
    if (pictures.isEmpty()) return std::nullopt;
    const TagLib::FLAC::Picture* pic = pictures.front();
    if (pic->data().isEmpty()) return std::nullopt;
    return TagPicture{bytes_of(pic->data()), pic->mimeType().to8Bit(false), false};
}

// Walks the frames in tag order, using the cast to pass over those that are not pictures. As with
// FLAC, an empty first picture ends the search.
std::optional<TagPicture> first_picture(TagLib::ID3v2::Tag& tag) {
    for (auto* frame : tag.frameList()) {
        if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
            if (pic->picture().isEmpty()) return std::nullopt;
            return TagPicture{bytes_of(pic->picture()), pic->mimeType().to8Bit(false), false};
        }
    }
    return std::nullopt;
}

std::optional<TagPicture> first_picture(const TagLib::MP4::Tag& tag) {
    if (!tag.contains("covr")) return std::nullopt;
    const auto covers = tag.item("covr").toCoverArtList();
    if (covers.isEmpty() || covers.front().data().isEmpty()) return std::nullopt;
    const auto& cover = covers.front();
    const bool png = cover.format() == TagLib::MP4::CoverArt::PNG;
    // The atom has a format code instead of a MIME string, so anything but PNG leaves both the
    // type empty and the flag false.
    return TagPicture{bytes_of(cover.data()), png ? "image/png" : "", png};
}

// The texts every tag answers alike.
void take_fields(TagLib::Tag& tag, FormatTags& out) {
    // An empty tag leaves the record untouched and has_tag false; the WAV and APE branches rely on
    // that to try their second tag.
    if (tag.isEmpty()) return;
    out.has_tag = true;
    out.title = tag.title().to8Bit(true);
    out.artist = tag.artist().to8Bit(true);
    out.album = tag.album().to8Bit(true);
    out.genre = tag.genre().to8Bit(true);
    out.year = tag.year();
}

// Precondition: the file was made by open_taglib_file for this same format, since the static casts
// below are unchecked.
void read_tags(AudioFormat format, TagLib::File& file, FormatTags& out) {
    using namespace TagLib;
    switch (format) {
    case AudioFormat::Flac: {
        auto& f = static_cast<FLAC::File&>(file);
        if (f.hasXiphComment() && !f.xiphComment()->isEmpty())
            take_fields(*f.xiphComment(), out);
        else if (f.hasID3v2Tag())
            take_fields(*f.ID3v2Tag(), out);
        else if (f.hasID3v1Tag())
            take_fields(*f.ID3v1Tag(), out);
        // Picture blocks are the format's own place; a picture in the comments is
        // what Ogg containers use and some taggers copy.
        out.picture = first_picture(f.pictureList());
        // The picture search does not depend on which tag gave the texts: a file titled by its
        // Vorbis comments can still take its cover from an ID3v2 tag.
        if (!out.picture && f.hasXiphComment()) out.picture = first_picture(f.xiphComment()->pictureList());
        if (!out.picture && f.hasID3v2Tag()) out.picture = first_picture(*f.ID3v2Tag());
        return;
    }
    case AudioFormat::OggVorbis:
    case AudioFormat::OggOpus:
    case AudioFormat::OggFlac: {
        // The three Ogg readers are different classes, so the comment is reached through the
        // common tag() call and one branch serves them all.
        auto* xiph = dynamic_cast<Ogg::XiphComment*>(file.tag());
        if (!xiph) return;
        take_fields(*xiph, out);
        out.picture = first_picture(xiph->pictureList());
        return;
    }
    case AudioFormat::Mp4: {
        auto& f = static_cast<MP4::File&>(file);
        if (!f.hasMP4Tag()) return;
        take_fields(*f.tag(), out);
        out.picture = first_picture(*f.tag());
        return;
    }
    case AudioFormat::Wav: {
        auto& f = static_cast<RIFF::WAV::File&>(file);
        if (f.hasID3v2Tag()) {
            take_fields(*f.ID3v2Tag(), out);
            out.picture = first_picture(*f.ID3v2Tag());
        }
        // Tests has_tag rather than the presence of the ID3 chunk, so a chunk that is there but
        // empty still lets the INFO list supply the texts.
        if (!out.has_tag && f.hasInfoTag()) take_fields(*f.InfoTag(), out);
        return;
    }
    case AudioFormat::Aiff: {
        auto& f = static_cast<RIFF::AIFF::File&>(file);
        if (!f.hasID3v2Tag()) return;
        take_fields(*f.tag(), out);
        out.picture = first_picture(*f.tag());
        return;
    }
    case AudioFormat::WavPack:
    case AudioFormat::Ape: {
        // The two file classes share accessor names but no common base that declares them, so one
        // pointer is set, the other is null, and each call below chooses by this flag.
        const bool wv = format == AudioFormat::WavPack;
        auto* wavpack = wv ? static_cast<WavPack::File*>(&file) : nullptr;
        auto* ape_file = wv ? nullptr : static_cast<APE::File*>(&file);
        APE::Tag* ape = nullptr;
        ID3v1::Tag* v1 = nullptr;
        if (wv ? wavpack->hasAPETag() : ape_file->hasAPETag())
            ape = wv ? wavpack->APETag() : ape_file->APETag();
        if (wv ? wavpack->hasID3v1Tag() : ape_file->hasID3v1Tag())
            v1 = wv ? wavpack->ID3v1Tag() : ape_file->ID3v1Tag();
        if (ape) {
            take_fields(*ape, out);
            out.picture = first_ape_picture(*ape);
        }
        // Fills in texts when the APE tag is absent or empty; a picture already taken from it is
        // kept.
        if (!out.has_tag && v1) take_fields(*v1, out);
        return;
    }
    case AudioFormat::Mp3:
    case AudioFormat::Unknown:
        return;
    }
}

uint32_t be32(const TagLib::ByteVector& v, unsigned at) {
    return v.toUInt(at, true);
}

} // namespace

// Moves the stream position and does not restore it. Without a movie header the buffer stays
// empty, the search finds no match and the result is nothing.
std::optional<AlacConfig> read_alac_config(TagLib::IOStream* stream) {
    // The movie header ("moov") among the top-level boxes, wherever it stands.
    const long length = stream->length();
    long at = 0;
    TagLib::ByteVector moov;
    while (at + 8 <= length) {
        stream->seek(at);
        // Sixteen bytes cover both header forms; near the end of the file fewer may come back, and
        // eight are enough for the short form.
        const TagLib::ByteVector head = stream->readBlock(16);
        if (head.size() < 8) return std::nullopt;
        uint64_t size = be32(head, 0);
        unsigned header = 8;
        // A 32-bit size of 1 means the real size follows in 64 bits, and 0 means the box runs to
        // the end of the file. A size of 1 without those extra bytes stays 1 and is refused below.
        if (size == 1 && head.size() >= 16) {
            size = static_cast<uint64_t>(head.toLongLong(8, true));
            header = 16;
        } else if (size == 0) {
            size = static_cast<uint64_t>(length - at);
        }
        // The lower bound guarantees that the loop advances; the upper one keeps the position
        // within the file and also catches a negative 64-bit size, which became huge in the cast.
        if (size < header || size > static_cast<uint64_t>(length - at)) return std::nullopt;
        if (head.mid(4, 4) == "moov") {
            // The sample tables of a long file make the header large, but far below this.
            constexpr uint64_t kMaxMoov = 64u << 20;
            if (size > kMaxMoov) return std::nullopt;
            stream->seek(at);
            moov = stream->readBlock(static_cast<unsigned long>(size));
            break;
        }
        at += static_cast<long>(size);
    }
    // The configuration is a full box of 36 bytes inside the "alac" sample entry:
    // size, "alac", version and flags, frame length (4), compatible version (1), bit
    // depth (1), three tuning bytes, channels (1), max run (2), max frame bytes (4),
    // average bit rate (4), sample rate (4).
    const TagLib::ByteVector magic("\0\0\0\x24"
                                   "alac\0\0\0\0",
                                   12);
    // The pattern includes the box size, so the enclosing sample entry of the same name, being
    // longer, does not match. A match with unusable values is passed over and the search resumes
    // one byte later.
    for (int found = moov.find(magic); found >= 0;
         found = moov.find(magic, static_cast<unsigned>(found) + 1)) {
        const auto box = static_cast<unsigned>(found);
        if (box + 36 > moov.size()) break;
        AlacConfig c;
        // Offsets count from the size field: 4 + 4 + 4 + 4 + 1 = 17 for the bit depth, three more
        // fields' bytes on to 21 for the channels, and 32 for the rate. The cast keeps bytes above
        // 127 from turning negative.
        c.bits = static_cast<unsigned char>(moov[box + 17]);
        c.channels = static_cast<unsigned char>(moov[box + 21]);
        c.sample_rate = static_cast<int>(be32(moov, box + 32));
        // A rate too large for int turns negative in the cast and is refused here along with
        // zeros.
        if (c.sample_rate > 0 && c.channels > 0 && c.bits > 0) return c;
    }
    return std::nullopt;
}

// The stream stays the caller's and must outlive the returned file. A non-null result does not
// mean the content parsed; isValid() tells that.
std::unique_ptr<TagLib::File> open_taglib_file(AudioFormat format, TagLib::IOStream* stream,
                                               bool read_properties) {
    using namespace TagLib;
    const auto style = AudioProperties::Average;
    switch (format) {
    case AudioFormat::Mp3:
        return std::make_unique<MPEG::File>(stream, ID3v2::FrameFactory::instance(), read_properties, style);
    case AudioFormat::Flac:
        return std::make_unique<FLAC::File>(stream, ID3v2::FrameFactory::instance(), read_properties, style);
    case AudioFormat::OggVorbis:
        return std::make_unique<Ogg::Vorbis::File>(stream, read_properties, style);
    case AudioFormat::OggOpus:
        return std::make_unique<Ogg::Opus::File>(stream, read_properties, style);
    case AudioFormat::OggFlac:
        return std::make_unique<Ogg::FLAC::File>(stream, read_properties, style);
    case AudioFormat::Mp4:
        return std::make_unique<MP4::File>(stream, read_properties, style);
    case AudioFormat::Wav:
        return std::make_unique<RIFF::WAV::File>(stream, read_properties, style);
    case AudioFormat::Aiff:
        return std::make_unique<RIFF::AIFF::File>(stream, read_properties, style);
    case AudioFormat::WavPack:
        return std::make_unique<WavPack::File>(stream, read_properties, style);
    case AudioFormat::Ape:
        return std::make_unique<APE::File>(stream, read_properties, style);
    case AudioFormat::Unknown:
        break;
    }
    return nullptr;
}

FormatTags read_format_tags(AudioFormat format, TagLib::IOStream* stream) {
    FormatTags out;
    if (format == AudioFormat::Mp3 || format == AudioFormat::Unknown) return out;
    auto file = open_taglib_file(format, stream, true);
    // A rejected file returns the defaults, with valid still false; a valid file may still have no
    // tag.
    if (!file || !file->isOpen() || !file->isValid()) return out;
    out.valid = true;
    if (const auto* props = file->audioProperties()) {
        out.length_ms = props->lengthInMilliseconds();
        out.sample_rate = props->sampleRate();
    }
    // The second pass over the stream is made just when TagLib gave no rate; it fills in the rate
    // and leaves the length as it was.
    if (format == AudioFormat::Mp4 && out.sample_rate <= 0) {
        if (auto alac = read_alac_config(stream)) out.sample_rate = alac->sample_rate;
    }
    read_tags(format, *file, out);
    return out;
}

std::optional<TagPicture> first_ape_picture(const TagLib::APE::Tag& tag) {
    const auto& items = tag.itemListMap();
    const TagLib::APE::Item* chosen = nullptr;
    // TagLib keeps APE keys in upper case, hence the spelling. A front cover item that is not
    // binary falls through to the search by key.
    if (auto front = items.find("COVER ART (FRONT)");
        front != items.end() && front->second.type() == TagLib::APE::Item::Binary) {
        chosen = &front->second;
    } else {
        for (const auto& [key, item] : items) {
            if (key.startsWith("COVER ART") && item.type() == TagLib::APE::Item::Binary) {
                chosen = &item;
                break;
            }
        }
    }
    if (!chosen) return std::nullopt;
    const TagLib::ByteVector data = chosen->binaryData();
    const int nul = data.find('\0');
    // Both a name and at least one byte after the NUL are needed: "a.png" plus a NUL is 6 bytes
    // with the NUL at 5, and 5 + 1 >= 6 gives nothing.
    if (nul < 0 || static_cast<unsigned>(nul) + 1 >= data.size()) return std::nullopt;
    std::string name(data.data(), static_cast<size_t>(nul));
    return TagPicture{bytes_of(data.mid(static_cast<unsigned>(nul) + 1)), "", ends_with_png(name)};
}

} // namespace cadenza
