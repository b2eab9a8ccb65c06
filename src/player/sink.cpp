#include "player/sink.hpp"

#include "player/limiter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace cadenza {

namespace {

constexpr uint32_t kChunkFrames = 1024;
// About two seconds of audio decoded ahead: enough to ride out scheduling hiccups
// and the disk driver's faster-than-real-time pace. The decoder refills once half of
// it has played, so it wakes about once a second (every wake-up has a fixed cost).
constexpr double kAheadSecs = 2.0;
// A sleeping decoder also wakes on its own after this long, should a wake-up ever be
// missed; it then just finds the pool as it is.
constexpr auto kIdleWait = std::chrono::seconds(1);
constexpr auto kSeekTimeout = std::chrono::seconds(2);

constexpr uint64_t kFrameMask = (uint64_t{1} << 40) - 1;
constexpr uint32_t kEpochMask = (1u << 24) - 1;

uint64_t pack(uint32_t epoch, uint64_t frames) {
    return (uint64_t{epoch & kEpochMask} << 40) | (frames & kFrameMask);
}

std::size_t pool_size(const OutputFormat& f) {
    auto n = static_cast<std::size_t>(std::ceil(kAheadSecs * f.rate / kChunkFrames));
    return std::max<std::size_t>(n, 8);
}

// The limiter leaves samples below its knee untouched, and most stretches of music
// have none above it: those are only scaled, in a loop the compiler vectorises.
void limit_and_scale(const float* src, float* dst, std::size_t n, float amp) noexcept {
    float peak = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        peak = std::max(peak, std::fabs(src[i]));
    if (peak <= kLimiterKnee) {
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = src[i] * amp;
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = soft_limit(src[i]) * amp;
}

} // namespace

Sink::Sink(OutputFormat format)
    : format_(format), pool_(pool_size(format)), filled_(pool_.size()), free_(pool_.size()) {
    for (auto& c : pool_) {
        c.data.resize(std::size_t{kChunkFrames} * format_.channels);
        free_.push(&c);
    }
    free_count_.store(static_cast<uint32_t>(pool_.size()));
}

Sink::~Sink() {
    stop_source();
}

void Sink::give_back(Chunk* c) noexcept {
    free_.push(c);
    uint32_t n = free_count_.fetch_add(1) + 1;
    if (n >= pool_.size() / 2 && decoder_asleep_.load() && decoder_asleep_.exchange(false)) wake_.release();
}

void Sink::post_request() {
    cv_.notify_all();
    wake_.release();
}

void Sink::render(float* out, std::size_t frames) noexcept {
    const uint32_t ch = format_.channels;
    std::size_t written = 0;
    if (!paused_.load(std::memory_order_relaxed)) {
        const float amp = amplitude_.load(std::memory_order_relaxed);
        const uint32_t epoch = epoch_.load(std::memory_order_acquire);
        while (written < frames) {
            if (!current_ && !filled_.pop(current_)) break; // underrun: silence
            Chunk* c = current_;
            if (c->epoch != epoch || (c->frames == 0 && !c->end)) { // stale or returned unused
                give_back(c);
                current_ = nullptr;
                continue;
            }
            if (c->end) {
                finished_epoch_.store(epoch, std::memory_order_release);
                give_back(c);
                current_ = nullptr;
                continue;
            }
            std::size_t n = std::min<std::size_t>(c->frames - c->offset, frames - written);
            const float* src = c->data.data() + std::size_t{c->offset} * ch;
            float* dst = out + written * ch;
            limit_and_scale(src, dst, n * ch, amp);
            c->offset += static_cast<uint32_t>(n);
            written += n;
            published_.store(pack(epoch, c->start_frame + c->offset), std::memory_order_release);
            if (c->offset == c->frames) {
                give_back(c);
                current_ = nullptr;
            }
        }
    }
    std::fill(out + written * ch, out + frames * ch, 0.0f);
}

double Sink::position() const {
    uint32_t epoch = epoch_.load(std::memory_order_relaxed);
    uint64_t pub = published_.load(std::memory_order_acquire);
    uint64_t frames = (pub >> 40) == (epoch & kEpochMask) ? (pub & kFrameMask)
                                                          : seek_base_frames_.load(std::memory_order_relaxed);
    return static_cast<double>(frames) / format_.rate;
}

std::size_t Sink::len() const {
    if (!has_source_) return 0;
    return finished_epoch_.load(std::memory_order_acquire) == epoch_.load(std::memory_order_relaxed) ? 0 : 1;
}

void Sink::stop_source() {
    if (decoder_thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            request_.stop = true;
        }
        post_request();
        decoder_thread_.join();
    }
    request_ = Request{};
    has_source_ = false;
}

void Sink::clear() {
    stop_source();
    seek_base_frames_.store(0, std::memory_order_relaxed);
    epoch_.fetch_add(1, std::memory_order_release);
    paused_.store(true, std::memory_order_relaxed);
}

void Sink::append(std::unique_ptr<Mp3Decoder> decoder) {
    stop_source();
    seek_base_frames_.store(0, std::memory_order_relaxed);
    uint32_t epoch = epoch_.fetch_add(1, std::memory_order_release) + 1;
    source_length_frames_ = decoder->length_frames();
    source_rate_ = decoder->rate();
    has_source_ = true;
    ++sources_appended_;
    decoder_thread_ = std::thread(&Sink::decode_loop, this, std::move(decoder), epoch);
}

