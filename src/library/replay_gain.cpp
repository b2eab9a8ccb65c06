/*
 * Reads the loudness gains and peaks stored in an audio file's tags. The content of the file picks
 * the TagLib reader, and the tag kinds that the reader finds are wrapped in a `Lookup`, which
 * hides how they store keys and values. `fill` asks such a lookup for the four ReplayGain keys and
 * passes the texts to the parsers, which turn malformed or out-of-range text into no value. Opus
 * goes a step further, with its own gain keys and a gain taken from the stream's header bytes. A
 * file that cannot be recognised or opened gives an empty result.
 */
#include "library/replay_gain.hpp"

#include "library/audio_format.hpp"
#include "library/format_tags.hpp"
#include "library/window_stream.hpp"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <string>

namespace cadenza {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // Trailing NULs go as well: "dB" followed by a NUL would otherwise fail the unit comparison in
    // `parse_gain_db`.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\0'))
        s.remove_suffix(1);
    return s;
}

// A decimal number at the start of `s` (sign, digits, one '.' or ','), and what
// follows it.
std::optional<double> leading_number(std::string_view s, std::string_view& rest) {
    // A copy, because the comma is rewritten below; 64 bytes bound the work on an overlong value.
    std::string text(s.substr(0, std::min<std::size_t>(s.size(), 64)));
    for (char& c : text)
        if (c == ',') c = '.';
    const char* begin = text.data();
    // `from_chars` accepts a leading minus but no plus, so the plus is stepped over here.
    if (!text.empty() && text.front() == '+') ++begin;
    if (begin == text.data() + text.size() || *begin == '+') return std::nullopt;
    double value = 0;
    // The fixed format takes no exponent: "1e5" gives 1 and leaves "e5", which the callers then
    // refuse as trailing text.
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value, std::chars_format::fixed);
    // `from_chars` also reads "inf" and "nan", hence the finite check.
    if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
    // Swapping ',' for '.' keeps the length, so an offset in the copy holds in `s` too. "-6,5 dB"
    // gives -6.5 and, from offset 4, " dB".
    rest = s.substr(static_cast<std::size_t>(end - text.data()));
    return value;
}

// The tag values of one file, looked up by key in any case.
using Lookup = std::function<std::optional<std::string>(std::string_view key)>;

// `fill` picks these by index, so their order must match its four lines.
constexpr std::array<std::string_view, 4> kKeys = {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK",
                                                   "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK"};

// A key that is absent leaves its field as it was, so a second call can add to the first; a key
// that is present replaces the field, with nothing if its text does not parse.
void fill(const Lookup& lookup, ReplayGainTags& out) {
    auto value = [&](std::size_t i) { return lookup(kKeys[i]); };
    if (auto v = value(0)) out.track_gain_db = parse_gain_db(*v);
    if (auto v = value(1)) out.track_peak = parse_peak(*v);
    if (auto v = value(2)) out.album_gain_db = parse_gain_db(*v);
    if (auto v = value(3)) out.album_peak = parse_peak(*v);
}

std::optional<std::string> first_text(const TagLib::StringList& values) {
    if (values.isEmpty()) return std::nullopt;
    return values.front().to8Bit(true);
}

// The lookup holds a reference to the tag and must not outlive it; the same goes for the three
// below.
Lookup xiph_lookup(const TagLib::Ogg::XiphComment& xiph) {
    return [&xiph](std::string_view key) -> std::optional<std::string> {
        for (const auto& [name, values] : xiph.fieldListMap())
            if (iequals(name.to8Bit(true), key)) return first_text(values);
        return std::nullopt;
    };
}

Lookup id3v2_lookup(TagLib::ID3v2::Tag& tag) {
    return [&tag](std::string_view key) -> std::optional<std::string> {
        for (auto* frame : tag.frameList("TXXX")) {
            auto* text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
            if (!text || !iequals(text->description().to8Bit(true), key)) continue;
            // The first field is the description itself.
            const auto fields = text->fieldList();
            // A matching frame without a value does not end the search: a later frame with the
            // same description may have one.
            if (fields.size() > 1) return fields[1].to8Bit(true);
        }
        return std::nullopt;
    };
}

Lookup ape_lookup(const TagLib::APE::Tag& tag) {
    return [&tag](std::string_view key) -> std::optional<std::string> {
        for (const auto& [name, item] : tag.itemListMap())
            if (item.type() == TagLib::APE::Item::Text && iequals(name.to8Bit(true), key))
                return first_text(item.values());
        return std::nullopt;
    };
}

Lookup mp4_lookup(const TagLib::MP4::Tag& tag) {
    return [&tag](std::string_view key) -> std::optional<std::string> {
        constexpr std::string_view kPrefix = "----:com.apple.iTunes:";
        for (const auto& [name, item] : tag.itemMap()) {
            const std::string n = name.to8Bit(true);
            // The length test comes first, so what follows the prefix is exactly as long as the
            // key. The prefix must match in case, the key need not.
            if (n.size() == kPrefix.size() + key.size() && n.starts_with(kPrefix) &&
                iequals(std::string_view(n).substr(kPrefix.size()), key))
                return first_text(item.toStringList());
        }
        return std::nullopt;
    };
}

