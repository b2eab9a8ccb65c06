// The choice of decoder by the file's content, and the ReplayGain values the
// decoder carries (declared in player/decoder.hpp).

#include "library/audio_format.hpp"
#include "library/replay_gain.hpp"
#include "player/decoder.hpp"
#include "player/ffmpeg_decoder.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace cadenza {

namespace {

std::expected<std::unique_ptr<Decoder>, std::string> open_by_content(const std::filesystem::path& path) {
    switch (detect_audio_format(path)) {
    case AudioFormat::Mp3: {
        auto mp3 = Mp3Decoder::open(path);
        if (!mp3) return std::unexpected(mp3.error());
        return std::unique_ptr<Decoder>(std::move(*mp3));
    }
    case AudioFormat::Unknown: {
        // Unknown also stands for a file that cannot be read: say which.
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return std::unexpected(std::generic_category().message(errno));
        std::fclose(f);
        return std::unexpected(std::string("il file non contiene audio in un formato riconosciuto"));
    }
    default: {
        auto other = FfmpegDecoder::open(path);
        if (!other) return std::unexpected(other.error());
        return std::unique_ptr<Decoder>(std::move(*other));
    }
    }
}

} // namespace

std::expected<std::unique_ptr<Decoder>, std::string> open_decoder(const std::filesystem::path& path) {
    auto decoder = open_by_content(path);
    // Read whatever the mode: a change of mode applies to the track already playing.
    if (decoder) (*decoder)->set_gain(source_gain(read_replay_gain(path)));
    return decoder;
}

} // namespace cadenza