std::expected<void, std::string> Sink::seek(double secs) {
    if (!has_source_) return std::unexpected(std::string("nessun brano caricato"));
    if (!(secs > 0.0)) secs = 0.0;
    if (source_length_frames_ > 0)
        secs = std::min(secs, static_cast<double>(source_length_frames_) / source_rate_);
    auto base = static_cast<uint64_t>(std::llround(secs * format_.rate));
    seek_base_frames_.store(base, std::memory_order_relaxed);
    uint32_t epoch = epoch_.fetch_add(1, std::memory_order_release) + 1;

    std::unique_lock lock(mutex_);
    request_.seek = true;
    request_.seek_secs = secs;
    request_.seek_epoch = epoch;
    request_.seek_done = false;
    post_request();
    if (!cv_.wait_for(lock, kSeekTimeout, [&] { return request_.seek_done; }))
        return std::unexpected(std::string("il decodificatore non risponde"));
    if (!request_.seek_ok) return std::unexpected(std::string("posizionamento rifiutato dal decodificatore"));
    return {};
}

void Sink::decode_loop(std::unique_ptr<Mp3Decoder> decoder, uint32_t epoch) {
    const uint32_t out_ch = format_.channels;
    auto resampler = std::make_unique<Resampler>(decoder->rate(), format_.rate, decoder->channels());
    uint32_t src_ch = decoder->channels();
    std::vector<float> decoded(std::size_t{4096} * 2);
    SampleBuffer staging;       // output rate, source channels
    std::size_t staged_off = 0; // in samples
    uint64_t next_frame = 0;    // output frame position of the next chunk
    bool eof = false, flushed = false, end_sent = false;
    Chunk* pending = nullptr;

    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (request_.stop) break;
            if (request_.seek) {
                request_.seek = false;
                double secs = request_.seek_secs;
                epoch = request_.seek_epoch;
                auto target = static_cast<uint64_t>(std::llround(secs * decoder->rate()));
                bool ok = decoder->seek(target);
                resampler->clear();
                staging.clear();
                staged_off = 0;
                next_frame = static_cast<uint64_t>(std::llround(secs * format_.rate));
                eof = !ok;
                flushed = !ok;
                end_sent = false;
                request_.seek_ok = ok;
                request_.seek_done = true;
                cv_.notify_all();
                continue;
            }
        }
        if (end_sent) {
            (void)wake_.try_acquire_for(kIdleWait);
            continue;
        }
        if (!pending) {
            if (free_.pop(pending)) {
                free_count_.fetch_sub(1);
            } else {
                // Every chunk holds decoded audio: sleep until half of them have
                // played. Whoever sees the other side's change first does the
                // wake-up; a surplus release only costs one extra turn of the loop.
                decoder_asleep_.store(true);
                if (free_count_.load() >= pool_.size() / 2 && decoder_asleep_.exchange(false)) continue;
                (void)wake_.try_acquire_for(kIdleWait);
                decoder_asleep_.store(false);
                continue;
            }
        }

        // Decode until one chunk's worth is staged or the stream ends.
        while ((staging.size() - staged_off) / src_ch < kChunkFrames && !flushed) {
            if (!eof) {
                bool format_changed = false;
                std::size_t cap = decoded.size() / 2;
                std::size_t got = decoder->read(decoded.data(), cap, format_changed);
                if (format_changed) {
                    // The stream switched rate or channels: drain the old filter,
                    // convert what is staged to the new channel count and restart
                    // the resampler for the new format.
                    resampler->process(nullptr, 0, staging);
                    SampleBuffer remapped;
                    std::size_t frames_left = (staging.size() - staged_off) / src_ch;
                    remapped.resize(frames_left * decoder->channels());
                    map_channels(staging.data() + staged_off, src_ch, remapped.data(), decoder->channels(),
                                 frames_left);
                    staging = std::move(remapped);
                    staged_off = 0;
                    src_ch = decoder->channels();
                    resampler = std::make_unique<Resampler>(decoder->rate(), format_.rate, src_ch);
                    continue;
                }
                if (got == 0) {
                    eof = true;
                    continue;
                }
                resampler->process(decoded.data(), got, staging);
            } else {
                resampler->process(nullptr, 0, staging);
                flushed = true;
            }
        }

        std::size_t frames = std::min<std::size_t>((staging.size() - staged_off) / src_ch, kChunkFrames);
        Chunk* c = pending;
        pending = nullptr;
        c->epoch = epoch;
        c->offset = 0;
        c->start_frame = next_frame;
        c->frames = static_cast<uint32_t>(frames);
        c->end = frames == 0;
        if (frames > 0) {
            map_channels(staging.data() + staged_off, src_ch, c->data.data(), out_ch, frames);
            staged_off += frames * src_ch;
            next_frame += frames;
            if (staged_off > staging.size() / 2) {
                staging.erase(staging.begin(), staging.begin() + static_cast<long>(staged_off));
                staged_off = 0;
            }
        } else {
            end_sent = true;
        }
        filled_.push(c);
    }
    if (pending) {
        // Only the device thread may refill the free queue: return the chunk
        // through it, marked as carrying nothing.
        pending->frames = 0;
        pending->end = false;
        filled_.push(pending);
    }
}

} // namespace cadenza
