#pragma once
// The decoding half of a track's source chain: the decoder port and its MP3
// implementation over a buffered file reader (libmpg123, 32-bit float output), the
// choice of decoder by the file's content, the resampler to the output's rate
// (libsoxr) and the mapping of the file's channels onto the output's layout. The
// other formats are decoded by FFmpeg (player/ffmpeg_decoder.hpp).
//
// Threads: a decoder and a resampler belong to one thread at a time (mpg123 and
// FFmpeg handles are not shared); they are created on the engine thread and then
// handed to the sink's decoding thread.

#include "player/gain.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct mpg123_handle_struct;
struct soxr;

namespace cadenza {

// One open audio file, decoded to 32-bit float interleaved frames at the file's own
// rate, so that 24-bit and floating-point sources keep their resolution. At most two
// channels come out: a decoder folds a wider layout into stereo itself, since only
// it knows which channel is which.
class Decoder {
  public:
    virtual ~Decoder() = default;

    virtual uint32_t rate() const = 0;
    virtual uint32_t channels() const = 0;
    // Length in frames: exact where the file states it (or a scan establishes it);
    // 0 when unknown.
    virtual uint64_t length_frames() const = 0;
    // Decodes up to `max_frames` interleaved frames into `out`; 0 at the end of the
    // stream. A decoding error the decoder cannot step over ends the stream too. A
    // change of rate or channels mid-stream answers 0 with `format_changed` set;
    // the frames in the new format follow from the next call.
    virtual std::size_t read(float* out, std::size_t max_frames, bool& format_changed) = 0;
    // Positions the decoder at a frame of the file, exactly; false when refused.
    virtual bool seek(uint64_t frame) = 0;

    // The file's ReplayGain values, which travel with the decoder so that the sink
    // levels every chunk by the source it came from; set by open_decoder, none for
    // a decoder made otherwise.
    const SourceGain& gain() const { return gain_; }
    void set_gain(const SourceGain& gain) { gain_ = gain; }

  private:
    SourceGain gain_;
};

// Opens the file with the decoder its content calls for (never its name: server
// tracks and offline copies are "<id>.mp3" whatever they hold). Fails with the
// system's text when the file cannot be read, and with an Italian text when it holds
// no audio this program plays or its decoder refuses it. The decoder carries the
// file's ReplayGain values (read from its tags here).
std::expected<std::unique_ptr<Decoder>, std::string> open_decoder(const std::filesystem::path& path);

class Mp3Decoder final : public Decoder {
  public:
    // Opens and probes the file: fails with the system's text when the file cannot
    // be opened and with the decoder's text when it is not MPEG audio layer III.
    static std::expected<std::unique_ptr<Mp3Decoder>, std::string> open(const std::filesystem::path& path);
    ~Mp3Decoder() override;
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    uint32_t rate() const override { return rate_; }
    uint32_t channels() const override { return channels_; }
    // Exact: from the Info header or a full scan of the frame headers.
    uint64_t length_frames() const override { return length_; }
    std::size_t read(float* out, std::size_t max_frames, bool& format_changed) override;
    bool seek(uint64_t frame) override;

  private:
    Mp3Decoder() = default;
    bool refresh_format();

    mpg123_handle_struct* mh_ = nullptr;
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> file_buffer_;
    uint32_t rate_ = 0;
    uint32_t channels_ = 0;
    uint64_t length_ = 0;
    bool ended_ = false;
};

// Interleaved samples waiting on their way to the sink. Growing it leaves the new
// samples uninitialised: whoever grows it writes them at once.
template <class T> struct UninitAllocator : std::allocator<T> {
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... A> void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using SampleBuffer = std::vector<float, UninitAllocator<float>>;

// Sample-rate conversion of interleaved float frames; a pass-through when the rates
// match.
class Resampler {
  public:
    Resampler(uint32_t in_rate, uint32_t out_rate, uint32_t channels);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    bool passthrough() const { return soxr_ == nullptr; }
    // Converts `frames` input frames, appending the output to `out`. With nullptr
    // input it flushes the tail held back by the filter.
    void process(const float* in, std::size_t frames, SampleBuffer& out);
    // Forgets buffered state (after a seek).
    void clear();

  private:
    soxr* soxr_ = nullptr;
    uint32_t in_rate_;
    uint32_t out_rate_;
    uint32_t channels_;
};

// Copies `frames` frames from `in_ch` channels to `out_ch` channels: mono goes to
// the front left and right, stereo to a single channel is averaged, channels the
// file does not have are silent.
void map_channels(const float* in, uint32_t in_ch, float* out, uint32_t out_ch, std::size_t frames);

} // namespace cadenza
