#include "player/ffmpeg_decoder.hpp"

#include "player/ffmpeg_library.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace cadenza {

namespace {

// The demuxers of the formats this decoder is for; probing never hands a file to
// any other (subtitle, image or network demuxers have no business here).
constexpr const char* kDemuxers = "flac,ogg,mov,mp4,m4a,3gp,3g2,mj2,wav,w64,aiff,wv,ape";
// The decoders of the codecs those formats carry for music. Probing decodes a few
// frames of every stream, so the list is given to the demuxer as well as to the
// codec: a WAV or MP4 header can name any of FFmpeg's hundreds of decoders, and
// none outside this list ever sees a byte of the file.
constexpr const char* kDecoders =
    "aac,aac_fixed,alac,flac,vorbis,libvorbis,opus,libopus,wavpack,ape,mp3float,mp3,"
    "pcm_s16le,pcm_s16be,pcm_s24le,pcm_s24be,pcm_s32le,pcm_s32be,pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be,"
    "pcm_u8,pcm_s8,pcm_alaw,pcm_mulaw,adpcm_ms,adpcm_ima_wav";
// A decoder error repeated this many times in a row without a frame ends the stream.
constexpr int kMaxErrorsInARow = 256;
// How far before a seek target the demuxer is sent at least: decoders that build
// each block on the one before (AAC, Vorbis, Opus) need a run-up to give exact
// samples at the target.
constexpr double kSeekRunUpSecs = 0.1;
// The sample rates recordings use lie between these. A header outside them is
// damaged or hostile: a file that says 1 Hz would make the resampler write tens of
// thousands of output frames for each of its own, gigabytes from a few kilobytes.
constexpr int kMinRate = 4000;
constexpr int kMaxRate = 768000;
constexpr float kMinus3dB = 0.70710678f;

// How much of one source channel goes to the left and right of a stereo fold:
// front channels to their side, the centre and the surrounds at -3 dB (ITU-R
// BS.775), back-centre and top-centre channels at -3 dB on each side of those, the
// low-frequency channels left out.
std::array<float, 2> fold_gains(AVChannel ch) {
    switch (ch) {
    case AV_CHAN_FRONT_LEFT:
    case AV_CHAN_FRONT_LEFT_OF_CENTER:
    case AV_CHAN_WIDE_LEFT:
    case AV_CHAN_STEREO_LEFT:
        return {1.0f, 0.0f};
    case AV_CHAN_FRONT_RIGHT:
    case AV_CHAN_FRONT_RIGHT_OF_CENTER:
    case AV_CHAN_WIDE_RIGHT:
    case AV_CHAN_STEREO_RIGHT:
        return {0.0f, 1.0f};
    case AV_CHAN_FRONT_CENTER:
        return {kMinus3dB, kMinus3dB};
    case AV_CHAN_LOW_FREQUENCY:
    case AV_CHAN_LOW_FREQUENCY_2:
        return {0.0f, 0.0f};
    case AV_CHAN_BACK_LEFT:
    case AV_CHAN_SIDE_LEFT:
    case AV_CHAN_SURROUND_DIRECT_LEFT:
    case AV_CHAN_TOP_FRONT_LEFT:
    case AV_CHAN_TOP_BACK_LEFT:
    case AV_CHAN_TOP_SIDE_LEFT:
        return {kMinus3dB, 0.0f};
    case AV_CHAN_BACK_RIGHT:
    case AV_CHAN_SIDE_RIGHT:
    case AV_CHAN_SURROUND_DIRECT_RIGHT:
    case AV_CHAN_TOP_FRONT_RIGHT:
    case AV_CHAN_TOP_BACK_RIGHT:
    case AV_CHAN_TOP_SIDE_RIGHT:
        return {0.0f, kMinus3dB};
    default: // back, top and unnamed centres
        return {0.5f, 0.5f};
    }
}

// One stored sample as a float in [-1, 1].
float to_float(uint8_t v) {
    return (static_cast<float>(v) - 128.0f) * (1.0f / 128.0f);
}
float to_float(int16_t v) {
    return static_cast<float>(v) * (1.0f / 32768.0f);
}
float to_float(int32_t v) {
    return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
}
float to_float(int64_t v) {
    return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0));
}
float to_float(float v) {
    return v;
}
float to_float(double v) {
    return static_cast<float>(v);
}

