#pragma once
// The decoding half of a track's source chain: the MP3 decoder over a buffered
// file reader (libmpg123, 32-bit float output), the resampler to the output's rate
// (libsoxr) and the mapping of the file's channels onto the output's layout.
//
// Threads: a decoder and a resampler belong to one thread at a time (mpg123 handles
// are not shared); they are created on the engine thread and then handed to the
// sink's decoding thread.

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

class Mp3Decoder {
  public:
    // Opens and probes the file: fails with the system's text when the file cannot
    // be opened and with the decoder's text when it is not MPEG audio layer III.
    static std::expected<std::unique_ptr<Mp3Decoder>, std::string> open(const std::filesystem::path& path);
    ~Mp3Decoder();
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    uint32_t rate() const { return rate_; }
    uint32_t channels() const { return channels_; }
    // Length in frames: exact (from the Info header or a full scan); 0 when unknown.
    uint64_t length_frames() const { return length_; }

    // Decodes up to `max_frames` interleaved frames into `out`; 0 at the end of the
    // stream. A decoding error the decoder cannot step over ends the stream too. A
    // change of format mid-stream is reported through `format_changed`.
    std::size_t read(float* out, std::size_t max_frames, bool& format_changed);
    // Positions the decoder at a frame of the file; false when refused.
    bool seek(uint64_t frame);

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
