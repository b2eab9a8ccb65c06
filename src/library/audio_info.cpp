/*
 * Gathers codec, stream properties and ReplayGain of one file and writes them as JSON.
 * read_audio_info first has the format detected from the file's bytes, then opens the matching
 * TagLib reader, and describe turns its format-specific properties into codec, lossless flag and
 * either bit depth or bit rate. The record is filled only after the reader has proved valid, so
 * the early returns hand back a default AudioInfo. audio_info_json works on the finished record
 * and touches no file.
 */
#include "library/audio_info.hpp"

#include "base/json.hpp"
#include "library/audio_format.hpp"
#include "library/format_tags.hpp"
#include "library/window_stream.hpp"

#include <taglib/aiffproperties.h>
#include <taglib/apeproperties.h>
#include <taglib/flacproperties.h>
#include <taglib/mp4properties.h>
#include <taglib/wavpackproperties.h>
#include <taglib/wavproperties.h>

namespace cadenza {

namespace {

// The sample format of uncompressed WAV data: integer PCM, IEEE float, or the
// extensible header that names either.
bool wav_is_pcm(int format_tag) {
    return format_tag == 1 || format_tag == 3 || format_tag == 0xFFFE;
}

// AIFF is PCM; AIFF-C is too under these compression types (none, byte-swapped,
// floating point).
bool aiff_is_pcm(const TagLib::RIFF::AIFF::Properties& p) {
    if (!p.isAiffC()) return true;
    // Built with an explicit length, as the type is a byte vector and not a C string. The
    // comparison is exact: case counts, and so does the trailing space of "raw ".
    const std::string type(p.compressionType().data(), p.compressionType().size());
    for (const char* pcm : {"NONE", "sowt", "twos", "fl32", "FL32", "fl64", "FL64", "raw ", "in24", "in32"})
        if (type == pcm) return true;
    return false;
}

// Names the codec after the container first and refines it once the properties have the expected
// class and say more. If a cast fails, the general name stays and bits stays empty.
void describe(AudioFormat format, const TagLib::AudioProperties& props, AudioInfo& info) {
    using namespace TagLib;
    std::optional<int> bits;
    switch (format) {
    case AudioFormat::Mp3:
        info.codec = "mp3";
        break;
    case AudioFormat::Flac:
    case AudioFormat::OggFlac:
        info.codec = "flac";
        info.lossless = true;
        // TagLib describes FLAC inside Ogg with the same properties class as native FLAC, so one
        // cast serves both cases.
        if (const auto* p = dynamic_cast<const FLAC::Properties*>(&props)) bits = p->bitsPerSample();
        break;
    case AudioFormat::OggVorbis:
        info.codec = "vorbis";
        break;
    case AudioFormat::OggOpus:
        info.codec = "opus";
        break;
    case AudioFormat::Mp4:
        // The name "mp4" stays when TagLib recognises neither AAC nor ALAC; read_audio_info takes
        // that as its cue to look for an ALAC configuration itself.
        info.codec = "mp4";
        if (const auto* p = dynamic_cast<const MP4::Properties*>(&props)) {
            if (p->codec() == MP4::Properties::AAC) info.codec = "aac";
            if (p->codec() == MP4::Properties::ALAC) {
                info.codec = "alac";
                info.lossless = true;
                bits = p->bitsPerSample();
            }
        }
        break;
    case AudioFormat::Wav:
        info.codec = "wav";
        // Compressed data in a WAV file keeps the codec "wav", stays lossy and so gets a bit rate
        // below.
        if (const auto* p = dynamic_cast<const RIFF::WAV::Properties*>(&props);
            p && wav_is_pcm(p->format())) {
            info.codec = "pcm";
            info.lossless = true;
            bits = p->bitsPerSample();
        }
        break;
    case AudioFormat::Aiff:
        info.codec = "aiff";
        if (const auto* p = dynamic_cast<const RIFF::AIFF::Properties*>(&props); p && aiff_is_pcm(*p)) {
            info.codec = "pcm";
            info.lossless = true;
            bits = p->bitsPerSample();
        }
        break;
    case AudioFormat::WavPack:
        info.codec = "wavpack";
        if (const auto* p = dynamic_cast<const WavPack::Properties*>(&props)) {
            // WavPack has a lossy mode too, so the stream decides. For a lossy one the bits read
            // here are dropped below and the bit rate is kept.
            info.lossless = p->isLossless();
            bits = p->bitsPerSample();
        }
        break;
    case AudioFormat::Ape:
        info.codec = "ape";
        info.lossless = true;
        if (const auto* p = dynamic_cast<const APE::Properties*>(&props)) bits = p->bitsPerSample();
        break;
    case AudioFormat::Unknown:
        break;
    }
    // Fills one of the two fields, never both: a 24-bit FLAC gets bit_depth 24 and no bit rate, a
    // 320 kbps MP3 the reverse. Values of zero or less count as unknown and leave the field empty.
    if (info.lossless) {
        if (bits && *bits > 0) info.bit_depth = static_cast<uint32_t>(*bits);
    } else if (props.bitrate() > 0) {
        info.bitrate_kbps = static_cast<uint32_t>(props.bitrate());
    }
}

} // namespace

AudioInfo read_audio_info(const std::filesystem::path& file) {
    AudioInfo info;
    const AudioFormat format = detect_audio_format(file);
    if (format == AudioFormat::Unknown) return info;
    {
        // Declared before f, which holds a pointer to it: destruction runs in reverse, so the
        // reader goes before its stream.
        WindowStream stream(file);
        auto f = open_taglib_file(format, &stream, true);
        // Nothing has been written to info yet, so a file that fails any of these tests answers
        // the empty record. The order matters: each test relies on the ones before it.
        if (!f || !f->isOpen() || !f->isValid() || !f->audioProperties()) return info;
        const auto& props = *f->audioProperties();
        info.container = std::string(audio_format_name(format));
        // TagLib gives signed numbers; a negative one would turn into a huge value in the cast, so
        // it becomes 0, the mark for unknown.
        info.sample_rate = props.sampleRate() > 0 ? static_cast<uint32_t>(props.sampleRate()) : 0;
        info.channels = props.channels() > 0 ? static_cast<uint32_t>(props.channels()) : 0;
        const long ms = props.lengthInMilliseconds();
        // Whole seconds and the rest are converted apart: 245678 ms gives 245 + 0.678.
        info.duration_secs = static_cast<double>(ms / 1000) + static_cast<double>(ms % 1000) / 1000.0;
        describe(format, props, info);
        // Second chance for MP4 files whose codec TagLib could not name. The values from the ALAC
        // configuration replace the rate and channels set above.
        if (format == AudioFormat::Mp4 && info.codec == "mp4") {
            if (auto alac = read_alac_config(&stream)) {
                info.codec = "alac";
                info.lossless = true;
                info.sample_rate = static_cast<uint32_t>(alac->sample_rate);
                info.channels = static_cast<uint32_t>(alac->channels);
                info.bit_depth = static_cast<uint32_t>(alac->bits);
                // describe took the file for lossy and may have stored a bit rate, which a
                // lossless record must not carry.
                info.bitrate_kbps.reset();
            }
        }
    }
    // Read after the block has closed the stream and the reader, and only for files that got past
    // the checks above.
    info.replay_gain = read_replay_gain(file);
    return info;
}

// Every key is written whatever the file holds, including the replayGain object when it has no
// values. An unknown sample rate goes out as 0, since that field is a plain number and not an
// optional.
std::string audio_info_json(const AudioInfo& info) {
    JsonOut out;
    out.begin_object();
    out.member("codec", info.codec);
    out.member("container", info.container);
    out.member("lossless", info.lossless);
    out.member("sampleRate", info.sample_rate);
    out.member("channels", info.channels);
    out.member("bitDepth", info.bit_depth);
    out.member("bitrateKbps", info.bitrate_kbps);
    out.member("durationSecs", info.duration_secs);
    const auto& rg = info.replay_gain;
    out.key("replayGain").begin_object();
    out.member("trackGainDb", rg.track_gain_db);
    out.member("trackPeak", rg.track_peak);
    out.member("albumGainDb", rg.album_gain_db);
    out.member("albumPeak", rg.album_peak);
    out.member("opusHeaderGainDb", rg.opus_header_gain_db);
    out.end_object();
    out.end_object();
    return out.take();
}

} // namespace cadenza