// Converts `frames` samples of channel `ch` from frame `first` on into `dst`, one
// every `stride` floats: one tight loop per block and channel, the sample format
// decided once for it.
template <class T>
void convert_channel_as(const AVFrame* f, bool planar, int ch, int channels, std::size_t first,
                        std::size_t frames, float* dst, std::size_t stride) {
    const uint8_t* base = planar ? f->extended_data[ch] : f->extended_data[0];
    const std::size_t step = planar ? 1 : static_cast<std::size_t>(channels);
    const uint8_t* at = base + (planar ? first : first * step + static_cast<std::size_t>(ch)) * sizeof(T);
    for (std::size_t i = 0; i < frames; ++i, at += step * sizeof(T)) {
        T v;
        std::memcpy(&v, at, sizeof(T));
        dst[i * stride] = to_float(v);
    }
}

void convert_channel(const AVFrame* f, AVSampleFormat fmt, bool planar, int ch, int channels,
                     std::size_t first, std::size_t frames, float* dst, std::size_t stride) {
    switch (fmt) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
        return convert_channel_as<uint8_t>(f, planar, ch, channels, first, frames, dst, stride);
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
        return convert_channel_as<int16_t>(f, planar, ch, channels, first, frames, dst, stride);
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
        return convert_channel_as<int32_t>(f, planar, ch, channels, first, frames, dst, stride);
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P:
        return convert_channel_as<int64_t>(f, planar, ch, channels, first, frames, dst, stride);
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
        return convert_channel_as<float>(f, planar, ch, channels, first, frames, dst, stride);
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
        return convert_channel_as<double>(f, planar, ch, channels, first, frames, dst, stride);
    default:
        for (std::size_t i = 0; i < frames; ++i)
            dst[i * stride] = 0.0f;
    }
}

bool is_planar(AVSampleFormat fmt) {
    switch (fmt) {
    case AV_SAMPLE_FMT_U8P:
    case AV_SAMPLE_FMT_S16P:
    case AV_SAMPLE_FMT_S32P:
    case AV_SAMPLE_FMT_S64P:
    case AV_SAMPLE_FMT_FLTP:
    case AV_SAMPLE_FMT_DBLP:
        return true;
    default:
        return false;
    }
}

bool is_known(AVSampleFormat fmt) {
    return fmt > AV_SAMPLE_FMT_NONE && fmt < AV_SAMPLE_FMT_NB;
}

int64_t rescale(int64_t v, AVRational from, AVRational to) {
    // a * b / c without overflow for the magnitudes seen here (timestamps of hours
    // at sample rates up to 768 kHz).
    const __int128 num = static_cast<__int128>(v) * from.num * to.den;
    const __int128 den = static_cast<__int128>(from.den) * to.num;
    if (den == 0) return 0;
    __int128 q = num / den, r = num % den;
    // Round to nearest.
    if (2 * (r < 0 ? -r : r) >= (den < 0 ? -den : den)) q += ((num < 0) != (den < 0)) ? -1 : 1;
    return static_cast<int64_t>(q);
}

} // namespace

