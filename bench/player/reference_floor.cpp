// The same floor with each format's reference library, to weigh FFmpeg's decoders
// against: libFLAC (native FLAC), libvorbisfile (Ogg Vorbis), libopusfile (Ogg Opus,
// float output). Prints CPU seconds and the audio's length in seconds.
//   reference_floor flac|vorbis|opus FILE
#include <FLAC/stream_decoder.h>
#include <opus/opusfile.h>
#include <vorbis/vorbisfile.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Sample frames decoded so far. on_write gets no client data (main passes nullptr), so the total
// is kept here and read once the stream ends.
long long flac_samples = 0;

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const*, void*) {
    // blocksize counts samples per channel: a stereo block of 4096 adds 4096, not 8192, so
    // dividing by the sample rate gives seconds.
    flac_samples += frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}
// libFLAC refuses to initialise without an error callback; this one lets decoding carry on.
void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::clock_t c0 = std::clock();
    double secs = 0;
    if (std::strcmp(argv[1], "flac") == 0) {
        FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
        if (FLAC__stream_decoder_init_file(d, argv[2], on_write, nullptr, on_error, nullptr) !=
            FLAC__STREAM_DECODER_INIT_STATUS_OK)
            return 1;
        FLAC__stream_decoder_process_until_end_of_stream(d);
        // The rate belongs to the decoder, so it is read before the delete.
        secs = double(flac_samples) / FLAC__stream_decoder_get_sample_rate(d);
        FLAC__stream_decoder_delete(d);
    } else if (std::strcmp(argv[1], "vorbis") == 0) {
        OggVorbis_File vf;
        if (ov_fopen(argv[2], &vf) != 0) return 1;
        long long frames = 0;
        float** pcm = nullptr;
        int section = 0;
        long n;
        // n is frames per channel, at most 4096 a call; zero (end) or a negative code ends the
        // loop.
        while ((n = ov_read_float(&vf, &pcm, 4096, &section)) > 0)
            frames += n;
        secs = double(frames) / ov_info(&vf, -1)->rate;
        ov_clear(&vf);
    } else if (std::strcmp(argv[1], "opus") == 0) {
        int err = 0;
        OggOpusFile* of = op_open_file(argv[2], &err);
        if (!of) return 1;
        // Room for the longest Opus packet, 120 ms: 5760 frames at 48 kHz, times two channels.
        std::vector<float> buf(5760 * 2);
        long long frames = 0;
        int n;
        while ((n = op_read_float_stereo(of, buf.data(), static_cast<int>(buf.size()))) > 0)
            frames += n;
        // libopusfile decodes at 48 kHz whatever the source's rate was.
        secs = double(frames) / 48000;
        op_free(of);
    } else {
        return 2;
    }
    double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
    std::printf("%.6f %.3f\n", cpu, secs);
}
