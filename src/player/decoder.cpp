/*
 * Decodes MP3 files to interleaved float samples and fits them to another sample rate and channel
 * count. Mp3Decoder reads the file through mpg123 and hands out frames, one frame being one sample
 * per channel; Resampler converts the rate with soxr, appending to the caller's buffer;
 * map_channels converts the layout. When a read reports a format change, the caller must take up
 * the new rate and channel count before reading on, since both the buffer size and the resampler
 * depend on them.
 */
#include "player/decoder.hpp"
#include "base/files.hpp"

#include <mpg123.h>
#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace cadenza {

namespace {

constexpr std::size_t kFileBufferBytes = 64 * 1024;

mpg123_ssize_t read_cb(void* handle, void* buf, size_t count) {
    auto* f = static_cast<std::FILE*>(handle);
    std::size_t n = std::fread(buf, 1, count, f);
    // A count of zero without an error is the end of the file; mpg123 expects -1 for a real
    // failure.
    if (n == 0 && std::ferror(f)) return -1;
    return static_cast<mpg123_ssize_t>(n);
}

off_t seek_cb(void* handle, off_t offset, int whence) {
    auto* f = static_cast<std::FILE*>(handle);
    // fseeko returns only success or failure, but mpg123 expects the new position, as lseek gives,
    // hence the ftello.
    if (fseeko(f, offset, whence) != 0) return -1;
    return ftello(f);
}

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

std::string mpg123_text(mpg123_handle* mh, int err) {
    // MPG123_ERR only says that something failed; the actual reason is kept in the handle.
    if (mh && err == MPG123_ERR) return mpg123_strerror(mh);
    return mpg123_plain_strerror(err);
}

} // namespace

std::expected<std::unique_ptr<Mp3Decoder>, std::string> Mp3Decoder::open(const std::filesystem::path& path) {
    init_library();
    // Owned from the start, so each early return below runs the destructor, which releases
    // whatever has been opened by then.
    std::unique_ptr<Mp3Decoder> d(new Mp3Decoder());
    d->file_ = std::fopen(path.c_str(), "rb");
    if (!d->file_) return std::unexpected(std::generic_category().message(errno));
    d->file_buffer_ = std::make_unique<char[]>(kFileBufferBytes);
    // setvbuf has to come before the first read, and the buffer must outlive the stream. It does:
    // the destructor body closes the file before the members are destroyed.
    std::setvbuf(d->file_, d->file_buffer_.get(), _IOFBF, kFileBufferBytes);

    int err = MPG123_OK;
    d->mh_ = mpg123_new(nullptr, &err);
    if (!d->mh_) return std::unexpected(mpg123_plain_strerror(err));
    // Setting the flags replaces the whole set: keep gapless decoding (exact track
    // length and sample-accurate seeks), add float output. Never fuzzy seeks.
    mpg123_param(d->mh_, MPG123_FLAGS, MPG123_GAPLESS | MPG123_FORCE_FLOAT | MPG123_QUIET, 0);
    // Clears the accepted formats, then allows just float mono and stereo at each rate mpg123
    // supports, which is what refresh_format insists on.
    mpg123_format_none(d->mh_);
    const long* rates = nullptr;
    std::size_t nrates = 0;
    mpg123_rates(&rates, &nrates);
    for (std::size_t i = 0; i < nrates; ++i)
        mpg123_format(d->mh_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);

    if (mpg123_replace_reader_handle(d->mh_, read_cb, seek_cb, nullptr) != MPG123_OK ||
        mpg123_open_handle(d->mh_, d->file_) != MPG123_OK)
        return std::unexpected(mpg123_text(d->mh_, MPG123_ERR));

    if (!d->refresh_format()) return std::unexpected(std::string("formato audio non riconosciuto"));
    mpg123_frameinfo info{};
    if (mpg123_info(d->mh_, &info) != MPG123_OK || info.layer != 3)
        return std::unexpected(std::string("il file non è audio MP3"));

    // Without an Info/Xing header the length is an estimate from the first frame;
    // a full scan of the frame headers makes it exact.
    long accurate = 0;
    if (mpg123_getstate(d->mh_, MPG123_ACCURATE, &accurate, nullptr) != MPG123_OK || !accurate)
        mpg123_scan(d->mh_);
    // A negative length means unknown and is stored as 0, which seek takes as "no limit to clamp
    // to".
    off_t len = mpg123_length(d->mh_);
    d->length_ = len > 0 ? static_cast<uint64_t>(len) : 0;
    return d;
}

// mpg123 goes first because its handle still refers to the file. Either member may be null after a
// failed open.
Mp3Decoder::~Mp3Decoder() {
    if (mh_) {
        mpg123_close(mh_);
        mpg123_delete(mh_);
    }
    if (file_) std::fclose(file_);
}

