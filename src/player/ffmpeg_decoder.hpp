#pragma once
// The decoder of every format other than MP3 (FLAC, Ogg Vorbis/Opus/FLAC, AAC and
// ALAC in MP4, WAV, AIFF, WavPack, APE), over FFmpeg's demuxers and decoders loaded
// at run time (player/ffmpeg_library.hpp).
//
// Exact by the sample where the file allows: the decoders apply the start trimming
// the containers announce (Opus pre-skip, MP4 edit lists and iTunes gapless data),
// each decoded block is placed by its timestamp, so a seek runs the demuxer to a
// point before the target and drops the samples up to the exact frame (the
// decoders that need a run-up, Opus and AAC, get it), and where the container
// states the length the stream stops there.
//
// Threads: as any decoder, owned by one thread at a time.

#include "player/decoder.hpp"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace cadenza {

struct FfmpegLibrary;

class FfmpegDecoder final : public Decoder {
  public:
    // Opens and probes the file and decodes its first block; fails with an Italian
    // text when FFmpeg cannot be loaded, the file holds no audio stream, or its
    // audio cannot be decoded.
    static std::expected<std::unique_ptr<FfmpegDecoder>, std::string> open(const std::filesystem::path& path);
    ~FfmpegDecoder() override;
    FfmpegDecoder(const FfmpegDecoder&) = delete;
    FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;

    uint32_t rate() const override { return rate_; }
    uint32_t channels() const override { return channels_; }
    uint64_t length_frames() const override { return length_; }
    std::size_t read(float* out, std::size_t max_frames, bool& format_changed) override;
    bool seek(uint64_t frame) override;

  private:
    FfmpegDecoder() = default;
    // Decodes the next block that has frames to give into `block_`; false at the end.
    bool next_block();
    // Places the decoded frame in the stream, drops what lies before the position
    // being sought, and converts the rest; false when nothing of it is kept.
    bool take_frame();

    const FfmpegLibrary* av_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int stream_ = -1;
    int64_t origin_pts_ = 0; // the timestamp of the stream's first frame to play

    uint32_t rate_ = 0;
    uint32_t channels_ = 0;
    uint64_t length_ = 0;
    uint64_t position_ = 0; // frame of the file the next frame handed out has
    bool started_ = false;  // the first block has set rate and channels
    bool format_changed_ = false;
    bool draining_ = false;
    bool ended_ = false;
    // Until a block's timestamp places it: the frame wanted next, and whether a
    // block without timestamp may be taken as being there (true only at the start).
    bool aligning_ = true;
    bool untimed_ok_ = true;
    uint64_t target_ = 0;
    bool landed_late_ = false; // the first block placed began after the target
    // Ogg FLAC: the packets of the first page read after a seek are left out.
    bool page_after_seek_unreliable_ = false;
    bool skip_page_ = false;
    int64_t skip_page_pos_ = -1;

    std::vector<float> block_;        // converted frames, interleaved at `channels_`
    std::vector<float> fold_scratch_; // one source channel while a wide layout is folded
    std::size_t block_frames_ = 0;
    std::size_t block_offset_ = 0;
};

} // namespace cadenza
