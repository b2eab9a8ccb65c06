// The decoders over any bytes in a file: open with the decoder the content calls
// for (MP3, or FFmpeg for FLAC, Ogg, MP4, WAV, AIFF, WavPack and APE), decode to the
// end of the stream and pass the samples through the resampler and the channel
// mapping, as the player's source chain does. The first byte picks an output rate
// and layout and whether to seek once on the way.

#include "support.hpp"

#include "player/decoder.hpp"

#include <algorithm>
#include <vector>

using namespace cadenza;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    auto path = fuzz::write_scratch_file("track.mp3", data + 1, size - 1);
    auto decoder = open_decoder(path);
    if (!decoder) return 0;
    Decoder& d = **decoder;

    static constexpr uint32_t kOutRates[] = {44100, 48000, 22050, 96000};
    const uint32_t out_rate = kOutRates[mode & 3];
    const uint32_t out_channels = (mode & 4) ? 2 : 1;
    auto resampler = std::make_unique<Resampler>(d.rate(), out_rate, d.channels());

    constexpr std::size_t kFrames = 1152;
    std::vector<float> in;
    SampleBuffer resampled;
    std::vector<float> mapped;
    bool seeked = false;
    // A stream that never ends would stop the run: no real input decodes to more
    // than this many blocks from a few kilobytes.
    for (int blocks = 0; blocks < 100000; ++blocks) {
        in.resize(kFrames * std::max<uint32_t>(d.channels(), 1));
        bool format_changed = false;
        std::size_t frames = d.read(in.data(), kFrames, format_changed);
        if (format_changed) {
            resampler = std::make_unique<Resampler>(d.rate(), out_rate, d.channels());
            continue;
        }
        if (frames == 0) break;
        resampled.clear();
        resampler->process(in.data(), frames, resampled);
        const std::size_t out_frames = resampled.size() / std::max<uint32_t>(d.channels(), 1);
        // The resampler holds back the start of the stream: no frames yet, nothing to map.
        if (out_frames > 0) {
            mapped.resize(out_frames * out_channels);
            map_channels(resampled.data(), d.channels(), mapped.data(), out_channels, out_frames);
        }
        if ((mode & 8) && !seeked) {
            seeked = true;
            (void)d.seek(d.length_frames() / 2);
            resampler->clear();
        }
    }
    resampled.clear();
    resampler->process(nullptr, 0, resampled);
    return 0;
}