// Opus: the R128 gains when the file has them, else any ReplayGain comments (some
// taggers write those to Opus files too); the peaks come from the latter only.
void read_opus(const TagLib::Ogg::XiphComment& xiph, WindowStream& stream, ReplayGainTags& out) {
    const Lookup lookup = xiph_lookup(xiph);
    fill(lookup, out);
    // After `fill`, so that an R128 gain replaces a ReplayGain one.
    if (auto v = lookup("R128_TRACK_GAIN")) out.track_gain_db = parse_r128_gain(*v);
    if (auto v = lookup("R128_ALBUM_GAIN")) out.album_gain_db = parse_r128_gain(*v);
    // The identification header is the first packet of the first page: "OpusHead",
    // version, channels, pre-skip (2), input rate (4), then the output gain, a
    // signed little-endian Q7.8 number of dB at bytes 16 and 17.
    std::array<unsigned char, 27 + 255 + 19> head{};
    const std::size_t got = stream.read_bytes(0, head.data(), head.size());
    if (got < 27) return;
    // Byte 26 of an Ogg page header counts the segments, and the table that follows has one byte
    // for each. With one segment the packet starts at 28 and the gain lies at 44 and 45.
    const std::size_t packet = 27 + std::size_t{head[26]};
    if (packet + 18 > got ||
        std::string_view(reinterpret_cast<const char*>(head.data() + packet), 8) != "OpusHead")
        return;
    // Joined as unsigned first, then reinterpreted for the sign: bytes 0x00 0xFE make 0xFE00,
    // which is -512, or -2 dB.
    const auto q78 =
        static_cast<int16_t>(static_cast<uint16_t>(head[packet + 16] | (head[packet + 17] << 8)));
    out.opus_header_gain_db = q78 / 256.0;
}

} // namespace

// The unit is optional and in any case; other trailing text refuses the value. Gains beyond 100 dB
// either way are refused, exactly 100 is kept.
std::optional<double> parse_gain_db(std::string_view text) {
    std::string_view rest;
    auto value = leading_number(trimmed(text), rest);
    if (!value) return std::nullopt;
    rest = trimmed(rest);
    if (!rest.empty() && !iequals(rest, "db")) return std::nullopt;
    if (std::fabs(*value) > 100) return std::nullopt;
    return *value;
}

// A peak is a linear amplitude without a unit. It may exceed 1, as decoded samples can overshoot
// full scale.
std::optional<double> parse_peak(std::string_view text) {
    std::string_view rest;
    auto value = leading_number(trimmed(text), rest);
    if (!value || !trimmed(rest).empty() || *value < 0 || *value >= 100) return std::nullopt;
    return *value;
}

// The text is a whole number of 1/256 dB within 16 bits. R128 gains aim at -23 LUFS and ReplayGain
// at -18, so 5 dB are added to put both on one scale: "-1280" is -5 dB and becomes 0.
std::optional<double> parse_r128_gain(std::string_view text) {
    text = trimmed(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    int q78 = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q78);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || q78 < -32768 || q78 > 32767)
        return std::nullopt;
    return q78 / 256.0 + 5.0;
}

ReplayGainTags read_replay_gain(const std::filesystem::path& file) {
    ReplayGainTags out;
    const AudioFormat format = detect_audio_format(file);
    if (format == AudioFormat::Unknown) return out;
    // Declared before `opened`, which reads through it, so that it is destroyed after it.
    WindowStream stream(file);
    auto opened = open_taglib_file(format, &stream, false);
    if (!opened || !opened->isOpen() || !opened->isValid()) return out;
    TagLib::File& f = *opened;
    using namespace TagLib;
    // The static casts below rely on `open_taglib_file` having made the TagLib class that belongs
    // to `format`.
    switch (format) {
    case AudioFormat::Mp3: {
        auto& mpeg = static_cast<MPEG::File&>(f);
        if (mpeg.hasID3v2Tag()) fill(id3v2_lookup(*mpeg.ID3v2Tag()), out);
        // The APE tag is a fallback for when ID3v2 gave neither gain; one gain is enough to skip
        // it. Peaks already found stay unless the APE tag has its own.
        if (!out.track_gain_db && !out.album_gain_db && mpeg.hasAPETag())
            fill(ape_lookup(*mpeg.APETag()), out);
        break;
    }
    case AudioFormat::Flac: {
        auto& flac = static_cast<FLAC::File&>(f);
        if (flac.hasXiphComment()) fill(xiph_lookup(*flac.xiphComment()), out);
        if (!out.track_gain_db && !out.album_gain_db && flac.hasID3v2Tag())
            fill(id3v2_lookup(*flac.ID3v2Tag()), out);
        break;
    }
    case AudioFormat::OggVorbis:
    case AudioFormat::OggFlac:
        // `f.tag()` is typed as the general tag here, so the cast checks that it is a Xiph comment
        // before its fields are read.
        if (auto* xiph = dynamic_cast<Ogg::XiphComment*>(f.tag())) fill(xiph_lookup(*xiph), out);
        break;
    case AudioFormat::OggOpus:
        if (auto* xiph = dynamic_cast<Ogg::XiphComment*>(f.tag())) read_opus(*xiph, stream, out);
        break;
    case AudioFormat::Mp4:
        if (auto& mp4 = static_cast<MP4::File&>(f); mp4.hasMP4Tag()) fill(mp4_lookup(*mp4.tag()), out);
        break;
    case AudioFormat::Wav:
        if (auto& wav = static_cast<RIFF::WAV::File&>(f); wav.hasID3v2Tag())
            fill(id3v2_lookup(*wav.ID3v2Tag()), out);
        break;
    case AudioFormat::Aiff:
        if (auto& aiff = static_cast<RIFF::AIFF::File&>(f); aiff.hasID3v2Tag())
            fill(id3v2_lookup(*aiff.tag()), out);
        break;
    case AudioFormat::WavPack:
        if (auto& wv = static_cast<WavPack::File&>(f); wv.hasAPETag()) fill(ape_lookup(*wv.APETag()), out);
        break;
    case AudioFormat::Ape:
        if (auto& ape = static_cast<APE::File&>(f); ape.hasAPETag()) fill(ape_lookup(*ape.APETag()), out);
        break;
    case AudioFormat::Unknown:
        break;
    }
    return out;
}

} // namespace cadenza