std::expected<std::unique_ptr<FfmpegDecoder>, std::string>
FfmpegDecoder::open(const std::filesystem::path& path) {
    auto lib = ffmpeg_library();
    if (!lib) return std::unexpected(lib.error());
    std::unique_ptr<FfmpegDecoder> d(new FfmpegDecoder());
    d->av_ = *lib;
    const FfmpegLibrary& av = **lib;

    AVDictionary* options = nullptr;
    av.dict_set(&options, "format_whitelist", kDemuxers, 0);
    av.dict_set(&options, "codec_whitelist", kDecoders, 0);
    av.dict_set(&options, "protocol_whitelist", "file", 0);
    // "file:" keeps a name with a colon in it from being read as a protocol.
    const std::string url = "file:" + path.string();
    int rc = av.open_input(&d->format_, url.c_str(), nullptr, &options);
    av.dict_free(&options);
    if (rc < 0) return std::unexpected(std::string("formato audio non riconosciuto o file danneggiato"));
    if (av.find_stream_info(d->format_, nullptr) < 0)
        return std::unexpected(std::string("il file audio è danneggiato"));
    const AVCodec* codec = nullptr;
    d->stream_ = av.find_best_stream(d->format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (d->stream_ < 0 || !codec)
        return std::unexpected(std::string("il file non contiene audio riproducibile"));
    // Only the chosen stream is read: a second audio track, a cover picture or
    // chapters are skipped by the demuxer.
    for (unsigned i = 0; i < d->format_->nb_streams; ++i)
        if (static_cast<int>(i) != d->stream_) d->format_->streams[i]->discard = AVDISCARD_ALL;
    AVStream* st = d->format_->streams[d->stream_];

    d->codec_ = av.alloc_context3(codec);
    if (!d->codec_ || av.parameters_to_context(d->codec_, st->codecpar) < 0)
        return std::unexpected(std::string("decodificatore audio non disponibile"));
    d->codec_->pkt_timebase = st->time_base;
    d->codec_->thread_count = 1;
    AVDictionary* codec_options = nullptr;
    av.dict_set(&codec_options, "codec_whitelist", kDecoders, 0);
    rc = av.open2(d->codec_, codec, &codec_options);
    av.dict_free(&codec_options);
    if (rc < 0) return std::unexpected(std::string("decodificatore audio non disponibile"));
    d->frame_ = av.frame_alloc();
    d->packet_ = av.packet_alloc();
    if (!d->frame_ || !d->packet_) return std::unexpected(std::string("memoria esaurita"));

    // The stream's start time already counts the samples the container says to
    // skip (Opus pre-skip, an MP4 edit list): frames before it are dropped.
    if (st->start_time != AV_NOPTS_VALUE) d->origin_pts_ = st->start_time;
    d->page_after_seek_unreliable_ =
        st->codecpar->codec_id == AV_CODEC_ID_FLAC && std::strcmp(d->format_->iformat->name, "ogg") == 0;
    // The first block tells rate and channels as they really come out.
    if (!d->next_block() || d->rate_ == 0)
        return std::unexpected(std::string("l'audio del file non si può decodificare"));
    d->format_changed_ = false;
    d->started_ = true;
    // A length guessed from the bit rate is no length: the stream then plays to
    // its last decoded frame.
    const bool stated = d->format_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
    if (stated && st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.num > 0) {
        int64_t length = rescale(st->duration, st->time_base, AVRational{1, static_cast<int>(d->rate_)});
        // An Ogg stream's duration is its last granule position, which counts the
        // Opus pre-skip the decoder drops.
        if (st->codecpar->codec_id == AV_CODEC_ID_OPUS) length -= st->codecpar->initial_padding;
        d->length_ = static_cast<uint64_t>(std::max<int64_t>(0, length));
    }
    return d;
}

FfmpegDecoder::~FfmpegDecoder() {
    if (!av_) return;
    if (packet_) av_->packet_free(&packet_);
    if (frame_) av_->frame_free(&frame_);
    if (codec_) av_->free_context(&codec_);
    if (format_) av_->close_input(&format_);
}

bool FfmpegDecoder::take_frame() {
    AVFrame* f = frame_;
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const int in_ch = f->ch_layout.nb_channels;
    if (f->nb_samples <= 0 || f->sample_rate < kMinRate || f->sample_rate > kMaxRate || in_ch < 1 ||
        in_ch > 64 || !is_known(fmt))
        return false;
    const auto rate = static_cast<uint32_t>(f->sample_rate);
    const uint32_t out_ch = in_ch >= 2 ? 2 : 1;

    // Where the block sits in the file, by its timestamp.
    std::size_t skip = 0;
    if (aligning_) {
        const int64_t pts = f->pts;
        if (pts == AV_NOPTS_VALUE) {
            if (!untimed_ok_) return false;
            position_ = target_;
        } else {
            const AVRational tb = format_->streams[stream_]->time_base;
            const int64_t at = rescale(pts - origin_pts_, tb, AVRational{1, f->sample_rate});
            const auto target = static_cast<int64_t>(target_);
            if (at + f->nb_samples <= target) return false;
            skip = static_cast<std::size_t>(std::max<int64_t>(0, target - at));
            landed_late_ = at > target;
            position_ = static_cast<uint64_t>(std::max(at, target));
        }
        aligning_ = false;
    }

    if (started_ && (rate != rate_ || out_ch != channels_)) format_changed_ = true;
    rate_ = rate;
    channels_ = out_ch;

    const std::size_t frames = static_cast<std::size_t>(f->nb_samples) - skip;
    block_.resize(frames * out_ch);
    const bool planar = is_planar(fmt);
    if (in_ch <= 2) {
        for (int c = 0; c < in_ch; ++c)
            convert_channel(f, fmt, planar, c, in_ch, skip, frames, block_.data() + c, out_ch);
    } else {
        // Wider than stereo: folded by what each channel is.
        AVChannelLayout fallback{};
        const AVChannelLayout* layout = &f->ch_layout;
        if (layout->order == AV_CHANNEL_ORDER_UNSPEC) {
            av_->channel_layout_default(&fallback, in_ch);
            layout = &fallback;
        }
        std::fill(block_.begin(), block_.end(), 0.0f);
        fold_scratch_.resize(frames);
        for (int c = 0; c < in_ch; ++c) {
            const auto [to_left, to_right] = fold_gains(av_->channel_layout_channel_from_index(layout, c));
            convert_channel(f, fmt, planar, c, in_ch, skip, frames, fold_scratch_.data(), 1);
            for (std::size_t i = 0; i < frames; ++i) {
                block_[i * 2] += fold_scratch_[i] * to_left;
                block_[i * 2 + 1] += fold_scratch_[i] * to_right;
            }
        }
        av_->channel_layout_uninit(&fallback);
    }
    block_frames_ = frames;
    block_offset_ = 0;
    return frames > 0;
}

bool FfmpegDecoder::next_block() {
    int errors = 0;
    for (;;) {
        int rc = av_->receive_frame(codec_, frame_);
        if (rc == 0) {
            errors = 0;
            const bool kept = take_frame();
            av_->frame_unref(frame_);
            if (kept) return true;
            continue;
        }
        if (rc == AVERROR_EOF) return false;
        if (rc != AVERROR(EAGAIN)) {
            if (++errors >= kMaxErrorsInARow) return false;
            continue;
        }
        if (draining_) return false;
        rc = av_->read_frame(format_, packet_);
        if (rc < 0) {
            // The end of the file (or an unreadable rest): the decoder gives what
            // it still holds.
            draining_ = true;
            av_->send_packet(codec_, nullptr);
            continue;
        }
        if (skip_page_ && packet_->stream_index == stream_) {
            if (skip_page_pos_ < 0) skip_page_pos_ = packet_->pos;
            if (packet_->pos == skip_page_pos_ && packet_->pos >= 0) {
                av_->packet_unref(packet_);
                continue;
            }
            skip_page_ = false;
        }
        if (packet_->stream_index == stream_) {
            rc = av_->send_packet(codec_, packet_);
            // A damaged packet is skipped; the next one decodes on its own.
            if (rc < 0 && rc != AVERROR(EAGAIN) && ++errors >= kMaxErrorsInARow) {
                av_->packet_unref(packet_);
                return false;
            }
        }
        av_->packet_unref(packet_);
    }
}

std::size_t FfmpegDecoder::read(float* out, std::size_t max_frames, bool& format_changed) {
    format_changed = false;
    while (!ended_) {
        if (block_offset_ < block_frames_) {
            if (format_changed_) {
                format_changed_ = false;
                format_changed = true;
                return 0;
            }
            std::size_t n = std::min(block_frames_ - block_offset_, max_frames);
            // Where the container states the length, the stream ends there: the
            // padding of the last block is not sound of the track.
            if (length_ > 0) {
                if (position_ >= length_) break;
                n = static_cast<std::size_t>(std::min<uint64_t>(n, length_ - position_));
            }
            std::memcpy(out, block_.data() + block_offset_ * channels_, n * channels_ * sizeof(float));
            block_offset_ += n;
            position_ += n;
            return n;
        }
        if (!next_block()) break;
    }
    ended_ = true;
    return 0;
}

bool FfmpegDecoder::seek(uint64_t frame) {
    if (length_ > 0) frame = std::min(frame, length_);
    AVStream* st = format_->streams[stream_];
    const AVRational per_frame{1, static_cast<int>(rate_)};
    const auto base_run_up = static_cast<uint64_t>(
        std::max<int64_t>(codec_->seek_preroll, static_cast<int64_t>(kSeekRunUpSecs * rate_)));
    // A demuxer may land after the point asked for (or, in Ogg FLAC, past the page
    // dropped below): then it is sent further back, up to the start.
    for (uint64_t run_up = base_run_up;; run_up *= 8) {
        const uint64_t from = frame > 2 * run_up ? frame - run_up : 0;
        const int64_t ts = origin_pts_ + rescale(static_cast<int64_t>(from), per_frame, st->time_base);
        // To the start: the first packet may lie before the origin (the priming
        // samples an MP4 edit list trims), where a seek to the origin itself would
        // not go.
        bool placed = from == 0 && av_->seek_frame(format_, stream_, ts - 1, AVSEEK_FLAG_BACKWARD) >= 0;
        placed = placed || av_->seek_frame(format_, stream_, ts, AVSEEK_FLAG_BACKWARD) >= 0 ||
                 av_->seek_frame(format_, stream_, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) >= 0;
        if (!placed) return false;
        av_->flush_buffers(codec_);
        block_frames_ = block_offset_ = 0;
        draining_ = false;
        ended_ = false;
        aligning_ = true;
        untimed_ok_ = false;
        landed_late_ = false;
        target_ = frame;
        // FFmpeg's Ogg demuxer times the FLAC packets of the first page it reads
        // after a seek into the stream from the page before: they are left out, and
        // the next page's timestamps place the stream. From the start they are right.
        skip_page_ = page_after_seek_unreliable_ && from > 0;
        skip_page_pos_ = -1;
        // The first block to hand out is decoded now, so that a landing past the
        // target is known here.
        if (!next_block()) {
            ended_ = true;
            return true; // at (or, in a damaged file, near) the end
        }
        if (!landed_late_ || from == 0) return true;
    }
}

} // namespace cadenza