// Stores the rate and channel count only when every check passes; on failure the previous values
// stay.
bool Mp3Decoder::refresh_format() {
    long rate = 0;
    int channels = 0, enc = 0;
    if (mpg123_getformat(mh_, &rate, &channels, &enc) != MPG123_OK) return false;
    if (rate <= 0 || channels < 1 || channels > 2 || enc != MPG123_ENC_FLOAT_32) return false;
    rate_ = static_cast<uint32_t>(rate);
    channels_ = static_cast<uint32_t>(channels);
    return true;
}

// Returns frames, not bytes or samples. Zero with `format_changed` set means read again in the new
// format; zero without it means the stream has ended, and later calls keep answering zero until a
// seek succeeds.
std::size_t Mp3Decoder::read(float* out, std::size_t max_frames, bool& format_changed) {
    format_changed = false;
    if (ended_) return 0;
    const std::size_t frame_bytes = sizeof(float) * channels_;
    // The limit stops a long run of results without audio from looping forever; after 64 the
    // stream counts as ended.
    for (int attempts = 0; attempts < 64; ++attempts) {
        std::size_t done = 0;
        int r = mpg123_read(mh_, out, max_frames * frame_bytes, &done);
        if (r == MPG123_NEW_FORMAT) {
            uint32_t old_rate = rate_, old_channels = channels_;
            if (!refresh_format()) break;
            if (old_rate != rate_ || old_channels != channels_) {
                format_changed = true;
                return 0;
            }
            continue;
        }
        // Checked before the status, so samples delivered together with an end or error are still
        // returned; the next call meets the end. In stereo a frame is 8 bytes, so 4096 bytes are
        // 512 frames.
        if (done > 0) return done / frame_bytes;
        if (r == MPG123_OK || r == MPG123_NEED_MORE) continue; // a frame was skipped
        break;                                                 // end of stream or error
    }
    ended_ = true;
    return 0;
}

bool Mp3Decoder::seek(uint64_t frame) {
    if (length_ > 0) frame = std::min(frame, length_);
    off_t r = mpg123_seek(mh_, static_cast<off_t>(frame), SEEK_SET);
    if (r < 0) return false;
    ended_ = false;
    return true;
}

Resampler::Resampler(uint32_t in_rate, uint32_t out_rate, uint32_t channels)
    : in_rate_(in_rate), out_rate_(out_rate), channels_(channels) {
    // With equal rates `soxr_` stays null and process copies the samples through.
    if (in_rate == out_rate) return;
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_ = soxr_create(in_rate, out_rate, channels, &err, &io, &q, &rt);
    if (err) soxr_ = nullptr;
}

Resampler::~Resampler() {
    if (soxr_) soxr_delete(soxr_);
}

// A null `in` marks the end of the input and drains the samples the filter still holds; call clear
// before feeding a new stream.
void Resampler::process(const float* in, std::size_t frames, SampleBuffer& out) {
    if (!soxr_) {
        if (in) out.insert(out.end(), in, in + frames * channels_);
        return;
    }
    // The expected output plus some room: 1024 frames from 44100 to 48000 Hz give 1114 + 256 =
    // 1370. A drain works in passes of 256 frames.
    std::size_t cap = frames * out_rate_ / in_rate_ + 256;
    for (;;) {
        // The resampler writes straight onto the end of `out`, which is then cut
        // back to what it produced.
        const std::size_t at = out.size();
        out.resize(at + cap * channels_);
        std::size_t idone = 0, odone = 0;
        soxr_process(soxr_, in, in ? frames : 0, in ? &idone : nullptr, out.data() + at, cap, &odone);
        out.resize(at + odone * channels_);
        if (in) {
            if (idone == 0 && odone == 0) return;
            in += idone * channels_;
            frames -= idone;
            // A full output block may mean more is waiting, so the loop goes round again even when
            // all input is consumed.
            if (frames == 0 && odone < cap) return;
        } else if (odone == 0) {
            return;
        }
    }
}

void Resampler::clear() {
    if (soxr_) soxr_clear(soxr_);
}

// Equal layouts are copied, so `in` and `out` must not overlap. Otherwise mono output averages the
// inputs (0.5 and 0.1 give 0.3), mono input goes to the first two channels, and other layouts are
// matched by position: 6 to 2 drops the last four, 2 to 6 leaves four silent.
void map_channels(const float* in, uint32_t in_ch, float* out, uint32_t out_ch, std::size_t frames) {
    if (in_ch == out_ch) {
        std::memcpy(out, in, frames * in_ch * sizeof(float));
        return;
    }
    for (std::size_t f = 0; f < frames; ++f) {
        const float* src = in + f * in_ch;
        float* dst = out + f * out_ch;
        if (out_ch == 1) {
            float sum = 0.0f;
            for (uint32_t c = 0; c < in_ch; ++c)
                sum += src[c];
            dst[0] = sum / static_cast<float>(in_ch);
            continue;
        }
        for (uint32_t c = 0; c < out_ch; ++c)
            dst[c] = 0.0f;
        if (in_ch == 1) {
            dst[0] = dst[1] = src[0];
        } else {
            for (uint32_t c = 0; c < std::min(in_ch, out_ch); ++c)
                dst[c] = src[c];
        }
    }
}

} // namespace cadenza
